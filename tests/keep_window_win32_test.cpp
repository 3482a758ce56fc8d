// On Windows the tool waits for Enter at the end only when the console is
// its own and nothing is redirected: a double-click. Run under wine, a child
// started with CREATE_NO_WINDOW gets a console of its own, as Explorer gives
// one, so each case below differs from the double-click in one thing only.

#include <windows.h>

#include <array>
#include <chrono>
#include <string>

#include "e2e.h"

namespace {

using namespace e2e;

constexpr std::string_view prompt = "Press Enter to close this window.";

// Which standard streams of a child on its own console go elsewhere.
struct redirection {
    bool input_from_nul = false;
    std::filesystem::path output_to;  // a file to create, if not empty
};

// A child on a new console of its own without a window, its standard
// streams left to that console, as when nothing is redirected, unless
// `redirected` says otherwise. It runs in a job, so that when the test is
// done, whatever it started and left waiting is ended with it.
class console_child {
public:
    console_child(std::wstring command, const std::filesystem::path& dir, const redirection& redirected = {})
        : job_(CreateJobObjectW(nullptr, nullptr)) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        // A standard handle given as null is the new console's.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE in = nullptr;
        HANDLE out = nullptr;
        if (redirected.input_from_nul) {
            in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
        }
        if (!redirected.output_to.empty()) {
            out = CreateFileW(redirected.output_to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, 0, nullptr);
        }
        const bool redirecting = in != nullptr || out != nullptr;
        if (redirecting) {
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = in;
            si.hStdOutput = out;
        }
        const std::wstring cwd = dir.wstring();
        started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, redirecting ? TRUE : FALSE,
                                  CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, cwd.c_str(), &si, &pi_) != 0;
        for (HANDLE h : {in, out}) {
            if (h != nullptr && h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
            }
        }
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
    DWORD id() const {
        return pi_.dwProcessId;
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

// Long enough for a start of wine on a busy machine: only a fault waits
// this long.
constexpr auto generous = std::chrono::seconds(60);

// Whether `file` holds `bytes` within the generous limit, looked at every
// few milliseconds.
bool comes_to_hold(const std::filesystem::path& file, const std::string& bytes) {
    const auto deadline = std::chrono::steady_clock::now() + generous;
    while (workdir::read_file(file) != bytes) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

// What the console of process `pid` shows up to its cursor's line, read by
// joining that console for a moment; empty where it cannot be read.
std::wstring screen_of(DWORD pid) {
    FreeConsole();
    std::wstring text;
    if (AttachConsole(pid) == 0) {
        return text;
    }
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (out != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(out, &info) != 0) {
        const auto cells =
            static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwCursorPosition.Y + 1);
        text.resize(cells);
        DWORD got = 0;
        ReadConsoleOutputCharacterW(out, text.data(), cells, COORD{0, 0}, &got);
        text.resize(got);
    }
    if (out != INVALID_HANDLE_VALUE) {
        CloseHandle(out);
    }
    FreeConsole();
    return text;
}

// Whether the console of `pid` comes to show `wanted`, within the generous
// limit.
bool comes_to_show(DWORD pid, const std::wstring& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + generous;
    while (screen_of(pid).find(wanted) == std::wstring::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        Sleep(50);
    }
    return true;
}

// Types Enter into the console of process `pid`, by joining that console
// for a moment; false where it cannot.
bool press_enter(DWORD pid) {
    FreeConsole();
    if (AttachConsole(pid) == 0) {
        return false;
    }
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    bool typed = false;
    if (in != INVALID_HANDLE_VALUE) {
        std::array<INPUT_RECORD, 2> keys{};
        for (std::size_t i = 0; i < keys.size(); ++i) {
            keys[i].EventType = KEY_EVENT;
            keys[i].Event.KeyEvent.bKeyDown = i == 0 ? TRUE : FALSE;
            keys[i].Event.KeyEvent.wRepeatCount = 1;
            keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
            keys[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
        }
        DWORD put = 0;
        typed = WriteConsoleInputW(in, keys.data(), static_cast<DWORD>(keys.size()), &put) != 0 &&
                put == keys.size();
        CloseHandle(in);
    }
    FreeConsole();
    return typed;
}

// The run on a console of its own waits for Enter, and Enter ends it with
// `status`. That it waits is the absence of an end, which no effect can
// show: the run must still be there two seconds after its job (a run that
// did not wait ends within moments of it). Its console is joined only then,
// to type Enter: joined earlier, as the run asks whether its console is its
// own, it would share it, and rightly not wait.
void expect_waits_for_enter(const console_child& child, int status) {
    EXPECT_EQ(child.status_after(std::chrono::seconds(2)), -1) << "ended without waiting for Enter";
    ASSERT_TRUE(press_enter(child.id())) << "Enter could not be typed into its console";
    EXPECT_EQ(child.status_after(generous), status) << "Enter did not end it";
}

// The control: alone on its console and nothing redirected, it does its job
// and then waits for Enter.
TEST_F(keep_window, own_console_without_redirection_waits_after_the_job) {
    dir.put("cc1plus.exe", unpatched);
    const console_child child(L"\"" + tool_path() + L"\"", dir.path());
    ASSERT_TRUE(child.started());

    ASSERT_TRUE(comes_to_hold(dir.path() / "cc1plus.exe", patched)) << "the job was not done";
    expect_waits_for_enter(child, 0);
}

// A refused argument on a console of its own: the program waits for Enter
// after the refusal, so that a double-clicked run does not close its window
// before the refusal is read, and touches no file.
TEST_F(keep_window, own_console_refusal_waits_and_touches_nothing) {
    dir.put("cc1plus.exe", unpatched);
    const console_child child(L"\"" + tool_path() + L"\" --bogus", dir.path());
    ASSERT_TRUE(child.started());

    expect_waits_for_enter(child, 2);
    EXPECT_EQ(workdir::read_file(dir.path() / "cc1plus.exe"), unpatched);
}

// On a console, an argument is named as it was typed, in characters that
// the ANSI and OEM code pages lack: the line goes to the console as UTF-16.
// The refused run waits for Enter, which leaves time to read its window.
TEST_F(keep_window, a_console_shows_the_argument_as_typed) {
    // Shaped as an option, so that it is refused rather than taken for a PATH.
    const std::wstring typed = L"-\u041f\u0440\u0438\u0432\u0435\u0442\u20ac";
    const console_child child(L"\"" + tool_path() + L"\" " + typed, dir.path());
    ASSERT_TRUE(child.started());

    // Its console is read once the run waits, as above.
    EXPECT_EQ(child.status_after(std::chrono::seconds(2)), -1) << "ended without waiting for Enter";
    EXPECT_TRUE(
        comes_to_show(child.id(), L"nulpatch: unknown argument '" + typed + L"' - try nulpatch --help"))
        << "the console does not show the refusal as typed";
}

// On its own console with one standard stream redirected: standard output
// goes where no one sees the window, or standard input comes from where no
// one types. Either way there is no one to press Enter.
TEST_F(keep_window, own_console_with_one_stream_redirected_ends) {
    const std::filesystem::path report = dir.path() / "report.txt";
    struct redirect_case {
        const char* why;
        redirection redirected;
    };
    const redirect_case cases[] = {
        {"standard output to a file", {.output_to = report}},
        {"standard input from NUL", {.input_from_nul = true}},
    };
    for (const redirect_case& c : cases) {
        SCOPED_TRACE(c.why);
        dir.put("cc1plus.exe", unpatched);
        const console_child child(L"\"" + tool_path() + L"\"", dir.path(), c.redirected);
        ASSERT_TRUE(child.started());

        EXPECT_EQ(child.status_after(generous), 0) << "waited for Enter, or failed";
        EXPECT_EQ(workdir::read_file(dir.path() / "cc1plus.exe"), patched);
        if (!c.redirected.output_to.empty()) {
            const std::string out = workdir::read_file(report);
            EXPECT_EQ(plain(out), banner + scanned("cc1plus.exe"));
            EXPECT_EQ(out.find(prompt), std::string::npos);
        }
    }
}

// Its streams are pipes (and standard input the NUL device): no one sees
// the window, so no prompt, and it ends at once.
TEST_F(keep_window, redirected_run_ends_without_the_prompt) {
    dir.put("cc1plus.exe", unpatched);

    const tool::result r = run(dir, {.timeout_seconds = 60});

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

    EXPECT_EQ(child.status_after(generous), 0) << "waited for Enter, or failed";
    EXPECT_EQ(workdir::read_file(dir.path() / "cc1plus.exe"), patched);
}

}  // namespace
