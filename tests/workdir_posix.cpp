#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "workdir.h"

namespace workdir {

scratch::scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "nulpatch-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = templ;
}

scratch::~scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void scratch::put(const std::string& name, const std::string& bytes, mode_t mode) const {
    const auto file = path_ / name;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + file.string());
        }
    }
    ::chmod(file.c_str(), mode);
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, entry> snapshot(const std::filesystem::path& dir) {
    std::map<std::string, entry> files;
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(item.path().c_str(), &st) != 0) {
            continue;
        }
        entry e;
        e.inode = st.st_ino;
        e.type = st.st_mode & S_IFMT;
        e.modified = st.st_mtim;
        if (S_ISREG(st.st_mode)) {
            e.bytes = read_file(item.path());
        }
        files[item.path().filename().string()] = e;
    }
    return files;
}

}  // namespace workdir
