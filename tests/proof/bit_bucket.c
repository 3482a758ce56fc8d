/* A Windows program that, as a compiler does with output it does not want,
 * writes to the null device under the name its sources gave it. Built with a
 * Unix host configuration, that name is "/dev/null": on Windows it means
 * \dev\null on the current drive, which does not exist, so the program fails
 * until nulpatch has made the name "nul", Windows' own null device.
 *
 * Exits 0 only when the name could be opened and written. */

#include <stdio.h>

/* The ten bytes nulpatch looks for: the name and its terminating zero. */
static const char bit_bucket[] = "/dev/null";

int main(void) {
    FILE* out = fopen(bit_bucket, "w");
    if (out == NULL) {
        perror(bit_bucket);
        return 1;
    }
    const int wrote = fputs("discarded\n", out);
    if (fclose(out) != 0 || wrote < 0) {
        perror(bit_bucket);
        return 1;
    }
    return 0;
}
