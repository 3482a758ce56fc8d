// End to end on Windows: the read-only attribute, names that differ only in
// case, the console's own line ends, standard output on a full disk, a
// folder with a name beyond ASCII, wildcards, a folder deeper than MAX_PATH,
// a file renamed over the one being patched, and Ctrl-C.

#include <windows.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using namespace e2e;

using e2e_windows = e2e::test;

// Set here with SetFileAttributesW itself, not through the test helpers, so
// that it is the attribute alone that the tool must honour.
TEST_F(e2e_windows, read_only_attribute_is_honoured) {
    dir.put("cc1plus.exe", unpatched);
    dir.put("cc1plus", unpatched);
    ASSERT_NE(SetFileAttributesW((dir.path() / "cc1plus.exe").c_str(), FILE_ATTRIBUTE_READONLY), 0);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plain(r.out), banner + scanned("cc1plus"));
    EXPECT_EQ(plain(r.err), read_only("cc1plus.exe"));
    expect_files(before, dir, {{"cc1plus", patched}});
}

TEST_F(e2e_windows, names_differing_in_case_are_found) {
    dir.put("CC1PLUS.EXE", unpatched);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plain(r.out), banner + scanned("cc1plus.exe"));
    EXPECT_EQ(plain(r.err), "");
    expect_files(before, dir, {{"CC1PLUS.EXE", patched}});
}

// Standard output to a file on a disk that fills up: the C runtime's write
// stores what fits, without an error of the system, and the report says the
// disk is full. The disk is a small tmpfs that the suite's small_disk
// fixture mounts, as root.
TEST_F(e2e_windows, standard_output_on_a_full_disk) {
    const std::filesystem::path disk = NULPATCH_SMALL_DISK;
    ULARGE_INTEGER free{};
    ULARGE_INTEGER total{};
    if (disk.empty() || GetDiskFreeSpaceExW(disk.c_str(), &free, &total, nullptr) == 0 ||
        total.QuadPart > (1U << 20)) {
        GTEST_SKIP() << "no small disk is mounted at " << disk.string()
                     << " (the small_disk fixture mounts one when run as root)";
    }
    for (const auto& item : std::filesystem::directory_iterator(disk)) {
        std::filesystem::remove(item.path());
    }
    // One page left free, which a part of the report fills.
    ASSERT_NE(GetDiskFreeSpaceExW(disk.c_str(), &free, &total, nullptr), 0);
    ASSERT_GT(free.QuadPart, 4096U);
    std::ofstream(disk / "pad", std::ios::binary) << std::string(free.QuadPart - 4096, 'x');
    const std::string bytes = with_occurrences_every(128, 1000);
    dir.put("cc1plus.exe", bytes);
    dir.put("cc1plus", unpatched);
    const auto before = workdir::snapshot(dir.path());
    const auto report = disk / "report.txt";

    const tool::result r = run(dir, {.out = tool::output::file, .out_file = report});

    const auto stored = std::filesystem::file_size(report);
    EXPECT_GT(stored, 0U) << "nothing of the report fitted: no write was short";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(plain(r.err), std::string("Can't write to standard output - ") + std::strerror(ENOSPC) + "\n");
    expect_files(before, dir, {{"cc1plus.exe", reference::naive(bytes).patched}, {"cc1plus", patched}});
    std::filesystem::remove(report);
    std::filesystem::remove(disk / "pad");
}

TEST_F(e2e_windows, console_lines_end_in_cr_lf) {
    const tool::result r = run(dir);

    EXPECT_EQ(r.out, "Patch level 2 utility: /dev/null to nul in cc1plus\r\n");
    EXPECT_EQ(r.err,
              "Can't find either cc1plus or cc1plus.exe to scan!\r\n"
              "They must be in this directory.\r\n");
}

// The tool run in a folder whose name Windows' ANSI code page cannot hold:
// each file is found, read and patched in place there.
TEST_F(e2e_windows, a_folder_named_beyond_ascii) {
    const std::filesystem::path folder = dir.path() / L"caf\u00e9 \u0436\u20ac";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    std::ofstream(folder / "cc1plus.exe", std::ios::binary) << unpatched;
    std::ofstream(folder / "cc1plus", std::ios::binary) << unpatched;
    const auto before = workdir::snapshot(folder);

    const tool::result r = tool::run(NULPATCH_BINARY, folder);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plain(r.out), banner + scanned("cc1plus.exe") + scanned("cc1plus"));
    EXPECT_EQ(plain(r.err), "");
    expect_files(before, workdir::snapshot(folder), {{"cc1plus.exe", patched}, {"cc1plus", patched}});
}

