// The host file layer on Windows, through the C runtime's low-level I/O in
// binary mode, so no line end or end-of-file byte is translated. Files are
// opened by Windows itself (CreateFileW), so that a failure keeps Windows'
// own code for it, and handed to the runtime after.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/crt_error.h"
#include "host/host.h"
#include "host/stdio_console.h"

namespace host {

namespace {

int fd_of(file f) {
    return static_cast<int>(f.id);
}

// Whether `c` is a letter of the ASCII that equals `lower` in either case.
constexpr bool same_letter(char c, char lower) {
    return c == lower || c == lower - ('a' - 'A');
}

bool same_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return same_letter(x, y); });
}

// Whether Windows takes `name` for a device rather than a file: con, aux,
// prn, nul, com1 to com9, lpt1 to lpt9 (the digit may be a superscript 1,
// 2 or 3), conin$ and conout$, in any case, as the last part of a path, in
// any folder, whatever follows a dot, and with the spaces, dots and colons
// that Windows drops from a name's end ("con.", "nul .txt", "com1:"). Such a
// name must never be opened, even to ask what it is: opening a serial port
// or a printer may act on it.
bool names_a_device(std::string_view name) {
    while (!name.empty() && (name.back() == ':' || name.back() == ' ' || name.back() == '.')) {
        name.remove_suffix(1);
    }
    const std::size_t folder_end = name.find_last_of("\\/");
    std::string_view last = folder_end == std::string_view::npos ? name : name.substr(folder_end + 1);
    // After a drive's colon (C:con).
    if (last.size() >= 2 && last[1] == ':') {
        last.remove_prefix(2);
    }
    // What comes before a dot, or a stream's colon, is the device's name.
    last = last.substr(0, last.find_first_of(".:"));
    while (!last.empty() && last.back() == ' ') {
        last.remove_suffix(1);
    }
    constexpr std::array<std::string_view, 6> devices = {"con", "aux", "prn", "nul", "conin$", "conout$"};
    if (std::any_of(devices.begin(), devices.end(),
                    [last](std::string_view d) { return same_ascii(last, d); })) {
        return true;
    }
    if (last.size() < 4 || !(same_ascii(last.substr(0, 3), "com") || same_ascii(last.substr(0, 3), "lpt"))) {
        return false;
    }
    const std::string_view number = last.substr(3);
    // Superscript 1, 2 and 3 in UTF-8, which Windows takes as the digits.
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xc2\xb9" ||
           number == "\xc2\xb2" || number == "\xc2\xb3";
}

// A UTF-8 name, as the driver and the scanner give it, in the UTF-16 that
// Windows' own calls take: the C runtime's narrow calls would read it in the
// ANSI code page, which has no room for most characters. A name whose full
// form is as long as MAX_PATH allows, or longer, is given in that full form
// behind \\?\, which lifts the limit of 260 characters (248 for a folder)
// on every version of Windows, whatever its settings: a compiler's folder
// deep in an installation, or a PATH built on top of one, may run past it.
// A device's name is refused here, not converted, so that no call opens it.
class wide_name {
public:
    explicit wide_name(const char* utf8) {
        if (names_a_device(utf8)) {
            why_ = not_regular;
            return;
        }
        const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
        if (units <= 0) {
            // Bytes that are not UTF-8 name no file.
            const DWORD code = GetLastError();
            why_ = from_windows(code == ERROR_NO_UNICODE_TRANSLATION ? ERROR_FILE_NOT_FOUND : code);
            return;
        }
        text_.reset(new (std::nothrow) wchar_t[static_cast<std::size_t>(units)]);  // NOLINT(*-avoid-c-arrays)
        if (!text_) {
            why_ = from_system(ENOMEM);
        } else if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, text_.get(), units) !=
                   units) {
            text_.reset();
            why_ = from_windows(GetLastError());
        } else {
            lengthen();
        }
    }
    // Null where the name could not be converted, or is a device's; why()
    // then says why.
    [[nodiscard]] const wchar_t* get() const {
        return text_.get();
    }
    [[nodiscard]] error why() const {
        return why_;
    }

