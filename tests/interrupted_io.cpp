// Loaded into the tool with LD_PRELOAD: every other positioned read and
// write fails with EINTR before it moves a byte, as a call cut short by a
// signal handler installed without SA_RESTART would. Linux never interrupts
// these calls on a regular file, so nothing else can show that the tool
// retries them. Which call fails is told by errno alone, the one state a
// thread already has for it: a call finding errno EINTR is the retry, and
// goes through; any other is interrupted.

#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace {

template <typename Function>
Function next(const char* name) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Runs `call` when this is the retry of an interrupted call, and clears
// errno after it, so that the next call is interrupted again; otherwise
// fails with EINTR.
template <typename Call>
ssize_t every_other(Call call) {
    if (errno != EINTR) {
        errno = EINTR;
        return -1;
    }
    errno = 0;
    return call();
}

}  // namespace

// The names the tool calls, its file positions being 64-bit.
extern "C" ssize_t pread64(int fd, void* into, std::size_t count, off64_t position) {
    using function = ssize_t (*)(int, void*, std::size_t, off64_t);
    return every_other([&] { return next<function>("pread64")(fd, into, count, position); });
}

extern "C" ssize_t pwrite64(int fd, const void* from, std::size_t count, off64_t position) {
    using function = ssize_t (*)(int, const void*, std::size_t, off64_t);
    return every_other([&] { return next<function>("pwrite64")(fd, from, count, position); });
}