// The UTF-8 of a path, as the tool is given it and names it.
std::string utf8(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return {text.begin(), text.end()};
}

// A wildcard, which the Command Prompt leaves to the program, is expanded
// to the files (not folders) whose long names match it, in name order,
// each named with the folder as written; one that matches nothing fails
// the run, which goes on with the other PATHs. The folder holds a.exe,
// b.exe, c.dll, x.exef (whose short name ends in .EXE), a folder d.exe
// holding a cc1plus.exe, gcc\a.exe, and caf\u00e9\cc1plus.exe.
TEST_F(e2e_windows, wildcards_and_folders_as_operands) {
    struct wildcard_case {
        const char* why;
        std::vector<std::string> args;
        std::string out;  // after the banner
        std::string err;
        int status;
        std::set<std::string> patched;  // as the folder's snapshots name them
        std::string backup;             // the copy that must be made, with the original's bytes
    };
    const std::string cafe = "caf\xc3\xa9";
    const std::vector<wildcard_case> cases = {
        {"*.exe",
         {"*.exe"},
         scanned("a.exe") + scanned("b.exe") + "2 programs: 2 patched (2 patches)\n",
         "",
         0,
         {"a.exe", "b.exe"},
         ""},
        {"in a folder", {"gcc\\*.exe"}, scanned("gcc\\a.exe"), "", 0, {"gcc/a.exe"}, ""},
        {"in a folder, written with a slash", {"gcc/?.exe"}, scanned("gcc/a.exe"), "", 0, {"gcc/a.exe"}, ""},
        {"matching nothing, before a program",
         {"x*.zzz", "a.exe"},
         scanned("a.exe"),
         "No file matches x*.zzz\n",
         1,
         {"a.exe"},
         ""},
        {"in a dry run", {"/N", "*.dll"}, would_scan("c.dll"), "", 0, {}, ""},
        {"with /B",
         {"/B", "?.dll"},
         "Scanning c.dll . . .\nBacked up c.dll to c.dll.orig\nApplying patch at 0x208\n",
         "",
         0,
         {"c.dll"},
         "c.dll.orig"},
        {"a folder named beyond ASCII",
         {cafe},
         scanned(cafe + "\\cc1plus.exe"),
         "",
         0,
         {"caf/cc1plus.exe"},
         ""},
        {"a wildcard in a folder named beyond ASCII",
         {cafe + "\\*.exe"},
         scanned(cafe + "\\cc1plus.exe"),
         "",
         0,
         {"caf/cc1plus.exe"},
         ""},
    };
    for (const wildcard_case& c : cases) {
        SCOPED_TRACE(c.why);
        const workdir::scratch here;
        for (const char* name : {"a.exe", "b.exe", "c.dll", "x.exef"}) {
            here.put(name, unpatched);
        }
        for (const std::filesystem::path folder : {L"d.exe", L"gcc", L"caf\u00e9"}) {
            ASSERT_TRUE(std::filesystem::create_directory(here.path() / folder));
        }
        std::ofstream(here.path() / L"d.exe" / L"cc1plus.exe", std::ios::binary) << unpatched;
        std::ofstream(here.path() / L"gcc" / L"a.exe", std::ios::binary) << unpatched;
        std::ofstream(here.path() / L"caf\u00e9" / L"cc1plus.exe", std::ios::binary) << unpatched;
        const std::map<std::string, std::filesystem::path> folders = {{"", here.path()},
                                                                      {"d.exe/", here.path() / L"d.exe"},
                                                                      {"gcc/", here.path() / L"gcc"},
                                                                      {"caf/", here.path() / L"caf\u00e9"}};
        std::map<std::string, std::map<std::string, workdir::entry>> before;
        for (const auto& [prefix, folder] : folders) {
            before[prefix] = workdir::snapshot(folder);
        }

        const tool::result r = run(here, {.args = c.args});

        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(plain(r.out), banner + c.out);
        EXPECT_EQ(plain(r.err), c.err);
        for (const auto& [prefix, folder] : folders) {
            SCOPED_TRACE(prefix);
            auto after = workdir::snapshot(folder);
            if (prefix.empty() && !c.backup.empty()) {
                ASSERT_EQ(after.count(c.backup), 1U) << "no copy was made";
                EXPECT_TRUE(after.at(c.backup).bytes == unpatched) << "the copy is not the original";
                after.erase(c.backup);
            }
            std::map<std::string, std::string> expected;
            for (const std::string& name : c.patched) {
                if (name.rfind(prefix, 0) == 0 && name.find('/', prefix.size()) == std::string::npos) {
                    expected[name.substr(prefix.size())] = patched;
                }
            }
            expect_files(before[prefix], after, expected);
        }
    }
}

