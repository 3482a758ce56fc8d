// On Windows the tool waits for Enter at the end only when the console is
// its own and nothing is redirected: a double-click. Run under wine, a child
// started with CREATE_NO_WINDOW gets a console of its own, as Explorer gives
// one, so each case below differs from the double-click in one thing only.

#include <windows.h>

#include <chrono>
#include <string>

#include "e2e.h"

namespace {

using namespace e2e;

constexpr std::string_view prompt = "Press Enter to close this window.";

// A child on a new console of its own without a window, its standard
// streams left to that console, as when nothing is redirected. It runs in a
// job, so that when the test is done, whatever it started and left waiting
// is ended with it.
class console_child {
public:
    console_child(std::wstring command, const std::filesystem::path& dir)
        : job_(CreateJobObjectW(nullptr, nullptr)) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        const std::wstring cwd = dir.wstring();
        started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                                  CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, cwd.c_str(), &si, &pi_) != 0;
        if (started_) {
            AssignProcessToJobObject(job_, pi_.hProcess);
            ResumeThread(pi_.hThread);
        }
    }
    ~console_child() {
        if (started_) {
            TerminateJobObject(job_, 137);
            WaitForSingleObject(pi_.hProcess, INFINITE);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
        CloseHandle(job_);
    }
    console_child(const console_child&) = delete;
    console_child& operator=(const console_child&) = delete;

    bool started() const {
        return started_;
    }
    // The exit status, or -1 while the child is still running after `wait`.
    int status_after(std::chrono::milliseconds wait) const {
        if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        return static_cast<int>(code);
    }

private:
    HANDLE job_;
    PROCESS_INFORMATION pi_{};
    bool started_ = false;
};

std::wstring tool_path() {
    return std::filesystem::path(NULPATCH_BINARY).wstring();
}

using keep_window = e2e::test;

// The control: alone on its console and nothing redirected, it does its job
// and then waits, until it is ended here.
TEST_F(keep_window, own_console_without_redirection_waits_after_the_job) {
    dir.put("cc1plus.exe", unpatched);
    const console_child child(L"\"" + tool_path() + L"\"", dir.path());
    ASSERT_TRUE(child.started());

    EXPECT_EQ(child.status_after(std::chrono::seconds(3)), -1) << "ended without waiting for Enter";
    EXPECT_EQ(workdir::read_file(dir.path() / "cc1plus.exe"), patched);
}

// Its streams are pipes (and standard input the NUL device): no one sees
// the window, so no prompt, and it ends at once.
TEST_F(keep_window, redirected_run_ends_without_the_prompt) {
    dir.put("cc1plus.exe", unpatched);

    const tool::result r = run(dir, {.timeout_seconds = 30});

    EXPECT_FALSE(r.timed_out) << "waited for Enter";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plain(r.out), banner + scanned("cc1plus.exe"));
    EXPECT_EQ(plain(r.err), "");
    EXPECT_EQ(r.out.find(prompt), std::string::npos);
    EXPECT_EQ(workdir::read_file(dir.path() / "cc1plus.exe"), patched);
}

// Started by a command interpreter, which shares the console with it: the
// window stays when the tool ends, so it does not wait.
TEST_F(keep_window, run_from_a_shared_console_ends) {
    dir.put("cc1plus.exe", unpatched);
    const console_child child(L"cmd.exe /c \"\"" + tool_path() + L"\"\"", dir.path());
    ASSERT_TRUE(child.started());

    EXPECT_EQ(child.status_after(std::chrono::seconds(30)), 0) << "waited for Enter, or failed";
    EXPECT_EQ(workdir::read_file(dir.path() / "cc1plus.exe"), patched);
}

}  // namespace
