/*
 * Makes a temporary directory by drawing random names, and expresses read-only through the file
 * attribute. For a directory whose attribute does not stick, as under Wine, it runs chmod instead
 * and polls until the change shows. file_id opens a handle and returns the volume's file index.
 * allow_removal clears read-only throughout the tree, so the scratch destructor's remove_all can
 * delete it.
 */
#include <windows.h>

#include <chrono>
#include <random>
#include <stdexcept>

#include "workdir.h"

namespace workdir {

std::filesystem::path make_temp_dir() {
    std::random_device entropy;
    // create_directory returns false when the name already exists, so a clash draws a new number;
    // after 100 clashes it throws.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto dir =
            std::filesystem::temp_directory_path() / ("nulpatch-test-" + std::to_string(entropy()));
        if (std::filesystem::create_directory(dir)) {
            return dir;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

namespace {

bool read_only(const std::filesystem::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Wine keeps no read-only attribute for a directory: it shows the Unix
// permission bits instead, which the machine's own chmod sets. Wine starts a
// Unix program, but cannot wait for it, so its effect is waited for.
void make_read_only_under_wine(const std::filesystem::path& directory, bool read_only_wanted) {
    const std::filesystem::path chmod = L"Z:\\bin\\chmod";
    // Without this program the directory's state cannot be changed, which is reported as the
    // attribute not sticking.
    if (!std::filesystem::exists(chmod)) {
        throw std::runtime_error("the read-only attribute of " + directory.string() + " does not stick");
    }
    std::wstring command =
        L"chmod " + std::wstring(read_only_wanted ? L"555 " : L"755 ") + directory.filename().wstring();
    const std::wstring cwd = directory.parent_path().wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(chmod.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si,
                       &pi) == 0) {
        throw std::runtime_error("cannot run chmod on " + directory.string());
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The started process is never waited on, so its effect is polled every millisecond for up to
    // 30 seconds.
    while (read_only(directory) != read_only_wanted) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("chmod did not change " + directory.string());
        }
        Sleep(1);
    }
}

}  // namespace

void set_access(const std::filesystem::path& file, access how) {
    // No attribute takes away read permission, so these levels throw rather than quietly doing
    // less.
    if (how == access::write_only || how == access::none) {
        throw std::runtime_error("a file cannot be made unreadable on Windows");
    }
    const bool wanted = how == access::read_only;
    // FILE_ATTRIBUTE_NORMAL clears read-only when normal access is wanted.
    if (SetFileAttributesW(file.c_str(), wanted ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL) == 0) {
        throw std::runtime_error("cannot set the attributes of " + file.string());
    }
    // Only a directory whose attribute failed to change falls back to chmod.
    if (read_only(file) != wanted && std::filesystem::is_directory(file)) {
        make_read_only_under_wine(file, wanted);
    }
}

std::uint64_t file_id(const std::filesystem::path& file) {
    // Access 0 with backup semantics lets directories open too; the wide sharing keeps other open
    // handles from blocking it.
    const HANDLE h = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    // The high and low halves form one 64-bit index; 0 means it could not be read.
    return known ? (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
}

void allow_removal(const std::filesystem::path& dir) {
    std::error_code ignored;
    // Errors from the iteration and from set_access are ignored, so one stubborn entry does not
    // stop the rest.
    for (const auto& item : std::filesystem::recursive_directory_iterator(dir, ignored)) {
        try {
            set_access(item.path(), access::normal);
        } catch (const std::exception&) {
            // Left for the removal to report.
        }
    }
}

}  // namespace workdir
