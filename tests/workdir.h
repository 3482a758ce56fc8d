// Fresh temporary directories for the end-to-end tests, and a record of the
// files in one, so that a test can tell exactly what a run changed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

namespace workdir {

// A new empty directory, removed with everything in it when done.
class scratch {
public:
    scratch();
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    const std::filesystem::path& path() const {
        return path_;
    }

    // Creates the regular file `name` holding `bytes`, with permission bits `mode`.
    void put(const std::string& name, const std::string& bytes, mode_t mode = 0644) const;

private:
    std::filesystem::path path_;
};

struct entry {
    std::string bytes;  // for regular files
    ino_t inode = 0;
    mode_t type = 0;  // S_IFREG, S_IFDIR, S_IFIFO, ...
    timespec modified{};
};

// What the directory holds, by name.
std::map<std::string, entry> snapshot(const std::filesystem::path& dir);

std::string read_file(const std::filesystem::path& file);

}  // namespace workdir