private:
    // Below this many characters, a full name is taken by every call as it
    // is: MAX_PATH less the 12 that a folder's name must leave for an 8.3
    // name inside it.
    static constexpr DWORD long_name = MAX_PATH - 12;

    // Where the full form of the name is long, the name becomes that form
    // behind \\?\ (\\?\UNC\ for \\server\share). A name behind
    // \\?\ is passed on untouched, so it must be whole already: no relative
    // part, no "." or "..", no forward slash, all of which GetFullPathNameW
    // resolves. A name that is a device's (\\.\) or already so written is
    // left alone, and so is one whose full form cannot be had: the call it is
    // for then fails as it would have.
    void lengthen() {
        const std::wstring_view given(text_.get());
        if (given.starts_with(LR"(\\?\)") || given.starts_with(LR"(\\.\)")) {
            return;
        }
        const DWORD needed = GetFullPathNameW(text_.get(), 0, nullptr, nullptr);
        // 0, a failure, is short too.
        if (needed <= long_name) {
            return;
        }
        // NOLINTNEXTLINE(*-avoid-c-arrays)
        std::unique_ptr<wchar_t[]> full(new (std::nothrow) wchar_t[needed]);
        if (!full) {
            return;
        }
        const DWORD length = GetFullPathNameW(text_.get(), needed, full.get(), nullptr);
        if (length == 0 || length >= needed) {
            return;
        }
        const std::wstring_view whole(full.get(), length);
        const bool unc = whole.starts_with(LR"(\\)");
        const std::wstring_view prefix = unc ? LR"(\\?\UNC\)" : LR"(\\?\)";
        const std::wstring_view rest = unc ? whole.substr(2) : whole;
        // NOLINTNEXTLINE(*-avoid-c-arrays)
        std::unique_ptr<wchar_t[]> prefixed(new (std::nothrow) wchar_t[prefix.size() + rest.size() + 1]);
        if (!prefixed) {
            return;
        }
        prefix.copy(prefixed.get(), prefix.size());
        prefixed[prefix.size() + rest.copy(prefixed.get() + prefix.size(), rest.size())] = L'\0';
        text_ = std::move(prefixed);
    }

    std::unique_ptr<wchar_t[]> text_;  // NOLINT(*-avoid-c-arrays)
    error why_ = ok;
};

// What a name leads to, as far as opening it goes.
enum class kind { missing, regular, directory, other };

// A handle to `name` (a file or a folder) for no access at all: enough to
// ask which file it is and what it is, and refused by no other program's
// sharing. INVALID_HANDLE_VALUE where it cannot be had, GetLastError() then
// saying why.
HANDLE open_for_nothing(const wchar_t* name) {
    return CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Asked of the file itself, opened for no access at all, rather than of the
// C runtime's _wstat, which takes no name behind \\?\ (it refuses a name
// with a ? in it) nor a folder's name with a separator at its end ("gcc/").
// A device is `other`, known by its name alone (nul, con) or, opened, by its
// type (a pipe); so is a name that exists but cannot be opened even so,
// such as a symbolic link that leads nowhere.
kind kind_of(const wide_name& name) {
    if (name.get() == nullptr) {
        return name.why() == not_regular ? kind::other : kind::missing;
    }
    HANDLE h = open_for_nothing(name.get());
    if (h == INVALID_HANDLE_VALUE) {
        return GetFileAttributesW(name.get()) == INVALID_FILE_ATTRIBUTES ? kind::missing : kind::other;
    }
    kind k = kind::other;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) != 0) {
        k = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? kind::directory : kind::regular;
    }
    CloseHandle(h);
    return k;
}

// With a standard stream missing, the lowest free descriptor is 0, 1 or 2,
// and a message printed later would land in the file. Moves `fd` above the
// standard three; returns -1 with errno set when it cannot.
int above_standard_streams(int fd) {
    std::array<bool, 3> low{};
    while (fd >= 0 && fd <= 2) {
        low[static_cast<std::size_t>(fd)] = true;
        fd = ::_dup(fd);
    }
    const int saved = errno;
    for (int i = 0; i < 3; ++i) {
        if (low[static_cast<std::size_t>(i)]) {
            ::_close(i);
        }
    }
    errno = saved;
    return fd;
}

// Opens `name` for `access`, accepting only a regular file; the runtime's
// descriptor is given `flags`. Opened by Windows itself, so that a refusal
// says what Windows says: a file that another process holds open without
// letting others write it is in use, where the runtime's _wopen would say
// only "Permission denied". Others may read and write it meanwhile, as
// _wopen lets them; the handle is not inherited.
error open_regular(const char* name, DWORD access, int flags, file& f) {
    const wide_name wide(name);
    if (wide.get() == nullptr) {
        return wide.why();
    }
    // Windows refuses to open a directory as a file, as access denied; say
    // what it is instead.
    if (kind_of(wide) == kind::directory) {
        return from_system(EISDIR);
    }
    HANDLE h = CreateFileW(wide.get(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return from_windows(GetLastError());
    }
    int fd = ::_open_osfhandle(std::bit_cast<std::intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        const error e = from_system(errno);
        CloseHandle(h);
        return e;
    }
    error e = ok;
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) {
        e = from_system(errno);
    } else if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        e = not_regular;
    } else if (fd <= 2) {
        fd = above_standard_streams(fd);
        if (fd < 0) {
            return from_system(errno);
        }
    }
    if (e != ok) {
        ::_close(fd);
        return e;
    }
    f.id = fd;
    return ok;
}

