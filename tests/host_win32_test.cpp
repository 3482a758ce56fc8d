// The Windows host layer's own calls that the end-to-end suite cannot see
// for itself: how a failed write (to standard output or a file) is told,
// how many processors a split scan may use, which file a handle or a name
// leads to, names beyond ASCII, the files a wildcard matches, the listing of
// a folder that a walk of a tree reads, and what Ctrl-C and Ctrl-Break leave
// for the run.

#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/crt_error.h"
#include "host/host.h"
#include "host/stdio_console.h"
#include "tool.h"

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
    EXPECT_EQ(host::identify((a + "-missing").c_str(), none), host::from_windows(ERROR_FILE_NOT_FOUND));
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
    EXPECT_EQ(host::open_read(broken.c_str(), d), host::from_windows(ERROR_FILE_NOT_FOUND));
    host::file_id none;
    EXPECT_EQ(host::identify(broken.c_str(), none), host::from_windows(ERROR_FILE_NOT_FOUND));
}

// The files, not folders, whose long names a pattern's last part matches,
// in name order without regard to case, each named with the pattern's
// folder as written: ordinal order, as NTFS keeps a folder, where _ comes
// after the letters (wine, and FAT, give other orders). x.exef has a short name ending in .EXE (X~1.EXE on
// Windows, X~~~~1O4.EXE under wine), through which the system's own search
// matches it to *.exe. A pattern whose last part holds no wildcard is not
// expanded; one that matches nothing, or in a folder that does not exist,
// gives no name. A ? stands for one character, a surrogate pair (a?b.exe
// finds a name with an emoji between a and b) as much as any other, as the
// user sees them.
TEST(host_win32, expand_gives_the_files_a_pattern_matches) {
    const scratch_folder folder;
    for (const wchar_t* name : {L"a.exe", L"b.exe", L"C.EXE", L"c.dll", L"x.exef", L"cc1plus",
                                L"caf\u00e9.exe", L"_x.exe", L"a\U0001F600b.exe"}) {
        folder.put(name, "bytes");
    }
    ASSERT_TRUE(std::filesystem::create_directory(folder.path() / L"d.exe"));
    const std::u8string utf8 = folder.path().u8string();
    const std::string in(utf8.begin(), utf8.end());
    const std::string cafe = "caf\xc3\xa9.exe";
    // A character beyond the BMP, two UTF-16 units: one character to ?.
    const std::string smile =
        "a\xf0\x9f\x98\x80"
        "b.exe";
    struct expand_case {
        std::string pattern;
        int count;
        std::vector<std::string> names;  // after the folder as written
    };
    const expand_case cases[] = {
        {in + "\\*.exe", 6, {"a.exe", smile, "b.exe", "C.EXE", cafe, "_x.exe"}},
        {in + "\\*.EXE", 6, {"a.exe", smile, "b.exe", "C.EXE", cafe, "_x.exe"}},
        {in + "/?.exe", 3, {"a.exe", "b.exe", "C.EXE"}},
        {in + "\\caf?.exe", 1, {cafe}},
        {in + "\\a?b.exe", 1, {smile}},
        {in + "\\A?B.EXE", 1, {smile}},
        {in + "\\a??b.exe", 0, {}},
        {in + "\\*.exe?", 1, {"x.exef"}},
        {in + "\\*.*", 9, {"a.exe", smile, "b.exe", "c.dll", "C.EXE", cafe, "cc1plus", "x.exef", "_x.exe"}},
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

using listed = std::vector<std::pair<std::string, host::entry_kind>>;

// Every entry a listing of `dir` (UTF-8) gives, in its order; `e` is what
// open returned.
listed list(const std::string& dir, host::error& e) {
    host::listing l;
    listed entries;
    e = l.open(dir.c_str());
    const char* name = nullptr;
    host::entry_kind kind = host::entry_kind::other;
    while (e == host::ok && l.next(name, kind)) {
        entries.emplace_back(name, kind);
    }
    EXPECT_EQ(l.failure(), host::ok);
    return entries;
}

std::string utf8_of(const std::filesystem::path& p) {
    const std::u8string utf8 = p.u8string();
    return {utf8.begin(), utf8.end()};
}

// A folder's entries in byte order of their UTF-8 names: capitals, then _,
// then small letters, then names beyond ASCII, not the order of a folder's
// listing without regard to case, nor the order in which the system gives
// them (wine gives the Unix folder's own); never "." or "..". The folder
// may be named with a separator at its end, or with slashes. One that is
// not there cannot be listed, and Windows says why.
TEST(host_win32, a_listing_gives_every_entry_in_byte_order_with_its_kind) {
    using host::entry_kind;
    const scratch_folder folder;
    for (const wchar_t* name :
         {L"b.exe", L"\u041f\u0440\u0438\u0432\u0435\u0442.exe", L"a", L"B", L"_x", L"caf\u00e9"}) {
        folder.put(name, "bytes");
    }
    ASSERT_TRUE(std::filesystem::create_directory(folder.path() / L"sub"));
    folder.put(L"sub\\inner", "bytes");
    ASSERT_TRUE(std::filesystem::create_directory(folder.path() / L"empty"));
    const std::string in = utf8_of(folder.path());
    const listed expected = {
        {"B", entry_kind::file},
        {"_x", entry_kind::file},
        {"a", entry_kind::file},
        {"b.exe", entry_kind::file},
        {"caf\xc3\xa9", entry_kind::file},
        {"empty", entry_kind::folder},
        {"sub", entry_kind::folder},
        {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.exe", entry_kind::file},
    };
    for (const std::string& dir : {in, in + "\\", in + "/"}) {
        SCOPED_TRACE(dir);
        host::error e = host::ok;
        EXPECT_EQ(list(dir, e), expected);
        EXPECT_EQ(e, host::ok);
    }
    host::error e = host::ok;
    EXPECT_EQ(list(in + "\\sub", e), (listed{{"inner", entry_kind::file}}));
    EXPECT_EQ(e, host::ok);
    EXPECT_TRUE(list(in + "\\empty", e).empty());
    EXPECT_EQ(e, host::ok);
    EXPECT_TRUE(list(in + "\\missing", e).empty());
    EXPECT_EQ(e, host::from_windows(ERROR_PATH_NOT_FOUND));
}

bool is_reparse_point(const std::filesystem::path& name) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Makes `link` a junction to the folder `target`, as mklink /J does; false,
// and nothing made, where the system cannot (wine 8 sets no reparse point).
bool make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
    if (CreateDirectoryW(link.c_str(), nullptr) == 0) {
        return false;
    }
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool made = false;
    if (h != INVALID_HANDLE_VALUE) {
        // A mount point's reparse data: its tag, its length and a reserved
        // word, then where the substitute name and the name shown lie in the
        // path buffer, which holds both, each with its zero.
        const std::wstring substitute = L"\\??\\" + target.wstring();
        const std::wstring shown = target.wstring();
        const auto bytes = [](std::size_t units) {
            return static_cast<std::uint16_t>(units * sizeof(wchar_t));
        };
        const std::uint16_t paths = bytes(substitute.size() + 1 + shown.size() + 1);
        std::vector<char> data(16 + paths, '\0');
        const auto store = [&data](std::size_t at, auto value) {
            std::memcpy(data.data() + at, &value, sizeof value);
        };
        store(0, static_cast<std::uint32_t>(IO_REPARSE_TAG_MOUNT_POINT));
        store(4, static_cast<std::uint16_t>(8 + paths));
        store(10, bytes(substitute.size()));
        store(12, bytes(substitute.size() + 1));
        store(14, bytes(shown.size()));
        std::memcpy(data.data() + 16, substitute.c_str(), bytes(substitute.size() + 1));
        std::memcpy(data.data() + 16 + bytes(substitute.size() + 1), shown.c_str(), bytes(shown.size() + 1));
        DWORD got = 0;
        made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                               nullptr, 0, &got, nullptr) != 0;
        CloseHandle(h);
    }
    made = made && is_reparse_point(link);
    if (!made) {
        RemoveDirectoryW(link.c_str());
    }
    return made;
}

// Runs the Unix program `program` (under wine, through its drive Z:) with
// `command` in `folder`, and waits, within a generous limit, for the name
// `name` there to be there or not, as `present` asks: wine gives no handle
// to a Unix process that can be waited for. False where the program is not
// there or the name did not come to be as asked.
bool run_unix(const std::filesystem::path& folder, const wchar_t* program, std::wstring command,
              const wchar_t* name, bool present) {
    const std::filesystem::path path = std::filesystem::path(L"Z:\\bin") / program;
    std::error_code ignored;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!std::filesystem::exists(path, ignored) ||
        CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si,
                       &pi) == 0) {
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const auto there = [&] { return GetFileAttributesW((folder / name).c_str()) != INVALID_FILE_ATTRIBUTES; };
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (there() != present && GetTickCount64() < deadline) {
        Sleep(10);
    }
    return there() == present;
}

