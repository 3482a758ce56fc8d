// The Windows host layer's own calls that the end-to-end suite cannot see
// for itself: how a failed write (to standard output or a file) is told,
// how many processors a split scan may use, which file a handle or a name
// leads to, names beyond ASCII, the files a wildcard matches, and what Ctrl-C
// and Ctrl-Break leave for the run.

#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/crt_error.h"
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
        host::crt_error::clear();
        _doserrno = c.system_error;
        errno = c.runtime_error;
        const host::error told = host::crt_error::failure();
        EXPECT_EQ(told, host::from_system(c.told));
        EXPECT_EQ(std::string(host::describe(told).c_str()), std::string(std::strerror(c.told)));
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

// A folder of its own under the temporary one, removed with its files.
class scratch_folder {
public:
    scratch_folder() {
        std::random_device entropy;
        path_ = std::filesystem::temp_directory_path() / ("nulpatch-host-" + std::to_string(entropy()));
        std::filesystem::create_directory(path_);
    }
    ~scratch_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    // Creates `name` holding `bytes`, and gives its UTF-8 path.
    std::string put(const std::filesystem::path& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
        const std::u8string utf8 = (path_ / name).u8string();
        return {utf8.begin(), utf8.end()};
    }
    const std::filesystem::path& path() const {
        return path_;
    }

private:
    std::filesystem::path path_;
};

// Two files are told apart; one file is the same through two handles and
// by its name, and by a second name (a hard link).
TEST(host_win32, identify_tells_files_apart) {
    const scratch_folder folder;
    const std::string a = folder.put(L"a", "one");
    const std::string b = folder.put(L"b", "one");
    ASSERT_NE(CreateHardLinkW((folder.path() / L"a2").c_str(), (folder.path() / L"a").c_str(), nullptr), 0);
    const std::u8string a2_utf8 = (folder.path() / L"a2").u8string();
    const std::string a2(a2_utf8.begin(), a2_utf8.end());

    host::file fa1;
    host::file fa2;
    host::file fb;
    ASSERT_EQ(host::open_read(a.c_str(), fa1), host::ok);
    ASSERT_EQ(host::open_write(a.c_str(), fa2), host::ok);
    ASSERT_EQ(host::open_read(b.c_str(), fb), host::ok);
    host::file_id id_a1;
    host::file_id id_a2;
    host::file_id id_b;
    host::file_id by_name_a;
    host::file_id by_link_a;
    host::file_id by_name_b;
    EXPECT_EQ(host::identify(fa1, id_a1), host::ok);
    EXPECT_EQ(host::identify(fa2, id_a2), host::ok);
    EXPECT_EQ(host::identify(fb, id_b), host::ok);
    EXPECT_EQ(host::identify(a.c_str(), by_name_a), host::ok);
    EXPECT_EQ(host::identify(a2.c_str(), by_link_a), host::ok);
    EXPECT_EQ(host::identify(b.c_str(), by_name_b), host::ok);
    EXPECT_EQ(id_a1, id_a2);
    EXPECT_EQ(id_a1, by_name_a);
    EXPECT_EQ(id_a1, by_link_a);
    EXPECT_EQ(id_b, by_name_b);
    EXPECT_FALSE(id_a1 == id_b);
    // The handle a helper thread reads through leads to the same file.
    host::file same;
    ASSERT_EQ(host::open_same(fa1, same), host::ok);
    host::file_id id_same;
    EXPECT_EQ(host::identify(same, id_same), host::ok);
    EXPECT_EQ(id_same, id_a1);
    host::close_same(fa1, same);
    for (const host::file f : {fa1, fa2, fb}) {
        EXPECT_EQ(host::close(f), host::ok);
    }
    host::file_id none;
    EXPECT_EQ(host::identify((a + "-missing").c_str(), none), host::from_system(ENOENT));
}