// True when the standard handle `which` is a console, not a file, pipe or
// device.
bool on_console(DWORD which) noexcept {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// Taken before main runs: by the time keep_window_open is called, standard
// output has been closed, and its handle no longer tells where it went.
const bool standard_streams_on_console = on_console(STD_INPUT_HANDLE) && on_console(STD_OUTPUT_HANDLE);

// Reads console input up to the end of a line, which in the console's usual
// line mode arrives once Enter is pressed. Gives up if the console fails.
void wait_for_enter(HANDLE in) {
    std::array<wchar_t, 64> typed{};
    DWORD got = 0;
    while (ReadConsoleW(in, typed.data(), static_cast<DWORD>(typed.size()), &got, nullptr) != 0 && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            if (typed[i] == L'\r' || typed[i] == L'\n') {
                return;
            }
        }
    }
}

}  // namespace

bool exists(const char* name) {
    const wide_name wide(name);
    return wide.get() != nullptr && ::_waccess(wide.get(), 0) == 0;
}

// Fails when the read-only attribute is set: the Windows meaning of "may not
// be written".
bool writable(const char* name) {
    const wide_name wide(name);
    return wide.get() != nullptr && ::_waccess(wide.get(), 2) == 0;
}

bool not_a_regular_file(const char* name) {
    const kind k = kind_of(wide_name(name));
    return k != kind::missing && k != kind::regular;
}

error open_read(const char* name, file& f) {
    return open_regular(name, GENERIC_READ, _O_RDONLY, f);
}

error open_write(const char* name, file& f) {
    return open_regular(name, GENERIC_READ | GENERIC_WRITE, _O_RDWR, f);
}

moved read_at(file f, std::int64_t position, char* into, std::size_t want) {
    if (::_lseeki64(fd_of(f), position, SEEK_SET) < 0) {
        return {0, from_system(errno)};
    }
    const auto ask = static_cast<unsigned int>(want < INT_MAX ? want : INT_MAX);
    const int n = ::_read(fd_of(f), into, ask);
    if (n < 0) {
        return {0, from_system(errno)};
    }
    return {static_cast<std::size_t>(n), ok};
}

// The new handle is opened from the old one, so it reaches the same file
// whatever has become of its name; it lets others read, write and rename the
// file as the first one does.
error open_same(file f, file& same) {
    auto* const from = std::bit_cast<HANDLE>(::_get_osfhandle(fd_of(f)));
    if (from == INVALID_HANDLE_VALUE) {
        return from_system(errno);
    }
    HANDLE again = ReOpenFile(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (again == INVALID_HANDLE_VALUE) {
        return from_windows(GetLastError());
    }
    const int fd = ::_open_osfhandle(std::bit_cast<std::intptr_t>(again), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        const error e = from_system(errno);
        CloseHandle(again);
        return e;
    }
    same.id = fd;
    return ok;
}

void close_same(file f, file same) {
    if (same.id != f.id) {
        static_cast<void>(close(same));  // only read
    }
}

error size(file f, std::int64_t& bytes) {
    const std::int64_t n = ::_filelengthi64(fd_of(f));
    if (n < 0) {
        return from_system(errno);
    }
    bytes = n;
    return ok;
}

error truncate(file f, std::int64_t bytes) {
    return ::_chsize_s(fd_of(f), bytes) == 0 ? ok : from_system(errno);
}

// Windows tells no more than whether the file can be read.
bool held_in_memory(file /*f*/, std::int64_t /*size*/) {
    return true;
}

// A write that runs out of disk may store part of its bytes and still fail
// with no error of the system: told as the full disk it is, as on standard
// output.
moved write_at(file f, std::int64_t position, const char* from, std::size_t count) {
    if (::_lseeki64(fd_of(f), position, SEEK_SET) < 0) {
        return {0, from_system(errno)};
    }
    const auto ask = static_cast<unsigned int>(count < INT_MAX ? count : INT_MAX);
    crt_error::clear();
    const int n = ::_write(fd_of(f), from, ask);
    if (n < 0) {
        return {0, crt_error::failure()};
    }
    return {static_cast<std::size_t>(n), ok};
}

error flush(file f) {
    auto* const h = std::bit_cast<HANDLE>(::_get_osfhandle(fd_of(f)));
    if (h == INVALID_HANDLE_VALUE) {
        return from_system(errno);
    }
    return FlushFileBuffers(h) != 0 ? ok : from_windows(GetLastError());
}

namespace {

// The volume's serial number and the file's index, which together tell
// files apart.
error id_of(HANDLE h, file_id& id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) == 0) {
        return from_windows(GetLastError());
    }
    id = {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32U) | info.nFileIndexLow};
    return ok;
}

}  // namespace

