#!/usr/bin/env bash
# Times the backup of a 1 GiB program: `nulpatch -b` on it, against the same
# run without a backup and against `cp` of the file followed by its flush to
# the disk (what a backup must do at the least), warm, on the disk that holds
# TMPDIR. The program has one occurrence, at its start, so that the backup
# is made at once; each timed run starts from a fresh copy, made and synced
# untimed. Prints each command's median over ROUNDS rounds (5), and the
# ratio of the backup's cost (the run with it less the run without) to cp's.
#
#   bench/backup.sh [NULPATCH]      (default: build/nulpatch)
set -euo pipefail
nulpatch=$(realpath "${1:-build/nulpatch}")
rounds=${ROUNDS:-5}
size_mib=${SIZE_MIB:-1024}
work=$(mktemp -d "${TMPDIR:-/tmp}/nulpatch-backup-XXXXXX")
trap 'rm -rf "$work"' EXIT

{ printf 'MZ\x90\x00/dev/null\x00'; head -c $((size_mib * 1024 * 1024 - 14)) /dev/urandom; } >"$work/original"
sync
cat "$work/original" >/dev/null

now() { date +%s%N; }
# Milliseconds a command took, the file first put back as it was.
timed() {
    rm -f "$work/cc1plus.exe" "$work/cc1plus.exe.orig" "$work/copy"
    cp "$work/original" "$work/cc1plus.exe"
    sync
    local start end
    start=$(now)
    "$@" >/dev/null 2>&1
    end=$(now)
    echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

with=() without=() copy=()
for _ in $(seq "$rounds"); do
    with+=("$(timed sh -c "cd '$work' && '$nulpatch' -b")")
    without+=("$(timed sh -c "cd '$work' && '$nulpatch'")")
    copy+=("$(timed sh -c "cp '$work/cc1plus.exe' '$work/copy' && sync '$work/copy'")")
done
w=$(printf '%s\n' "${with[@]}" | median)
o=$(printf '%s\n' "${without[@]}" | median)
c=$(printf '%s\n' "${copy[@]}" | median)
echo "file: ${size_mib} MiB, $rounds rounds, medians in ms"
echo "nulpatch -b: $w   nulpatch: $o   cp + sync: $c"
awk -v w="$w" -v o="$o" -v c="$c" 'BEGIN { printf "backup (nulpatch -b less nulpatch) / (cp + sync): %.2f\n", (w - o) / c }'
