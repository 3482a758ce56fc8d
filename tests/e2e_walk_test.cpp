// End to end, on every platform: --recursive over a tree shaped like a port
// of a compiler, the summary that counts what a run did, and --check.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using namespace e2e;

#ifdef _WIN32
const std::string sep = "\\";
#else
const std::string sep = "/";
#endif

// A program for MS-DOS or Windows: its first bytes "MZ", then the bytes of
// `body` past them.
std::string mz(const std::string& body) {
    return "MZ" + body.substr(2);
}

const std::string elf =
    "\x7f"
    "ELF" +
    unpatched.substr(4);

// Every regular file under `root`, by its path from there (with '/'), links
// not followed.
std::map<std::string, workdir::entry> tree(const std::filesystem::path& root) {
    std::map<std::string, workdir::entry> files;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
        if (it->is_symlink() || !it->is_regular_file()) {
            continue;
        }
        workdir::entry e;
        e.type = workdir::kind::file;
        e.id = workdir::file_id(it->path());
        e.bytes = workdir::read_file(it->path());
        files[std::filesystem::relative(it->path(), root).generic_string()] = e;
    }
    return files;
}

// The tree after a run: the same files, each the same file, with `changed`
// bytes where given (new files among them) and the old bytes elsewhere.
void expect_tree(const std::map<std::string, workdir::entry>& before, const std::filesystem::path& root,
                 const std::map<std::string, std::string>& changed) {
    const auto after = tree(root);
    std::set<std::string> names;
    for (const auto& [name, e] : before) {
        names.insert(name);
    }
    for (const auto& [name, bytes] : changed) {
        names.insert(name);
    }
    std::set<std::string> now;
    for (const auto& [name, e] : after) {
        now.insert(name);
    }
    EXPECT_EQ(now, names) << "files appeared or vanished";
    for (const auto& [name, e] : after) {
        SCOPED_TRACE(name);
        const auto old = before.find(name);
        if (old != before.end()) {
            EXPECT_EQ(e.id, old->second.id) << "replaced rather than patched in place";
        }
        const auto want = changed.find(name);
        const std::string& expected = want != changed.end() ? want->second : old->second.bytes;
        EXPECT_TRUE(e.bytes == expected) << "bytes differ";
    }
}

// A port's tree in `root`/port: programs at several depths, one read-only,
// one with nothing to patch; a backup, a Unix program and a header that
// holds the string as text, all three of which a walk passes over; a
// cc1plus that is no MZ file, patched for its name; and a data file that
// starts with MZ, patched for its first bytes whatever its name.
void make_port(const workdir::scratch& dir, bool with_read_only = true) {
    for (const char* folder :
         {"port/bin", "port/include", "port/lib/a/b/c", "port/libexec/gcc/x/12", "port/share"}) {
        std::filesystem::create_directories(dir.path() / folder);
    }
    dir.put("port/bin/gcc.exe", mz(unpatched));
    dir.put("port/bin/old.exe.orig", mz(unpatched));
    dir.put("port/bin/make.exe", mz(clean));
    if (with_read_only) {
        dir.put("port/bin/ro.exe", mz(unpatched), workdir::access::read_only);
    }
    dir.put("port/bin/tool", elf);
    dir.put("port/include/stdio.h", unpatched);
    dir.put("port/lib/a/b/c/libx.dll", mz(unpatched));
    dir.put("port/libexec/gcc/x/12/cc1plus", unpatched);
    dir.put("port/libexec/gcc/x/12/cc1plus.exe", mz(unpatched));
    dir.put("port/share/data.bin", mz(unpatched));
}

// The programs of the port that hold an occurrence and may be written, in
// the order a walk reaches them.
const std::vector<std::string> to_patch = {"bin/gcc.exe", "lib/a/b/c/libx.dll", "libexec/gcc/x/12/cc1plus",
                                           "libexec/gcc/x/12/cc1plus.exe", "share/data.bin"};

std::string shown_path(const std::string& prefix, const std::string& name) {
    std::string path = prefix + name;
    for (char& c : path) {
        if (c == '/') {
            c = sep[0];
        }
    }
    return path;
}