// Whether each line of `out` is the line expected, whole, however long.
void expect_lines(const std::string& out, const std::vector<std::string>& expected) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), expected.size()) << out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], expected[i]);
    }
}

// A name Windows takes for a device, in any case, with an extension, in a
// folder, with the spaces and dots Windows drops from its end: refused as
// not a regular file before anything opens it (opened, con, aux and lpt1
// each failed with another reason, and a serial port or a printer would
// have been acted on), and nothing in the folder changes.
TEST_F(e2e_windows, device_names_are_refused_before_any_open) {
    dir.put("cc1plus.exe", unpatched);
    ASSERT_TRUE(std::filesystem::create_directory(dir.path() / "sub"));
    const auto before = workdir::snapshot(dir.path());
    for (const std::string name :
         {"con",      "aux",     "prn",      "nul",      "com1",    "com9",           "lpt1",    "lpt9",
          "conin$",   "conout$", "CON",      "Aux",      "LPT1",    "CONOUT$",        "nul.txt", "com1.exe",
          "lpt1.log", "con.",    "nul .txt", "sub\\con", "sub/aux", "C:\\x\\lpt1.log"}) {
        SCOPED_TRACE(name);
        const tool::result r = run(dir, {.args = {name}});

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(plain(r.out), banner + "Scanning " + name + " . . .\n");
        EXPECT_EQ(plain(r.err), "Can't open " + name + " for reading - Not a regular file\n");
    }
    expect_files(before, dir, {});
}

