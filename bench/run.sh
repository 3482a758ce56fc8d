#!/usr/bin/env bash
# Times nulpatch scanning files that hold no occurrence against `cat FILE`
# and `grep -c -a -F /dev/null FILE` on the same files, with a warm page
# cache, and measures each build's peak resident memory; then sweeps the
# size of the file, timing the default and the one-thread build against
# `cat FILE` and each other.
#
#   bench/run.sh [BUILD_PREFIX]     (default: build-bench; three Release builds
#                                    go to BUILD_PREFIX-default, -single, -sse2)
#
# Needs hyperfine, python3 and GNU time (/usr/bin/time), and taskset where
# CPUS is set: on Debian, apt-get install hyperfine python3 time util-linux.
# It installs nothing: it names what is missing and stops.
#
# Builds: the default one (threads on large files, the widest prefilter the
# processor has), one thread only, and one thread with the SSE2 prefilter.
# Files: 512 MiB of random bytes; 4 GiB of random bytes where the disk and
# memory have room (BIG=0 skips it, silently); and a copy of the machine's own cc1plus
# whose first four bytes are made "MZ" 0x90 0x00, so that it is not left
# alone as a Unix program (patched once first, so the timed runs only scan).
# The commands are timed in alternating rounds so that drift in the
# machine's load falls on all of them alike; figures are medians over all
# rounds (ROUNDS rounds of RUNS runs each; MAIN=0 skips these files).
#
# The sweep: random files of each size in SIZES (MiB), each made two ways,
# since the page cache holds them differently: with 1 MiB writes (dd) and
# with `head -c` (which `cat` reads 1.3 to 2 times slower), each synced once
# made, with the compiler copy first; SWEEP_ROUNDS rounds of SWEEP_RUNS runs
# of cat, the default and the one-thread build (SWEEP=0 skips it). CPUS=0,1
# runs every timed command on those processors only (taskset -c).
#
# The dense files (DENSE=0 skips them): 512 MiB made of nothing but
# occurrences ("/dev/null" and its zero byte over and over) and 200 MiB with
# an occurrence every 64 bytes, each synced once made and read once, then
# dry runs (-n, the report thrown away) of the default and the one-thread
# build in DENSE_ROUNDS alternating rounds (3) of DENSE_RUNS runs (3), with
# their medians, ratio and peak memory.
#
# CACHE says how the sweep finds each file: warm (read once first, so the
# page cache holds it), cold (dropped from the page cache before every timed
# run, as `dd iflag=nocache` does, so the disk serves it), or both, the
# default.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-$here/build-bench}
rounds=${ROUNDS:-6}
runs=${RUNS:-5}
sizes=${SIZES-16 32 64 128 256 512}
sweep_rounds=${SWEEP_ROUNDS:-20}
sweep_runs=${SWEEP_RUNS:-6}
caches=${CACHE:-warm cold}
dense_rounds=${DENSE_ROUNDS:-3}
dense_runs=${DENSE_RUNS:-3}
pin=()
if [ -n "${CPUS:-}" ]; then
    pin=(taskset -c "$CPUS")
fi
# The machine's own compiler proper, where its g++ finds it (the copy is
# skipped where none is found).
compiler=$(g++ -print-prog-name=cc1plus 2>/dev/null || true)

