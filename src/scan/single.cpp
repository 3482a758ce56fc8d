// Where the program is built without threads (NULPATCH_PARALLEL=OFF, and the
// MS-DOS build), every file is read by the one thread.

#include "scan/core.h"

scan_core::split_result scan_core::run_split(target& /*t*/, host::file /*fr*/, buffer& /*buf*/,
                                             const reading& /*held*/, const scan_tuning& /*tuning*/,
                                             const scan_seams& /*seams*/, prefilter::finder /*finder*/) {
    return {};
}