// Holds `name` open for reading and writing while it lives, letting others
// read it but not write it, as a running program or an editor may.
class held_open {
public:
    explicit held_open(const std::filesystem::path& name)
        : h_(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr)) {}
    ~held_open() {
        if (h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
    }
    held_open(const held_open&) = delete;
    held_open& operator=(const held_open&) = delete;
    [[nodiscard]] bool held() const {
        return h_ != INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

// A file that another process holds open without letting others write it
// is in use, and said to be in the system's own words (in the user's
// language), not "Permission denied": with
// --backup nothing is copied, nothing is applied, and one line tells why.
TEST_F(e2e_windows, a_file_in_use_is_said_to_be) {
    struct in_use_case {
        const char* why;
        std::vector<std::string> environment;
        unsigned short language;
    };
    const in_use_case cases[] = {
        {"in the user's language", {}, 0},
    };
    for (const in_use_case& c : cases) {
        SCOPED_TRACE(c.why);
        const workdir::scratch here;
        here.put("cc1plus.exe", unpatched);
        const auto before = workdir::snapshot(here.path());
        const held_open holder(here.path() / "cc1plus.exe");
        ASSERT_TRUE(holder.held());
        const std::string reason = tool::windows_reason(ERROR_SHARING_VIOLATION, c.language);

        const tool::result r = run(here, {.args = {"-b", "cc1plus.exe"}, .environment = c.environment});

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(plain(r.out), banner + "Scanning cc1plus.exe . . .\n");
        EXPECT_EQ(plain(r.err), "Can't open cc1plus.exe for writing - " + reason + "\n");
        EXPECT_NE(reason, std::strerror(EACCES));
        expect_files(before, here, {});
    }
}

// The program never patches itself: named, it says so and leaves itself
// alone; matched by a wildcard, it is passed over without a word. A copy of
// it under another name is another file, scanned like any other, and holds
// nothing to patch.
TEST_F(e2e_windows, the_program_leaves_itself_alone) {
    struct self_case {
        const char* why;
        std::vector<std::string> args;
        std::string out;  // after the banner
        std::string err;
        std::set<std::string> backups;  // made, with the original's bytes
    };
    const self_case cases[] = {
        {"named, and matched by *.exe",
         {"nulpatch.exe", "*.exe"},
         scanned("a.exe") + scanned("b.exe") + "2 programs: 2 patched (2 patches)\n",
         "Leaving nulpatch.exe alone - it is nulpatch itself\n",
         {}},
        {"matched by *.*, with backups",
         {"-b", "*.*"},
         "Scanning a.exe . . .\nBacked up a.exe to a.exe.orig\nApplying patch at 0x208\n"
         "Scanning b.exe . . .\nBacked up b.exe to b.exe.orig\nApplying patch at 0x208\n"
         "2 programs: 2 patched (2 patches)\n",
         "",
         {"a.exe.orig", "b.exe.orig"}},
        {"a copy of it, named", {"copy.bin"}, "Scanning copy.bin . . .\n", not_found("copy.bin"), {}},
    };
    for (const self_case& c : cases) {
        SCOPED_TRACE(c.why);
        const workdir::scratch here;
        ASSERT_TRUE(std::filesystem::copy_file(NULPATCH_BINARY, here.path() / "nulpatch.exe"));
        if (c.args.front() == "copy.bin") {
            ASSERT_TRUE(std::filesystem::copy_file(NULPATCH_BINARY, here.path() / "copy.bin"));
        }
        here.put("a.exe", unpatched);
        here.put("b.exe", unpatched);
        const auto before = workdir::snapshot(here.path());

        const tool::result r = tool::run(here.path() / "nulpatch.exe", here.path(), {.args = c.args});

        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(plain(r.out), banner + c.out);
        EXPECT_EQ(plain(r.err), c.err);
        auto after = workdir::snapshot(here.path());
        for (const std::string& backup : c.backups) {
            ASSERT_EQ(after.count(backup), 1U) << backup;
            EXPECT_TRUE(after.at(backup).bytes == unpatched) << backup;
            after.erase(backup);
        }
        const bool any_patched = c.out.find("Applying") != std::string::npos;
        expect_files(before, after,
                     any_patched ? std::map<std::string, std::string>{{"a.exe", patched}, {"b.exe", patched}}
                                 : std::map<std::string, std::string>{});
    }
}

// A backup is never patched, whatever the case of its name: named, it is
// left alone with a word; matched by a wildcard, with or without --backup,
// it is passed over, and the program beside it is patched.
TEST_F(e2e_windows, backups_are_never_patched) {
    struct backup_case {
        const char* why;
        std::vector<std::string> args;
        std::string out;  // after the banner
        std::string err;
        bool cc1plus_patched;
        bool cc1plus_backed_up;
    };
    const backup_case cases[] = {
        {"named",
         {"cc1plus.exe.orig"},
         "",
         "Leaving cc1plus.exe.orig alone - it is a backup\n",
         false,
         false},
        {"named in capitals, with -b",
         {"-b", "CC1PLUS.EXE.ORIG"},
         "",
         "Leaving CC1PLUS.EXE.ORIG alone - it is a backup\n",
         false,
         false},
        {"matched by cc1plus.*", {"cc1plus.*"}, scanned("cc1plus.exe"), "", true, false},
        {"matched by *.*, with -b",
         {"-b", "*.*"},
         "Scanning cc1plus.exe . . .\nBacked up cc1plus.exe to cc1plus.exe.orig\nApplying patch at 0x208\n",
         "",
         true,
         true},
    };
    for (const backup_case& c : cases) {
        SCOPED_TRACE(c.why);
        const workdir::scratch here;
        here.put("cc1plus.exe", unpatched);
        // A backup in capitals, as a DOS archive may hold it; where this run
        // makes one of cc1plus.exe, another program's, so that the name is
        // free.
        if (!c.cc1plus_backed_up) {
            here.put("CC1PLUS.EXE.ORIG", unpatched);
        } else {
            here.put("OLD.EXE.ORIG", unpatched);
        }
        const auto before = workdir::snapshot(here.path());

        const tool::result r = run(here, {.args = c.args});

        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(plain(r.out), banner + c.out);
        EXPECT_EQ(plain(r.err), c.err);
        auto after = workdir::snapshot(here.path());
        if (c.cc1plus_backed_up) {
            ASSERT_EQ(after.count("cc1plus.exe.orig"), 1U);
            after.erase("cc1plus.exe.orig");
        }
        expect_files(before, after,
                     c.cc1plus_patched ? std::map<std::string, std::string>{{"cc1plus.exe", patched}}
                                       : std::map<std::string, std::string>{});
    }
}

// Every message that names a file, with a name of about 300 bytes, ASCII
// or Cyrillic (two bytes a letter): each line whole, its reason included.
TEST_F(e2e_windows, long_names_in_every_message) {
    for (const std::string letter : {"d", "\xd0\xb4"}) {
        SCOPED_TRACE(letter);
        const workdir::scratch here;
        std::string part;
        for (int i = 0; i < 30; ++i) {
            part += letter;
        }
        std::string deep = part;
        while (deep.size() < 280) {
            deep += "\\" + part;
        }
        std::wstring wide(deep.size(), L'\0');
        wide.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, deep.data(),
                                                                 static_cast<int>(deep.size()), wide.data(),
                                                                 static_cast<int>(wide.size()))));
        const std::filesystem::path full = std::filesystem::path(L"\\\\?\\" + here.path().wstring()) / wide;
        ASSERT_TRUE(std::filesystem::create_directories(full));
        std::ofstream(full / "cc1plus.exe", std::ios::binary) << unpatched;
        std::ofstream(full / "clean.exe", std::ios::binary) << clean;
        std::ofstream(full / "old.exe", std::ios::binary) << unpatched;
        std::ofstream(full / "old.exe.orig", std::ios::binary) << unpatched;
        std::ofstream(full / "ro.exe", std::ios::binary) << unpatched;
        ASSERT_NE(SetFileAttributesW((full / "ro.exe").c_str(), FILE_ATTRIBUTE_READONLY), 0);
        const auto at = [&](const std::string& name) { return deep + "\\" + name; };

        const tool::result r =
            run(here, {.args = {"-b", at("cc1plus.exe"), at("clean.exe"), at("gone.exe"), at("ro.exe"),
                                at("old.exe"), at("*.zzz"), at("con"), at("old.exe.orig")}});

        EXPECT_EQ(r.status, 1);
        expect_lines(
            plain(r.out),
            {banner.substr(0, banner.size() - 1), "Scanning " + at("cc1plus.exe") + " . . .",
             "Backed up " + at("cc1plus.exe") + " to " + at("cc1plus.exe.orig"), "Applying patch at 0x208",
             "Scanning " + at("clean.exe") + " . . .", "Scanning " + at("gone.exe") + " . . .",
             "Scanning " + at("old.exe") + " . . .", "Scanning " + at("con") + " . . .",
             "4 programs: 1 patched (1 patch), 1 had nothing to patch, 1 read-only, 1 failed"});
        expect_lines(
            plain(r.err),
            {"Can't find /dev/null in " + at("clean.exe") + " - program probably correct.",
             "Can't open " + at("gone.exe") + " for reading - " + tool::windows_reason(ERROR_FILE_NOT_FOUND),
             "Can't open " + at("ro.exe") + " for writing - read only file!",
             "Can't back up " + at("old.exe") + " to " + at("old.exe.orig") + " - " + std::strerror(EEXIST),
             "No file matches " + at("*.zzz"),
             "Can't open " + at("con") + " for reading - Not a regular file",
             "Leaving " + at("old.exe.orig") + " alone - it is a backup"});
        SetFileAttributesW((full / "ro.exe").c_str(), FILE_ATTRIBUTE_NORMAL);
        // Removed here, by name, from the deepest up: the C runtime's listing
        // of a folder, which removes the scratch folder, reaches no name
        // this deep.
        for (const char* name : {"cc1plus.exe", "cc1plus.exe.orig", "clean.exe", "old.exe", "old.exe.orig",
                                 "old.exe.orig.orig", "ro.exe", "ro.exe.orig"}) {
            DeleteFileW((full / name).c_str());
        }
        for (std::filesystem::path level = full;
             level != std::filesystem::path(L"\\\\?\\" + here.path().wstring());
             level = level.parent_path()) {
            ASSERT_NE(RemoveDirectoryW(level.c_str()), 0) << level.string();
        }
    }
}