error identify(file f, file_id& id) {
    auto* const h = std::bit_cast<HANDLE>(::_get_osfhandle(fd_of(f)));
    if (h == INVALID_HANDLE_VALUE) {
        return from_system(errno);
    }
    return id_of(h, id);
}

// Opened for no access at all, which no other program's sharing refuses.
error identify(const char* name, file_id& id) {
    const wide_name wide(name);
    if (wide.get() == nullptr) {
        return wide.why();
    }
    HANDLE h = open_for_nothing(wide.get());
    if (h == INVALID_HANDLE_VALUE) {
        return from_windows(GetLastError());
    }
    const error e = id_of(h, id);
    CloseHandle(h);
    return e;
}

bool slash_options() {
    return true;
}

bool is_directory(const char* name) {
    return kind_of(wide_name(name)) == kind::directory;
}

char separator() {
    return '\\';
}

error create_new(const char* name, file& f) {
    const wide_name wide(name);
    if (wide.get() == nullptr) {
        return wide.why();
    }
    int fd =
        ::_wopen(wide.get(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return errno == EEXIST ? already_exists : from_system(errno);
    }
    if (fd <= 2) {
        fd = above_standard_streams(fd);
        if (fd < 0) {
            const error e = from_system(errno);
            static_cast<void>(::_wunlink(wide.get()));
            return e;
        }
    }
    f.id = fd;
    return ok;
}

// The times of creation, last access and last change; the copy is written,
// so it is neither read-only nor hidden, as the original may be written.
error keep_attributes(file from, file to) {
    auto* const source = std::bit_cast<HANDLE>(::_get_osfhandle(fd_of(from)));
    auto* const target = std::bit_cast<HANDLE>(::_get_osfhandle(fd_of(to)));
    if (source == INVALID_HANDLE_VALUE || target == INVALID_HANDLE_VALUE) {
        return from_system(EBADF);
    }
    FILETIME created{};
    FILETIME accessed{};
    FILETIME written{};
    if (GetFileTime(source, &created, &accessed, &written) == 0 ||
        SetFileTime(target, &created, &accessed, &written) == 0) {
        return from_windows(GetLastError());
    }
    return ok;
}

error remove(const char* name) {
    const wide_name wide(name);
    if (wide.get() == nullptr) {
        return wide.why();
    }
    return ::_wunlink(wide.get()) == 0 ? ok : from_system(errno);
}

// MoveFileExW without MOVEFILE_REPLACE_EXISTING never replaces a file; with
// MOVEFILE_WRITE_THROUGH it returns once the move is on the disk.
error publish(const char* draft, const char* name) {
    const wide_name from(draft);
    if (from.get() == nullptr) {
        return from.why();
    }
    const wide_name to(name);
    if (to.get() == nullptr) {
        return to.why();
    }
    if (MoveFileExW(from.get(), to.get(), MOVEFILE_WRITE_THROUGH) != 0) {
        return ok;
    }
    const DWORD why = GetLastError();
    return why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS ? already_exists : from_windows(why);
}

// CopyFileExW would replace an existing file; the caller copies through a
// buffer of its own, in large reads.
error copy_fast(file /*from*/, file /*to*/) {
    return unsupported;
}

// A mutex named after the file's identity (its volume and index), taken and
// kept until the program ends, when Windows gives it up, even after a kill.
// Not a lock on the file itself: while a file holds byte-range locks, wine
// keeps every descriptor of it that the program closes open until the lock
// goes, and the opens of each patch's check then ran out of descriptors.
// "Local\\" names are the user's session's.
error lock(file f) {
    auto* const h = std::bit_cast<HANDLE>(::_get_osfhandle(fd_of(f)));
    file_id id;
    if (h == INVALID_HANDLE_VALUE || id_of(h, id) != ok) {
        return ok;
    }
    std::array<wchar_t, 64> name{};
    static_cast<void>(std::swprintf(name.data(), name.size(), L"Local\\nulpatch-%08llx-%016llx",
                                    static_cast<unsigned long long>(id.volume),
                                    static_cast<unsigned long long>(id.index)));
    HANDLE held = CreateMutexW(nullptr, FALSE, name.data());
    if (held == nullptr) {
        return ok;
    }
    const DWORD got = WaitForSingleObject(held, 0);
    if (got == WAIT_TIMEOUT) {
        CloseHandle(held);
        return busy;
    }
    return ok;  // kept, and its handle with it, until the program ends
}

void pause() {
    Sleep(50);
}

namespace {

// The bytes of `word` as UTF-8, with their terminating zero, written at
// `into` when it is not null; returns their count, or 0 on failure. A lone
// surrogate, which is no character, becomes U+FFFD.
std::size_t to_utf8(const wchar_t* word, char* into, std::size_t room) {
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, word, -1, into, static_cast<int>(room), nullptr, nullptr);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

// The full name of the file this process was started from, as UTF-8, or
// empty where it cannot be had. Its length has no limit of MAX_PATH: the
// room grows until the name fits.
std::string own_file_name() {
    try {
        std::wstring wide(MAX_PATH, L'\0');
        for (;;) {
            const DWORD got = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
            if (got == 0) {
                return {};
            }
            if (got < wide.size()) {
                wide.resize(got);
                break;
            }
            // Cut to fit, with its last unit dropped for the zero.
            wide.resize(2 * wide.size());
        }
        std::string utf8(to_utf8(wide.c_str(), nullptr, 0), '\0');
        if (utf8.empty() || to_utf8(wide.c_str(), utf8.data(), utf8.size()) != utf8.size()) {
            return {};
        }
        utf8.pop_back();
        return utf8;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// The units of the character at `at` in `s`: two for a surrogate pair.
std::size_t character_at(std::wstring_view s, std::size_t at) {
    return at + 1 < s.size() && IS_HIGH_SURROGATE(s[at]) && IS_LOW_SURROGATE(s[at + 1]) ? 2 : 1;
}

constexpr std::size_t no_star = std::wstring_view::npos;

// Whether `name` matches `pattern`, where * stands for any characters and ?
// for one, letters matched without regard to case, as Windows matches them.
bool matches_exactly(std::wstring_view pattern, std::wstring_view name) {
    std::size_t p = 0;
    std::size_t n = 0;
    // After the last * seen: where the pattern goes on, and where in the
    // name the characters it stands for end so far.
    std::size_t after_star = no_star;
    std::size_t star_ends = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            after_star = ++p;
            star_ends = n;
            continue;
        }
        if (p < pattern.size()) {
            const std::size_t units = character_at(name, n);
            if (pattern[p] == L'?') {
                ++p;
                n += units;
                continue;
            }
            const std::size_t pattern_units = character_at(pattern, p);
            if (CompareStringOrdinal(pattern.data() + p, static_cast<int>(pattern_units), name.data() + n,
                                     static_cast<int>(units), TRUE) == CSTR_EQUAL) {
                p += pattern_units;
                n += units;
                continue;
            }
        }
        if (after_star == no_star) {
            return false;
        }
        // The last * takes one more character, and the rest is tried again.
        star_ends += character_at(name, star_ends);
        p = after_star;
        n = star_ends;
    }
    while (p < pattern.size() && pattern[p] == L'*') {
        ++p;
    }
    return p == pattern.size();
}

// As ever on MS-DOS and Windows, a pattern that ends in ".*" also matches a
// name without a dot: *.* is every file, and cc1plus.* finds cc1plus.
bool matches(std::wstring_view pattern, std::wstring_view name) {
    if (matches_exactly(pattern, name)) {
        return true;
    }
    return pattern.ends_with(L".*") && name.find(L'.') == std::wstring_view::npos &&
           matches_exactly(pattern.substr(0, pattern.size() - 2), name);
}

}  // namespace

// Both opened for no access, which no sharing refuses, and told apart by
// the volume's serial number and the file's index, whatever the names.
bool is_this_program(const char* name) {
    const std::string own = own_file_name();
    file_id self;
    file_id named;
    return !own.empty() && identify(own.c_str(), self) == ok && identify(name, named) == ok && self == named;
}

namespace {

// Name order as a folder's listing shows it, without regard to case (which
// is also the order in which NTFS keeps a folder's names); names equal but
// for case, which a case-sensitive folder can hold, in ordinal order.
bool listed_before(const std::wstring& a, const std::wstring& b) {
    const int order = CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                           static_cast<int>(b.size()), TRUE);
    return order == CSTR_EQUAL ? a < b : order == CSTR_LESS_THAN;
}

// Closes a search handle of FindFirstFileW.
struct search_closer {
    void operator()(HANDLE h) const {
        FindClose(h);
    }
};

}  // namespace

