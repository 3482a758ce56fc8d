#!/usr/bin/env bash
# Times nulpatch.com in DOSBox against a program that only reads the same
# file in 32 KiB blocks (bench/dos/bare_read.cpp), each net of a DOSBox
# session that runs nothing, and prints the ratio of the two.
#
#   bench/dos.sh [BUILD_DIR [extra cmake options for the DOS build]]
#                                   (default: build-bench-dos)
#
# The file: a copy of the machine's cc1plus whose first four bytes are made
# "MZ" 0x90 0x00, as CC1PLUS.EXE, patched once by nulpatch.com before the
# timed runs, so that they find nothing to patch. nulpatch.com runs as a dry
# run (/N). The three sessions are timed in alternating rounds (ROUNDS, 5),
# so that drift in the machine's load falls on all of them alike; figures
# are medians. CYCLES sets DOSBox's speed: "max" (the default) or, say,
# "fixed 20000", about a 486.
set -euo pipefail
# EPOCHREALTIME with a decimal point, whatever the locale.
export LC_ALL=C

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench-dos}
[ $# = 0 ] || shift
rounds=${ROUNDS:-5}
cycles=${CYCLES:-max}
compiler=$(g++ -print-prog-name=cc1plus)
[ -f "$compiler" ] || {
    echo "bench: g++ names no compiler program cc1plus (it said: $compiler)" >&2
    exit 1
}

for tool in dosbox python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "bench: $tool is missing; install the Debian package $tool" >&2
        exit 1
    fi
done
if [ ! -f "$compiler" ]; then
    echo "bench: no $compiler to copy" >&2
    exit 1
fi

cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/msdos.cmake" "$@" >/dev/null
cmake --build "$build" --target nulpatch dos_bare_read >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/nulpatch-dos-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/c" "$work/home"
cp "$build/nulpatch.com" "$work/c/NULPATCH.COM"
cp "$build/bench/dos/dos_bare_read.com" "$work/c/BAREREAD.COM"
{
    printf 'MZ\x90\x00'
    tail -c +5 "$compiler"
} >"$work/c/CC1PLUS.EXE"

# As root, DOSBox runs as an ordinary user, as in the DOS suite.
user=()
if [ "$(id -u)" = 0 ]; then
    chmod -R a+rwX "$work"
    user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

# A DOSBox session that runs the DOS command $2 (none when empty), with its
# configuration in $1.conf. A command that fails names its session in
# FAILED.TXT (which DOSBox's shell makes, empty, whatever the test gives).
session() {
    {
        printf '[cpu]\ncycles=%s\n[autoexec]\nmount c "%s"\nc:\n' "$cycles" "$work/c"
        if [ -n "$2" ]; then
            printf '%s\nif errorlevel 1 echo %s >>FAILED.TXT\n' "$2" "$1"
        fi
        printf 'exit\n'
    } >"$work/$1.conf"
}
session patch 'NULPATCH.COM >PATCH.TXT'
session empty ''
session bare 'BAREREAD.COM CC1PLUS.EXE'
session nulpatch 'NULPATCH.COM /N >DRY.TXT'

run() {
    (cd "$work" && "${user[@]}" env HOME="$work/home" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
        timeout 600 dosbox -conf "$work/$1.conf" -exit >"$work/$1.log" 2>&1)
}

# Untimed: patches the copy, and makes DOSBox's own files in its home.
run patch
if ! grep -q 'Applying patch at' "$work/c/PATCH.TXT"; then
    echo "bench: nulpatch.com patched nothing in the copy of $compiler" >&2
    exit 1
fi

names=(empty bare nulpatch)
for _ in $(seq "$rounds"); do
    for name in "${names[@]}"; do
        start=$EPOCHREALTIME
        run "$name"
        end=$EPOCHREALTIME
        echo "$name $start $end" >>"$work/times"
    done
done
if [ -s "$work/c/FAILED.TXT" ]; then
    echo "bench: a timed command failed: $(cat "$work/c/FAILED.TXT")" >&2
    exit 1
fi
# Nothing left to patch: the dry run names no position.
if grep -q 'Applying patch at' "$work/c/DRY.TXT"; then
    echo "bench: the dry run found something to patch" >&2
    exit 1
fi

size=$(stat -c %s "$work/c/CC1PLUS.EXE")
blocks=$(sed -n 's/^NULPATCH_READ_BLOCKS:STRING=//p' "$build/CMakeCache.txt")
echo "nulpatch.com in DOSBox, $(date -u '+%Y-%m-%d %H:%M') UTC, cycles=$cycles," \
    "$(awk -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 }') MiB," \
    "nulpatch.com $(stat -c %s "$build/nulpatch.com") bytes reading $blocks blocks at a time, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/times" "$rounds" <<'PY'
import statistics, sys
times, rounds = sys.argv[1], sys.argv[2]
runs = {}
for line in open(times):
    name, start, end = line.split()
    runs.setdefault(name, []).append(float(end) - float(start))
med = {name: statistics.median(t) for name, t in runs.items()}
bare, nulpatch = med["bare"] - med["empty"], med["nulpatch"] - med["empty"]
print(f"medians of {rounds} runs: DOSBox alone {med['empty']:.2f} s; net of it: "
      f"bare 32 KiB reads {bare:.2f} s, nulpatch.com /N {nulpatch:.2f} s; ratio {nulpatch / bare:.2f}")
PY