// Makes `link`, in `folder`, a symbolic link to `target` there; false where
// the system cannot, or makes one that it does not itself show as a reparse
// point. Wine 8's CreateSymbolicLinkW makes nothing and says it did: there a
// link to a folder is a Unix one, made by this machine's ln, which wine
// shows as a reparse point. (A Unix link to a file it shows as the file
// itself: none is made.) Such a link is to be removed by rm, as wine's
// RemoveDirectoryW removes the folder it leads to instead; `by_ln` tells it.
bool make_link(const std::filesystem::path& folder, const wchar_t* link, const wchar_t* target,
               bool to_folder, bool& by_ln) {
    const std::filesystem::path name = folder / link;
    const DWORD flags =
        (to_folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    by_ln = false;
    if (CreateSymbolicLinkW(name.c_str(), (folder / target).c_str(), flags) != 0 && is_reparse_point(name)) {
        return true;
    }
    by_ln = to_folder && run_unix(folder, L"ln", L"ln -s " + std::wstring(target) + L" " + link, link, true);
    return by_ln && is_reparse_point(name);
}

// A junction and a symbolic link are never followed: each is neither a
// folder nor a file, whatever it leads to. Each is made where the system
// can make it (see above).
TEST(host_win32, a_listing_follows_no_junction_nor_link) {
    const scratch_folder folder;
    ASSERT_TRUE(std::filesystem::create_directory(folder.path() / L"target"));
    folder.put(L"file", "bytes");
    listed expected = {{"file", host::entry_kind::file}};
    std::string not_made;
    if (make_junction(folder.path() / L"junction", folder.path() / L"target")) {
        expected.emplace_back("junction", host::entry_kind::other);
    } else {
        not_made += " a junction";
    }
    bool by_ln = false;
    if (make_link(folder.path(), L"link_dir", L"target", true, by_ln)) {
        expected.emplace_back("link_dir", host::entry_kind::other);
    } else {
        not_made += " a link to a folder";
    }
    const bool unix_link = by_ln;
    if (make_link(folder.path(), L"link_file", L"file", false, by_ln)) {
        expected.emplace_back("link_file", host::entry_kind::other);
    } else {
        not_made += " a link to a file";
    }
    expected.emplace_back("target", host::entry_kind::folder);
    if (expected.size() == 2) {
        GTEST_SKIP() << "the system made neither a junction nor a symbolic link";
    }
    if (!not_made.empty()) {
        std::printf("not made here, so not listed:%s\n", not_made.c_str());
    }
    host::error e = host::ok;
    EXPECT_EQ(list(utf8_of(folder.path()), e), expected);
    EXPECT_EQ(e, host::ok);
    if (unix_link) {
        ASSERT_TRUE(run_unix(folder.path(), L"rm", L"rm link_dir", L"link_dir", false));
    }
}

// A code of Windows is told in the system's own words, in the user's
// language, as FormatMessageW gives them for it, less the line end and the
// full stop: a file held by another process is in use, not "Permission
// denied". A code the system has no words for is told by its number.
TEST(host_win32, a_code_of_windows_is_told_in_the_systems_words) {
    EXPECT_EQ(host::origin_of(host::from_windows(ERROR_SHARING_VIOLATION)), host::origin::windows);
    EXPECT_EQ(std::string(host::describe(host::from_windows(ERROR_SHARING_VIOLATION)).c_str()),
              tool::windows_reason(ERROR_SHARING_VIOLATION));
    EXPECT_NE(std::string(host::describe(host::from_windows(ERROR_SHARING_VIOLATION)).c_str()),
              std::strerror(EACCES));
    // A Windows code and an errno value of the same number are told apart.
    EXPECT_EQ(std::string(host::describe(host::from_system(ENOENT)).c_str()), std::strerror(ENOENT));
    EXPECT_EQ(std::string(host::describe(host::from_windows(ENOENT)).c_str()), tool::windows_reason(ENOENT));

    wchar_t none[64];
    ASSERT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0xfffe, 0,
                             none, 64, nullptr),
              0U);
    EXPECT_EQ(std::string(host::describe(host::from_windows(0xfffe)).c_str()), "Windows error 65534");
}

