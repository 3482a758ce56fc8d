#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "tool.h"

namespace tool {

namespace {

// Quotes one argument the way the C runtime splits a command line.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring q = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        q.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        q += c;
    }
    q.append(2 * backslashes, L'\\');
    return q + L"\"";
}

// The UTF-16 of a UTF-8 argument, as the tests give every text. Bytes that
// are not UTF-8 are a fault of the test.
std::wstring widened(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                          static_cast<int>(utf8.size()), nullptr, 0);
    if (units <= 0) {
        throw std::invalid_argument("an argument that is not UTF-8");
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), units);
    return wide;
}

void read_all(HANDLE h, std::string& into) {
    char chunk[65536];
    DWORD n = 0;
    while (ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0) {
        into.append(chunk, n);
    }
}

// Reads until `lines` lines have arrived, then closes the pipe, as a reader
// that goes away does.
void read_lines_and_leave(HANDLE h, std::string& into, int lines) {
    char chunk[65536];
    DWORD n = 0;
    while (std::count(into.begin(), into.end(), '\n') < lines &&
           ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0) {
        into.append(chunk, n);
    }
    CloseHandle(h);
}

}  // namespace

std::string windows_reason(unsigned long code, unsigned short language) {
    wchar_t text[2048];
    DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                 language, text, sizeof text / sizeof text[0], nullptr);
    if (units == 0) {
        throw std::runtime_error("the system has no words for error " + std::to_string(code));
    }
    std::wstring_view said(text, units);
    while (!said.empty() && (said.back() == L'\r' || said.back() == L'\n')) {
        said.remove_suffix(1);
    }
    if (!said.empty() && said.back() == L'.') {
        said.remove_suffix(1);
    }
    std::string utf8(static_cast<std::size_t>(said.size()) * 3, '\0');
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, said.data(), static_cast<int>(said.size()), utf8.data(),
                                          static_cast<int>(utf8.size()), nullptr, nullptr);
    utf8.resize(bytes > 0 ? static_cast<std::size_t>(bytes) : 0);
    return utf8;
}

std::string plain_user_unavailable() {
    return {};  // read-only is an attribute here, honoured for every user
}

result run(const std::filesystem::path& program, const std::filesystem::path& dir, const options& opts) {
    if (opts.out == output::dev_full || opts.max_file_size != 0 || opts.stdin_closed ||
        opts.stdout_nonblocking_held_until) {
        throw std::logic_error("not available on Windows");
    }
    std::wstring line = quoted(program.wstring());
    for (const std::string& arg : opts.args) {
        line += L" " + quoted(widened(arg));
    }

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    constexpr DWORD pipe_size = 65536;
    HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
    CreatePipe(&out_r, &out_w, &inherit, pipe_size);
    CreatePipe(&err_r, &err_w, &inherit, pipe_size);
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                            0, nullptr);
    HANDLE out_file = INVALID_HANDLE_VALUE;
    if (opts.out == output::file) {
        out_file = CreateFileW(opts.out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = opts.out == output::closed ? INVALID_HANDLE_VALUE
                    : opts.out == output::file ? out_file
                                               : out_w;
    si.hStdError = opts.merged ? out_w : err_w;
    PROCESS_INFORMATION pi{};
    const std::wstring cwd = dir.wstring();
    // The added variables, then this process's own; the system takes the
    // first of a name. Under wine, LC_ALL among them sets the language the
    // child speaks.
    std::wstring environment;
    if (!opts.environment.empty()) {
        for (const std::string& variable : opts.environment) {
            environment += widened(variable) + L'\0';
        }
        wchar_t* const own = GetEnvironmentStringsW();
        for (const wchar_t* at = own; at != nullptr && *at != L'\0'; at += std::wcslen(at) + 1) {
            environment += std::wstring(at) + L'\0';
        }
        FreeEnvironmentStringsW(own);
        environment += L'\0';
    }
    // Under wine on a busy machine, a start now and then fails for no reason
    // of the program's; it is tried again, a few times, before the test is
    // told so.
    bool started = false;
    DWORD why_not = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        started =
            CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                           environment.empty() ? nullptr : environment.data(), cwd.c_str(), &si, &pi) != 0;
        why_not = started ? 0 : GetLastError();
    }
    CloseHandle(out_w);
    CloseHandle(err_w);
    CloseHandle(in);
    if (out_file != INVALID_HANDLE_VALUE) {
        CloseHandle(out_file);
    }
    result r;
    if (!started) {
        CloseHandle(out_r);
        CloseHandle(err_r);
        r.err = "(the test could not start the program: CreateProcessW failed with error " +
                std::to_string(why_not) + ")";
        return r;
    }
    // Closed by the reader that leaves, or at the end.
    const bool reader_leaves = opts.stdout_reader_leaves_after >= 0;
    if (opts.stdout_reader_leaves_after == 0) {
        CloseHandle(out_r);
    }

    std::thread err_reader(read_all, err_r, std::ref(r.err));
    // The report is left unread until it fills the pipe: the tool is then
    // blocked writing it, mid-file. True once it is, false if the tool ended
    // first or the time ran out.
    const auto stdout_fills = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
        while (WaitForSingleObject(pi.hProcess, 5) == WAIT_TIMEOUT &&
               std::chrono::steady_clock::now() < deadline) {
            DWORD queued = 0;
            if (PeekNamedPipe(out_r, nullptr, 0, nullptr, &queued, nullptr) != 0 && queued >= pipe_size) {
                return true;
            }
        }
        return false;
    };
    if (opts.kill_when_stdout_fills && stdout_fills()) {
        TerminateProcess(pi.hProcess, 137);
        r.killed = true;
    }
    // Or left blocked on its report while the test acts, with its Windows
    // process id, and then read on.
    if (opts.when_stdout_fills && stdout_fills()) {
        opts.when_stdout_fills(static_cast<int>(pi.dwProcessId));
    }
    std::thread out_reader;
    if (opts.stdout_reader_leaves_after > 0) {
        out_reader =
            std::thread(read_lines_and_leave, out_r, std::ref(r.out), opts.stdout_reader_leaves_after);
    } else if (!reader_leaves) {
        out_reader = std::thread(read_all, out_r, std::ref(r.out));
    }
    const DWORD waited = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(opts.timeout_seconds) * 1000);
    if (waited == WAIT_TIMEOUT) {
        r.timed_out = true;
        TerminateProcess(pi.hProcess, 137);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    if (out_reader.joinable()) {
        out_reader.join();
    }
    err_reader.join();
    DWORD code = 0;
    if (!r.timed_out && !r.killed && GetExitCodeProcess(pi.hProcess, &code)) {
        r.status = static_cast<int>(code);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (!reader_leaves) {
        CloseHandle(out_r);
    }
    CloseHandle(err_r);
    return r;
}

}  // namespace tool
