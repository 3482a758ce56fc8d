/*
 * Makes a uniquely named directory under the system temporary directory with mkdtemp, maps each
 * access level to a chmod mode, and reports a file's inode as its id. Removal needs no preparation
 * here, because deleting entries depends only on the directory's write permission.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "workdir.h"

namespace workdir {

std::filesystem::path make_temp_dir() {
    // mkdtemp replaces the trailing XXXXXX in place, so templ ends up holding the created path.
    std::string templ = (std::filesystem::temp_directory_path() / "nulpatch-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return templ;
}

void set_access(const std::filesystem::path& file, access how) {
    // Owner read and write plus read for the rest; read_only 0444 then removes every write bit.
    mode_t mode = 0644;
    switch (how) {
    case access::normal:
        break;
    case access::read_only:
        mode = 0444;
        break;
    case access::write_only:
        mode = 0200;
        break;
    case access::none:
        mode = 0;
        break;
    }
    if (::chmod(file.c_str(), mode) != 0) {
        throw std::runtime_error("cannot chmod " + file.string());
    }
}

std::uint64_t file_id(const std::filesystem::path& file) {
    struct stat st {};
    // lstat gives a symlink's own inode; 0 stands for an entry that cannot be examined.
    return ::lstat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

void allow_removal(const std::filesystem::path&) {
    // Removal needs write permission on the directory only, which it has.
}

}  // namespace workdir
