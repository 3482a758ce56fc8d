// The Windows host layer's own calls that the end-to-end suite cannot see
// for itself: how a failed write to standard output is told, and how many
// processors a split scan may use.

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"
#include "host/stdio_console.h"

namespace {

// The C runtime gives EINVAL, or nothing, for the pipe errors of a reader
// that has gone; each is a broken pipe. A write that stored fewer bytes than
// asked with no error of the system is a full disk.
TEST(host_win32, a_failed_write_is_told_as_what_it_was) {
    struct failure_case {
        const char* why;
        unsigned long system_error;
        int runtime_error;
        int told;
    };
    const failure_case cases[] = {
        {"ERROR_BROKEN_PIPE (109)", ERROR_BROKEN_PIPE, EINVAL, EPIPE},
        {"ERROR_NO_DATA (232)", ERROR_NO_DATA, EINVAL, EPIPE},
        {"ERROR_PIPE_NOT_CONNECTED (233)", ERROR_PIPE_NOT_CONNECTED, EINVAL, EPIPE},
        {"ERROR_PIPE_NOT_CONNECTED (233), no errno value", ERROR_PIPE_NOT_CONNECTED, 0, EPIPE},
        {"stored nothing, and no error of the system", 0, 0, ENOSPC},
        {"stored nothing, and EINVAL", 0, EINVAL, ENOSPC},
        {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, EACCES, EACCES},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.why);
        host::stdio_console::clear_error();
        _doserrno = c.system_error;
        errno = c.runtime_error;
        const host::error told = host::stdio_console::failure();
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(std::string(host::describe(told)), std::string(std::strerror(c.told)));
    }
}

// Limited to one processor (wine honours the mask), the process may use one,
// whatever the machine has. The mask is put back after.
TEST(host_win32, processors_are_those_this_process_may_use) {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    ASSERT_NE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system), 0);
    ASSERT_NE(SetProcessAffinityMask(GetCurrentProcess(), 1), 0);
    const unsigned limited = host::processors();
    SetProcessAffinityMask(GetCurrentProcess(), process);
    EXPECT_EQ(limited, 1U);
}

}  // namespace
