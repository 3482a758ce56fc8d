// nulpatch.com in DOSBox: the cases of the native end-to-end suites, the
// positions around its own read size, what only DOS has (device names, the
// handle table, a console that refuses writes, options written with a
// slash), a stand-in compiler that can only use its bit bucket once
// patched, and the check programs of the host layer and of the prefilter
// copies, which run only in 16-bit code. Every case gets a directory with an 8.3 name under one DOSBox
// drive; DOSBox runs once for all of them, and each test then checks what
// its case left: standard output and error (CR LF), exit status and every
// file, down to the modification time of each that must not change.
//
//   dos_test --dos-build=DIR --read-blocks=N [gtest options]
// DIR holds nulpatch.com and tests/dos/*.com, built with cmake/msdos.cmake
// (tests/dos/run.sh builds them and runs this); N is that build's
// NULPATCH_READ_BLOCKS.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "reference.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using e2e::banner;
using e2e::not_found;
using e2e::patched;
using e2e::read_only;
using e2e::scanned;
using e2e::unpatched;
using reference::pattern;

// The scanner's own sizes; only its read size differs in the DOS build.
constexpr std::size_t w = old_nul.size();
constexpr std::size_t block = block_size;
constexpr std::size_t carry = carry_size;

// What becomes of standard output for one run.
enum class stdout_to { file, closed, read_only_file };

struct step {
    std::vector<std::string> args;
    std::string program = "C:\\NULPATCH.COM";
    int status = 0;
    std::string out;
    std::string err;
    stdout_to out_to = stdout_to::file;
    int free_handles = -1;          // all the program gets, when -1
    bool close_fails = false;       // closing standard output fails (write fault)
    bool commit_refused = false;    // commit (int 21h AH=68h) refused as invalid function
    bool break_at_write = false;    // Ctrl-C (int 23h) during the first write to a file
    bool find_directories = false;  // find first (AH=4Eh) matches directories, whatever is asked
    bool tabs = false;              // tabs separate the arguments, not blanks
    // The command line from a file instead of `args`: what follows the
    // program's name, passed as DOSBox's shell passes it, cut to 126
    // characters; then, if not empty, the value of CMDLINE in the
    // program's environment.
    std::string line;
    std::string cmdline;
    unsigned memory_kib = 0;  // all the memory DOS has left the program, when not 0
    bool check_out = true;
    std::string out_file;  // where standard output goes instead, if given
};

struct dos_case {
    std::string why;
    std::function<void(const fs::path&)> make;
    std::vector<step> steps;
    std::map<std::string, std::string> changed;  // new bytes by name; other files keep theirs
    char floppy = 0;                             // 'a' or 'b': run on that drive, a FAT image below
    // Files the run makes (backups), by name, each a copy of the file named
    // second, whose bytes it holds as they were before the run.
    std::map<std::string, std::string> created;
};

void put(const fs::path& dir, const std::string& name, const std::string& bytes, bool writable = true) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    fs::permissions(dir / name, writable ? fs::perms(0666) : fs::perms(0444));
}

// What `dir` holds, with the files of its folders named FOLDER/NAME.
std::map<std::string, workdir::entry> snapshot_tree(const fs::path& dir) {
    std::map<std::string, workdir::entry> all = workdir::snapshot(dir);
    for (const auto& [name, e] : workdir::snapshot(dir)) {
        if (e.type == workdir::kind::directory) {
            for (const auto& [inner, f] : snapshot_tree(dir / name)) {
                all[name + "/" + inner] = f;
            }
        }
    }
    return all;
}

// `length` bytes of `filler` repeated, with occurrences at `at`.
std::string with_occurrences(std::size_t length, const std::vector<std::size_t>& at,
                             const std::string& filler = "x") {
    std::string bytes;
    while (bytes.size() < length) {
        bytes += filler;
    }
    bytes.resize(length);
    for (const std::size_t p : at) {
        bytes.replace(p, pattern.size(), pattern);
    }
    return bytes;
}

// A file with occurrences at `at`, scanned alone: the native reference says
// what must come of it.
dos_case layout(const std::string& why, std::size_t length, const std::vector<std::size_t>& at,
                const std::string& filler = "x") {
    const std::string bytes = with_occurrences(length, at, filler);
    const reference::result r = reference::naive(bytes);
    return {"occurrence " + why,
            [bytes](const fs::path& d) { put(d, "cc1plus", bytes); },
            {{.out = banner + reference::scan_output("cc1plus", r.at)}},
            {{"cc1plus", r.patched}}};
}