// The system lists the folder, every name in it, and each is matched here,
// by its long name alone, one character to each ?: the system's own
// matching (FindFirstFileW with the pattern) also matches a name's 8.3 short
// form, so that *.exe would find x.exef through its short name X~1.EXE, and
// it takes each ? for one UTF-16 unit, so that a?b.exe would never find a
// name with a character beyond the BMP (an emoji, two units) in the middle.
// Folders are left out: a folder the pattern matches is not searched for a
// compiler.
int expand(const char* pattern, void (*each)(const char*, void*), void* context) {
    const std::string_view whole(pattern);
    // The directory part ends at the last separator, or after a drive's
    // colon (C:*.exe).
    std::size_t dir_size = whole.find_last_of("/\\");
    dir_size = dir_size == std::string_view::npos ? 0 : dir_size + 1;
    if (dir_size == 0 && whole.size() >= 2 && whole[1] == ':') {
        dir_size = 2;
    }
    const std::string_view last = whole.substr(dir_size);
    if (last.find_first_of("*?") == std::string_view::npos) {
        return -1;
    }
    try {
        const wide_name wide((std::string(whole.substr(0, dir_size)) + "*").c_str());
        if (wide.get() == nullptr) {
            return 0;
        }
        // The last part alone, as typed: never made a full name.
        std::wstring wanted(last.size(), L'\0');
        const int units =
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, last.data(), static_cast<int>(last.size()),
                                wanted.data(), static_cast<int>(wanted.size()));
        if (units <= 0) {
            return 0;
        }
        wanted.resize(static_cast<std::size_t>(units));
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found{};
        HANDLE h = FindFirstFileW(wide.get(), &found);
        if (h == INVALID_HANDLE_VALUE) {
            return 0;
        }
        const std::unique_ptr<void, search_closer> search(h);
        do {
            const std::wstring_view name(static_cast<const wchar_t*>(found.cFileName));
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && matches(wanted, name)) {
                names.emplace_back(name);
            }
        } while (FindNextFileW(h, &found) != 0);
        std::sort(names.begin(), names.end(), listed_before);
        // Room for the longest name there is (MAX_PATH units, each at most
        // three bytes of UTF-8), taken before the first name is handed on,
        // so that nothing is handed on twice.
        std::string joined;
        constexpr std::size_t longest = 3 * std::size_t{MAX_PATH} + 1;
        joined.reserve(dir_size + longest);
        int count = 0;
        for (const std::wstring& name : names) {
            const std::size_t bytes = to_utf8(name.c_str(), nullptr, 0);
            if (bytes == 0 || bytes > longest) {
                continue;
            }
            joined.assign(whole.substr(0, dir_size));
            joined.resize(dir_size + bytes);
            to_utf8(name.c_str(), joined.data() + dir_size, bytes);
            joined.resize(dir_size + bytes - 1);
            each(joined.c_str(), context);
            ++count;
        }
        return count;
    } catch (const std::bad_alloc&) {
        // The names could not be kept: the pattern is taken as a name,
        // which names no file, and its failure to open is reported.
        return -1;
    }
}

