#!/usr/bin/env bash
# Times the walk of a whole port, `nulpatch -r -n TREE`, against what it
# cannot do without: `cat` of the programs it must read (the files that
# start with "MZ"), and that with the first two bytes of every other file
# (which tell it they are not programs); and against `cat` of every file of
# the tree and `grep -rlaF /dev/null TREE`. The commands run in alternating
# rounds, so that drift in the machine's load falls on all of them alike.
# First it checks that the walk's report names exactly the programs that
# hold an occurrence, each with its offsets, and no other file.
#
#   bench/tree.sh [NULPATCH [FOLDER]]   (default: build/nulpatch, and
#                                        ${TMPDIR:-/tmp}/nulpatch-tree-SEED)
#
# Needs python3, hyperfine and GNU time (/usr/bin/time): on Debian,
# apt-get install python3 hyperfine time. It installs nothing.
#
# The tree, FOLDER/port: about 2,000 files and 600 MB in the layout of a
# compiler's port for Windows (bin/, TARGET/bin/, libexec/gcc/TARGET/VERSION/
# with its plugin headers, libexec/git-core/, lib/ with archives, DLLs of
# plug-ins and lib/gcc/TARGET/VERSION/, include/ with many small headers
# several folders deep, share/doc, share/info, share/man, share/locale). A
# third of the files are programs, "MZ" and a PE header, of 20 KiB to 40 MiB
# (the five compilers proper 34 to 40 MiB, a few more 1 to 16 MiB, the
# rest 20 KiB to 1 MiB, log-uniform), which hold most of the bytes: random
# bytes for code, with strings, tables and zeros between. The rest are
# headers, documents, scripts, archives (.a, .o) and message catalogues
# (.mo). Five programs hold one to three occurrences of "/dev/null" and its
# zero byte; six files that are not programs hold some too, which a walk
# passes over. It is made from SEED (1) with python3, synced, and kept: a
# later run with the same SEED (and the same maker) uses it again. Beside
# it, FOLDER/programs.list, FOLDER/others.list and FOLDER/files.list
# (NUL-separated) name the programs, the other files and every file, and
# FOLDER/planted the occurrences.
#
# CACHE says how the commands find the tree: warm (read once first, so the
# page cache holds it), cold (every file of the tree dropped from the page
# cache before each timed run, with posix_fadvise DONTNEED per file as
# `dd iflag=nocache count=0` does: the contents come from the disk; the
# folders' entries and inodes stay cached, as dropping them would take the
# whole machine's caches with them), or `warm cold`, the default. ROUNDS
# rounds (10) of one run of each command, each round in an order of its
# own. NULPATCH_SINGLE names a second build (one thread,
# -DNULPATCH_PARALLEL=OFF): it is timed in the same rounds, and its report
# must be the default build's, byte for byte.
# Prints each command's median, fastest and slowest run, nulpatch's time
# over each, and each build's peak resident memory (GNU time %M).
#
# Each `cat` also runs a second time with its buffer kept on the heap
# (GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304, the threshold nulpatch
# sets itself): cat takes a fresh 128 KiB buffer for each file, which glibc
# maps and unmaps, and on a virtual machine each unmapping can cost
# milliseconds, which then is most of cat's time on a tree of many files.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")/.." && pwd)
seed=${SEED:-1}
nulpatch=$(realpath "${1:-$here/build/nulpatch}")
folder=${2:-${TMPDIR:-/tmp}/nulpatch-tree-$seed}
rounds=${ROUNDS:-10}
caches=${CACHE:-warm cold}
for cache in $caches; do
    case $cache in
    warm | cold) ;;
    *)
        echo "tree: CACHE is warm, cold or \"warm cold\", not $cache" >&2
        exit 1
        ;;
    esac
done
single=
if [ -n "${NULPATCH_SINGLE:-}" ]; then
    single=$(realpath "$NULPATCH_SINGLE")
fi

missing=()
for tool in python3 hyperfine /usr/bin/time; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "tree: missing: ${missing[*]} (on Debian: apt-get install python3 hyperfine time)" >&2
    exit 1
fi
for program in "$nulpatch" ${single:+"$single"}; do
    [ -x "$program" ] || {
        echo "tree: no program $program" >&2
        exit 1
    }