// Once the file is renamed away and another renamed to its name, the name
// leads to that one, and no longer to the file a handle was open on. The
// handle is opened here to let the file be renamed, as the tool's own do
// not.
TEST(host_win32, identify_sees_a_file_renamed_over) {
    const scratch_folder folder;
    const std::string name = folder.put(L"cc1plus.exe", "old");
    folder.put(L"new", "new");
    HANDLE h = CreateFileW((folder.path() / L"cc1plus.exe").c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const int fd = _open_osfhandle(std::bit_cast<std::intptr_t>(h), _O_RDONLY | _O_BINARY);
    ASSERT_GE(fd, 0);
    const host::file f{fd};
    host::file_id before;
    host::file_id read;
    ASSERT_EQ(host::identify(name.c_str(), before), host::ok);
    ASSERT_EQ(host::identify(f, read), host::ok);
    EXPECT_EQ(before, read);

    // Windows renames no file over one that is open: the open one is moved
    // aside first, which its handle's sharing allows.
    ASSERT_NE(MoveFileExW((folder.path() / L"cc1plus.exe").c_str(), (folder.path() / L"aside").c_str(), 0), 0)
        << GetLastError();
    ASSERT_NE(MoveFileExW((folder.path() / L"new").c_str(), (folder.path() / L"cc1plus.exe").c_str(), 0), 0)
        << GetLastError();

    host::file_id after;
    host::file_id still;
    ASSERT_EQ(host::identify(name.c_str(), after), host::ok);
    ASSERT_EQ(host::identify(f, still), host::ok);
    EXPECT_EQ(still, read);
    EXPECT_FALSE(after == read);
    EXPECT_EQ(host::close(f), host::ok);
}

// Names are given as UTF-8 and reach files whose names the ANSI code page
// cannot hold, in a folder such as that too; bytes that are not UTF-8 name
// no file.
TEST(host_win32, names_beyond_ascii) {
    const scratch_folder folder;
    const std::filesystem::path inner = folder.path() / L"caf\u00e9 \u0436";
    ASSERT_TRUE(std::filesystem::create_directory(inner));
    const std::string name = folder.put(inner / L"\u041f\u0440\u0438\u0432\u0435\u0442\u20ac.exe", "bytes");
    const std::u8string inner_utf8 = inner.u8string();
    const std::string folder_name(inner_utf8.begin(), inner_utf8.end());

    EXPECT_TRUE(host::exists(name.c_str()));
    EXPECT_TRUE(host::writable(name.c_str()));
    EXPECT_FALSE(host::not_a_regular_file(name.c_str()));
    EXPECT_TRUE(host::not_a_regular_file(folder_name.c_str()));
    host::file f;
    ASSERT_EQ(host::open_write(name.c_str(), f), host::ok);
    std::int64_t bytes = 0;
    EXPECT_EQ(host::size(f, bytes), host::ok);
    EXPECT_EQ(bytes, 5);
    const host::moved put = host::write_at(f, 0, "B", 1);
    EXPECT_EQ(put.e, host::ok);
    EXPECT_EQ(host::flush(f), host::ok);
    host::file_id by_handle;
    host::file_id by_name;
    EXPECT_EQ(host::identify(f, by_handle), host::ok);
    EXPECT_EQ(host::identify(name.c_str(), by_name), host::ok);
    EXPECT_EQ(by_handle, by_name);
    EXPECT_EQ(host::close(f), host::ok);
    host::file d;
    EXPECT_EQ(host::open_read(folder_name.c_str(), d), host::from_system(EISDIR));

    // The same name with its last character's UTF-8 cut short.
    const std::string broken = name.substr(0, name.size() - 7) + "\xe2\x82";
    EXPECT_FALSE(host::exists(broken.c_str()));
    EXPECT_FALSE(host::writable(broken.c_str()));
    EXPECT_EQ(host::open_read(broken.c_str(), d), host::from_system(ENOENT));
    host::file_id none;
    EXPECT_EQ(host::identify(broken.c_str(), none), host::from_system(ENOENT));
}

// The files, not folders, whose long names a pattern's last part matches,
// in name order without regard to case, each named with the pattern's
// folder as written: ordinal order, as NTFS keeps a folder, where _ comes
// after the letters (wine, and FAT, give other orders). x.exef has a short name ending in .EXE (X~1.EXE on
// Windows, X~~~~1O4.EXE under wine), through which the system's own search
// matches it to *.exe. A pattern whose last part holds no wildcard is not
// expanded; one that matches nothing, or in a folder that does not exist,
// gives no name.
TEST(host_win32, expand_gives_the_files_a_pattern_matches) {
    const scratch_folder folder;
    for (const wchar_t* name :
         {L"a.exe", L"b.exe", L"C.EXE", L"c.dll", L"x.exef", L"cc1plus", L"caf\u00e9.exe", L"_x.exe"}) {
        folder.put(name, "bytes");
    }
    ASSERT_TRUE(std::filesystem::create_directory(folder.path() / L"d.exe"));
    const std::u8string utf8 = folder.path().u8string();
    const std::string in(utf8.begin(), utf8.end());
    const std::string cafe = "caf\xc3\xa9.exe";
    struct expand_case {
        std::string pattern;
        int count;
        std::vector<std::string> names;  // after the folder as written
    };
    const expand_case cases[] = {
        {in + "\\*.exe", 5, {"a.exe", "b.exe", "C.EXE", cafe, "_x.exe"}},
        {in + "\\*.EXE", 5, {"a.exe", "b.exe", "C.EXE", cafe, "_x.exe"}},
        {in + "/?.exe", 3, {"a.exe", "b.exe", "C.EXE"}},
        {in + "\\caf?.exe", 1, {cafe}},
        {in + "\\*.exe?", 1, {"x.exef"}},
        {in + "\\*.*", 8, {"a.exe", "b.exe", "c.dll", "C.EXE", cafe, "cc1plus", "x.exef", "_x.exe"}},
        {in + "\\cc1plus.*", 1, {"cc1plus"}},
        {in + "\\d*", 0, {}},
        {in + "\\*.zzz", 0, {}},
        {in + "\\missing\\*.exe", 0, {}},
        {in + "\\a.exe", -1, {}},
        {in + "\\d.exe", -1, {}},
    };
    for (const expand_case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<std::string> got;
        const int count = host::expand(
            c.pattern.c_str(),
            [](const char* name, void* to) { static_cast<std::vector<std::string>*>(to)->push_back(name); },
            &got);
        EXPECT_EQ(count, c.count);
        std::vector<std::string> expected;
        const std::string written = c.pattern.substr(0, c.pattern.find_last_of("/\\") + 1);
        for (const std::string& name : c.names) {
            expected.push_back(written + name);
        }
        EXPECT_EQ(got, expected);
    }
}

// Ctrl-C and Ctrl-Break are noted as SIGINT and SIGBREAK and handled; any
// other event (the window closed, the user logged off) is left to the
// system and notes nothing. The handler is called here directly: a real
// Ctrl-C is sent to the tool in e2e_win32_test, and wine sends no
// Ctrl-Break. (A console of this process's own, made here, kept ctest
// waiting for the test long after it had ended.)
TEST(host_win32, ctrl_c_and_ctrl_break_are_noted) {
    ASSERT_EQ(host::interrupted(), 0);
    EXPECT_FALSE(host::stdio_console::note_console_event(CTRL_CLOSE_EVENT));
    EXPECT_FALSE(host::stdio_console::note_console_event(CTRL_LOGOFF_EVENT));
    EXPECT_FALSE(host::stdio_console::note_console_event(CTRL_SHUTDOWN_EVENT));
    EXPECT_EQ(host::interrupted(), 0);
    EXPECT_TRUE(host::stdio_console::note_console_event(CTRL_BREAK_EVENT));
    EXPECT_EQ(host::interrupted(), SIGBREAK);
    EXPECT_EQ(128 + host::interrupted(), 149);

    EXPECT_TRUE(host::stdio_console::note_console_event(CTRL_C_EVENT));
    EXPECT_EQ(host::interrupted(), SIGINT);
    EXPECT_EQ(128 + host::interrupted(), 130);
}

}  // namespace