namespace {

// What a folder's entry is: a reparse point (a symbolic link or a junction)
// is never followed, whatever it leads to.
entry_kind kind_of(const WIN32_FIND_DATAW& found) {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return entry_kind::other;
    }
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? entry_kind::folder : entry_kind::file;
}

// The pattern of every name in the folder `dir`: `dir` and "\\*", or null
// where the memory cannot be had. "C:" is the drive's current folder, and a
// separator may end the folder's name already.
owned<char> every_name_in(const char* dir) {
    const std::size_t length = std::strlen(dir);
    owned<char> pattern = allocate<char>(length + 3);
    if (pattern) {
        std::copy_n(dir, length, pattern.get());
        std::size_t end = length;
        if (end == 0 || std::strchr("\\/:", dir[end - 1]) == nullptr) {
            pattern.get()[end++] = '\\';
        }
        pattern.get()[end++] = '*';
        pattern.get()[end] = '\0';
    }
    return pattern;
}

}  // namespace

// The folder's names are searched for with the pattern "*", its path made
// a wide name as every other, behind \\?\ where it is long. Each entry is
// kept with its name in UTF-8, so they come in byte order of the UTF-8
// names. A failure of FindNextFileW cuts the listing short: the entries
// found before it are given, then failure() tells it.
error listing::open(const char* dir) {
    start_empty();
    const owned<char> pattern = every_name_in(dir);
    if (!pattern) {
        return no_memory;
    }
    const wide_name wide(pattern.get());
    if (wide.get() == nullptr) {
        return wide.why();
    }
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileExW(wide.get(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        // A drive's root folder holds no "." or "..", and may hold nothing.
        return why == ERROR_FILE_NOT_FOUND && is_directory(dir) ? ok : from_windows(why);
    }
    const std::unique_ptr<void, search_closer> search(h);
    // Room for the longest name there is: MAX_PATH units, each at most
    // three bytes of UTF-8.
    std::array<char, 3 * std::size_t{MAX_PATH} + 1> utf8{};
    error e = ok;
    do {
        const std::wstring_view name(static_cast<const wchar_t*>(found.cFileName));
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::size_t bytes = to_utf8(name.data(), utf8.data(), utf8.size());
        e = bytes == 0                                       ? from_windows(GetLastError())
            : keep(kind_of(found), {utf8.data(), bytes - 1}) ? ok
                                                             : no_memory;
        if (e != ok) {
            break;
        }
    } while (FindNextFileW(h, &found) != 0);
    if (e == ok && GetLastError() != ERROR_NO_MORE_FILES) {
        failure_ = from_windows(GetLastError());
    }
    return finish_open(e);
}

namespace {

// The words of the command line, split as the C runtime splits them for
// main, given back with LocalFree.
class wide_words {
public:
    wide_words() : words_(CommandLineToArgvW(GetCommandLineW(), &count_)) {}
    ~wide_words() {
        if (words_ != nullptr) {
            LocalFree(static_cast<HLOCAL>(words_));
        }
    }
    wide_words(const wide_words&) = delete;
    wide_words& operator=(const wide_words&) = delete;
    wide_words(wide_words&&) = delete;
    wide_words& operator=(wide_words&&) = delete;

    [[nodiscard]] std::size_t count() const {
        return words_ != nullptr && count_ > 0 ? static_cast<std::size_t>(count_) : 0;
    }
    [[nodiscard]] const wchar_t* operator[](std::size_t i) const {
        return words_[i];
    }

private:
    int count_ = 0;
    wchar_t** words_;
};

}  // namespace

// Read as UTF-16 and made UTF-8 here, into storage of the object's own: the
// narrow `argv` went through the ANSI code page, whose best-fit mapping makes
// "-\u0144" of "-n" and "?" of any character it lacks. Only where that
// cannot be done (no memory) is `argv` taken as it is.
arguments::arguments(int argc, char** argv)
    : list_(argc > 1 ? argv + 1 : nullptr), count_(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0) {
    const wide_words words;
    if (words.count() == 0) {
        return;
    }
    // The program's own name, first, is left out.
    const std::size_t n = words.count() - 1;
    std::size_t total = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t bytes = to_utf8(words[i], nullptr, 0);
        if (bytes == 0) {
            return;
        }
        total += bytes;
    }
    // NOLINTNEXTLINE(*-avoid-c-arrays)
    std::unique_ptr<char[]> text(new (std::nothrow) char[total == 0 ? 1 : total]);
    // NOLINTNEXTLINE(*-avoid-c-arrays)
    std::unique_ptr<char*[]> pointers(new (std::nothrow) char*[n + 1]);
    if (!text || !pointers) {
        return;
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t bytes = to_utf8(words[i + 1], text.get() + used, total - used);
        if (bytes == 0) {
            return;
        }
        pointers[i] = text.get() + used;
        used += bytes;
    }
    pointers[n] = nullptr;
    text_ = std::move(text);
    words_ = std::move(pointers);
    list_ = n > 0 ? words_.get() : nullptr;
    count_ = n;
}