done
mkdir -p "$folder"
folder=$(realpath "$folder")
# The timed commands are written for hyperfine and sh as one string each:
# paths with spaces or quotes in them would need quoting twice over.
for path in "$folder" "$nulpatch" ${single:+"$single"}; do
    case $path in
    *[!A-Za-z0-9._/+-]*)
        echo "tree: $path: a path of letters, digits and ._/+- only, please" >&2
        exit 1
        ;;
    esac
done
tree=$folder/port

# The tree's maker. Its own text goes into the stamp, so that a changed maker
# makes the tree again.
read -r -d '' maker <<'PY' || true
import os, random, struct, sys

folder, seed = sys.argv[1], int(sys.argv[2])
root = os.path.join(folder, "port.new")
rng = random.Random(seed)
TARGET, VERSION = "i686-w64-mingw32", "13.2.0"
KIB, MIB = 1 << 10, 1 << 20


def loguniform(low, high):
    return int(low * (high / low) ** rng.random())


# Words for names and text.
stems = ("alloc attr bfd bits buf cache call cfg check class codec conv core cpp crypt ctype "
         "data debug decl diag dict dir dump elf emit env err expr ext file filter flags fmt "
         "gen glob graph hash heap hook icu image init input intl io iter jit key lang lex "
         "link list locale lock log loop map math mem meta mode net node obj opt parse path "
         "pipe plugin poll pool port print proc prof queue range read reg rtl rtti sched "
         "scope seq set sig sock sort spill ssa stack stat str stream sync sys task term "
         "thread time token tree type unwind utf util value vec view wide win write xml zip").split()
words = ("the a of to in is for that with on as be by this from are an or it at not which "
         "file option program compiler library header function value when must each may can "
         "output input directory default source object warning error symbol section type "
         "argument standard version support target linker build path name list set see").split()


def name(parts=1):
    return "-".join(rng.choice(stems) for _ in range(parts))


def pool(make, size):
    out, n = [], 0
    while n < size:
        piece = make()
        out.append(piece)
        n += len(piece)
    return b"".join(out)


def c_line():
    k = rng.random()
    s = rng.choice(stems)
    if k < 0.3:
        return f"#define __{s.upper()}_{rng.randrange(1000)} 0x{rng.randrange(1 << 16):x}\n".encode()
    if k < 0.6:
        return f"extern int __cdecl {s}_{rng.choice(stems)} (const char *, size_t, int);\n".encode()
    if k < 0.8:
        return ("/* " + " ".join(rng.choice(words) for _ in range(rng.randrange(4, 14))) + " */\n").encode()
    return f"typedef struct _{s} {{ int {rng.choice(stems)}; long {rng.choice(stems)}; }} {s}_t;\n".encode()


def prose_line():
    return (" ".join(rng.choice(words) for _ in range(rng.randrange(6, 18))) + ".\n").encode()


# What programs and archives hold between their code: messages, paths and
# names, each with its zero byte. Near misses of the occurrence ("/dev/nul",
# "/dev/tty") but never "/dev/null" itself, which only FOLDER/planted puts in.
def c_string():
    k = rng.random()
    if k < 0.35:
        return (" ".join(rng.choice(words) for _ in range(rng.randrange(2, 9))) + "\0").encode()
    if k < 0.55:
        return f"C:/msys64/mingw32/lib/gcc/{TARGET}/{VERSION}/{name()}.{rng.choice('chos')}\0".encode()
    if k < 0.65:
        return rng.choice([b"/dev/tty\0", b"/dev/nul\0", b"nul\0", b"/dev/zero\0", b"/dev/\0", b"NUL:\0"])
    if k < 0.85:
        return f"__{name()}_{rng.choice(stems)}@{rng.randrange(64)}\0".encode()
    return f"%s: {rng.choice(words)} {rng.choice(words)} `%s' %d\0".encode()


headers = pool(c_line, 4 * MIB)
prose = pool(prose_line, 4 * MIB)
strings = pool(c_string, 4 * MIB)
# Tables: records of an address, a size, flags and an index.
tables = b"".join(struct.pack("<IIHH", 0x401000 + 16 * i, rng.randrange(1 << 12), rng.randrange(8), i & 0xffff)
                  for i in range(1 << 16))


