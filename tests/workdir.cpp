/*
 * Implements scratch directories and snapshots for both platforms, leaving only directory
 * creation, access setting, file ids and removal preparation to each platform's own file. A
 * scratch gets its directory from make_temp_dir when built and deletes the whole tree when
 * destroyed. put writes the bytes before set_access, so a read-only file already holds its
 * content. Comparing two snapshots shows which entries a run added, removed, rewrote or replaced.
 */
#include "workdir.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace workdir {

scratch::scratch() : path_(make_temp_dir()) {}

scratch::~scratch() {
    // This must run before remove_all, since a read-only attribute on Windows blocks deletion.
    allow_removal(path_);
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; whatever cannot be removed stays
    // on disk.
    std::filesystem::remove_all(path_, ignored);
}

void scratch::put(const std::string& name, const std::string& bytes, access how) const {
    const auto file = path_ / name;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + file.string());
        }
    }
    set_access(file, how);
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, entry> snapshot(const std::filesystem::path& dir) {
    std::map<std::string, entry> files;
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
        entry e;
        // symlink_status rather than status, so a link is recorded as other instead of as its
        // target.
        const auto status = item.symlink_status();
        e.type = std::filesystem::is_regular_file(status) ? kind::file
                 : std::filesystem::is_directory(status)  ? kind::directory
                                                          : kind::other;
        // The id tells a file rewritten in place apart from one replaced by a new file of the same
        // name.
        e.id = file_id(item.path());
        if (e.type == kind::file) {
            e.bytes = read_file(item.path());
            e.modified = std::filesystem::last_write_time(item.path());
        }
        // Keys are bare names, and directory_iterator does not descend, so subdirectory contents
        // go unrecorded.
        files[item.path().filename().string()] = e;
    }
    return files;
}

}  // namespace workdir
