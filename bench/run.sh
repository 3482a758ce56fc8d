#!/usr/bin/env bash
# Times nulpatch scanning files that hold no occurrence against `cat FILE`
# and `grep -c -a -F /dev/null FILE` on the same files, with a warm page
# cache, and measures nulpatch's peak resident memory.
#
#   bench/run.sh [BUILD_DIR]     (default: build-bench, configured as Release)
#
# Files: a copy of the machine's own cc1plus (patched once first, so that
# the timed runs only scan) and 512 MiB of random bytes. The three commands
# are timed in alternating rounds so that drift in the machine's load falls
# on all of them alike; the figures are medians over all rounds.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
rounds=${ROUNDS:-6}
runs=${RUNS:-5}
compiler=/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus

need() {
    if ! command -v "$1" >/dev/null 2>&1; then
        if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
            apt-get update -qq && apt-get install -y -qq --no-install-recommends "$2" >/dev/null
        else
            echo "bench: $1 is missing; install the Debian package $2" >&2
            exit 1
        fi
    fi
}
need hyperfine hyperfine
need python3 python3
[ -x /usr/bin/time ] || need /usr/bin/time time

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNULPATCH_TESTS=OFF >/dev/null
cmake --build "$build" --target nulpatch -j >/dev/null
tool=$build/nulpatch

work=$(mktemp -d "${TMPDIR:-/tmp}/nulpatch-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/compiler" "$work/random"
if [ -f "$compiler" ]; then
    cp "$compiler" "$work/compiler/cc1plus"
    (cd "$work/compiler" && "$tool" >/dev/null 2>&1) # leaves no occurrence to patch
fi
head -c 512M /dev/urandom >"$work/random/cc1plus"

bench_dir() {
    local dir=$1 label=$2
    cd "$dir"
    local size
    size=$(stat -c %s cc1plus)
    cat cc1plus >/dev/null # warm the page cache
    for round in $(seq "$rounds"); do
        for name in cat nulpatch grep; do
            case $name in
            cat) cmd="cat cc1plus" ;;
            nulpatch) cmd=$tool ;;
            grep) cmd="grep -c -a -F /dev/null cc1plus" ;;
            esac
            hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/$label-$round-$name.json" \
                "$cmd" >/dev/null 2>&1
        done
    done
    local peak
    peak=$(/usr/bin/time -f %M "$tool" 2>&1 >/dev/null | tail -1)
    python3 - "$work" "$label" "$size" "$peak" <<'PY'
import glob, json, os, statistics, sys
work, label, size, peak = sys.argv[1:]
def times(name):
    out = []
    for f in glob.glob(os.path.join(work, f"{label}-*-{name}.json")):
        out += json.load(open(f))["results"][0]["times"]
    return out
cat = statistics.median(times("cat"))
grep = statistics.median(times("grep"))
mine = statistics.median(times("nulpatch"))
print(f"{label}: {int(size) / 2**20:.0f} MiB, medians of {len(times('cat'))} runs each")
print(f"  cat      {cat * 1000:8.1f} ms")
print(f"  grep     {grep * 1000:8.1f} ms")
print(f"  nulpatch {mine * 1000:8.1f} ms   {mine / cat:.2f}x cat   {mine / grep:.2f}x grep")
print(f"  nulpatch peak resident memory {int(peak) / 1024:.1f} MiB")
PY
}

echo "nulpatch benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -m)"
if [ -f "$work/compiler/cc1plus" ]; then
    bench_dir "$work/compiler" compiler
fi
bench_dir "$work/random" random