// 160 KiB FAT12 floppy images, so that DOSBox's own FAT code is used: it
// keeps the read-only attribute, which a directory of this machine cannot
// show, and it runs out of space. Drive A: holds CC1PLUS.EXE (read-only
// attribute) in clusters 2-4 and CC1PLUS in clusters 5-7, both `contents`;
// every other cluster but one is marked used, so 512 bytes are free. Drive
// B: holds a directory CC1PLUS.EXE with the read-only attribute, in cluster
// 2, and CC1PLUS in clusters 3-5.
//
// The occurrence is not in a file's last sector: DOSBox's FAT code writes a
// handle's current sector back when the handle is closed, even one only read
// from, so the scan's closing of its read handle would put back the sector as
// it was before the patch. DOS itself has one buffer cache and does not.
namespace floppy {

const std::string contents = with_occurrences(1500, {520});

constexpr std::size_t sector = 512;
constexpr std::size_t sectors = 320;
constexpr std::size_t fat_at = 1;   // one reserved sector, then two FATs of one sector
constexpr std::size_t root_at = 3;  // then 64 root entries in 4 sectors
constexpr std::size_t data_at = 7;  // cluster 2 starts here
constexpr std::size_t last_cluster = sectors - data_at + 1;

std::size_t cluster_offset(std::size_t cluster) {
    return (data_at + cluster - 2) * sector;
}

void put16(std::string& b, std::size_t at, unsigned v) {
    b[at] = static_cast<char>(v & 0xffU);
    b[at + 1] = static_cast<char>(v >> 8U);
}

void put32(std::string& b, std::size_t at, unsigned v) {
    put16(b, at, v & 0xffffU);
    put16(b, at + 2, v >> 16U);
}

void set_fat(std::string& b, std::size_t cluster, unsigned v) {
    for (const std::size_t fat : {fat_at, fat_at + 1}) {
        const std::size_t at = fat * sector + cluster * 3 / 2;
        auto lo = static_cast<unsigned char>(b[at]);
        auto hi = static_cast<unsigned char>(b[at + 1]);
        if (cluster % 2 == 0) {
            lo = static_cast<unsigned char>(v & 0xffU);
            hi = static_cast<unsigned char>((hi & 0xf0U) | (v >> 8U));
        } else {
            lo = static_cast<unsigned char>((lo & 0x0fU) | ((v & 0x0fU) << 4U));
            hi = static_cast<unsigned char>(v >> 4U);
        }
        b[at] = static_cast<char>(lo);
        b[at + 1] = static_cast<char>(hi);
    }
}

void add_file(std::string& b, std::size_t entry, const char (&name)[12], unsigned attr, std::size_t first,
              const std::string& bytes) {
    const std::size_t at = root_at * sector + entry * 32;
    b.replace(at, 11, name, 11);
    b[at + 11] = static_cast<char>(attr);
    put16(b, at + 22, 0);                                        // 00:00:00
    put16(b, at + 24, ((2026 - 1980) << 9U) | (12 << 5U) | 14);  // 2026-12-14
    put16(b, at + 26, static_cast<unsigned>(first));
    put32(b, at + 28, static_cast<unsigned>(bytes.size()));
    const std::size_t count = (bytes.size() + sector - 1) / sector;
    for (std::size_t k = 0; k < count; ++k) {
        set_fat(b, first + k, k + 1 < count ? static_cast<unsigned>(first + k + 1) : 0xfffU);
    }
    b.replace(cluster_offset(first), bytes.size(), bytes);
}

// The directory `name`, empty, with attributes `attr`, in cluster `at`.
void add_directory(std::string& b, std::size_t entry, const char (&name)[12], unsigned attr, std::size_t at) {
    const std::size_t root_entry = root_at * sector + entry * 32;
    b.replace(root_entry, 11, name, 11);
    b[root_entry + 11] = static_cast<char>(attr);
    put16(b, root_entry + 26, static_cast<unsigned>(at));
    set_fat(b, at, 0xfffU);
    for (const char* dots : {".          ", "..         "}) {
        const std::size_t dot_entry = cluster_offset(at) + (dots[1] == '.' ? 32 : 0);
        b.replace(dot_entry, 11, dots, 11);
        b[dot_entry + 11] = 0x10;
        put16(b, dot_entry + 26, dots[1] == '.' ? 0 : static_cast<unsigned>(at));
    }
}

std::string blank() {
    std::string b(sector * sectors, '\0');
    const unsigned char boot[] = {0xeb, 0x3c, 0x90, 'N', 'U', 'L', 'P', 'A', 'T', 'C', 'H'};
    b.replace(0, sizeof boot, reinterpret_cast<const char*>(boot), sizeof boot);
    put16(b, 11, sector);
    b[13] = 1;  // sectors per cluster
    put16(b, 14, 1);
    b[16] = 2;  // FATs
    put16(b, 17, 64);
    put16(b, 19, sectors);
    b[21] = static_cast<char>(0xfe);  // media: 160 KiB
    put16(b, 22, 1);
    put16(b, 24, 8);  // sectors per track
    put16(b, 26, 1);  // heads
    b[510] = 0x55;
    b[511] = static_cast<char>(0xaa);
    set_fat(b, 0, 0xffe);
    set_fat(b, 1, 0xfff);
    return b;
}

std::string image() {
    std::string b = blank();
    for (std::size_t c = 8; c < last_cluster; ++c) {
        set_fat(b, c, 0xfff);
    }
    add_file(b, 0, "CC1PLUS EXE", 0x21, 2, contents);
    add_file(b, 1, "CC1PLUS    ", 0x20, 5, contents);
    return b;
}

// Then, for a wildcard, B.EXE, a directory D.EXE and A.EXE, in that order
// in the directory, one cluster each (8, 9, 10), and only read: after a run
// on A:, DOSBox was seen to read a file of several clusters on B: short,
// as if it followed A:'s chain of clusters.
const std::string small = with_occurrences(100, {20});

std::string directory_image() {
    std::string b = blank();
    add_directory(b, 0, "CC1PLUS EXE", 0x11, 2);
    add_file(b, 1, "CC1PLUS    ", 0x20, 3, contents);
    add_file(b, 2, "B       EXE", 0x20, 8, small);
    add_directory(b, 3, "D       EXE", 0x10, 9);
    add_file(b, 4, "A       EXE", 0x20, 10, small);
    return b;
}

// Whether the root directory holds a live entry of `name`.
bool has_entry(const std::string& b, const char (&name)[12]) {
    for (std::size_t at = root_at * sector; at < data_at * sector; at += 32) {
        if (b.compare(at, 11, name, 11) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace floppy

std::string help_text() {
    return e2e::usage;
}

// `probe` is the stand-in compiler's bytes, `self` nulpatch.com's.
std::vector<dos_case> make_cases(std::size_t read_blocks, const std::string& probe, const std::string& self) {
    enum class state { missing, writable, read_only, no_occurrence };
    const auto place = [](const fs::path& d, const char* name, state s) {
        if (s == state::writable) {
            put(d, name, unpatched);
        } else if (s == state::read_only) {
            put(d, name, unpatched, false);
        } else if (s == state::no_occurrence) {
            put(d, name, e2e::clean);
        }
    };
    // In a dry run, and when an argument is refused, no file changes.
    const auto driver = [&place](const std::string& why, state exe, state plain,
                                 std::vector<std::string> args, const std::string& out,
                                 const std::string& err, int status = 0, bool changes = true) {
        std::map<std::string, std::string> changed;
        if (exe == state::writable && changes) {
            changed["cc1plus.exe"] = patched;
        }
        if (plain == state::writable && changes) {
            changed["cc1plus"] = patched;
        }
        return dos_case{why,
                        [place, exe, plain](const fs::path& d) {
                            place(d, "cc1plus.exe", exe);
                            place(d, "cc1plus", plain);
                        },
                        {{.args = std::move(args), .status = status, .out = out, .err = err}},
                        changed};
    };
    const auto dry = [&driver](const std::string& why, state exe, state plain, std::vector<std::string> args,
                               const std::string& out, const std::string& err, int status = 0) {
        return driver("dry run: " + why, exe, plain, std::move(args), out, err, status, false);
    };
    const auto refused = [&driver](std::vector<std::string> args, const std::string& named) {
        return driver("refused: " + ::testing::PrintToString(args), state::writable, state::writable, args,
                      "", e2e::refused(named), 2, false);
    };
    const auto both = [](const fs::path& d) {
        put(d, "cc1plus.exe", unpatched);
        put(d, "cc1plus", unpatched);
    };
    const std::string neither = e2e::neither;
    const std::string both_out = banner + scanned("cc1plus.exe") + scanned("cc1plus");

    std::vector<dos_case> cases = {
        driver("neither candidate", state::missing, state::missing, {}, banner, neither),
        driver("only cc1plus", state::missing, state::writable, {}, banner + scanned("cc1plus"), ""),
        driver("only cc1plus.exe", state::writable, state::missing, {}, banner + scanned("cc1plus.exe"), ""),
        driver("both, cc1plus.exe first", state::writable, state::writable, {}, both_out, ""),
        driver("cc1plus.exe read-only, cc1plus missing", state::read_only, state::missing, {}, banner,
               read_only("cc1plus.exe")),
        driver("cc1plus.exe read-only, cc1plus writable", state::read_only, state::writable, {},
               banner + scanned("cc1plus"), read_only("cc1plus.exe")),
        driver("both read-only", state::read_only, state::read_only, {}, banner,
               read_only("cc1plus.exe") + read_only("cc1plus")),
        driver("a candidate without occurrence still counts as present", state::missing, state::no_occurrence,
               {}, banner + "Scanning cc1plus . . .\n", not_found("cc1plus")),
        driver("version", state::writable, state::missing, {"--version"}, "nulpatch " NULPATCH_VERSION "\n",
               ""),
        driver("version before help and a dry run", state::writable, state::missing,
               {"-n", "--version", "-h"}, "nulpatch " NULPATCH_VERSION "\n", ""),
        refused({"-n", "/tmp"}, "/tmp"),
        // However many PATHs or requests for help come with it.
        refused({"cc1plus.exe", "-x", "--help"}, "-x"),
        refused({"cc1plus", "/b", "/x"}, "/x"),
        refused({"--version", "-v"}, "-v"),
        refused({"-N"}, "-N"),
        refused({"/X", "/N"}, "/X"),
        refused({"--Help"}, "--Help"),
        dry("both", state::writable, state::writable, {"--dry-run"},
            banner + e2e::would_scan("cc1plus.exe") + e2e::would_scan("cc1plus"), ""),
        dry("a read-only candidate is still read-only", state::read_only, state::writable, {"-n"},
            banner + e2e::would_scan("cc1plus"), read_only("cc1plus.exe")),
        dry("neither candidate", state::missing, state::missing, {"-n"}, banner, neither),
        dry("a candidate without occurrence", state::missing, state::no_occurrence, {"-n"},
            banner + "Scanning cc1plus . . .\n", not_found("cc1plus")),
    };
    // A PATH given is handled itself: no candidate is searched for.
    cases.push_back({"a PATH named is patched itself",
                     both,
                     {{.args = {"cc1plus"}, .out = banner + scanned("cc1plus")}},
                     {{"cc1plus", patched}}});
    cases.push_back({"a PATH named that is missing",
                     [](const fs::path& d) { put(d, "cc1plus.exe", unpatched); },
                     {{.args = {"cc1plus"},
                       .status = 1,
                       .out = banner + "Scanning cc1plus . . .\n",
                       .err = "Can't open cc1plus for reading - File not found\n"}},
                     {}});
    // The DOS way of writing an option, in either case.
    for (const char* spelling : {"/N", "/n"}) {
        cases.push_back(dry(std::string("as ") + spelling, state::writable, state::writable, {spelling},
                            banner + e2e::would_scan("cc1plus.exe") + e2e::would_scan("cc1plus"), ""));
    }
    for (const char* spelling : {"/?", "-?", "-h", "--help", "/H", "/h"}) {
        dos_case c =
            driver(std::string("help as ") + spelling, state::writable, state::missing, {spelling}, "", "");
        c.steps[0].check_out = false;  // checked against the usage text below
        cases.push_back(c);
    }
    // Help and the version touch no file.
    for (dos_case& c : cases) {
        if (c.why.rfind("help", 0) == 0 || c.why.rfind("version", 0) == 0) {
            c.changed.clear();
        }
    }

    cases.push_back({"second run finds nothing and changes nothing",
                     both,
                     {{.out = both_out},
                      {.out = banner + "Scanning cc1plus.exe . . .\nScanning cc1plus . . .\n",
                       .err = not_found("cc1plus.exe") + not_found("cc1plus")}},
                     {{"cc1plus.exe", patched}, {"cc1plus", patched}}});
    cases.push_back({"directory named like a candidate",
                     [](const fs::path& d) {
                         fs::create_directory(d / "cc1plus.exe");
                         fs::permissions(d / "cc1plus.exe", fs::perms(0777));
                         put(d, "cc1plus", unpatched);
                     },
                     {{.status = 1,
                       .out = banner + "Scanning cc1plus.exe . . .\n" + scanned("cc1plus"),
                       .err = "Can't open cc1plus.exe for reading - Not a regular file\n"}},
                     {{"cc1plus", patched}}});
    const std::string elf = std::string(
                                "\x7f"
                                "ELF") +
                            unpatched.substr(4);
    cases.push_back({"a Unix program is left alone",
                     [elf](const fs::path& d) {
                         put(d, "cc1plus", elf);
                         put(d, "cc1plus.exe", unpatched);
                     },
                     {{.out = banner + scanned("cc1plus.exe") + "Scanning cc1plus . . .\n",
                       .err = reference::leaving_line("cc1plus")}},
                     {{"cc1plus.exe", patched}}});
    // Named as a Unix program, not as read-only, and not scanned.
    cases.push_back({"a read-only Unix program is left alone",
                     [elf](const fs::path& d) {
                         put(d, "cc1plus", elf, false);
                         put(d, "cc1plus.exe", unpatched);
                     },
                     {{.out = banner + scanned("cc1plus.exe"), .err = reference::leaving_line("cc1plus")},
                      {.args = {"-n"},
                       .out = banner + "Scanning cc1plus.exe . . .\n",
                       .err = not_found("cc1plus.exe") + reference::leaving_line("cc1plus")}},
                     {{"cc1plus.exe", patched}}});
    cases.push_back({"dry run: a directory named like a candidate",
                     [](const fs::path& d) {
                         fs::create_directory(d / "cc1plus.exe");
                         fs::permissions(d / "cc1plus.exe", fs::perms(0777));
                         put(d, "cc1plus", unpatched);
                     },
                     {{.args = {"-n"},
                       .status = 1,
                       .out = banner + "Scanning cc1plus.exe . . .\n" + e2e::would_scan("cc1plus"),
                       .err = "Can't open cc1plus.exe for reading - Not a regular file\n"}},
                     {}});
    cases.push_back({"dry run: standard output closed",
                     both,
                     {{.args = {"-n"},
                       .status = 1,
                       .err = "Can't write to standard output - Invalid handle\n",
                       .out_to = stdout_to::closed,
                       .check_out = false}},
                     {}});
    cases.push_back({"standard output closed",
                     both,
                     {{.status = 1,
                       .err = "Can't write to standard output - Invalid handle\n",
                       .out_to = stdout_to::closed,
                       .check_out = false}},
                     {{"cc1plus.exe", patched}, {"cc1plus", patched}}});
    // Every line was written; only the close tells that one was lost.
    cases.push_back({"closing standard output fails",
                     both,
                     {{.status = 1,
                       .out = both_out,
                       .err = "Can't write to standard output - DOS error 29\n",
                       .close_fails = true}},
                     {{"cc1plus.exe", patched}, {"cc1plus", patched}}});
    // A tab separates arguments as a blank does: were it part of a word,
    // the one argument would not be the version.
    cases.push_back({"a tab between arguments",
                     both,
                     {{.args = {"--version", "-h"}, .out = "nulpatch " NULPATCH_VERSION "\n", .tabs = true}},
                     {}});
    cases.push_back({"standard output refuses writes",
                     both,
                     {{.status = 1,
                       .err = "Can't write to standard output - Access denied\n",
                       .out_to = stdout_to::read_only_file,
                       .check_out = false}},
                     {{"cc1plus.exe", patched}, {"cc1plus", patched}}});
    // With one free handle the file opens for reading, but not a second time
    // for the patches: that is told once, before any patch is announced.
    cases.push_back({"the patch cannot open the file",
                     [](const fs::path& d) {
                         put(d, "cc1plus", with_occurrences(2000, {100, 1500}));
                     },
                     {{.status = 1,
                       .out = banner + reference::scan_output("cc1plus", {}),
                       .err = "Can't open cc1plus for writing - Too many open files\n",
                       .free_handles = 1}},
                     {}});

    // A DOS before 3.3 has no commit (AH=68h) and refuses it as an invalid
    // function: the patches are written all the same, when the handle is
    // closed, and the run succeeds.
    cases.push_back({"commit refused as an invalid function, as before DOS 3.3",
                     both,
                     {{.out = both_out, .commit_refused = true}},
                     {{"cc1plus.exe", patched}, {"cc1plus", patched}}});
    // Ctrl-C pressed while the first patch is written: it is written whole,
    // the scan stops after it, cc1plus is left alone, and the status is 130
    // (128 + SIGINT), as on POSIX.
    {
        const std::string two = with_occurrences(2000, {100, 1500});
        const std::string first_only =
            with_occurrences(2000, {1500}).replace(100, w, reference::naive(two).patched.substr(100, w));
        cases.push_back({"Ctrl-C during the first patch: it lands, and the run stops with 130",
                         [two](const fs::path& d) {
                             put(d, "cc1plus.exe", two);
                             put(d, "cc1plus", unpatched);
                         },
                         {{.status = 130,
                           .out = banner + reference::scan_output("cc1plus.exe", {100}),
                           .break_at_write = true}},
                         {{"cc1plus.exe", first_only}}});
    }

    // Proof of purpose: a program that needs its bit bucket fails before
    // the patch and works after it.
    const reference::result probe_patched = reference::naive(probe);
    cases.push_back({"a program using /dev/null works once patched",
                     [probe](const fs::path& d) { put(d, "CC1PLUS.EXE", probe); },
                     {{.program = "CC1PLUS.EXE", .status = 1},
                      {.out = banner + reference::scan_output("cc1plus.exe", probe_patched.at)},
                      {.program = "CC1PLUS.EXE", .status = 0}},
                     {{"CC1PLUS.EXE", probe_patched.patched}}});

    // The backup fills the disk halfway through: it is removed, and the file
    // is left as it was, for the next run to patch.
    cases.push_back({"on a FAT disk: the read-only attribute, a full disk under a backup and standard output",
                     [](const fs::path&) {},
                     {{.args = {"/B", "CC1PLUS"},
                       .status = 1,
                       .out = banner + "Scanning CC1PLUS . . .\n",
                       .err = "Can't back up CC1PLUS to CC1PLUS.~ - Disk full\n"},
                      {.out = banner + scanned("cc1plus"), .err = read_only("cc1plus.exe")},
                      {.args = {"/?"},
                       .status = 1,
                       .err = "Can't write to standard output - Disk full\n",
                       .check_out = false,
                       .out_file = "A:\\HELP.TXT"}},
                     {},
                     'a'});
    // Its permissions say nothing about a directory, which cannot be patched.
    // There DOS gives the names in the order of the directory's entries.
    cases.push_back({"on a FAT disk: a directory with the read-only attribute, and a wildcard",
                     [](const fs::path&) {},
                     {{.status = 1,
                       .out = banner + "Scanning cc1plus.exe . . .\n" + scanned("cc1plus"),
                       .err = "Can't open cc1plus.exe for reading - Not a regular file\n"},
                      {.args = {"-n", "*.EXE"},
                       .out = banner + reference::scan_output("A.EXE", {20}, true) +
                              reference::scan_output("B.EXE", {20}, true) +
                              "2 programs: 2 would be patched (2 patches)\n"}},
                     {},
                     'b'});
    // PATHs: folders, several files, names after "--", wildcards, which
    // the DOS shell leaves to the program.
    const auto files = [](std::vector<std::pair<std::string, std::string>> named) {
        return [named](const fs::path& d) {
            for (const auto& [name, bytes] : named) {
                if (bytes == "/") {
                    fs::create_directories(d / name);
                    fs::permissions(d / name, fs::perms(0777));
                } else {
                    fs::create_directories((d / name).parent_path());
                    fs::permissions((d / name).parent_path(), fs::perms(0777));
                    put(d, name, bytes);
                }
            }
        };
    };
    const std::string folder = "/";  // stands for a folder in files()
    const std::string missing_file = "Can't open NONE.EXE for reading - File not found\n";
    struct path_case {
        std::string why;
        std::vector<std::pair<std::string, std::string>> named;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
        std::vector<std::string> patched_names;
    };
    std::vector<path_case> path_cases = {
        {"a folder is searched for the compiler",
         {{"GCC/CC1PLUS.EXE", unpatched}, {"GCC/A.EXE", unpatched}, {"CC1PLUS.EXE", unpatched}},
         {"GCC"},
         banner + scanned("GCC\\cc1plus.exe"),
         "",
         0,
         {"GCC/CC1PLUS.EXE"}},
        {"a folder named with its separator, searched for both",
         {{"GCC/CC1PLUS.EXE", unpatched}, {"GCC/CC1PLUS", unpatched}},
         {"GCC\\"},
         banner + scanned("GCC\\cc1plus.exe") + scanned("GCC\\cc1plus") +
             "2 programs: 2 patched (2 patches)\n",
         "",
         0,
         {"GCC/CC1PLUS.EXE", "GCC/CC1PLUS"}},
        {"a folder without the compiler",
         {{"GCC/A.EXE", unpatched}, {"CC1PLUS.EXE", unpatched}},
         {"GCC"},
         banner,
         "Can't find either cc1plus or cc1plus.exe to scan!\nThey must be in GCC.\n",
         0,
         {}},
        {"two programs, the first missing: the second is patched",
         {{"A.EXE", unpatched}},
         {"NONE.EXE", "A.EXE"},
         banner + "Scanning NONE.EXE . . .\n" + scanned("A.EXE"),
         missing_file,
         1,
         {"A.EXE"}},
        {"after --, a name starting with a dash is a PATH",
         {{"-N", unpatched}, {"CC1PLUS.EXE", unpatched}},
         {"--", "-N"},
         banner + scanned("-N"),
         "",
         0,
         {"-N"}},
        {"a Unix program named is left alone",
         {{"UNIX.EXE", elf}, {"A.EXE", unpatched}},
         {"UNIX.EXE", "A.EXE"},
         banner + "Scanning UNIX.EXE . . .\n" + scanned("A.EXE") +
             "2 programs: 1 patched (1 patch), 1 left alone\n",
         reference::leaving_line("UNIX.EXE"),
         0,
         {"A.EXE"}},
        {"a wildcard: the files it matches, in name order, no folder",
         {{"B.EXE", unpatched}, {"C.DLL", unpatched}, {"D.EXE", folder}, {"A.EXE", unpatched}},
         {"*.EXE"},
         banner + scanned("A.EXE") + scanned("B.EXE") + "2 programs: 2 patched (2 patches)\n",
         "",
         0,
         {"A.EXE", "B.EXE"}},
        {"a wildcard of one character",
         {{"AB.EXE", unpatched}, {"A.EXE", unpatched}, {"B.EXE", unpatched}},
         {"?.EXE"},
         banner + scanned("A.EXE") + scanned("B.EXE") + "2 programs: 2 patched (2 patches)\n",
         "",
         0,
         {"A.EXE", "B.EXE"}},
        {"a wildcard in a folder, named with the folder",
         {{"GCC/B.EXE", unpatched}, {"GCC/A.DLL", unpatched}, {"A.EXE", unpatched}},
         {"GCC\\*.EXE"},
         banner + scanned("GCC\\B.EXE"),
         "",
         0,
         {"GCC/B.EXE"}},
        {"a wildcard that matches nothing, and the PATHs after it",
         {{"A.EXE", unpatched}, {"X.EXE", unpatched}},
         {"X*.ZZZ", "A.EXE", "NODIR\\*.EXE", "NONE.EXE"},
         banner + scanned("A.EXE") + "Scanning NONE.EXE . . .\n",
         "No file matches X*.ZZZ\nNo file matches NODIR\\*.EXE\n" + missing_file,
         1,
         {"A.EXE"}},
    };
    // /S: the programs for DOS and Windows (MZ) and the compiler, in every
    // folder below the one named, in the folder's own order; text, a Unix
    // program and a backup passed over; the count last. /C answers whether
    // anything is left to patch. A folder whose full name passes DOS's 66
    // characters (C:\C1nn\PORT and seven levels of nine) gets its line,
    // and the levels above it are walked.
    {
        const std::string mz_unpatched = "MZ" + unpatched.substr(2);
        const std::vector<std::pair<std::string, std::string>> port = {
            {"PORT/BIN/GCC.EXE", mz_unpatched},          {"PORT/BIN/MAKE.EXE", "MZ" + e2e::clean.substr(2)},
            {"PORT/BIN/OLD.~XE", mz_unpatched},          {"PORT/BIN/TOOL", elf},
            {"PORT/DOC/README.TXT", unpatched},          {"PORT/LIBEXEC/X/CC1PLUS", unpatched},
            {"PORT/LIBEXEC/X/CC1PLUS.EXE", mz_unpatched}};
        const std::vector<std::string> to_patch = {"PORT\\BIN\\GCC.EXE", "PORT\\LIBEXEC\\X\\CC1PLUS",
                                                   "PORT\\LIBEXEC\\X\\CC1PLUS.EXE"};
        std::string walked = banner;
        std::string checked = banner;
        for (const std::string& name : to_patch) {
            walked += scanned(name);
            checked += e2e::would_scan(name);
        }
        path_cases.push_back({"/S: a walk of a folder's tree",
                              port,
                              {"/S", "PORT"},
                              walked + "4 programs: 3 patched (3 patches), 1 had nothing to patch\n",
                              "",
                              0,
                              {"PORT/BIN/GCC.EXE", "PORT/LIBEXEC/X/CC1PLUS", "PORT/LIBEXEC/X/CC1PLUS.EXE"}});
        path_cases.push_back(
            {"/C /S: a check of a folder's tree",
             port,
             {"/C", "/S", "PORT"},
             checked + "4 programs: 3 would be patched (3 patches), 1 had nothing to patch\n",
             "",
             3,
             {}});
        std::string deep = "PORT";
        std::string shown = "PORT";
        std::vector<std::pair<std::string, std::string>> deep_files;
        std::vector<std::string> reached;
        std::string deepest_first;
        for (const char letter : std::string("ABCDEFG")) {
            deep += "/" + std::string(8, letter);
            shown += "\\" + std::string(8, letter);
            deep_files.emplace_back(deep + "/X.EXE", mz_unpatched);
            if (letter != 'G') {
                reached.push_back(deep + "/X.EXE");
                deepest_first.insert(0, scanned(shown + "\\X.EXE"));
            }
        }
        path_cases.push_back({"/S: a folder past DOS's 66 characters is told and passed",
                              deep_files,
                              {"/S", "PORT"},
                              banner + deepest_first + "6 programs: 6 patched (6 patches)\n",
                              "Can't read folder " + shown + " - File name too long\n",
                              1,
                              reached});
    }
    // Where DOS shows a directory to a search for files, it is passed over.
    cases.push_back(
        {"a wildcard where DOS shows directories too",
         files({{"B.EXE", unpatched}, {"D.EXE", folder}, {"A.EXE", unpatched}}),
         {{.args = {"*.EXE"},
           .out = banner + scanned("A.EXE") + scanned("B.EXE") + "2 programs: 2 patched (2 patches)\n",
           .find_directories = true}},
         {{"A.EXE", patched}, {"B.EXE", patched}}});
    for (const path_case& p : path_cases) {
        std::map<std::string, std::string> changed;
        for (const std::string& name : p.patched_names) {
            // A program for DOS keeps its mark.
            const bool marked = std::any_of(p.named.begin(), p.named.end(), [&name](const auto& file) {
                return file.first == name && file.second.starts_with("MZ");
            });
            changed[name] = marked ? "MZ" + patched.substr(2) : patched;
        }
        cases.push_back({p.why,
                         files(p.named),
                         {{.args = p.args, .status = p.status, .out = p.out, .err = p.err}},
                         changed});
    }

    // --backup: a copy of the file, whole, before its first patch; never
    // over a file of that name, and none where nothing is patched.
    const std::string two = with_occurrences(2000, {100, 1500});
    const std::string backed_up = "Backed up CC1PLUS.EXE to CC1PLUS.~XE\n";
    cases.push_back({.why = "backup: made once, before the first patch",
                     .make = files({{"CC1PLUS.EXE", two}}),
                     .steps = {{.args = {"/B", "CC1PLUS.EXE"},
                                .out = banner + "Scanning CC1PLUS.EXE . . .\n" + backed_up +
                                       "Applying patch at 0x64\nApplying patch at 0x5dc\n"}},
                     .changed = {{"CC1PLUS.EXE", reference::naive(two).patched}},
                     .created = {{"CC1PLUS.~XE", "CC1PLUS.EXE"}}});
    // The extension is the last part's: the folder's dot is kept.
    cases.push_back(
        {.why = "backup: of a file without an extension, in a folder with a dot",
         .make = files({{"V4.7/CC1PLUS", unpatched}}),
         .steps = {{.args = {"--backup", "V4.7"},
                    .out = banner + "Scanning V4.7\\cc1plus . . .\n" +
                           "Backed up V4.7\\cc1plus to V4.7\\cc1plus.~\n" + "Applying patch at 0x208\n"}},
         .changed = {{"V4.7/CC1PLUS", patched}},
         .created = {{"V4.7/CC1PLUS.~", "V4.7/CC1PLUS"}}});
    cases.push_back({.why = "backup: a file of its name is kept, and the file left unpatched",
                     .make = files({{"CC1PLUS.EXE", two}, {"CC1PLUS.~XE", "an older copy"}}),
                     .steps = {{.args = {"/b", "CC1PLUS.EXE"},
                                .status = 1,
                                .out = banner + "Scanning CC1PLUS.EXE . . .\n",
                                .err = "Can't back up CC1PLUS.EXE to CC1PLUS.~XE - File exists\n"}}});
    cases.push_back(
        {.why = "backup: a dry run says it would make one, and makes none",
         .make = files({{"CC1PLUS.EXE", unpatched}}),
         .steps = {{.args = {"/N", "/B", "CC1PLUS.EXE"},
                    .out = banner + "Scanning CC1PLUS.EXE . . .\n" +
                           "Would back up CC1PLUS.EXE to CC1PLUS.~XE\n" + "Would apply patch at 0x208\n"}}});
    // The directory is read again for each name a pattern matches: the
    // backup just made matches too, and is passed over, as any backup is.
    cases.push_back({.why = "backup: of every file, the new backup passed over",
                     .make = files({{"CC1PLUS.EXE", two}}),
                     .steps = {{.args = {"/B", "*.*"},
                                .out = banner + "Scanning CC1PLUS.EXE . . .\n" + backed_up +
                                       "Applying patch at 0x64\nApplying patch at 0x5dc\n"}},
                     .changed = {{"CC1PLUS.EXE", reference::naive(two).patched}},
                     .created = {{"CC1PLUS.~XE", "CC1PLUS.EXE"}}});
    // The two candidates side by side: each has a backup of its own, named
    // in the case it was given.
    cases.push_back({.why = "backup: cc1plus.exe and cc1plus, each to a name of its own",
                     .make = files({{"CC1PLUS.EXE", two}, {"CC1PLUS", unpatched}}),
                     .steps = {{.args = {"/B"},
                                .out = banner + "Scanning cc1plus.exe . . .\n" +
                                       "Backed up cc1plus.exe to cc1plus.~xe\n" +
                                       "Applying patch at 0x64\nApplying patch at 0x5dc\n" +
                                       "Scanning cc1plus . . .\nBacked up cc1plus to cc1plus.~\n" +
                                       "Applying patch at 0x208\n"}},
                     .changed = {{"CC1PLUS.EXE", reference::naive(two).patched}, {"CC1PLUS", patched}},
                     .created = {{"CC1PLUS.~XE", "CC1PLUS.EXE"}, {"CC1PLUS.~", "CC1PLUS"}}});
    // A backup is never patched, named or matched by a wildcard, with /B or
    // without: here CC1PLUS.~XE, an old backup that holds the bytes, and
    // CC1PLUS.~, made by the third run.
    const std::string leaving_backup = "Leaving CC1PLUS.~XE alone - it is a backup\n";
    cases.push_back({.why = "backup: a backup is never patched, named or matched, with /B or without",
                     .make = files({{"CC1PLUS", unpatched}, {"CC1PLUS.~XE", unpatched}}),
                     .steps = {{.args = {"CC1PLUS.~XE"}, .out = banner, .err = leaving_backup},
                               {.args = {"/B", "CC1PLUS.~XE"}, .out = banner, .err = leaving_backup},
                               {.args = {"/B", "CC1PLUS.*"},
                                .out = banner + "Scanning CC1PLUS . . .\nBacked up CC1PLUS to CC1PLUS.~\n" +
                                       "Applying patch at 0x208\n"},
                               {.args = {"CC1PLUS.*"},
                                .out = banner + "Scanning CC1PLUS . . .\n",
                                .err = not_found("CC1PLUS")}},
                     .changed = {{"CC1PLUS", patched}},
                     .created = {{"CC1PLUS.~", "CC1PLUS"}}});
    cases.push_back({.why = "backup: none where nothing is patched",
                     .make = files({{"CC1PLUS.EXE", e2e::clean}}),
                     .steps = {{.args = {"/B", "CC1PLUS.EXE"},
                                .out = banner + "Scanning CC1PLUS.EXE . . .\n",
                                .err = not_found("CC1PLUS.EXE")}}});

    // DOS passes at most 126 characters of a command line; this one has
    // 130, and its first 126 end in "CC1PLUS", another file than the
    // CC1PLUS.EXE named. Without the whole line in CMDLINE, or with one
    // that is not this run's, nothing is done.
    {
        std::vector<std::pair<std::string, std::string>> named;
        std::string rest = " /B";
        for (const char* name :
             {"PROGRAM1.EXE", "PROGRAM2.EXE", "PROGRAM3.EXE", "PROGRAM4.EXE", "PROGRAM5.EXE", "PROGRAM6.EXE",
              "PROGRAM7.EXE", "PROGRA8.EXE", "PROGRA9.EXE", "CC1PLUS.EXE"}) {
            named.emplace_back(name, unpatched);
            rest += std::string(" ") + name;
        }
        named.emplace_back("CC1PLUS", unpatched);
        const std::string too_long =
            "nulpatch: the command is too long for MS-DOS (126 characters at most) - use wildcards or fewer "
            "names\n";
        std::string whole_out = banner;
        std::map<std::string, std::string> changed;
        std::map<std::string, std::string> created;
        for (std::size_t k = 0; k + 1 < named.size(); ++k) {
            const std::string& name = named[k].first;
            const std::string backup = name.substr(0, name.find('.')) + ".~XE";
            whole_out += "Scanning " + name + " . . .\nBacked up " + name + " to " + backup +
                         "\nApplying patch at 0x208\n";
            changed[name] = patched;
            created[backup] = name;
        }
        whole_out += "10 programs: 10 patched (10 patches)\n";
        for (const auto& [why, cmdline] : std::vector<std::pair<std::string, std::string>>{
                 {"and no CMDLINE", ""},
                 {"and a CMDLINE of another command", "OTHER.EXE" + rest},
                 {"and a CMDLINE with one more word before them", "NULPATCH C:\\NULPATCH" + rest}}) {
            cases.push_back({.why = "a command line of 130 characters " + why + ": refused, nothing done",
                             .make = files(named),
                             .steps = {{.status = 2, .err = too_long, .line = rest, .cmdline = cmdline}}});
        }
        cases.push_back({.why = "a command line of 130 characters, whole in CMDLINE: every name handled",
                         .make = files(named),
                         .steps = {{.out = whole_out, .line = rest, .cmdline = "C:\\NULPATCH.COM" + rest}},
                         .changed = changed,
                         .created = created});
        // Typed as NULPATCH/B..., the program's name ends at the slash.
        cases.push_back(
            {.why = "a command line of 130 characters, whole in CMDLINE, typed with no blank after the name",
             .make = files(named),
             .steps = {{.out = whole_out, .line = rest.substr(1), .cmdline = "nulpatch" + rest.substr(1)}},
             .changed = changed,
             .created = created});
        // 125 characters cannot have been cut; 126 may have been.
        std::string nine = " /N";
        std::string nine_out = banner;
        for (std::size_t k = 0; k < 9; ++k) {
            nine += " " + named[k].first;
            nine_out += e2e::would_scan(named[k].first);
        }
        named.emplace_back("C1.EXE", unpatched);
        named.emplace_back("CC1.EXE", unpatched);
        cases.push_back({.why = "a command line of 125 characters is used as it is",
                         .make = files(named),
                         .steps = {{.out = nine_out + e2e::would_scan("C1.EXE") +
                                           "10 programs: 10 would be patched (10 patches)\n",
                                    .line = nine + " C1.EXE"}}});
        cases.push_back({.why = "a command line of 126 characters may have been cut: refused",
                         .make = files(named),
                         .steps = {{.status = 2, .err = too_long, .line = nine + " CC1.EXE"}}});
    }

    // The program itself, run from the folder it is in, is never a target,
    // by whatever name: passed over among a wildcard's matches, left alone
    // where named. A copy of it under another name is scanned, and holds
    // nothing to patch.
    {
        const std::string leaving_self = " alone - it is nulpatch itself\n";
        cases.push_back(
            {.why = "the program itself is never patched, matched or named; a copy of it finds nothing",
             .make = files({{"NULPATCH.COM", self}, {"COPY.COM", self}, {"CC1PLUS.EXE", unpatched}}),
             .steps = {{.args = {"*.*"},
                        .program = "NULPATCH.COM",
                        .out = banner + scanned("CC1PLUS.EXE") + "Scanning COPY.COM . . .\n" +
                               "2 programs: 1 patched (1 patch), 1 had nothing to patch\n",
                        .err = not_found("COPY.COM")},
                       {.args = {"NULPATCH.COM"},
                        .program = "NULPATCH.COM",
                        .out = banner,
                        .err = "Leaving NULPATCH.COM" + leaving_self},
                       {.args = {"/B", ".\\nulpatch.com"},
                        .program = "NULPATCH.COM",
                        .out = banner,
                        .err = "Leaving .\\nulpatch.com" + leaving_self},
                       {.args = {"COPY.COM"},
                        .program = "NULPATCH.COM",
                        .out = banner + "Scanning COPY.COM . . .\n",
                        .err = not_found("COPY.COM")}},
             .changed = {{"CC1PLUS.EXE", patched}}});
    }

    // DOS may leave a .COM program less than its 64 KiB segment: the program
    // stops before it reads into memory that is not its own.
    for (const unsigned kib : {32U, 63U}) {
        cases.push_back(
            {.why = "with " + std::to_string(kib) + " KiB of memory: not enough, nothing done",
             .make = both,
             .steps = {{.status = 1, .err = "nulpatch: Not enough memory\n", .memory_kib = kib}}});
    }
    cases.push_back({.why = "with 66 KiB of memory: enough",
                     .make = both,
                     .steps = {{.out = both_out, .memory_kib = 66}},
                     .changed = {{"cc1plus.exe", patched}, {"cc1plus", patched}}});

    cases.push_back({"host layer checks",
                     [](const fs::path& d) {
                         put(d, "FILE.BIN", std::string(20, '\0'));
                         fs::create_directory(d / "SUBDIR");
                         fs::permissions(d / "SUBDIR", fs::perms(0777));
                         put(d / "SUBDIR", "B.TXT", "b");
                         put(d / "SUBDIR", "A.TXT", "a");
                         fs::create_directory(d / "SUBDIR" / "INNER");
                         fs::permissions(d / "SUBDIR" / "INNER", fs::perms(0777));
                         // Folders at DOS's limit and one past it: in
                         // C:\C1NN, the full path of ...\GGGG has 66
                         // characters, that of ...\GGGGG 67.
                         fs::path deep = d;
                         for (const char* part :
                              {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC", "DDDDDDDD", "EEEEEEEE", "FFFFFFFF"}) {
                             deep /= part;
                             fs::create_directory(deep);
                             fs::permissions(deep, fs::perms(0777));
                         }
                         for (const char* last : {"GGGG", "GGGGG"}) {
                             fs::create_directory(deep / last);
                             fs::permissions(deep / last, fs::perms(0777));
                             put(deep / last, "X.EXE", "x");
                         }
                     },
                     {{.program = "C:\\HOSTCHK.COM", .check_out = false}},
                     {}});
    cases.push_back({"prefilter checks",
                     [](const fs::path&) {},
                     {{.program = "C:\\PRECHK.COM", .check_out = false}},
                     {}});

    // Positions around the blocks, the reads of read_blocks blocks, 64 KiB
    // (where the seek's high word starts) and the end of the file.
    const std::size_t first_block_end = carry + block;
    const std::size_t refill = carry + block * read_blocks;
    const std::size_t long_file = refill + 3 * block;
    cases.push_back(layout("at the start", 100, {0}));
    cases.push_back(layout("in a file no longer than the carry", carry - 3, {carry - 3 - w}));
    cases.push_back(layout("at the first block's last position", 2000, {block - 1}));
    cases.push_back(layout("spanning the first block's data end", 2000, {first_block_end - 8}));
    cases.push_back(layout("back to back across the first block's limit", 2000, {block - w, block}));
    cases.push_back(layout("ending where the first read ends", long_file, {refill - w}));
    cases.push_back(layout("spanning the second read", long_file, {refill - 5}));
    cases.push_back(layout("starting in the carry's first byte", long_file, {refill - carry}));
    cases.push_back(layout("starting in the first read's last byte", long_file, {refill - 1}));
    cases.push_back(layout("starting where the second read starts", long_file, {refill}));
    cases.push_back(layout("spanning 64 KiB", 70000, {65536 - 5}));
    cases.push_back(layout("at 64 KiB and back to back after it", 70000, {65536, 65536 + w}));
    cases.push_back(layout("past 128 KiB and in the last ten bytes", 140000, {131072 + 3, 140000 - w}));
    // Every byte a slash, or slashes without the zero, across reads: only the
    // occurrences are patched.
    cases.push_back(layout("among slashes, across the first read's end", long_file, {refill - 4}, "/"));
    cases.push_back(layout("among slashes without the zero, around the carry", long_file,
                           {refill - carry - 3, refill + 7}, "/dev/nullx/dev/"));
    for (const std::size_t blocks : {std::size_t{1}, read_blocks}) {
        for (const std::size_t length : {carry + blocks * block - 1, carry + blocks * block + 1}) {
            cases.push_back(layout("in the last ten bytes after " + std::to_string(blocks) +
                                       " blocks, length " + std::to_string(length),
                                   length, {length - w}));
        }
    }
    return cases;
}

struct run_result {
    int status = -1;
    std::string status_text;
    std::string out;
    std::string err;
};

// Everything the one DOSBox session made, for the tests to check.
struct session {
    std::vector<dos_case> cases;
    std::vector<std::map<std::string, workdir::entry>> before;
    std::vector<std::vector<run_result>> results;
    std::vector<std::map<std::string, workdir::entry>> after;
    std::string failure;  // why DOSBox could not run them, if it could not
    std::string floppy_after;
    std::string directory_floppy_after;
};

session& the_session() {
    static session s;
    return s;
}

std::string dos_dir(std::size_t i) {
    std::string name = std::to_string(100 + i);
    name.insert(name.begin(), 'C');  // C100, C101, ...: 8.3 names
    return name;
}

std::string slurp(const fs::path& p) {
    return workdir::read_file(p);
}

void run_all(const fs::path& build, const fs::path& root) {
    session& s = the_session();
    const fs::path c = root / "c";
    fs::create_directories(c / "OUT");
    fs::create_directories(root / "home");
    fs::copy_file(build / "nulpatch.com", c / "NULPATCH.COM");
    fs::copy_file(build / "tests/dos/dos_runner.com", c / "RUNNER.COM");
    fs::copy_file(build / "tests/dos/dos_host_check.com", c / "HOSTCHK.COM");
    fs::copy_file(build / "tests/dos/dos_prefilter_check.com", c / "PRECHK.COM");
    put(c / "OUT", "RO.TXT", "", false);

    const fs::path image = root / "floppy.img";
    std::ofstream(image, std::ios::binary) << floppy::image();
    fs::permissions(image, fs::perms(0666));
    const fs::path directory_image = root / "directory.img";
    std::ofstream(directory_image, std::ios::binary) << floppy::directory_image();
    fs::permissions(directory_image, fs::perms(0666));

    // The commands go into a batch file: DOSBox's autoexec holds only 4 KiB.
    std::ostringstream autoexec;
    for (std::size_t i = 0; i < s.cases.size(); ++i) {
        const fs::path d = c / dos_dir(i);
        fs::create_directory(d);
        s.cases[i].make(d);
        // So that a write to a file shows in its modification time.
        e2e::back_date(d);
        for (const auto& item : fs::directory_iterator(d)) {
            if (item.is_directory()) {
                e2e::back_date(item.path());
            }
        }
        autoexec << (s.cases[i].floppy != 0 ? std::string(1, s.cases[i].floppy) + ":" : "cd \\" + dos_dir(i))
                 << "\n";
        for (std::size_t k = 0; k < s.cases[i].steps.size(); ++k) {
            const step& st = s.cases[i].steps[k];
            const std::string base = "C:\\OUT\\" + dos_dir(i) + "S" + std::to_string(k);
            autoexec << "C:\\RUNNER.COM ";
            if (st.free_handles >= 0) {
                autoexec << "/H" << st.free_handles << " ";
            }
            if (st.close_fails) {
                autoexec << "/C ";
            }
            if (st.commit_refused) {
                autoexec << "/F ";
            }
            if (st.break_at_write) {
                autoexec << "/B ";
            }
            if (st.find_directories) {
                autoexec << "/D ";
            }
            if (st.tabs) {
                autoexec << "/T ";
            }
            if (!st.line.empty()) {
                const std::string file = base + ".LIN";
                std::ofstream(c / "OUT" / (dos_dir(i) + "S" + std::to_string(k) + ".LIN"), std::ios::binary)
                    << st.line << (st.cmdline.empty() ? "" : "\r\n" + st.cmdline) << "\r\n";
                autoexec << "/L" << file << " ";
            }
            if (st.memory_kib != 0) {
                autoexec << "/M" << st.memory_kib << " ";
            }
            autoexec << (st.out_to == stdout_to::closed           ? std::string("-")
                         : st.out_to == stdout_to::read_only_file ? std::string("@C:\\OUT\\RO.TXT")
                         : !st.out_file.empty()                   ? st.out_file
                                                                  : base + ".OUT")
                     << " " << base << ".ERR " << base << ".ST " << st.program;
            for (const std::string& a : st.args) {
                autoexec << " " << a;
            }
            autoexec << "\n";
        }
        autoexec << (s.cases[i].floppy != 0 ? "c:" : "cd \\") << "\n";
    }
    autoexec << "exit\n";
    std::string batch;
    for (const char ch : autoexec.str()) {
        batch += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }
    std::ofstream(c / "ALL.BAT", std::ios::binary) << batch;
    // DOSBox runs as an ordinary user, for whom a file without write
    // permission cannot be opened for writing.
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_directory()) {
            fs::permissions(item.path(), fs::perms(0777));
        }
    }
    fs::permissions(root, fs::perms(0777));
    for (std::size_t i = 0; i < s.cases.size(); ++i) {
        s.before.push_back(snapshot_tree(c / dos_dir(i)));
    }
    std::ofstream(root / "dosbox.conf")
        << "[cpu]\ncycles=max\n[autoexec]\nmount c \"" << c.string() << "\"\nimgmount a \"" << image.string()
        << "\" -t floppy\nimgmount b \"" << directory_image.string() << "\" -t floppy\nc:\nALL.BAT\n";

    const std::string user = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const std::string command =
        "cd '" + root.string() + "' && " + user + "env HOME='" + (root / "home").string() +
        "' SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 300 dosbox -conf '" +
        (root / "dosbox.conf").string() + "' -exit >'" + (root / "dosbox.log").string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) {
        s.failure = "DOSBox failed: " + command + "\n" + slurp(root / "dosbox.log");
    }

    for (std::size_t i = 0; i < s.cases.size(); ++i) {
        std::vector<run_result> results;
        for (std::size_t k = 0; k < s.cases[i].steps.size(); ++k) {
            const fs::path base = c / "OUT" / (dos_dir(i) + "S" + std::to_string(k));
            run_result r;
            r.out = slurp(base.string() + ".OUT");
            r.err = slurp(base.string() + ".ERR");
            r.status_text = slurp(base.string() + ".ST");
            if (!r.status_text.empty() &&
                r.status_text.find_first_not_of("0123456789") == std::string::npos) {
                r.status = std::stoi(r.status_text);
            }
            results.push_back(r);
        }
        s.results.push_back(results);
        s.after.push_back(snapshot_tree(c / dos_dir(i)));
    }
    s.floppy_after = slurp(image);
    s.directory_floppy_after = slurp(directory_image);
    if (s.failure.empty() && slurp(c / "OUT" / (dos_dir(0) + "S0.ST")).empty()) {
        s.failure = "DOSBox ran no case:\n" + slurp(root / "dosbox.log");
    }
}

class dos : public ::testing::TestWithParam<std::size_t> {};

TEST_P(dos, output_status_and_files) {
    const session& s = the_session();
    ASSERT_EQ(s.failure, "");
    const std::size_t i = GetParam();
    const dos_case& c = s.cases[i];
    SCOPED_TRACE(c.why + " (in " + dos_dir(i) + ")");
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
        SCOPED_TRACE("run " + std::to_string(k + 1) + " of " + c.steps[k].program);
        const step& want = c.steps[k];
        const run_result& got = s.results[i][k];
        EXPECT_EQ(got.status, want.status) << got.status_text;
        // Every line ends CR LF, as the DOS console's do.
        for (const std::string* text : {&got.out, &got.err}) {
            for (std::size_t p = text->find('\n'); p != std::string::npos; p = text->find('\n', p + 1)) {
                EXPECT_TRUE(p > 0 && (*text)[p - 1] == '\r') << "a line ends without CR: " << *text;
            }
            EXPECT_TRUE(text->empty() || text->back() == '\n') << *text;
        }
        if (want.check_out) {
            EXPECT_EQ(e2e::plain(got.out), want.out);
        }
        EXPECT_EQ(e2e::plain(got.err), want.err);
    }

    // Each backup holds the bytes its file had. Not its time: DOSBox 0.74
    // answers AX=5701h, which sets it, without setting it.
    std::map<std::string, workdir::entry> after = s.after[i];
    for (const auto& [name, of] : c.created) {
        SCOPED_TRACE("backup " + name + " of " + of);
        const auto made = after.find(name);
        ASSERT_NE(made, after.end()) << "not made";
        ASSERT_EQ(s.before[i].count(of), 1U);
        const workdir::entry& original = s.before[i].at(of);
        EXPECT_TRUE(made->second.bytes == original.bytes) << "bytes differ";
        after.erase(made);
    }
    e2e::expect_files(s.before[i], after, c.changed);
    // What must not change was not even opened for writing.
    std::map<std::string, workdir::entry> kept = s.before[i];
    for (const auto& [name, bytes] : c.changed) {
        kept.erase(name);
    }
    e2e::expect_times_kept(kept, after);
}

// The long command lines are as long as their cases say, and the 126
// characters DOS passes of the longest end in the name CC1PLUS, another
// file than the CC1PLUS.EXE the whole line names.
TEST(dos_command_line, each_line_is_as_long_as_its_case_says) {
    const session& s = the_session();
    std::size_t lines = 0;
    for (const dos_case& c : s.cases) {
        for (const std::size_t length : {125U, 126U, 130U}) {
            if (c.why.find(std::to_string(length) + " characters") != std::string::npos) {
                SCOPED_TRACE(c.why);
                const std::string& line = c.steps[0].line;
                // Typed with no blank after the program's name, the tail
                // lacks the blank the others start with.
                EXPECT_EQ(line.size() + (line[0] == ' ' ? 0 : 1), length);
                if (length == 130 && line[0] == ' ') {
                    EXPECT_EQ(line.substr(118, 8), " CC1PLUS");
                    EXPECT_EQ(line.substr(126), ".EXE");
                }
                ++lines;
            }
        }
    }
    EXPECT_EQ(lines, 7U);
}

// Every spelling prints the same usage text, and it is the program's.
TEST(dos_help, each_spelling_prints_the_usage) {
    const session& s = the_session();
    ASSERT_EQ(s.failure, "");
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < s.cases.size(); ++i) {
        if (s.cases[i].why.rfind("help as ", 0) == 0) {
            texts.push_back(e2e::plain(s.results[i][0].out));
        }
    }
    ASSERT_EQ(texts.size(), 6U);
    for (const std::string& t : texts) {
        EXPECT_EQ(t, texts[0]);
    }
    EXPECT_EQ(texts[0].rfind(help_text(), 0), 0U) << texts[0];
    EXPECT_NE(texts[0].find("  -h, -?, /?, --help  show this text;  --version  show the version\n"),
              std::string::npos);
    // Only where options may be written with a slash, and last.
    const std::string slash =
        "/N, /B, /S, /C and /H (or /n, /b, /s, /c, /h) stand for -n, -b, -r, --check\n"
        "and -h. Write a PATH that starts with / with a backslash (\\gcc) or after --.\n";
    ASSERT_GE(texts[0].size(), slash.size());
    EXPECT_EQ(texts[0].substr(texts[0].size() - slash.size()), slash) << texts[0];
}

