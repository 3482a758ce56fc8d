// The POSIX host layer's own calls that the end-to-end suite cannot see: how
// many processors a split scan may use, the supply of a buffer's pages, a
// write that the file size limit would cut short, and the listing of a
// folder that a walk of a tree reads.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/posix.h"
#include "workdir.h"

// What readdir does in this process, for the listing's tests: as the C
// library does, or with every entry's type untold (DT_UNKNOWN), as file
// systems that do not keep it in the folder give it, or failing with EIO
// once it has given `entries_before_failure` entries. posix.cpp reads
// folders through readdir64 (it is built with 64-bit file positions).
namespace fake_readdir {
bool types_untold = false;        // NOLINT(*-avoid-non-const-global-variables)
int entries_before_failure = -1;  // NOLINT(*-avoid-non-const-global-variables)
}  // namespace fake_readdir

extern "C" dirent64* readdir64(DIR* folder) {
    using readdir_function = dirent64* (*)(DIR*);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    static const auto real = reinterpret_cast<readdir_function>(::dlsym(RTLD_NEXT, "readdir64"));
    if (fake_readdir::entries_before_failure == 0) {
        errno = EIO;
        return nullptr;
    }
    dirent64* const entry = real(folder);
    if (entry != nullptr && fake_readdir::entries_before_failure > 0) {
        --fake_readdir::entries_before_failure;
    }
    if (entry != nullptr && fake_readdir::types_untold) {
        entry->d_type = DT_UNKNOWN;
    }
    return entry;
}

namespace {

// Names match exactly here: a backup's name ends in ".orig", and
// "CC1PLUS.ORIG" is another file's, which may be patched.
TEST(host_posix, backup_names_match_exactly) {
    struct name_case {
        const char* name;
        bool backup;
    };
    const name_case cases[] = {
        {"cc1plus.orig", true},   {"gcc/cc1plus.exe.orig", true},
        {"CC1PLUS.ORIG", false},  {"cc1plus.Orig", false},
        {".orig", false},         {"cc1plus", false},
        {"cc1plus.origx", false},
    };
    for (const name_case& c : cases) {
        EXPECT_EQ(host::is_backup_name(c.name), c.backup) << c.name;
    }
}

// Started under taskset (or in a container limited to some processors),
// the process may use fewer processors than the machine has, and a split
// scan must not start a helper for each of the machine's. The mask is the
// calling thread's, so the test sets its own and puts it back.
TEST(host_posix, processors_are_those_this_process_may_use) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(host::processors(), static_cast<unsigned>(CPU_COUNT(&all)));
    std::vector<std::size_t> usable;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            usable.push_back(cpu);
        }
    }
    for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        if (n > usable.size()) {
            continue;
        }
        SCOPED_TRACE(std::to_string(n) + " processor(s)");
        cpu_set_t some;
        CPU_ZERO(&some);
        for (std::size_t i = 0; i < n; ++i) {
            CPU_SET(usable[i], &some);
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
        const unsigned got = host::processors();
        ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(got, n);
    }
}

// The pages are supplied, not cleared: a buffer that already holds bytes,
// whose range starts and ends inside a page, keeps them.
TEST(host_posix, prefault_keeps_the_bytes) {
    std::vector<char> bytes(5 * 4096 + 123);
    std::iota(bytes.begin(), bytes.end(), 1);
    const std::vector<char> before = bytes;
    host::prefault(bytes.data() + 100, bytes.size() - 200);
    EXPECT_TRUE(bytes == before);
}

// A container's CPU quota (cgroup v2 cpu.max) counts as processors, rounded
// up, the tightest of the process's cgroup and those above it; no quota, a
// cgroup v1 listing or an unreadable file count as none.
TEST(host_posix, processors_within_a_cpu_quota) {
    struct quota_case {
        const char* why;
        std::string listing;                                       // /proc/self/cgroup
        std::vector<std::pair<std::string, std::string>> cpu_max;  // cgroup directory, cpu.max
        unsigned processors;
    };
    const quota_case cases[] = {
        {"two processors, as docker --cpus=2 sets", "0::/box\n", {{"box", "200000 100000"}}, 2},
        {"a part of a processor rounds up", "0::/box\n", {{"box", "150000 100000"}}, 2},
        {"less than one processor", "0::/box\n", {{"box", "1000 100000"}}, 1},
        {"no quota", "0::/box\n", {{"box", "max 100000"}}, 0},
        {"the tighter quota of a cgroup above",
         "0::/a/b\n",
         {{"a", "300000 100000"}, {"a/b", "max 100000"}},
         3},
        {"the tighter quota of the process's own cgroup",
         "0::/a/b\n",
         {{"a", "400000 100000"}, {"a/b", "100000 50000"}},
         2},
        {"the tighter quota of a cgroup above a looser one of the process's own",
         "0::/a/b\n",
         {{"a", "200000 100000"}, {"a/b", "400000 100000"}},
         2},
        {"the cgroup namespace's root holds the quota", "0::/\n", {{"", "100000 100000"}}, 1},
        {"cgroup v1 only", "4:cpu,cpuacct:/box\n", {{"box", "200000 100000"}}, 0},
        {"no cpu.max file", "0::/box\n", {}, 0},
        {"a malformed quota", "0::/box\n", {{"box", "2x 100000"}}, 0},
        {"a zero period", "0::/box\n", {{"box", "200000 0"}}, 0},
    };
    for (const quota_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        const std::filesystem::path root = fresh.path() / "cgroup";
        std::filesystem::create_directories(root);
        for (const auto& [dir, text] : c.cpu_max) {
            std::filesystem::create_directories(root / dir);
            std::ofstream(root / dir / "cpu.max") << text << "\n";
        }
        std::ofstream(fresh.path() / "self") << "1:name=systemd:/elsewhere\n" << c.listing;
        EXPECT_EQ(host::posix::quota_processors(root.c_str(), (fresh.path() / "self").c_str()), c.processors);
    }
}

