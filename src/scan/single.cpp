// Where the program is built without threads (NULPATCH_PARALLEL=OFF, and the
// MS-DOS build), every file is read by the one thread.

#include "scan/core.h"

scan_core::split_result scan_core::run_split(target& /*t*/, buffer& /*buf*/, const reading& /*held*/,
                                             const scan_settings& /*settings*/,
                                             prefilter::finder /*finder*/) {
    return {};
}