// On the FAT disk the file with the read-only attribute is untouched and the
// other is patched in place, in the clusters it had.
TEST(dos_floppy, patched_in_place_and_read_only_untouched) {
    const session& s = the_session();
    ASSERT_EQ(s.failure, "");
    ASSERT_EQ(s.floppy_after.size(), floppy::sector * floppy::sectors);
    const std::string& before = floppy::contents;
    EXPECT_TRUE(s.floppy_after.substr(floppy::cluster_offset(2), before.size()) == before);
    EXPECT_TRUE(s.floppy_after.substr(floppy::cluster_offset(5), before.size()) ==
                reference::naive(before).patched);
    EXPECT_FALSE(floppy::has_entry(s.floppy_after, "CC1PLUS ~  ")) << "the partial backup is left";
}

// Next to the directory named like a candidate, the other candidate is
// patched, and the directory keeps its entries.
TEST(dos_floppy, directory_left_and_file_patched) {
    const session& s = the_session();
    ASSERT_EQ(s.failure, "");
    const std::string before = floppy::directory_image();
    ASSERT_EQ(s.directory_floppy_after.size(), before.size());
    EXPECT_TRUE(s.directory_floppy_after.substr(floppy::cluster_offset(2), floppy::sector) ==
                before.substr(floppy::cluster_offset(2), floppy::sector));
    EXPECT_TRUE(s.directory_floppy_after.substr(floppy::cluster_offset(3), floppy::contents.size()) ==
                reference::naive(floppy::contents).patched);
}