unsigned processors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0 || process == 0) {
        return 1;
    }
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

// Left to Windows: the pages come as they are first written.
void prefault(char* /*at*/, std::size_t /*size*/) {}

// Windows gives a console program started from Explorer a console window of
// its own, which closes as soon as the program ends. From a Command Prompt
// or a script the console is shared with the shell, so the process list
// holds more than this process; a redirected stream means no one is reading
// the window or typing into it. Either way, nothing to wait for.
void keep_window_open() {
    std::array<DWORD, 2> attached{};
    if (!standard_streams_on_console ||
        GetConsoleProcessList(attached.data(), static_cast<DWORD>(attached.size())) != 1) {
        return;
    }
    // The console itself, as standard output is closed by now.
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    if (out != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE) {
        constexpr std::wstring_view prompt = L"Press Enter to close this window.";
        DWORD put = 0;
        if (WriteConsoleW(out, prompt.data(), static_cast<DWORD>(prompt.size()), &put, nullptr) != 0) {
            wait_for_enter(in);
        }
    }
    for (HANDLE h : {out, in}) {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
}

error close(file f) {
    if (::_close(fd_of(f)) != 0) {
        return from_system(errno);
    }
    return ok;
}

namespace {

// Ctrl-C as SIGINT and Ctrl-Break as SIGBREAK, or 0: written by the handler,
// which Windows runs on a thread of its own, and read by the scanner.
std::atomic<int> stop_signal{0};  // NOLINT(*-avoid-non-const-global-variables): a handler's only channel

BOOL WINAPI note_stop(DWORD event) {
    return stdio_console::note_console_event(event) ? TRUE : FALSE;
}

}  // namespace

int interrupted() {
    return stop_signal.load();
}

namespace stdio_console {

namespace {

// Whether a standard stream is a console, and its handle.
struct console_stream {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool console = false;
};

console_stream taken(std::FILE* stream) {
    console_stream s;
    s.handle = std::bit_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    s.console = s.handle != INVALID_HANDLE_VALUE && GetConsoleMode(s.handle, &mode) != 0;
    return s;
}

// Standard output's or standard error's: taken once, at the first call,
// which prepare() makes before anything is written, and fixed from then on.
const console_stream& stream_of(const std::FILE* stream) {
    static const std::array<console_stream, 2> streams{taken(stdout), taken(stderr)};
    return streams[stream == stderr ? 1 : 0];
}

// Of `text`, the most bytes, up to `most`, that end between two UTF-8
// characters, or at least one byte.
std::size_t whole_characters(std::string_view text, std::size_t most) {
    if (text.size() <= most) {
        return text.size();
    }
    std::size_t end = most;
    // A byte 10xxxxxx continues the character before it.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0U) == 0x80U) {
        --end;
    }
    return end > 0 ? end : most;
}

// Writes all of `units` to the console `to`.
bool write_all(HANDLE to, const wchar_t* units, std::size_t count) {
    while (count > 0) {
        DWORD put = 0;
        if (WriteConsoleW(to, units, static_cast<DWORD>(count), &put, nullptr) == 0 || put == 0) {
            return false;
        }
        units += put;
        count -= put;
    }
    return true;
}

}  // namespace

bool note_console_event(unsigned long event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        stop_signal.store(event == CTRL_C_EVENT ? SIGINT : SIGBREAK);
        return true;
    }
    return false;
}