std::map<std::string, std::string> all_patched() {
    std::map<std::string, std::string> changed;
    for (const std::string& name : to_patch) {
        const std::string before = name.ends_with("cc1plus") ? unpatched : mz(unpatched);
        changed["port/" + name] = std::string(before).replace(520, replacement.size(), replacement);
    }
    return changed;
}

struct walk_case {
    std::string why;
    std::vector<std::string> first;  // a run before the one checked, or none
    std::vector<std::string> args;
    bool in_port = false;  // run in port/ itself, its files named from there
    bool with_read_only = true;
    std::string out;  // after the banner
    std::string err;
    int status = 0;
    bool patches_land = false;
    bool backups_made = false;
};

std::ostream& operator<<(std::ostream& os, const walk_case& c) {
    return os << c.why;
}

class walk : public e2e::test, public ::testing::WithParamInterface<walk_case> {};

TEST_P(walk, patches_the_programs_of_a_port_and_counts_them) {
    const walk_case& c = GetParam();
    make_port(dir, c.with_read_only);
    if (!c.first.empty()) {
        ASSERT_NE(run(dir, {.args = c.first}).status, -1);
    }
    const auto before = tree(dir.path());

    const tool::result r = c.in_port ? tool::run(NULPATCH_BINARY, dir.path() / "port", {.args = c.args})
                                     : run(dir, {.args = c.args});

    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(plain(r.out), banner + c.out);
    EXPECT_EQ(plain(r.err), c.err);
    std::map<std::string, std::string> changed;
    if (c.patches_land) {
        changed = all_patched();
    }
    if (c.backups_made) {
        for (const std::string& name : to_patch) {
            changed["port/" + name + ".orig"] = before.at("port/" + name).bytes;
        }
    }
    expect_tree(before, dir.path(), changed);
}

std::string each(const std::string& prefix, std::string (*line)(const std::string&),
                 const std::vector<std::string>& names = to_patch) {
    std::string out;
    for (const std::string& name : names) {
        out += line(shown_path(prefix, name));
    }
    return out;
}

std::string backed_up(const std::string& name) {
    return "Scanning " + name + " . . .\nBacked up " + name + " to " + name +
           ".orig\nApplying patch at 0x208\n";
}

std::vector<walk_case> walk_cases() {
    const std::string port = "port" + sep;
    const std::string ro = read_only(shown_path(port, "bin/ro.exe"));
    const std::string checked_ro = would_scan(shown_path(port, "bin/ro.exe"));
    std::vector<std::string> checked = to_patch;
    checked.insert(checked.begin() + 1, "bin/ro.exe");
    return {
        {"a walk",
         {},
         {"-r", "port"},
         false,
         true,
         each(port, scanned) + "7 programs: 5 patched (5 patches), 1 had nothing to patch, 1 read-only\n",
         ro,
         0,
         true},
        {"a walk of the current folder, its files named from it",
         {},
         {"--recursive"},
         true,
         true,
         each("", scanned) + "7 programs: 5 patched (5 patches), 1 had nothing to patch, 1 read-only\n",
         read_only(shown_path("", "bin/ro.exe")),
         0,
         true},
        {"a dry run",
         {},
         {"-rn", "port"},
         false,
         true,
         each(port, would_scan) +
             "7 programs: 5 would be patched (5 patches), 1 had nothing to patch, 1 read-only\n",
         ro,
         0},
        {"with backups",
         {},
         {"-r", "-b", "port"},
         false,
         true,
         each(port, backed_up) + "7 programs: 5 patched (5 patches), 1 had nothing to patch, 1 read-only\n",
         ro,
         0,
         true,
         true},
        {"a second walk",
         {"-r", "port"},
         {"-r", "port"},
         false,
         true,
         "7 programs: 6 had nothing to patch, 1 read-only\n",
         ro,
         0,
         true},
        // --check reads a file that may not be written too: what it asks is
        // what the bytes hold.
        {"a check with everything left to patch",
         {},
         {"--check", "-r", "port"},
         false,
         true,
         each(port, would_scan, checked) +
             "7 programs: 6 would be patched (6 patches), 1 had nothing to patch\n",
         "",
         3},
        {"a check with a read-only program left to patch",
         {"-r", "port"},
         {"--check", "-r", "port"},
         false,
         true,
         checked_ro + "7 programs: 1 would be patched (1 patch), 6 had nothing to patch\n",
         "",
         3,
         true},
        {"a check with nothing left to patch",
         {"-r", "port"},
         {"--check", "-r", "port"},
         false,
         false,
         "6 programs: 6 had nothing to patch\n",
         "",
         0,
         true},
    };
}