// Every message the system has, in the user's language, is told whole:
// none is cut, however long, in a language whose letters take two bytes
// each or more. Run again below with wine speaking Russian, whose longest
// message passes the 64 bytes that the MS-DOS program keeps.
TEST(host_win32, every_message_of_the_system_is_told_whole) {
    std::size_t longest = 0;
    for (unsigned long code = 1; code < 16000; ++code) {
        wchar_t text[2048];
        const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                           nullptr, code, 0, text, sizeof text / sizeof text[0], nullptr);
        // Those of one line, ended by the line end alone.
        if (units == 0 || std::wstring_view(text, units).find_first_of(L"\r\n") != units - 2) {
            continue;
        }
        const std::string whole = tool::windows_reason(code);
        ASSERT_EQ(std::string(host::describe(host::from_windows(code)).c_str()), whole) << "error " << code;
        longest = std::max(longest, whole.size());
    }
    EXPECT_GT(longest, 0U);
    if (PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_RUSSIAN) {
        std::printf("(told in Russian)\n");
        EXPECT_GT(longest, 64U);
    }
}

TEST(host_win32, every_message_of_the_system_is_told_whole_in_russian) {
    wchar_t own[32768];
    const DWORD units = GetModuleFileNameW(nullptr, own, 32768);
    ASSERT_GT(units, 0U);
    if (PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_RUSSIAN) {
        GTEST_SKIP() << "this is the run in Russian";
    }
    const std::filesystem::path self(own);
    const tool::result r =
        tool::run(self, self.parent_path(),
                  {.args = {"--gtest_filter=host_win32.every_message_of_the_system_is_told_whole"},
                   .environment = {"LC_ALL=ru_RU.UTF-8", "GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0"},
                   .merged = true});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    if (r.out.find("(told in Russian)") == std::string::npos) {
        GTEST_SKIP() << "wine did not take LC_ALL from the environment the child was given";
    }
}