// Pages of `name` in the page cache, as mincore tells them, or -1.
long cached_pages(const std::filesystem::path& name) {
    const int fd = ::open(name.c_str(), O_RDONLY);
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(name));
    void* map = fd >= 0 ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    long pages = -1;
    if (map != MAP_FAILED) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> resident((size + page - 1) / page);
        if (::mincore(map, size, resident.data()) == 0) {
            pages = std::count_if(resident.begin(), resident.end(),
                                  [](unsigned char r) { return (r & 1U) != 0; });
        }
        ::munmap(map, size);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return pages;
}

// A file dropped from the page cache is told as not held in memory, and
// once read as held; where the page cache cannot be emptied (tmpfs), there
// is nothing to tell apart. A size that is not a whole number of pages puts
// the places asked about inside pages, where mincore takes only a page's
// start.
TEST(host_posix, held_in_memory_follows_the_page_cache) {
    for (const std::size_t size : {std::size_t{4} << 20, (std::size_t{4} << 20) + 800}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        workdir::scratch fresh;
        const std::filesystem::path name = fresh.path() / "file";
        std::ofstream(name, std::ios::binary) << std::string(size, 'x');
        const int fd = ::open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fdatasync(fd), 0);
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        const long left = cached_pages(name);
        const host::file f{fd};
        const bool dropped_told = host::held_in_memory(f, static_cast<std::int64_t>(size));
        ASSERT_EQ(workdir::read_file(name).size(), size);
        const bool read_told = host::held_in_memory(f, static_cast<std::int64_t>(size));
        ::close(fd);
        if (left != 0) {
            GTEST_SKIP() << "the page cache kept " << left << " pages of a file on this file system";
        }
        EXPECT_FALSE(dropped_told);
        EXPECT_TRUE(read_told);
    }
}

// Where the system cannot tell, the file counts as held, and is split as
// before: a descriptor open for writing only cannot be mapped (EACCES).
TEST(host_posix, a_file_that_cannot_be_mapped_counts_as_held) {
    workdir::scratch fresh;
    const std::filesystem::path name = fresh.path() / "file";
    std::ofstream(name, std::ios::binary) << std::string(std::size_t{1} << 20, 'x');
    const int fd = ::open(name.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    void* const map = ::mmap(nullptr, std::size_t{1} << 20, PROT_READ, MAP_SHARED, fd, 0);
    const int why = errno;
    const bool mapped = map != MAP_FAILED;
    if (mapped) {
        ::munmap(map, std::size_t{1} << 20);
    }
    const bool told = host::held_in_memory(host::file{fd}, std::int64_t{1} << 20);
    ::close(fd);
    ASSERT_FALSE(mapped) << "a descriptor open for writing only was mapped for reading";
    ASSERT_EQ(why, EACCES);
    EXPECT_TRUE(told);
}

// A write that would cross the file size limit stores nothing: the system
// would store the bytes below the limit and refuse the rest, tearing a
// patch in two.
TEST(host_posix, a_write_across_the_file_size_limit_stores_nothing) {
    workdir::scratch fresh;
    const std::filesystem::path name = fresh.path() / "file";
    std::ofstream(name, std::ios::binary) << std::string(5000, 'x');
    host::file f;
    ASSERT_EQ(host::open_write(name.c_str(), f), host::ok);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const rlimit lower{4096, old.rlim_max};
    const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
    const host::moved across = host::write_at(f, 4090, "0123456789", 10);
    const host::moved below = host::write_at(f, 4086, "0123456789", 10);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, ignored);
    EXPECT_EQ(host::close(f), host::ok);
    EXPECT_EQ(across.e, host::from_system(EFBIG));
    EXPECT_EQ(across.count, 0U);
    EXPECT_EQ(below.e, host::ok);
    EXPECT_EQ(below.count, 10U);
    std::string expected(5000, 'x');
    expected.replace(4086, 10, "0123456789");
    EXPECT_TRUE(workdir::read_file(name) == expected) << "bytes differ";
}

using listed = std::vector<std::pair<std::string, host::entry_kind>>;

