#!/usr/bin/env bash
# Makes what a user downloads, in OUTDIR:
#   nulpatch_VERSION_ARCH.deb          the Debian package
#   nulpatch-VERSION-windows-x64.zip   nulpatch.exe, README.txt, LICENSE.txt
#   nulpatch-VERSION-msdos.zip         NULPATCH.COM, NULPATCH.TXT, LICENSE.TXT
#   SHA256SUMS                         for `sha256sum -c`
#
#   dist/release.sh OUTDIR [BUILDDIR]
#
# BUILDDIR (default build-release in the source tree) holds the three build
# trees, made afresh at every run. VERSION is the CMake project version.
#
# Built twice from the same commit, the files are the same byte for byte:
# every time stamp is SOURCE_DATE_EPOCH (the commit's time unless set), the
# archives list their files in a fixed order without owners or extra
# attributes, and the compilers see the source and build folders under fixed
# names, so that no path of this machine ends up in a program.
set -euo pipefail

usage="usage: dist/release.sh OUTDIR [BUILDDIR]"
case "${1:-}" in
-h | --help)
    echo "$usage"
    echo "Builds the release files into OUTDIR, in build trees under BUILDDIR (default build-release)."
    exit 0
    ;;
-*)
    # Not a folder name anyone means: an option this script does not have.
    echo "$usage" >&2
    exit 2
    ;;
esac
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "$usage" >&2
    exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1" "${2:-$src/build-release}"
out=$(cd "$1" && pwd)
build=$(cd "${2:-$src/build-release}" && pwd)

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    if ! SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null); then
        echo "not a git checkout: set SOURCE_DATE_EPOCH to the release's time" >&2
        exit 1
    fi
fi
if [ -n "$(git -C "$src" status --porcelain 2>/dev/null)" ]; then
    echo "note: the source tree has changes not yet committed; another build of this commit will differ" >&2
fi
for tool in zip file x86_64-w64-mingw32-strip dpkg-shlibdeps; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is missing: apt-get install -y --no-install-recommends zip file g++-mingw-w64-x86-64-posix dpkg-dev" >&2
        exit 1
    fi
done
# Zip stores local time: in UTC it is the commit's time wherever it is built.
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022
# CMake takes these as the start of every configuration's flags, so the
# toolchain files' own flags still follow. The build folder's mapping comes
# last, so it wins where it lies inside the source folder.
export CXXFLAGS="-ffile-prefix-map=$src=. -ffile-prefix-map=$build=."
export LDFLAGS=
# Zip would take options from these.
unset ZIPOPT ZIP

for tree in linux windows msdos stage; do
    rm -rf "${build:?}/$tree"
done

echo "== Linux: the Debian package"
cmake -S "$src" -B "$build/linux" -DCMAKE_BUILD_TYPE=Release -DNULPATCH_TESTS=OFF
cmake --build "$build/linux" -j "$(nproc)"
(cd "$build/linux" && cpack -G DEB)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/linux/CMakeCache.txt")
deb=nulpatch_${version}_$(dpkg --print-architecture).deb
windows_zip=nulpatch-$version-windows-x64.zip
msdos_zip=nulpatch-$version-msdos.zip

echo "== Windows: nulpatch.exe"
cmake -S "$src" -B "$build/windows" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DNULPATCH_TESTS=OFF
cmake --build "$build/windows" -j "$(nproc)" --target nulpatch

echo "== MS-DOS: nulpatch.com"
cmake -S "$src" -B "$build/msdos" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/msdos.cmake" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build/msdos" -j "$(nproc)" --target nulpatch

echo "== archives"
stage=$build/stage
mkdir -p "$stage/windows" "$stage/msdos"
crlf() {
    sed 's/$/\r/' "$@"
}
x86_64-w64-mingw32-strip -o "$stage/windows/nulpatch.exe" "$build/windows/nulpatch.exe"
awk -f "$src/dist/plain-text.awk" "$src/README.md" | crlf >"$stage/windows/README.txt"
crlf "$src/LICENSE" >"$stage/windows/LICENSE.txt"
# A .COM file is a memory image with no symbols to strip.
cp "$build/msdos/nulpatch.com" "$stage/msdos/NULPATCH.COM"
cp "$stage/windows/README.txt" "$stage/msdos/NULPATCH.TXT"
cp "$stage/windows/LICENSE.txt" "$stage/msdos/LICENSE.TXT"
chmod 0644 "$stage"/*/*
chmod 0755 "$stage/windows/nulpatch.exe" "$stage/msdos/NULPATCH.COM"
touch -d "@$SOURCE_DATE_EPOCH" "$stage"/*/*

# -X leaves out owners and extended time stamps, -D folder entries; the
# names are given in a fixed order, and an old archive is never added to.
make_zip() {
    local archive=$1 folder=$2
    rm -f "$out/$archive"
    (cd "$folder" && find . -type f -printf '%P\n' | sort | zip -X -D -9 -q "$out/$archive" -@)
}
make_zip "$windows_zip" "$stage/windows"
make_zip "$msdos_zip" "$stage/msdos"
cp "$build/linux/$deb" "$out/$deb"
(cd "$out" && sha256sum "$deb" "$windows_zip" "$msdos_zip" >SHA256SUMS)

echo "== in $out"
(cd "$out" && ls -l "$deb" "$windows_zip" "$msdos_zip" SHA256SUMS)