// Ctrl-C and Ctrl-Break would end the program anywhere, between a patch's
// write and its check: handled, they let the patch in hand finish.
void prepare() {
    SetConsoleCtrlHandler(note_stop, TRUE);
    static_cast<void>(stream_of(stdout));
}

// The line goes to the console as UTF-16, a piece at a time, each piece cut
// between characters; bytes that are not UTF-8 show as U+FFFD.
bool write_console(std::FILE* stream, std::string_view line, error& e) {
    const console_stream& s = stream_of(stream);
    if (!s.console) {
        return false;
    }
    e = ok;
    std::array<wchar_t, 256> units{};
    std::string_view rest = line;
    while (!rest.empty()) {
        const std::size_t piece = whole_characters(rest, units.size());
        const int n = MultiByteToWideChar(CP_UTF8, 0, rest.data(), static_cast<int>(piece), units.data(),
                                          static_cast<int>(units.size()));
        if (n <= 0 || !write_all(s.handle, units.data(), static_cast<std::size_t>(n))) {
            e = from_system(EIO);
            return true;
        }
        rest.remove_prefix(piece);
    }
    constexpr std::wstring_view end = L"\r\n";
    if (!write_all(s.handle, end.data(), end.size())) {
        e = from_system(EIO);
    }
    return true;
}

}  // namespace stdio_console

namespace crt_error {

void clear() {
    errno = 0;
    _doserrno = 0;
}

// The C runtime tells a failed write by the system's error code, in
// _doserrno, and by its own errno value for it. A write that stores fewer
// bytes than asked while the system reports no error has run out of disk
// (the runtime then gives no errno value, or EINVAL). The errors of a pipe
// whose reader is gone have no errno value of their own in the runtime,
// which gives EINVAL for them; they are the POSIX EPIPE.
error failure() {
    const unsigned long system_error = _doserrno;
    if (system_error == 0 && (errno == 0 || errno == EINVAL)) {
        return from_system(ENOSPC);
    }
    if (system_error == ERROR_BROKEN_PIPE || system_error == ERROR_NO_DATA ||
        system_error == ERROR_PIPE_NOT_CONNECTED) {
        return from_system(EPIPE);
    }
    return from_system(errno != 0 ? errno : EIO);
}

}  // namespace crt_error

}  // namespace host

namespace host {

// Windows matches file names without regard to case: CC1PLUS.EXE is found
// as cc1plus.exe.
bool name_in_other_case(const char* /*dir*/, const char* /*name*/, char* /*found*/, std::size_t /*room*/) {
    return false;
}

}  // namespace host
