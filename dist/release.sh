#!/usr/bin/env bash
# Makes what a user downloads, in OUTDIR:
#   nulpatch_VERSION_ARCH.deb            the Debian package, for Debian 12 or
#                                        later, built with Debian's hardening
#   nulpatch-VERSION-linux-x86_64.tar.gz nulpatch statically linked, for any
#                                        x86-64 Linux, with its manual page,
#                                        README and LICENSE
#   nulpatch-VERSION-windows-x64.zip     nulpatch.exe, README.txt, LICENSE.txt
#   nulpatch-VERSION-msdos.zip           a FreeDOS package: APPINFO\NULPATCH.LSM,
#                                        BIN\NULPATCH.COM, DOC\NULPATCH\ with
#                                        NULPATCH.TXT and LICENSE.TXT
#   SHA256SUMS                           for `sha256sum -c`
#
#   dist/release.sh OUTDIR [BUILDDIR]
#
# BUILDDIR (default build-release in the source tree) holds the build trees,
# made afresh at every run. JOBS sets how many compilers each build runs at
# once: as many as the machine has processors (nproc) unless set. VERSION
# is the CMake project version. The texts
# of the archives are made from one source, dist/guide.in, by dist/guide.awk.
#
# Built twice from the same commit, the files are the same byte for byte:
# every time stamp is SOURCE_DATE_EPOCH (unless set, the time of the latest
# entry of doc/changelog, which also dates the LSM and must be the manual
# page's date, as that entry's version must be the project's), the
# archives list their files in a fixed order without owners or extra
# attributes, and the compilers see the source and build folders under fixed
# names, so that no path of this machine ends up in a program.
set -euo pipefail

usage="usage: dist/release.sh OUTDIR [BUILDDIR]"
case "${1:-}" in
-h | --help)
    echo "$usage"
    echo "Builds the release files into OUTDIR, in build trees under BUILDDIR (default build-release)."
    echo "JOBS=N: N compilers at once in each build (default: nproc, $(nproc) here)."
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

# The release's date and version are those of its entry in the changelog,
# the latest: the manual page must carry the same (its .TH line), so that
# the page, the FreeDOS package's LSM and the archives' times agree.
changelog_date=$(sed -n '/^ -- /{s/^ -- .*>  //p;q}' "$src/doc/changelog")
changelog_version=$(sed -n '1{s/^nulpatch (\([^)]*\)).*/\1/p;q}' "$src/doc/changelog")
if [ -z "$changelog_date" ] || [ -z "$changelog_version" ] ||
    ! changelog_epoch=$(date -u -d "$changelog_date" +%s 2>/dev/null); then
    echo "doc/changelog's latest entry gives no version and date (read: '$changelog_version', '$changelog_date')" >&2
    exit 1
fi
changelog_day=$(date -u -d "@$changelog_epoch" +%Y-%m-%d)
manual_th=$(sed -n '/^\.TH /{p;q}' "$src/doc/nulpatch.1")
if [ "$manual_th" != ".TH NULPATCH 1 $changelog_day \"nulpatch $changelog_version\" \"User Commands\"" ]; then
    echo "doc/nulpatch.1 says: $manual_th" >&2
    echo "doc/changelog's latest entry is $changelog_version of $changelog_day: give the page's .TH line that date and version" >&2
    exit 1
fi
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$changelog_epoch}
if [ -n "$(git -C "$src" status --porcelain 2>/dev/null)" ]; then
    echo "note: the source tree has changes not yet committed; another build of this commit will differ" >&2
fi
for tool in zip file x86_64-w64-mingw32-strip x86_64-w64-mingw32-windres dpkg-shlibdeps dpkg-buildflags; do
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
prefix_map="-ffile-prefix-map=$src=. -ffile-prefix-map=$build=."
export CXXFLAGS="$prefix_map"
export LDFLAGS=
# Debian's hardening for the Linux programs, as a Debian package build has
# it (dpkg-buildflags): fortified C library calls, the stack protector, and
# relocations made read-only at once (relro, bind-now). Fortified at level
# 3, as dpkg does from Debian 13 on and GCC 12 can, and optimized across the
# layers at link time (dpkg's lto): so the reads whose buffer's size is only
# known in the scanner, such as the ten bytes read back before a patch, are
# checked against it. Asked for in the source folder, whose name the flags
# then map to "." as well.
buildflags() {
    (cd "$src" && DEB_BUILD_MAINT_OPTIONS="hardening=+all optimize=+lto" dpkg-buildflags --get "$1")
}
hardened_cxxflags="$(buildflags CPPFLAGS) -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 $(buildflags CXXFLAGS) $prefix_map"
hardened_ldflags=$(buildflags LDFLAGS)
# Zip would take options from these.
unset ZIPOPT ZIP

for tree in linux linux-static windows msdos stage; do
    rm -rf "${build:?}/$tree"
done
jobs=${JOBS:-$(nproc)}
case $jobs in
'' | *[!0-9]* | 0)
    echo "JOBS must be a number of compilers to run at once, not '$jobs'" >&2
    exit 2
    ;;