def cut(source, size):
    start = rng.randrange(len(source) - size) if size < len(source) else 0
    piece = source[start:start + size]
    return piece * (size // max(len(piece), 1)) + piece[:size % max(len(piece), 1)]


def body(size, text_share):
    out, n = [], 0
    while n < size:
        part = min(loguniform(2 * KIB, 256 * KIB), size - n)
        k = rng.random()
        if k < text_share:
            out.append(cut(strings, part))
        elif k < text_share + 0.15:
            out.append(cut(tables, part))
        elif k < text_share + 0.22:
            out.append(bytes(part))
        else:
            out.append(rng.randbytes(part))
        n += part
    return b"".join(out)


def pe_program(size):
    stub = (b"MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00\xb8" + bytes(43) + b"\x80\x00\x00\x00"
            + b"\x0e\x1f\xba\x0e\x00\xb4\x09\xcd\x21\xb8\x01\x4c\xcd\x21"
            + b"This program cannot be run in DOS mode.\r\r\n$")
    stub += bytes(0x80 - len(stub)) + b"PE\0\0\x4c\x01" + struct.pack("<H", rng.randrange(3, 12))
    stub += bytes(0x400 - len(stub))
    return stub + body(size - len(stub), 0.18)


def archive(size):
    out = [b"!<arch>\n"]
    n = 8
    while n < size:
        part = min(loguniform(1 * KIB, 128 * KIB), max(size - n - 60, 64))
        member = b"\x4c\x01" + body(part - 2, 0.35)
        member_name = f"{name()}.o/".encode()[:16].ljust(16)
        out.append(member_name + b"0           0     0     644     " + str(len(member)).encode().ljust(10) + b"`\n" + member)
        n += 60 + len(member)
    return b"".join(out)


def catalogue(size):
    head = struct.pack("<7I", 0x950412DE, 0, size // 64, 28, 28 + size // 8, 0, 0)
    return head + cut(strings, size - len(head))


def header(size, path):
    guard = ("_" + path.replace("/", "_").replace(".", "_").replace("-", "_").upper() + "_").encode()
    return b"#ifndef " + guard + b"\n#define " + guard + b"\n" + cut(headers, size) + b"#endif\n"


def text(size):
    return cut(prose, size)


files = []  # (path, maker, size)


def program(path, size=None):
    if size is None:
        size = loguniform(1 * MIB, 16 * MIB) if rng.random() < 0.03 else loguniform(20 * KIB, 1 * MIB)
    files.append((path, "program", size))


def add(path, kind, low, high):
    files.append((path, kind, loguniform(low, high)))


gcc_tools = ("gcc g++ c++ cpp gcc-ar gcc-nm gcc-ranlib gcov gcov-dump gcov-tool lto-dump gfortran "
             "gdc as ld ld.bfd ar nm objdump objcopy ranlib readelf size strings strip addr2line "
             "c++filt dlltool dllwrap elfedit gprof windres windmc gdbserver make mingw32-make "
             "pkg-config bison").split()
for tool in gcc_tools:
    program(f"bin/{tool}.exe")
program("bin/gdb.exe", 14 * MIB)
for tool in gcc_tools[:24]:
    program(f"bin/{TARGET}-{tool}.exe")
for i in range(90):
    program(f"bin/{name(rng.choice((1, 2)))}{i}.exe")
for i in range(120):
    program(f"bin/lib{name()}{i}-{rng.randrange(1, 9)}.dll")
for tool in "ar as ld ld.bfd nm objcopy objdump ranlib readelf strip dlltool windres".split():
    program(f"{TARGET}/bin/{tool}.exe")
gcc_dir = f"libexec/gcc/{TARGET}/{VERSION}"
for tool, mib in (("cc1plus", 40), ("f951", 38), ("cc1", 36), ("cc1obj", 35), ("lto1", 34)):
    program(f"{gcc_dir}/{tool}.exe", mib * MIB)
for tool in "collect2 lto-wrapper g++-mapper-server".split():
    program(f"{gcc_dir}/{tool}.exe")
program(f"{gcc_dir}/install-tools/fixincl.exe")
program(f"{gcc_dir}/liblto_plugin.dll")
program("lib/bfd-plugins/liblto_plugin.dll")
for i in range(140):
    program(f"libexec/git-core/git-{name()}{i}.exe")
for helpers in ("libexec/mc", "libexec/p11-kit"):
    for i in range(10):
        program(f"{helpers}/{name()}{i}.exe")
for i in range(20):
    program(f"lib/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-{name()}{i}.dll")
for i in range(6):
    program(f"lib/gio/modules/libgio{name()}{i}.dll")
for i in range(60):
    program(f"lib/python3.11/lib-dynload/_{name()}{i}-cpython-311.pyd")
for kind in ("platforms", "imageformats", "styles", "iconengines", "sqldrivers", "tls"):
    for i in range(10):
        program(f"share/qt6/plugins/{kind}/q{name()}{i}.dll")
for i in range(4):
    program(f"lib/engines-3/{name()}{i}.dll")
for i in range(2):
    program(f"lib/ossl-modules/{name()}{i}.dll")
for i in range(58):
    program(f"lib/gstreamer-1.0/libgst{name()}{i}.dll")

header_dirs = [("include", 100), ("include/sys", 30), ("include/ddk", 40), ("include/psdk_inc", 15),
               (f"include/c++/{VERSION}", 40), (f"include/c++/{VERSION}/bits", 100),
               (f"include/c++/{VERSION}/ext", 25), (f"include/c++/{VERSION}/tr1", 25),
               (f"include/c++/{VERSION}/debug", 20), (f"include/c++/{VERSION}/parallel", 25),
               (f"include/c++/{VERSION}/experimental/bits", 15),
               (f"include/c++/{VERSION}/{TARGET}/bits", 20),
               (f"lib/gcc/{TARGET}/{VERSION}/include", 55),
               (f"{gcc_dir}/plugin/include", 120), (f"{gcc_dir}/plugin/include/config/i386", 20),
               (f"{gcc_dir}/plugin/include/cp", 15)]
for d in ("bin_search_tree_", "cc_hash_table_map_", "gp_hash_table_map_", "pat_trie_", "rb_tree_map_",
          "splay_tree_", "binomial_heap_base_", "thin_heap_"):
    header_dirs.append((f"include/c++/{VERSION}/ext/pb_ds/detail/{d}", 6))
for d, count in header_dirs:
    for i in range(count):
        files.append((f"{d}/{name()}{i}.h", "header", loguniform(300, 60 * KIB)))
for i in range(60):
    add(f"lib/lib{name()}{i}.a", "archive", 2 * KIB, 4 * MIB)
for i in range(40):
    add(f"lib/lib{name()}{i}.dll.a", "archive", 2 * KIB, 512 * KIB)
for a in "libgcc libgcc_eh libgcov libstdc++ libsupc++ libssp libquadmath libgfortran libatomic libgomp".split():
    add(f"lib/gcc/{TARGET}/{VERSION}/{a}.a", "archive", 64 * KIB, 6 * MIB)
for o in "crtbegin crtend crtfastmath crt2 dllcrt2 crt1 crt1u crtdll".split():
    add(f"lib/gcc/{TARGET}/{VERSION}/{o}.o", "object", 1 * KIB, 16 * KIB)
for lang in ("de es fr it ja ko nl pl pt_BR ru sv tr uk vi zh_CN zh_TW da fi el id sr ro hr "
             "be ca eo ga hu ms nb rw sk sl").split():
    for package in ("gcc", "cpplib", "binutils", "bfd", "gdb"):
        add(f"share/locale/{lang}/LC_MESSAGES/{package}.mo", "catalogue", 2 * KIB, 400 * KIB)
for package in "gcc binutils gdb git make mingw-w64 python qt6 openssl gettext".split():
    for doc in "README NEWS ChangeLog COPYING AUTHORS".split():
        add(f"share/doc/{package}/{doc}", "text", 1 * KIB, 1 * MIB)
    for i in range(6):
        add(f"share/doc/{package}/html/{name()}{i}.html", "text", 2 * KIB, 256 * KIB)
for i in range(40):
    add(f"share/info/{name()}{i}.info", "text", 8 * KIB, 1 * MIB)
for i in range(80):
    add(f"share/man/man1/{name()}{i}.1", "text", 1 * KIB, 64 * KIB)
for i in range(20):
    add(f"share/man/man3/{name()}{i}.3", "text", 1 * KIB, 32 * KIB)
for i in range(30):
    add(f"share/gcc-{VERSION}/python/libstdcxx/v6/{name()}{i}.py", "text", 1 * KIB, 64 * KIB)
for i in range(40):
    add(f"lib/pkgconfig/{name()}{i}.pc", "text", 200, 1 * KIB)
for i in range(20):
    add(f"{TARGET}/lib/ldscripts/i386pe{i}.x", "text", 1 * KIB, 8 * KIB)
for i in range(14):
    add(f"bin/{name()}{i}-config", "text", 1 * KIB, 12 * KIB)

# A port's names are unique; a repeated one would be made twice.
seen = set()
files = [f for f in files if not (f[0] in seen or seen.add(f[0]))]

# The occurrences: in the compilers proper and three other programs, and in
# six files that are not programs, which a walk must pass over.
programs = [f[0] for f in files if f[1] == "program"]
others = [f[0] for f in files if f[1] in ("catalogue", "archive", "text") and f[2] >= 8 * KIB]
hosts = [f"{gcc_dir}/cc1plus.exe", f"{gcc_dir}/cc1.exe"]
hosts += rng.sample([p for p in programs if p not in hosts], 3)
hosts += rng.sample(others, 6)
occurrences = {h: rng.randrange(1, 4) for h in hosts}

planted = []
for path, kind, size in files:
    if kind == "program":
        data = pe_program(size)
    elif kind == "archive":
        data = archive(size)
    elif kind == "object":
        data = b"\x4c\x01" + body(size - 2, 0.3)
    elif kind == "catalogue":
        data = catalogue(size)
    elif kind == "header":
        data = header(size, path)
    else:
        data = text(size)
    if path in occurrences:
        data = bytearray(data)
        # Each in a slot of its own, anywhere in the first 16 bytes of it.
        slots = sorted(rng.sample(range(0x400 // 16, len(data) // 16 - 1), occurrences[path]))
        spots = [16 * slot + rng.randrange(7) for slot in slots]
        for spot in spots:
            data[spot:spot + 10] = b"/dev/null\0"
        planted.append((path, spots))
    assert data.count(b"/dev/null\0") == len(dict(planted).get(path, ())), path
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)

with open(os.path.join(folder, "planted"), "w") as f:
    for path, offsets in sorted(planted):
        f.write(path + " " + " ".join(f"0x{o:x}" for o in offsets) + "\n")
PY

# Every file of the tree, the programs among them (they start with "MZ") and
# the others, NUL-separated, for cat, xargs and the drops from the page cache.
read -r -d '' lister <<'PY' || true
import os, sys
folder, tree = sys.argv[1], sys.argv[2]
every, programs = [], []
for top, dirs, names in os.walk(tree):
    dirs.sort()
    for name in sorted(names):
        path = os.path.join(top, name)
        every.append(path)
        with open(path, "rb") as f:
            if f.read(2) == b"MZ":
                programs.append(path)
others = [p for p in every if p not in set(programs)]
for name, paths in (("files.list", every), ("programs.list", programs), ("others.list", others)):
    with open(os.path.join(folder, name), "w") as f:
        f.write("".join(p + "\0" for p in paths))
size = lambda paths: sum(os.path.getsize(p) for p in paths)
print(f"{len(every)} files, {size(every) / 1e6:.0f} MB; {len(programs)} programs, {size(programs) / 1e6:.0f} MB")
PY

stamp="seed $seed, maker $(printf '%s' "$maker" | sha256sum | cut -c1-16)"
if [ -d "$tree" ] && [ -f "$folder/stamp" ] && [ "$(cat "$folder/stamp")" = "$stamp" ]; then
    echo "tree: $tree, made before ($stamp)"
else
    echo "tree: making $tree ($stamp)"
    rm -rf "$tree" "$folder/port.new" "$folder/stamp"
    python3 -c "$maker" "$folder" "$seed"
    mv "$folder/port.new" "$tree"
    sync
    printf '%s\n' "$stamp" >"$folder/stamp"
fi
python3 -c "$lister" "$folder" "$tree" >"$folder/summary"

# Drops every file named in a NUL-separated list from the page cache.
cat >"$folder/drop.py" <<'PY'
import os, sys
for path in open(sys.argv[1], "rb").read().split(b"\0")[:-1]:
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
PY

# The walk's report must name the programs that hold an occurrence, each
# with the offset of each, in the walk's order (entries in byte order,
# folders depth-first), and end with the count of them all; no other file.
read -r -d '' checker <<'PY' || true
import os, sys
tree, planted_list, report = sys.argv[1], sys.argv[2], sys.argv[3]
def walk(folder):
    for entry in sorted(os.scandir(folder), key=lambda e: os.fsencode(e.name)):
        if entry.is_dir(follow_symlinks=False):
            yield from walk(entry.path)
        elif entry.is_file(follow_symlinks=False):
            yield entry.path
expected, programs, found = [], 0, {}
for path in walk(tree):
    data = open(path, "rb").read()
    spots, at = [], data.find(b"/dev/null\0")
    while at >= 0:
        spots.append(at)
        at = data.find(b"/dev/null\0", at + 1)
    if spots:
        found[os.path.relpath(path, tree)] = [f"0x{s:x}" for s in spots]
    if data[:2] == b"MZ" or os.path.basename(path) in ("cc1plus", "cc1plus.exe"):
        programs += 1
        if spots:
            expected.append(f"Scanning {path} . . .")
            expected += [f"Would apply patch at 0x{s:x}" for s in spots]
planted = {line.split()[0]: line.split()[1:] for line in open(planted_list)}
if found != planted:
    sys.exit(f"tree: the tree's occurrences are not those it was made with ({planted_list}): "
             "was it patched? Remove the folder to have it made again.")
patched = [line for line in expected if line.startswith("Scanning")]
patches = len(expected) - len(patched)
expected.append(f"{programs} programs: {len(patched)} would be patched ({patches} patches), "
                f"{programs - len(patched)} had nothing to patch")
got = open(report).read().splitlines()
if got[1:] != expected:
    print("tree: the walk's report is not what the tree holds; expected, after its first line:", file=sys.stderr)
    print("\n".join(expected), file=sys.stderr)
    print("got:\n" + "\n".join(got), file=sys.stderr)
    sys.exit(1)
passed = len(found) - len(patched)
print(f"report checked: {len(patched)} programs named with their {patches} occurrences; "
      f"{passed} other files that hold one passed over; {programs} programs counted")
PY

status=0
"$nulpatch" -r -n "$tree" >"$folder/report" 2>"$folder/report.err" || status=$?
if [ "$status" != 0 ] || [ -s "$folder/report.err" ]; then
    echo "tree: $nulpatch -r -n $tree: status $status, on standard error:" >&2
    cat "$folder/report.err" >&2
    exit 1
fi
python3 -c "$checker" "$tree" "$folder/planted" "$folder/report"
if [ -n "$single" ]; then
    "$single" -r -n "$tree" >"$folder/report.single" 2>&1 || true
    if ! cmp -s "$folder/report" "$folder/report.single"; then
        echo "tree: the one-thread build's report differs from the default build's:" >&2
        diff "$folder/report" "$folder/report.single" >&2 || true
        exit 1
    fi
    echo "report checked: the one-thread build's is the same, byte for byte"
fi

names=(nulpatch programs programs-heap must-read tree tree-heap grep)
[ -z "$single" ] || names+=(single)
# cat takes a fresh buffer for each file, which glibc maps and unmaps (it is
# past glibc's threshold for that, 128 KiB): the -heap runs raise the
# threshold to nulpatch's own, 4 MiB, so that the buffer stays on the heap.
heap="env GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304"
command_of() {
    case $1 in
    nulpatch) echo "sh -c 'exec $nulpatch -r -n $tree >/dev/null 2>&1'" ;;
    single) echo "sh -c 'exec $single -r -n $tree >/dev/null 2>&1'" ;;
    programs) echo "sh -c 'exec xargs -0 cat <$folder/programs.list >/dev/null'" ;;
    programs-heap) echo "sh -c 'exec $heap xargs -0 cat <$folder/programs.list >/dev/null'" ;;
    must-read) echo "sh -c '$heap xargs -0 cat <$folder/programs.list >/dev/null;" \
        "exec xargs -0 head -qc 2 <$folder/others.list >/dev/null'" ;;
    tree) echo "sh -c 'exec find $tree -type f -exec cat {} + >/dev/null'" ;;
    tree-heap) echo "sh -c 'exec $heap find $tree -type f -exec cat {} + >/dev/null'" ;;
    grep) echo "sh -c 'exec grep -rlaF /dev/null $tree >/dev/null'" ;;
    esac
}