# What is missing, each program with the Debian package that has it.
missing=()
need() {
    command -v "$1" >/dev/null 2>&1 || missing+=("$1 ($2)")
}
need hyperfine hyperfine
need python3 python3
need /usr/bin/time time
[ ${#pin[@]} = 0 ] || need taskset util-linux
if [ ${#missing[@]} -gt 0 ]; then
    echo "bench: missing: ${missing[*]}" >&2
    echo "bench: on Debian: apt-get install $(printf '%s\n' "${missing[@]}" | sed 's/.*(\(.*\))/\1/' | tr '\n' ' ')" >&2
    exit 1
fi

builds=(default single sse2)
declare -A flags=(
    [default]=""
    [single]="-DNULPATCH_PARALLEL=OFF"
    [sse2]="-DNULPATCH_PARALLEL=OFF -DNULPATCH_SIMD=sse2"
)
for b in "${builds[@]}"; do
    # shellcheck disable=SC2086 # the flags are words
    cmake -S "$here" -B "$prefix-$b" -DCMAKE_BUILD_TYPE=Release -DNULPATCH_TESTS=OFF ${flags[$b]} >/dev/null
    cmake --build "$prefix-$b" --target nulpatch -j >/dev/null
done

work=$(mktemp -d "${TMPDIR:-/tmp}/nulpatch-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

files=()
if [ "${compiler:0:1}" = / ] && [ -f "$compiler" ]; then
    mkdir "$work/compiler"
    cp "$compiler" "$work/compiler/cc1plus"
    printf 'MZ\x90\x00' | dd of="$work/compiler/cc1plus" bs=1 conv=notrunc status=none
    (cd "$work/compiler" && "$prefix-default/nulpatch" >/dev/null 2>&1) # leaves no occurrence to patch
    files+=(compiler)
fi
if [ "${MAIN:-1}" != 0 ]; then
    mkdir "$work/random"
    head -c 512M /dev/urandom >"$work/random/cc1plus"
    files+=(random)
    # 4 GiB needs that much disk, and memory enough to keep it all cached.
    free_disk=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
    free_memory=$(awk '/MemAvailable/ { print $2 }' /proc/meminfo)
    if [ "${BIG:-1}" = 0 ]; then
        : # skipped, as asked
    elif [ "$free_disk" -gt $((5 * 1024 * 1024)) ] && [ "$free_memory" -gt $((6 * 1024 * 1024)) ]; then
        mkdir "$work/big"
        for _ in 1 2 3 4 5 6 7 8; do cat "$work/random/cc1plus"; done >"$work/big/cc1plus"
        files+=(big)
    else
        echo "bench: no room for the 4 GiB file (disk or memory), skipping it" >&2
    fi
fi

bench_dir() {
    local label=$1
    cd "$work/$label"
    local size
    size=$(stat -c %s cc1plus)
    cat cc1plus >/dev/null # warm the page cache
    local names=(cat grep "${builds[@]}")
    for round in $(seq "$rounds"); do
        for name in "${names[@]}"; do
            case $name in
            cat) cmd="cat cc1plus" ;;
            grep) cmd="grep -c -a -F /dev/null cc1plus" ;;
            *) cmd=$prefix-$name/nulpatch ;;
            esac
            "${pin[@]}" hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/$label-$round-$name.json" \
                "$cmd" >/dev/null 2>&1
        done
    done
    for b in "${builds[@]}"; do
        "${pin[@]}" /usr/bin/time -f %M -o "$work/$label-peak-$b" "$prefix-$b/nulpatch" >/dev/null 2>&1 || true
    done
    python3 - "$work" "$label" "$size" "${builds[@]}" <<'PY'
import glob, json, os, statistics, sys
work, label, size, *builds = sys.argv[1:]
def median(name):
    out = []
    for f in glob.glob(os.path.join(work, f"{label}-*-{name}.json")):
        out += json.load(open(f))["results"][0]["times"]
    return statistics.median(out), len(out)
cat, n = median("cat")
grep, _ = median("grep")
mib = int(size) / 2**20
what = {"compiler": "copy of cc1plus", "random": "random bytes", "big": "random bytes"}[label]
size = f"{mib / 1024:.0f} GiB" if mib >= 1024 else f"{mib:.0f} MiB"
names = {"default": "default", "single": "one thread", "sse2": "one thread, SSE2"}
ms = lambda t: f"{t * 1000:.1f} ms"
first = f"{what}, {size} | {n} | {ms(cat)} | {ms(grep)}"
for b in builds:
    mine, _ = median(b)
    peak = int(open(os.path.join(work, f"{label}-peak-{b}")).read().split()[-1]) / 1024
    print(f"| {first} | {names[b]} | {ms(mine)} | {mine / cat:.2f}x | {mine / grep:.2f}x | {peak:.1f} MiB |")
    first = "| | |"
PY
}

# One file of the sweep, in $work/$label, found warm or cold in the page
# cache: cat, the default and the one-thread build in alternating rounds,
# then a table row of medians and ratios.
sweep_dir() {
    local label=$1 way=$2 cache=$3
    cd "$work/$label"
    local size
    size=$(stat -c %s cc1plus)
    local prepare=(--prepare true)
    if [ "$cache" = cold ]; then
        # count=0 with nocache drops the whole file from the page cache.
        prepare=(--prepare "dd if=cc1plus iflag=nocache count=0 status=none")
    else
        cat cc1plus >/dev/null
    fi
    local names=(cat default single)
    for round in $(seq "$sweep_rounds"); do
        for name in "${names[@]}"; do
            case $name in
            cat) cmd="cat cc1plus" ;;
            *) cmd=$prefix-$name/nulpatch ;;
            esac
            "${pin[@]}" hyperfine -N -i --warmup 1 --runs "$sweep_runs" "${prepare[@]}" \
                --export-json "$work/$label-$cache-$round-$name.json" "$cmd" >/dev/null 2>&1
        done
    done
    python3 - "$work" "$label-$cache" "$size" "$way" "$cache" <<'PY'
import glob, json, os, statistics, sys
work, label, size, way, cache = sys.argv[1:]
def median(name):
    out = []
    for f in glob.glob(os.path.join(work, f"{label}-*-{name}.json")):
        out += json.load(open(f))["results"][0]["times"]
    return statistics.median(out), len(out)
(cat, n), (default, _), (single, _) = median("cat"), median("default"), median("single")
ms = lambda t: f"{t * 1000:.1f} ms"
mib = int(size) / 2**20
print(f"| {f'{mib / 1024:.0f} GiB' if mib >= 1024 else f'{mib:.0f} MiB'} | {way} | {cache} | {n} "
      f"| {ms(cat)} | {ms(default)} | {ms(single)} "
      f"| {default / cat:.2f}x | {single / cat:.2f}x | {default / single:.2f}x |")
PY
}

