// Where the program is built without threads (NULPATCH_PARALLEL=OFF, and the
// MS-DOS build), every file is read by the one thread.

#include "scan_core.h"

bool scan_core::find_split(const char*, target&, host::file, buffer&, const scan_settings&, prefilter::finder,
                           host::error&) {
    return false;
}