// A folder deeper than MAX_PATH allows (260 characters), named relative to
// the current one or in full: its files are found, backed up, patched and
// matched by a wildcard there.
TEST_F(e2e_windows, a_folder_deeper_than_max_path) {
    const std::string part(60, 'd');
    std::string deep = part;
    for (int i = 0; i < 4; ++i) {
        deep += "\\" + part;
    }
    ASSERT_GT(deep.size(), 300U);
    // Made through \\?\, as Windows itself makes no folder this deep by a
    // plain name.
    const std::filesystem::path full = std::filesystem::path(L"\\\\?\\" + dir.path().wstring()) / deep;
    ASSERT_TRUE(std::filesystem::create_directories(full));
    std::ofstream(full / "cc1plus.exe", std::ios::binary) << unpatched;
    std::ofstream(full / "make.exe", std::ios::binary) << unpatched;

    const tool::result backed = run(dir, {.args = {"-b", deep + "\\*.exe"}});

    EXPECT_EQ(backed.status, 0) << backed.err;
    std::vector<std::string> lines = {banner.substr(0, banner.size() - 1)};
    for (const std::string name : {"cc1plus.exe", "make.exe"}) {
        const std::string named = deep + "\\" + name;
        lines.push_back("Scanning " + named + " . . .");
        lines.push_back("Backed up " + named + " to " + named + ".orig");
        lines.push_back("Applying patch at 0x208");
    }
    lines.emplace_back("2 programs: 2 patched (2 patches)");
    expect_lines(plain(backed.out), lines);
    EXPECT_EQ(plain(backed.err), "");
    for (const char* name : {"cc1plus.exe", "make.exe"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(workdir::read_file(full / name) == patched);
        EXPECT_TRUE(workdir::read_file(full / (std::string(name) + ".orig")) == unpatched);
    }

    // In full, and as a folder searched; nothing is left to patch.
    const std::string whole = utf8(dir.path()) + "\\" + deep;
    const tool::result again = run(dir, {.args = {whole}});

    EXPECT_EQ(again.status, 0) << again.err;
    expect_lines(plain(again.out),
                 {banner.substr(0, banner.size() - 1), "Scanning " + whole + "\\cc1plus.exe . . ."});
    const std::string nothing = not_found(whole + "\\cc1plus.exe");
    expect_lines(plain(again.err), {nothing.substr(0, nothing.size() - 1)});
    // Removed here, from the deepest up, as the C runtime's listing of a
    // folder, which removes the scratch folder, reaches no name this deep.
    for (const char* name : {"cc1plus.exe", "make.exe", "cc1plus.exe.orig", "make.exe.orig"}) {
        EXPECT_NE(DeleteFileW((full / name).c_str()), 0) << name;
    }
    std::filesystem::path level = full;
    for (int i = 0; i < 5; ++i, level = level.parent_path()) {
        EXPECT_NE(RemoveDirectoryW(level.c_str()), 0) << level.string();
    }
}

// The positions that `out` reports patched, in order.
std::vector<std::size_t> reported(const std::string& out) {
    std::vector<std::size_t> at;
    const std::string mark = "Applying patch at 0x";
    for (std::size_t i = out.find(mark); i != std::string::npos; i = out.find(mark, i + 1)) {
        at.push_back(std::stoull(out.substr(i + mark.size(), 20), nullptr, 16));
    }
    return at;
}

// Waits, within a generous limit, for `name` to lead to another file than
// `id`.
bool comes_to_lead_elsewhere(const std::filesystem::path& name, std::uint64_t id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (workdir::file_id(name) == id || workdir::file_id(name) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

// Another file renamed over cc1plus.exe while the tool, midway, is held on
// its report: every patch after that is refused, as the name leads to a
// file other than the one whose bytes were found, and the new file is left
// as it is. Windows refuses a rename over a file that the tool holds open
// (it lets no one delete it); wine does too, so the file is renamed by this
// machine's own mv, as another program on the same disk could.
TEST_F(e2e_windows, a_file_renamed_over_the_one_read_is_not_patched) {
    const std::filesystem::path mv = L"Z:\\bin\\mv";
    if (!std::filesystem::exists(mv)) {
        GTEST_SKIP() << "no Unix mv to rename a file that the tool holds open";
    }
    const std::size_t count = 4000;
    const std::string bytes = with_occurrences_every(128, count);
    dir.put("cc1plus.exe", bytes);
    dir.put("other", unpatched);
    // The file the tool reads, kept by a second name to look at after.
    ASSERT_NE(CreateHardLinkW((dir.path() / "read").c_str(), (dir.path() / "cc1plus.exe").c_str(), nullptr),
              0);
    const std::uint64_t read_id = workdir::file_id(dir.path() / "cc1plus.exe");
    bool renamed = false;
    const auto rename_over = [&](int /*pid*/) {
        std::wstring command = L"mv -f other cc1plus.exe";
        const std::wstring cwd = dir.path().wstring();
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(mv.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si,
                           &pi) != 0) {
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            // Wine cannot wait for a Unix program: its effect is waited for.
            renamed = comes_to_lead_elsewhere(dir.path() / "cc1plus.exe", read_id);
        }
    };

    const tool::result r = run(dir, {.when_stdout_fills = rename_over});

    ASSERT_TRUE(renamed) << "the report never filled the pipe, or mv did not rename the file";
    EXPECT_EQ(r.status, 1);
    const std::string out = plain(r.out);
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < count; ++i) {
        all.push_back(i * 128 + 100);
    }
    // The patches before the rename landed, each told; the first one after
    // it is refused, which gives the file up, and the rest are counted in
    // one line; none is in the file read.
    const std::string err = plain(r.err);
    const std::string refusal_end = " in cc1plus.exe - the file changed while it was read\n";
    std::string expected_read = bytes;
    std::size_t landed = 0;
    std::string expected_err;
    for (const std::size_t p : all) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%zx", p);
        const std::string refusal = std::string("Can't write patch at ") + hex + refusal_end;
        if (err.rfind(refusal, 0) == 0) {
            expected_err = refusal;
            break;
        }
        expected_read.replace(p, replacement.size(), replacement);
        ++landed;
    }
    EXPECT_GT(landed, 0U);
    EXPECT_LT(landed, count) << "no patch came after the rename";
    if (count - landed > 1) {
        expected_err +=
            "Patches of cc1plus.exe not made after that: " + std::to_string(count - landed - 1) + "\n";
    }
    EXPECT_EQ(err, expected_err);
    const std::vector<std::size_t> told(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(landed));
    EXPECT_TRUE(out == banner + reference::scan_output("cc1plus.exe", told)) << "the report differs";
    EXPECT_TRUE(workdir::read_file(dir.path() / "read") == expected_read) << "bytes of the file read differ";
    EXPECT_EQ(workdir::read_file(dir.path() / "cc1plus.exe"), unpatched)
        << "the file renamed over was written";
}