# Each build's peak resident memory, on a walk of the tree found warm.
xargs -0 cat <"$folder/files.list" >/dev/null
peaks="default build"
/usr/bin/time -f %M -o "$folder/peak" "$nulpatch" -r -n "$tree" >/dev/null 2>&1
peaks+=" $(awk '{ printf "%.1f MiB", $1 / 1024 }' "$folder/peak")"
if [ -n "$single" ]; then
    /usr/bin/time -f %M -o "$folder/peak" "$single" -r -n "$tree" >/dev/null 2>&1
    peaks+=", one thread $(awk '{ printf "%.1f MiB", $1 / 1024 }' "$folder/peak")"
fi

echo "nulpatch walk benchmark, $(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) cores, $(uname -m)," \
    "load $(cut -d' ' -f1-3 /proc/loadavg); tree: $(cat "$folder/summary")"
echo "peak memory of the walk: $peaks"
case " $caches " in
*" cold "*)
    if command -v fincore >/dev/null 2>&1; then
        # That the drop does drop: what of the tree the page cache holds after it.
        python3 "$folder/drop.py" "$folder/files.list"
        tr '\0' '\n' <"$folder/files.list" | xargs -d '\n' fincore -b -n |
            awk '{ held += $1; size += $3 } END { printf "after a drop, %d of %d bytes of the tree were in the page cache\n", held, size }'
    fi
    ;;