// A name Windows takes for a device (con, nul, com1...) is refused as what
// it is, by its name, wherever it is asked about: nothing opens it, nor asks
// the system what it is. A name that only looks like one is a file like any
// other.
TEST(host_win32, device_names_are_refused_by_name) {
    const scratch_folder folder;
    const std::string in = folder.put(L"x", "");
    const std::string prefix = in.substr(0, in.size() - 1);
    const std::vector<std::string> devices = {"con",
                                              "aux",
                                              "prn",
                                              "nul",
                                              "com1",
                                              "com9",
                                              "lpt1",
                                              "lpt9",
                                              "conin$",
                                              "conout$",
                                              "CON",
                                              "Nul",
                                              "COM1",
                                              "conIN$",
                                              "nul.txt",
                                              "com1.exe",
                                              "lpt1.log.orig",
                                              "con.",
                                              "con:",
                                              "nul .txt",
                                              "com1 ",
                                              "sub\\con",
                                              "sub/aux",
                                              "C:\\x\\lpt1.log",
                                              "C:con",
                                              "nul:.txt",
                                              "com\xc2\xb9",
                                              prefix + "prn",
                                              prefix + "nul.exe"};
    for (const std::string& name : devices) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(host::not_a_regular_file(name.c_str()));
        EXPECT_FALSE(host::is_directory(name.c_str()));
        EXPECT_FALSE(host::writable(name.c_str()));
        host::file f;
        EXPECT_EQ(host::open_read(name.c_str(), f), host::not_regular);
        EXPECT_EQ(host::open_write(name.c_str(), f), host::not_regular);
        host::file_id id;
        EXPECT_EQ(host::identify(name.c_str(), id), host::not_regular);
        EXPECT_FALSE(host::is_this_program(name.c_str()));
    }
    for (const wchar_t* name :
         {L"com0", L"com10", L"lpt", L"cons", L"nul2.txt", L"xnul", L"con_x", L"a.con"}) {
        const std::string file = folder.put(name, "bytes");
        SCOPED_TRACE(file);
        EXPECT_FALSE(host::not_a_regular_file(file.c_str()));
        host::file f;
        ASSERT_EQ(host::open_read(file.c_str(), f), host::ok);
        EXPECT_EQ(host::close(f), host::ok);
    }
}

