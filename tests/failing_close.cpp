// Loaded into the tool with LD_PRELOAD: closing standard output does close
// it, then reports EIO, as a file system may that reports a lost write only
// when the file is closed. The C library's own close inside fclose cannot be
// replaced from outside, so fclose itself is.

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>

extern "C" int fclose(std::FILE* stream) {
    using fclose_function = int (*)(std::FILE*);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    const auto real = reinterpret_cast<fclose_function>(::dlsym(RTLD_NEXT, "fclose"));
    const bool standard_output = stream == stdout;
    const int result = real(stream);
    if (standard_output) {
        errno = EIO;
        return EOF;
    }
    return result;
}