esac
echo "| cache | command | runs | median | fastest | slowest | nulpatch/this | load |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
for cache in $caches; do
    prepare=(--prepare true)
    case $cache in
    warm) xargs -0 cat <"$folder/files.list" >/dev/null ;;
    cold) prepare=(--prepare "python3 $folder/drop.py $folder/files.list") ;;
    esac
    rm -f "$folder"/time-"$cache"-*.json
    load_before=$(cut -d' ' -f1 /proc/loadavg)
    # Each round in an order of its own, shuffled from SEED: cold, a
    # command's time can depend on what ran just before it (on a virtual
    # machine the host caches the disk as well), so none may always follow
    # the same one.
    RANDOM=$seed
    for round in $(seq "$rounds"); do
        order=("${names[@]}")
        for ((i = ${#order[@]} - 1; i > 0; i--)); do
            j=$((RANDOM % (i + 1)))
            swap=${order[i]} order[i]=${order[j]} order[j]=$swap
        done
        for name in "${order[@]}"; do
            hyperfine -N -i --warmup 0 --runs 1 "${prepare[@]}" \
                --export-json "$folder/time-$cache-$round-$name.json" "$(command_of "$name")" >/dev/null 2>&1
        done
    done
    load_after=$(cut -d' ' -f1 /proc/loadavg)
    python3 - "$folder" "$cache" "$rounds" "$load_before to $load_after" "${names[@]}" <<'PY'
import json, os, statistics, sys
folder, cache, rounds, load, *names = sys.argv[1:]
what = {"nulpatch": "`nulpatch -r -n TREE`", "single": "the same, one-thread build",
        "programs": "`xargs -0 cat` of the programs", "programs-heap": "the same, cat's buffer on the heap",
        "must-read": "that, and `head -c 2` of every other file",
        "tree": "`find TREE -type f -exec cat {} +`", "tree-heap": "the same, cat's buffer on the heap",
        "grep": "`grep -rlaF /dev/null TREE`"}
def times(name):
    out = []
    for round in range(1, int(rounds) + 1):
        out += json.load(open(os.path.join(folder, f"time-{cache}-{round}-{name}.json")))["results"][0]["times"]
    return out
mine = statistics.median(times("nulpatch"))
first = f"{cache}"
for name in names:
    t = times(name)
    m = statistics.median(t)
    ms = lambda s: f"{s * 1000:.1f} ms"
    print(f"| {first} | {what[name]} | {len(t)} | {ms(m)} | {ms(min(t))} | {ms(max(t))} | {mine / m:.2f}x | {load} |")
    first, load = "", ""
PY
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
