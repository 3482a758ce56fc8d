#!/bin/sh
# The DOS suite: builds nulpatch.com and the DOS test programs with
# cmake/msdos.cmake into DOS_BUILD_DIR, then runs them all in one DOSBox
# session through DOS_TEST (tests/dos_test.cpp, built natively).
#   run.sh SOURCE_DIR DOS_BUILD_DIR DOS_TEST [extra cmake options for the DOS build]
# Exits 77 (skipped) when dosbox, 16-bit g++ support (g++-multilib) or, as
# root, setpriv is missing.
set -eu
source_dir=$1
build_dir=$2
dos_test=$3
shift 3

skip() {
    echo "SKIPPED: $*"
    exit 77
}
command -v dosbox >/dev/null 2>&1 || skip "dosbox is not installed (apt-get install dosbox)"
printf '#include <array>\nint first() { return std::array<int, 1>{}[0]; }\n' |
    g++ -m16 -march=i386 -ffreestanding -std=c++20 -x c++ -c -o /dev/null - 2>/dev/null ||
    skip "g++ cannot build 16-bit code here (apt-get install g++-multilib)"
if [ "$(id -u)" = 0 ] && ! command -v setpriv >/dev/null 2>&1; then
    skip "running as root without setpriv, so DOSBox cannot run as an ordinary user (apt-get install util-linux)"
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$source_dir" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/msdos.cmake" "$@" &&
    cmake --build "$build_dir" --target nulpatch dos_runner dos_null_probe dos_host_check dos_prefilter_check; } >"$log" 2>&1; then
    cat "$log"
    echo "the DOS build failed"
    exit 1
fi
sh "$source_dir/tests/own_bytes.sh" "$build_dir/nulpatch.com"
blocks=$(sed -n 's/^NULPATCH_READ_BLOCKS:STRING=//p' "$build_dir/CMakeCache.txt")
echo "nulpatch.com: $(wc -c <"$build_dir/nulpatch.com") bytes, reads of $blocks blocks"
exec "$dos_test" --dos-build="$build_dir" --read-blocks="$blocks"