# One dense file, in $work/$label: dry runs of the default and the one-thread
# build in alternating rounds, then a table row of medians, their ratio and
# each build's peak memory.
dense_dir() {
    local label=$1 what=$2
    cd "$work/$label"
    cat cc1plus >/dev/null
    for round in $(seq "$dense_rounds"); do
        for name in default single; do
            "${pin[@]}" hyperfine -N -i --warmup 1 --runs "$dense_runs" \
                --export-json "$work/$label-$round-$name.json" "$prefix-$name/nulpatch -n" >/dev/null 2>&1
        done
    done
    for name in default single; do
        "${pin[@]}" /usr/bin/time -f %M -o "$work/$label-peak-$name" "$prefix-$name/nulpatch" -n >/dev/null 2>&1 || true
    done
    python3 - "$work" "$label" "$what" <<'PY'
import glob, json, os, statistics, sys
work, label, what = sys.argv[1:]
def median(name):
    out = []
    for f in glob.glob(os.path.join(work, f"{label}-*-{name}.json")):
        out += json.load(open(f))["results"][0]["times"]
    return statistics.median(out), len(out)
def peak(name):
    return int(open(os.path.join(work, f"{label}-peak-{name}")).read().split()[-1]) / 1024
(default, n), (single, _) = median("default"), median("single")
print(f"| {what} | {n} | {default:.2f} s | {single:.2f} s | {default / single:.2f}x "
      f"| {peak('default'):.1f} MiB | {peak('single'):.1f} MiB |")
PY
}

where="$(nproc) cores"
[ ${#pin[@]} = 0 ] || where="processors $CPUS ($(taskset -c "$CPUS" nproc) cores)"
echo "nulpatch benchmark, $(date -u '+%Y-%m-%d %H:%M') UTC, $where of $(nproc --all), $(uname -m)," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "${MAIN:-1}" != 0 ] && [ ${#files[@]} -gt 0 ]; then
    echo "warm page cache; load $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "| file | runs | cat | grep | build | nulpatch | vs cat | vs grep | peak memory |"
    for f in "${files[@]}"; do
        bench_dir "$f"
    done
fi
if [ "${SWEEP:-1}" != 0 ]; then
    echo "sweep: $sweep_rounds rounds of $sweep_runs runs; load $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "| size | made with | cache | runs | cat | default | one thread | default/cat | one thread/cat | default/one thread |"
    if [ -d "$work/compiler" ]; then
        for cache in $caches; do
            sweep_dir compiler "copy of cc1plus" "$cache"
        done
    fi
    for mib in $sizes; do
        mkdir "$work/dd-$mib" "$work/head-$mib"
        dd if=/dev/urandom of="$work/dd-$mib/cc1plus" bs=1M count="$mib" iflag=fullblock status=none
        sync
        head -c $((mib << 20)) /dev/urandom >"$work/head-$mib/cc1plus"
        sync
        for cache in $caches; do
            sweep_dir "dd-$mib" "\`dd bs=1M\`" "$cache"
            sweep_dir "head-$mib" "\`head -c\`" "$cache"
        done
        rm -rf "$work/dd-$mib" "$work/head-$mib" # frees the page cache for the next size
    done
fi
if [ "${DENSE:-1}" != 0 ]; then
    mkdir "$work/dense-all" "$work/dense-64"
    python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
mib = 1 << 20
whole = b"/dev/null\0" * (mib // 10 + 2)
with open(os.path.join(work, "dense-all", "cc1plus"), "wb") as f:
    for i in range(512):  # each MiB goes on where the one before left off
        start = (i * mib) % 10
        f.write(whole[start:start + mib])
every64 = (b"/dev/null\0" + b"x" * 54) * (mib // 64)
with open(os.path.join(work, "dense-64", "cc1plus"), "wb") as f:
    for _ in range(200):
        f.write(every64)
PY
    sync
    echo "dense files, dry runs: $dense_rounds rounds of $dense_runs runs; load $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "| file | runs | default | one thread | default/one thread | peak, default | peak, one thread |"
    dense_dir dense-all "512 MiB, nothing but occurrences"
    dense_dir dense-64 "200 MiB, an occurrence every 64 bytes"
    rm -rf "$work/dense-all" "$work/dense-64"
fi
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