INSTANTIATE_TEST_SUITE_P(recursive, walk, ::testing::ValuesIn(walk_cases()), [](const auto& p) {
    std::string name;
    for (const char ch : p.param.why) {
        name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
    }
    return name;
});

// Without --recursive a folder is searched for the two candidates only, and
// the summary follows a run of several PATHs but not the plain run in a
// compiler's folder, whose report stays as it always was.
TEST_F(walk, the_summary_follows_a_run_of_paths_only) {
    dir.put("cc1plus.exe", mz(unpatched));
    dir.put("cc1plus", mz(clean));

    const tool::result plain_run = run(dir, {.args = {"-n"}});
    EXPECT_EQ(plain(plain_run.out), banner + would_scan("cc1plus.exe") + "Scanning cc1plus . . .\n");

    const tool::result named = run(dir, {.args = {"-n", "cc1plus.exe", "cc1plus"}});
    EXPECT_EQ(plain(named.out), banner + would_scan("cc1plus.exe") + "Scanning cc1plus . . .\n" +
                                    "2 programs: 1 would be patched (1 patch), 1 had nothing to patch\n");
    EXPECT_EQ(plain(named.err), not_found("cc1plus"));

    const tool::result one = run(dir, {.args = {"-n", "cc1plus.exe"}});
    EXPECT_EQ(plain(one.out), banner + would_scan("cc1plus.exe"));
}

// A folder of many small files, most of them text: every program among them
// is reached once, in name order, and the rest are passed over unread but
// for their first bytes.
TEST_F(walk, reaches_every_file_of_a_large_folder_once) {
#ifdef _WIN32
    constexpr int files = 2000;  // wine makes each file slowly
#else
    constexpr int files = 10000;
#endif
    std::filesystem::create_directory(dir.path() / "many");
    std::string expected;
    int programs = 0;
    for (int i = 0; i < files; ++i) {
        std::string name = std::to_string(100000 + i).substr(1) + ".x";
        if (i % 1000 == 7) {
            dir.put("many/" + name, mz(unpatched));
            expected += scanned("many" + sep + name);
            ++programs;
        } else if (i % 100 == 3) {
            dir.put("many/" + name, mz(clean));
            ++programs;
        } else {
            dir.put("many/" + name, i % 2 == 0 ? unpatched : clean);
        }
    }
    const int patched_count = files / 1000;

    const tool::result r = run(dir, {.args = {"-r", "many"}});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plain(r.out), banner + expected + std::to_string(programs) +
                                " programs: " + std::to_string(patched_count) + " patched (" +
                                std::to_string(patched_count) + " patches), " +
                                std::to_string(programs - patched_count) + " had nothing to patch\n");
    EXPECT_EQ(r.err, "");
}

// The program's own file is passed over however a walk reaches it: a copy
// of it run from inside the tree (on Windows an MZ file, which a walk would
// otherwise read) is neither counted nor named.
TEST_F(walk, passes_over_the_program_itself) {
    make_port(dir);
    const std::filesystem::path self =
        dir.path() / "port" / "bin" / std::filesystem::path(NULPATCH_BINARY).filename();
    std::filesystem::copy_file(NULPATCH_BINARY, self);
    const auto before = tree(dir.path());

    const tool::result r = tool::run(self, dir.path(), {.args = {"-r", "-n", "port"}});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plain(r.out),
              banner + each("port" + sep, would_scan) +
                  "7 programs: 5 would be patched (5 patches), 1 had nothing to patch, 1 read-only\n");
    expect_tree(before, dir.path(), {});
}

}  // namespace