// The check programs (HOSTCHK.COM, PRECHK.COM) fail none of their checks,
// and have run as far as their last.
TEST(dos_checks, every_check_of_each_program_passes) {
    const session& s = the_session();
    ASSERT_EQ(s.failure, "");
    const std::map<std::string, std::vector<std::string>> must_pass = {
        {"host layer checks",
         {"Ctrl-C (int 23h) is recorded as SIGINT and the program goes on",
          "a read past 4 GiB is refused",
          "flush commits a handle open for writing",
          "open_read refuses NUL",
          "describe Invalid handle",
          "describe the file changed while it was read",
          "expand SUBDIR\\*.*",
          "expand SUB*\\A.TXT",
          "is_this_program ..\\HOSTCHK.COM is",
          "is_this_program HOSTCHK.COM is not",
          "backup_name CC1PLUS",
          "backup_name ..\\GCC\\X.BAT",
          "backup_name refuses a room one short",
          "is_backup_name CC1PLUS. is not",
          "listing SUBDIR",
          "listing of two folders at once",
          "listing of a folder at DOS's limit",
          "listing of a folder past DOS's limit",
          "listing of NOPE",
          "listing of FILE.BIN"}},
        {"prefilter checks",
         {"scasb is chosen", "a slash in the last position, its zero after it, at an odd address",
          "random bytes: scasb names what portable names"}},
    };
    for (const auto& [why, names] : must_pass) {
        SCOPED_TRACE(why);
        const auto c =
            std::find_if(s.cases.begin(), s.cases.end(), [&why](const dos_case& k) { return k.why == why; });
        ASSERT_NE(c, s.cases.end());
        const std::string out = e2e::plain(s.results[static_cast<std::size_t>(c - s.cases.begin())][0].out);
        EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
        for (const std::string& name : names) {
            EXPECT_NE(out.find("ok " + name + "\n"), std::string::npos) << name << " in:\n" << out;
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name = dos_dir(info.param) + "_";
    for (const char ch : the_session().cases[info.param].why) {
        name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(cases, dos, ::testing::Range(std::size_t{0}, the_session().cases.size()), case_name);

}  // namespace

int main(int argc, char** argv) {
    fs::path build;
    std::size_t read_blocks = 0;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--dos-build=", 0) == 0) {
            build = a.substr(12);
        } else if (a.rfind("--read-blocks=", 0) == 0) {
            read_blocks = std::stoul(a.substr(14));
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (build.empty() || read_blocks == 0) {
        std::fprintf(stderr, "usage: dos_test --dos-build=DIR --read-blocks=N [gtest options]\n");
        return 2;
    }
    the_session().cases = make_cases(read_blocks, workdir::read_file(build / "tests/dos/dos_null_probe.com"),
                                     workdir::read_file(build / "nulpatch.com"));
    int rest_count = static_cast<int>(rest.size());
    ::testing::InitGoogleTest(&rest_count, rest.data());
    workdir::scratch root;
    run_all(build, root.path());
    return RUN_ALL_TESTS();
}
