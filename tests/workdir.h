// Fresh temporary directories for the end-to-end tests, and a record of the
// files in one, so that a test can tell exactly what a run changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace workdir {

enum class access {
    normal,
    read_only,   // no write permission; on Windows, the read-only attribute
    write_only,  // no read permission (POSIX only)
    none,        // neither read nor write permission (POSIX only)
};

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

    // Creates the regular file `name` holding `bytes`.
    void put(const std::string& name, const std::string& bytes, access how = access::normal) const;

private:
    std::filesystem::path path_;
};

enum class kind { file, directory, other };

struct entry {
    std::string bytes;     // for regular files
    std::uint64_t id = 0;  // inode, or file index on Windows: the same file keeps it
    kind type = kind::other;
    std::filesystem::file_time_type modified{};
};

// What the directory holds, by name.
std::map<std::string, entry> snapshot(const std::filesystem::path& dir);

std::string read_file(const std::filesystem::path& file);

// The platform's part.
std::filesystem::path make_temp_dir();
void set_access(const std::filesystem::path& file, access how);
std::uint64_t file_id(const std::filesystem::path& file);
// Clears whatever keeps `dir` and its files from being removed.
void allow_removal(const std::filesystem::path& dir);

}  // namespace workdir