// Ctrl-C, while the tool is held midway on its report, on the console of
// its own that it runs on: it finishes the patch in hand, writes the rest of
// its report and ends with 128 + SIGINT; every patch it reported has landed
// whole, and none other. This process joins that console to send the event
// to everyone on it, itself set to ignore it. Wine sends no Ctrl-Break
// (GenerateConsoleCtrlEvent fails for it): host_win32_test calls the
// handler for that.
TEST_F(e2e_windows, ctrl_c_stops_the_run_after_the_patch_in_hand) {
    const std::size_t count = 4000;
    const std::string bytes = with_occurrences_every(128, count);
    dir.put("cc1plus.exe", bytes);
    dir.put("cc1plus", unpatched);
    bool sent = false;
    const auto press_ctrl_c = [&](int pid) {
        FreeConsole();
        if (AttachConsole(static_cast<DWORD>(pid)) != 0) {
            // For good: the event reaches this process too, at a moment of
            // the system's choosing.
            SetConsoleCtrlHandler(nullptr, TRUE);
            sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
            FreeConsole();
        }
    };

    const tool::result r = run(dir, {.when_stdout_fills = press_ctrl_c});

    ASSERT_TRUE(sent) << "the report never filled the pipe, or no Ctrl-C could be sent";
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(plain(r.err), "");
    const std::vector<std::size_t> at = reported(plain(r.out));
    ASSERT_FALSE(at.empty());
    EXPECT_LT(at.size(), count) << "the run was not stopped";
    EXPECT_TRUE(plain(r.out) == banner + reference::scan_output("cc1plus.exe", at)) << "the report differs";
    std::string expected = bytes;
    for (const std::size_t p : at) {
        expected.replace(p, replacement.size(), replacement);
    }
    EXPECT_TRUE(workdir::read_file(dir.path() / "cc1plus.exe") == expected) << "bytes differ";
    EXPECT_EQ(workdir::read_file(dir.path() / "cc1plus"), unpatched) << "the run went on to the next file";
}

}  // namespace