// The program's own file, by its full name, written in another case or by
// way of its folder's parent: told as itself; a copy of it, another file,
// a folder and a name that leads nowhere are not.
TEST(host_win32, this_program_is_known_by_its_file) {
    wchar_t own[32768];
    const DWORD units = GetModuleFileNameW(nullptr, own, 32768);
    ASSERT_GT(units, 0U);
    ASSERT_LT(units, 32768U);
    const std::filesystem::path self(own);
    const std::u8string self_utf8 = self.u8string();
    const std::string self_name(self_utf8.begin(), self_utf8.end());
    const scratch_folder folder;
    const std::filesystem::path roundabout =
        self.parent_path() / L".." / self.parent_path().filename() / self.filename();
    const std::filesystem::path copy = folder.path() / L"copy.exe";
    ASSERT_TRUE(std::filesystem::copy_file(self, copy));
    const auto utf8 = [](const std::filesystem::path& p) {
        const std::u8string text = p.u8string();
        return std::string(text.begin(), text.end());
    };
    std::string upper = self_name;
    for (char& c : upper) {
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }

    EXPECT_TRUE(host::is_this_program(self_name.c_str()));
    EXPECT_TRUE(host::is_this_program(upper.c_str()));
    EXPECT_TRUE(host::is_this_program(utf8(roundabout).c_str()));
    EXPECT_FALSE(host::is_this_program(utf8(copy).c_str()));
    EXPECT_FALSE(host::is_this_program(folder.put(L"other.exe", "bytes").c_str()));
    EXPECT_FALSE(host::is_this_program((self_name + "-missing").c_str()));
    EXPECT_FALSE(host::is_this_program(utf8(folder.path()).c_str()));
}

// Names match in any case on Windows: a backup's name ends in .orig in any
// case, and in nothing else.
TEST(host_win32, backup_names_match_in_any_case) {
    struct name_case {
        const char* name;
        bool backup;
    };
    const name_case cases[] = {
        {"cc1plus.exe.orig", true}, {"CC1PLUS.EXE.ORIG", true}, {"gcc\\cc1plus.Orig", true},
        {"x.oRiG", true},           {".orig", false},           {".ORIG", false},
        {"cc1plus.exe", false},     {"cc1plus.origx", false},   {"cc1plus.orig.exe", false},
        {"cc1plusorig", false},     {"cc1plus.0rig", false},
    };
    for (const name_case& c : cases) {
        EXPECT_EQ(host::is_backup_name(c.name), c.backup) << c.name;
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
