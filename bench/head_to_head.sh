#!/usr/bin/env bash
# Times this tree's one-thread build head to head with an older nulpatch:
# dry runs (-n) on the same files, warm in the page cache, in alternating
# rounds so that drift in the machine's load falls on both alike; then the
# instructions each runs in user space (valgrind's callgrind), which do not
# depend on the load.
#
#   bench/head_to_head.sh OLD [BUILD_DIR]
#
# OLD is a nulpatch program, or a commit of this repository, which is then
# built the same way (Release, -DNULPATCH_PARALLEL=OFF) in a temporary
# folder. This tree's build goes to BUILD_DIR (default: build-bench-h2h).
# Files: a copy of the machine's cc1plus whose first four bytes are made "MZ"
# 0x90 0x00, so that it is not left alone as a Unix program, and 512 MiB of
# random bytes written with 1 MiB writes (dd) and with `head -c`, each synced
# once made and read once before its timed runs. ROUNDS rounds (20) of RUNS
# hyperfine runs (5) of each program; the figures are medians over all runs,
# and the median of the rounds' ratios. CALLGRIND=0 skips the instruction
# counts; SIZE sets the random files' size in MiB (512).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
old=${1:?usage: bench/head_to_head.sh OLD_PROGRAM_OR_COMMIT [BUILD_DIR]}
build=${2:-$here/build-bench-h2h}
rounds=${ROUNDS:-20}
runs=${RUNS:-5}
mib=${SIZE:-512}
compiler=$(g++ -print-prog-name=cc1plus)
[ -f "$compiler" ] || {
    echo "head_to_head: g++ names no compiler program cc1plus (it said: $compiler)" >&2
    exit 1
}

for tool in hyperfine python3 cmake; do
    command -v "$tool" >/dev/null || {
        echo "head_to_head: $tool is missing" >&2
        exit 1
    }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/nulpatch-h2h-XXXXXX")
trap 'rm -rf "$work"' EXIT

one_thread() { # source folder, build folder
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DNULPATCH_PARALLEL=OFF -DNULPATCH_TESTS=OFF >/dev/null
    cmake --build "$2" --target nulpatch -j4 >/dev/null
}

if [ -f "$old" ] && [ -x "$old" ]; then
    old_program=$(cd "$(dirname "$old")" && pwd)/$(basename "$old")
    old_name=$old
else
    mkdir "$work/old-src"
    git -C "$here" archive "$old" | tar -x -C "$work/old-src"
    one_thread "$work/old-src" "$work/old-build"
    old_program=$work/old-build/nulpatch
    old_name=$(git -C "$here" rev-parse --short "$old")
fi
one_thread "$here" "$build"
new_program=$build/nulpatch

labels=()
if [ -f "$compiler" ]; then
    mkdir "$work/compiler"
    cp "$compiler" "$work/compiler/cc1plus"
    printf 'MZ\x90\x00' | dd of="$work/compiler/cc1plus" bs=1 conv=notrunc status=none
    labels+=(compiler)
fi
mkdir "$work/dd" "$work/head"
dd if=/dev/urandom of="$work/dd/cc1plus" bs=1M count="$mib" iflag=fullblock status=none
head -c $((mib << 20)) /dev/urandom >"$work/head/cc1plus"
sync
labels+=(dd head)

echo "nulpatch head to head, $(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) cores, $(uname -m);" \
    "this tree's one-thread build against $old_name; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| file | runs | this tree | $old_name | ratio of medians | median of rounds' ratios |"
for label in "${labels[@]}"; do
    cd "$work/$label"
    cat cc1plus >/dev/null # warm the page cache
    for round in $(seq "$rounds"); do
        for name in new old; do
            program=$new_program
            [ "$name" = new ] || program=$old_program
            hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/$label-$round-$name.json" \
                "$program -n" >/dev/null 2>&1
        done
    done
    python3 - "$work" "$label" "$rounds" <<'PY'
import json, os, statistics, sys
work, label, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
what = {"compiler": "copy of cc1plus", "dd": "random, dd bs=1M", "head": "random, head -c"}[label]
def times(name, r):
    return json.load(open(os.path.join(work, f"{label}-{r}-{name}.json")))["results"][0]["times"]
new = [t for r in range(1, rounds + 1) for t in times("new", r)]
old = [t for r in range(1, rounds + 1) for t in times("old", r)]
ratios = [statistics.median(times("new", r)) / statistics.median(times("old", r)) for r in range(1, rounds + 1)]
mn, mo = statistics.median(new), statistics.median(old)
print(f"| {what} | {len(new)} | {mn * 1000:.1f} ms | {mo * 1000:.1f} ms | {mn / mo:.3f} | {statistics.median(ratios):.3f} |")
PY
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "${CALLGRIND:-1}" != 0 ] && command -v valgrind >/dev/null; then
    echo "| file | instructions, this tree | $old_name | ratio |"
    for label in "${labels[@]}"; do
        cd "$work/$label"
        for name in new old; do
            program=$new_program
            [ "$name" = new ] || program=$old_program
            valgrind --tool=callgrind --callgrind-out-file=/dev/null "$program" -n >/dev/null 2>"$work/$label-$name.cg" || true
        done
        python3 - "$work" "$label" <<'PY'
import os, re, sys
work, label = sys.argv[1:]
def collected(name):
    text = open(os.path.join(work, f"{label}-{name}.cg")).read()
    return int(re.search(r"Collected : (\d+)", text).group(1))
new, old = collected("new"), collected("old")
print(f"| {label} | {new:,} | {old:,} | {new / old:.4f} |")
PY
    done
fi