// Every entry a listing of `dir` gives, in its order; `e` is what open
// returned, `cut` what failure() tells after the last.
listed list(const std::filesystem::path& dir, host::error& e, host::error& cut) {
    host::listing l;
    listed entries;
    e = l.open(dir.c_str());
    if (e == host::ok) {
        const char* name = nullptr;
        host::entry_kind kind = host::entry_kind::other;
        while (l.next(name, kind)) {
            entries.emplace_back(name, kind);
        }
    }
    cut = l.failure();
    return entries;
}

// A folder of each kind of entry, made out of order: the listing gives them
// in byte order of the names (capitals first, a byte past 0x7f last), never
// "." or "..", and tells each entry itself: a link, to a folder, a file or
// nothing, is neither a folder nor a file, and neither is a FIFO. Told the
// same where the file system leaves the types untold, and the listing asks
// each entry.
TEST(host_posix, a_listing_gives_every_entry_in_byte_order_with_its_kind) {
    using host::entry_kind;
    workdir::scratch fresh;
    const std::filesystem::path& d = fresh.path();
    for (const char* name : {"b.exe", "\xc3\xa9t\xc3\xa9", "a", "B", "a.b"}) {
        fresh.put(name, "x");
    }
    std::filesystem::create_directory(d / "sub");
    fresh.put("sub/inner", "x");
    std::filesystem::create_directory_symlink("sub", d / "link_dir");
    std::filesystem::create_symlink("a", d / "link_file");
    std::filesystem::create_symlink("nowhere", d / "dangling");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    const listed expected = {
        {"B", entry_kind::file},         {"a", entry_kind::file},
        {"a.b", entry_kind::file},       {"b.exe", entry_kind::file},
        {"dangling", entry_kind::other}, {"fifo", entry_kind::other},
        {"link_dir", entry_kind::other}, {"link_file", entry_kind::other},
        {"sub", entry_kind::folder},     {"\xc3\xa9t\xc3\xa9", entry_kind::file},
    };
    for (const bool untold : {false, true}) {
        SCOPED_TRACE(untold ? "types untold" : "types told");
        fake_readdir::types_untold = untold;
        host::error e = host::ok;
        host::error cut = host::ok;
        const listed got = list(d, e, cut);
        fake_readdir::types_untold = false;
        EXPECT_EQ(e, host::ok);
        EXPECT_EQ(cut, host::ok);
        EXPECT_EQ(got, expected);
    }
}

// An empty folder gives nothing; a folder that is not there, or a file
// given as one, cannot be listed, and the system says why.
TEST(host_posix, a_listing_of_nothing_or_of_no_folder) {
    workdir::scratch fresh;
    fresh.put("file", "x");
    std::filesystem::create_directory(fresh.path() / "empty");
    struct listing_case {
        const char* name;
        host::error e;
    };
    const listing_case cases[] = {
        {"empty", host::ok},
        {"missing", host::from_system(ENOENT)},
        {"file", host::from_system(ENOTDIR)},
    };
    for (const listing_case& c : cases) {
        SCOPED_TRACE(c.name);
        host::error e = host::ok;
        host::error cut = host::ok;
        EXPECT_TRUE(list(fresh.path() / c.name, e, cut).empty());
        EXPECT_EQ(e, c.e);
        EXPECT_EQ(cut, host::ok);
    }
}

// Ten thousand names, made in the reverse of their order, which the kernel
// hands out in the order of its hashes: each is given once, in byte order,
// through a store that grows many times over.
TEST(host_posix, a_listing_of_many_names_gives_each_once_in_order) {
    workdir::scratch fresh;
    std::vector<std::string> names;
    for (int i = 0; i < 10000; ++i) {
        names.push_back("program-" + std::to_string(i) + ".exe");
    }
    std::sort(names.begin(), names.end());
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        const int fd = ::open((fresh.path() / *name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << *name;
        ::close(fd);
    }
    host::error e = host::ok;
    host::error cut = host::ok;
    const listed got = list(fresh.path(), e, cut);
    EXPECT_EQ(e, host::ok);
    EXPECT_EQ(cut, host::ok);
    std::vector<std::string> got_names;
    for (const auto& [name, kind] : got) {
        got_names.push_back(name);
        EXPECT_EQ(kind, host::entry_kind::file) << name;
    }
    EXPECT_TRUE(got_names == names) << got_names.size() << " names, not the " << names.size() << " made";
}

// A folder whose reading fails midway gives the entries read before, then
// stops, and failure() tells why: the walk says the folder could not be
// read.
TEST(host_posix, a_listing_cut_short_tells_why) {
    workdir::scratch fresh;
    for (const char* name : {"c", "a", "b", "d"}) {
        fresh.put(name, "x");
    }
    // Six entries, "." and ".." among them, of which four are read.
    fake_readdir::entries_before_failure = 4;
    host::error e = host::ok;
    host::error cut = host::ok;
    const listed got = list(fresh.path(), e, cut);
    fake_readdir::entries_before_failure = -1;
    EXPECT_EQ(e, host::ok);
    EXPECT_EQ(cut, host::from_system(EIO));
    EXPECT_GE(got.size(), 2U);
    EXPECT_LE(got.size(), 4U);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

}  // namespace
