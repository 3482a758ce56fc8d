#include <windows.h>

#include <random>
#include <stdexcept>

#include "workdir.h"

namespace workdir {

std::filesystem::path make_temp_dir() {
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto dir =
            std::filesystem::temp_directory_path() / ("nulpatch-test-" + std::to_string(entropy()));
        if (std::filesystem::create_directory(dir)) {
            return dir;
        }
    }
    throw std::runtime_error("cannot make a temporary directory");
}

void set_access(const std::filesystem::path& file, access how) {
    if (how == access::write_only || how == access::none) {
        throw std::runtime_error("a file cannot be made unreadable on Windows");
    }
    const DWORD attributes = how == access::read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    if (SetFileAttributesW(file.c_str(), attributes) == 0) {
        throw std::runtime_error("cannot set the attributes of " + file.string());
    }
}

std::uint64_t file_id(const std::filesystem::path& file) {
    const HANDLE h = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return known ? (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
}

void allow_removal(const std::filesystem::path& dir) {
    std::error_code ignored;
    for (const auto& item : std::filesystem::recursive_directory_iterator(dir, ignored)) {
        SetFileAttributesW(item.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

}  // namespace workdir
