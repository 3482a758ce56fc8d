#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "workdir.h"

namespace workdir {

std::filesystem::path make_temp_dir() {
    std::string templ = (std::filesystem::temp_directory_path() / "nulpatch-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return templ;
}

void set_access(const std::filesystem::path& file, access how) {
    const mode_t mode = how == access::read_only ? 0444 : how == access::write_only ? 0200 : 0644;
    if (::chmod(file.c_str(), mode) != 0) {
        throw std::runtime_error("cannot chmod " + file.string());
    }
}

std::uint64_t file_id(const std::filesystem::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

void allow_removal(const std::filesystem::path&) {
    // Removal needs write permission on the directory only, which it has.
}

}  // namespace workdir