esac

echo "== Linux: the Debian package"
CXXFLAGS="$hardened_cxxflags" LDFLAGS="$hardened_ldflags" \
    cmake -S "$src" -B "$build/linux" -DCMAKE_BUILD_TYPE=Release -DNULPATCH_TESTS=OFF
# The project's version, which names the files, is the changelog's.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/linux/CMakeCache.txt")
if [ "$version" != "$changelog_version" ]; then
    echo "CMakeLists.txt says version $version, doc/changelog's latest entry $changelog_version" >&2
    exit 1
fi
cmake --build "$build/linux" -j "$jobs"
# The compiler's name and version, which lintian counts as an unneeded
# section; CPack strips the symbols.
objcopy --remove-section=.comment "$build/linux/nulpatch"
(cd "$build/linux" && cpack -G DEB)
deb=nulpatch_${version}_$(dpkg --print-architecture).deb
linux_name=nulpatch-$version-linux-x86_64
linux_tar=$linux_name.tar.gz
windows_zip=nulpatch-$version-windows-x64.zip
msdos_zip=nulpatch-$version-msdos.zip

echo "== Linux: nulpatch statically linked"
# A static position-independent program: it needs no library of the system
# it runs on, and still loads at a random address. Everything is linked in,
# so the runtime's own static options are off (with -static-pie, GCC 12's
# -static-libgcc made a program that crashed at its start).
CXXFLAGS="$hardened_cxxflags" LDFLAGS="$hardened_ldflags -static-pie" \
    cmake -S "$src" -B "$build/linux-static" -DCMAKE_BUILD_TYPE=Release -DNULPATCH_TESTS=OFF \
    -DNULPATCH_STATIC_RUNTIME=OFF
cmake --build "$build/linux-static" -j "$jobs" --target nulpatch

echo "== Windows: nulpatch.exe"
cmake -S "$src" -B "$build/windows" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DNULPATCH_TESTS=OFF
cmake --build "$build/windows" -j "$jobs" --target nulpatch

echo "== MS-DOS: nulpatch.com"
cmake -S "$src" -B "$build/msdos" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/msdos.cmake" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build/msdos" -j "$jobs" --target nulpatch

echo "== archives"
stage=$build/stage
linux=$stage/linux/$linux_name
windows=$stage/windows
msdos=$stage/msdos
mkdir -p "$linux" "$windows" "$msdos/APPINFO" "$msdos/BIN" "$msdos/DOC/NULPATCH"
crlf() {
    sed 's/$/\r/' "$@"
}
# One platform's text out of dist/guide.in; fails on a line that would not
# read well there.
guide() {
    awk -v platform="$1" -v version="$version" -f "$src/dist/guide.awk" "$src/dist/guide.in"
}

strip --strip-all --remove-section=.comment -o "$linux/nulpatch" "$build/linux-static/nulpatch"
cp "$src/doc/nulpatch.1" "$linux/nulpatch.1"
guide linux >"$linux/README"
cp "$src/LICENSE" "$linux/LICENSE"

x86_64-w64-mingw32-strip -o "$windows/nulpatch.exe" "$build/windows/nulpatch.exe"
guide windows | crlf >"$windows/README.txt"
crlf "$src/LICENSE" >"$windows/LICENSE.txt"

# A .COM file is a memory image with no symbols to strip. The package's
# date is the release's.
cp "$build/msdos/nulpatch.com" "$msdos/BIN/NULPATCH.COM"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)/" \
    "$src/dist/nulpatch.lsm.in" | crlf >"$msdos/APPINFO/NULPATCH.LSM"
guide dos | crlf >"$msdos/DOC/NULPATCH/NULPATCH.TXT"
cp "$windows/LICENSE.txt" "$msdos/DOC/NULPATCH/LICENSE.TXT"

find "$stage" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
chmod 0755 "$linux/nulpatch" "$windows/nulpatch.exe" "$msdos/BIN/NULPATCH.COM"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# -X leaves out owners and extended time stamps, -D folder entries, so that
# every entry is deflated, as FreeDOS's package tools want; the names are
# given in a fixed order, and an old archive is never added to.
make_zip() {
    local archive=$1 folder=$2
    rm -f "$out/$archive"
    (cd "$folder" && find . -type f -printf '%P\n' | sort | zip -X -D -9 -q "$out/$archive" -@)
}
make_zip "$windows_zip" "$windows"
make_zip "$msdos_zip" "$msdos"
# Sorted, owned by root, every time the release's; gzip without a name or
# time of its own.
tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    -C "$stage/linux" -cf - "$linux_name" | gzip -9 -n >"$out/$linux_tar"
cp "$build/linux/$deb" "$out/$deb"
(cd "$out" && sha256sum "$deb" "$linux_tar" "$windows_zip" "$msdos_zip" >SHA256SUMS)

echo "== in $out"
(cd "$out" && ls -l "$deb" "$linux_tar" "$windows_zip" "$msdos_zip" SHA256SUMS)
