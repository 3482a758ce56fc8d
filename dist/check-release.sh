#!/usr/bin/env bash
# Makes the release twice and checks it as each platform's user would meet
# it; CI runs it, and so may anyone before a release (as root, for dpkg and
# chroot):
#   dist/check-release.sh [WORKDIR]
# WORKDIR (default: the source tree) gets build-release-a and
# build-release-b, each made afresh, in which dist/release.sh builds; the
# release checked is build-release-a/out.
#
# The two builds are made side by side in trees of their own, so that a time
# stamp or a path of either that leaked into a file would show. Then
# each file: SHA256SUMS; the Debian package through lintian (no error, and
# neither of the hardening tags nor an unneeded section); each archive's
# list of files, the texts made from dist/guide.in (plain ASCII, no line past
# 79 columns, CR LF for Windows and DOS), 8.3 upper-case names and deflate
# only in the FreeDOS package with its LSM's fields, no path of the build
# machine anywhere; and each program run on its platform, patching a small
# cc1plus.exe: the installed package (and in an empty folder), the static
# program (also alone in a chroot, with no library beside it), nulpatch.exe
# under wine, NULPATCH.COM in DOSBox. Ends with what a release note needs:
# each file's name, size and contents, the LSM and the embedded manifest.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(cd "${1:-$src}" && pwd)
cd "$src"

fail() {
    printf '%s\n' "$*" >&2
    exit 1
}
expect_same() {
    if [ "$2" != "$3" ]; then
        fail "$(printf '%s:\n%s\nexpected:\n%s' "$1" "$2" "$3")"
    fi
}

echo "== building the release twice"
rm -rf "$work/build-release-a" "$work/build-release-b"
# Side by side: neither build reads anything of the other's.
logs=$(mktemp -d)
pids=()
for tree in build-release-a build-release-b; do
    dist/release.sh "$work/$tree/out" "$work/$tree" >"$logs/$tree.log" 2>&1 &
    pids+=($!)
done
built=1
for pid in "${pids[@]}"; do
    wait "$pid" || built=0
done
if [ "$built" = 0 ]; then
    cat "$logs"/*.log
    rm -rf "$logs"
    fail "dist/release.sh failed"
fi
rm -rf "$logs"
release=$work/build-release-a/out
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build-release-a/linux/CMakeCache.txt")
deb=nulpatch_${version}_amd64.deb
linux_name=nulpatch-$version-linux-x86_64
linux_tar=$linux_name.tar.gz
windows_zip=nulpatch-$version-windows-x64.zip
msdos_zip=nulpatch-$version-msdos.zip
files=("$deb" "$linux_tar" "$windows_zip" "$msdos_zip")

expect_same "the release folder holds" "$(ls -A "$release")" \
    "$(printf '%s\n' SHA256SUMS "${files[@]}" | LC_ALL=C sort)"
for file in "${files[@]}" SHA256SUMS; do
    cmp "$release/$file" "$work/build-release-b/out/$file"
done
echo "both builds made the same bytes"
(cd "$release" && sha256sum -c SHA256SUMS)
expect_same "SHA256SUMS lists" "$(awk '{ print $2 }' "$release/SHA256SUMS")" "$(printf '%s\n' "${files[@]}")"

echo "== the Debian package"
dpkg-deb -f "$release/$deb" Package Version Maintainer Depends Description
# Errors fail the run; warnings are shown.
lintian --fail-on error "$release/$deb"
hardening_tags=$(lintian --display-info "$release/$deb" 2>/dev/null |
    grep -E 'hardening-no-bindnow|hardening-no-fortify-functions|binary-has-unneeded-section' || true)
if [ -n "$hardening_tags" ]; then
    fail "lintian: $hardening_tags"
fi
expect_same "the package holds" "$(dpkg-deb -c "$release/$deb" | awk '{ print $6 }' | grep -v '/$' | sort)" \
    $'./usr/bin/nulpatch\n./usr/share/doc/nulpatch/changelog.gz\n./usr/share/doc/nulpatch/copyright\n./usr/share/man/man1/nulpatch.1.gz'

echo "== the archives' lists of files"
expect_same "$linux_tar holds" "$(tar -tzvf "$release/$linux_tar" | awk '{ print $1, $2, $6 }')" \
    "drwxr-xr-x 0/0 $linux_name/
-rw-r--r-- 0/0 $linux_name/LICENSE
-rw-r--r-- 0/0 $linux_name/README
-rwxr-xr-x 0/0 $linux_name/nulpatch
-rw-r--r-- 0/0 $linux_name/nulpatch.1"
expect_same "$windows_zip holds" "$(unzip -Z1 "$release/$windows_zip")" $'LICENSE.txt\nREADME.txt\nnulpatch.exe'
expect_same "$msdos_zip holds" "$(unzip -Z1 "$release/$msdos_zip")" \
    $'APPINFO/NULPATCH.LSM\nBIN/NULPATCH.COM\nDOC/NULPATCH/LICENSE.TXT\nDOC/NULPATCH/NULPATCH.TXT'
# FreeDOS's package tools take 8.3 names and deflated entries.
unzip -Z1 "$release/$msdos_zip" | tr '/' '\n' | while read -r name; do
    if ! [[ $name =~ ^[A-Z0-9_-]{1,8}(\.[A-Z0-9_-]{1,3})?$ ]]; then
        fail "not an upper-case 8.3 name: $name"
    fi
done
methods=$(unzip -Zv "$release/$msdos_zip" | sed -n 's/^ *compression method: *//p' | sort -u)
expect_same "the methods of $msdos_zip" "$methods" deflated

unpacked=$(mktemp -d)
# DOSBox runs as an ordinary user in a folder below it.
chmod 0755 "$unpacked"
dpkg-deb -x "$release/$deb" "$unpacked/deb"
mkdir "$unpacked/linux"
tar -xzf "$release/$linux_tar" -C "$unpacked/linux"
unzip -q "$release/$windows_zip" -d "$unpacked/windows"
unzip -q "$release/$msdos_zip" -d "$unpacked/msdos"
linux=$unpacked/linux/$linux_name

echo "== the texts"
# Plain ASCII and no line past 79 columns (on an 80-column DOS screen a full
# line leaves an empty one after it); every line ended as the platform ends
# it, the last one too.
check_text() {
    local file=$1 ends=$2 body
    if [ "$ends" = crlf ]; then
        if ! awk '!/\r$/ { bad = 1 } END { exit bad }' "$file" ||
            [ "$(tail -c 2 "$file" | od -An -c | tr -d ' ')" != '\r\n' ]; then
            fail "$file has a line that does not end CR LF"
        fi
        body=$(tr -d '\r' <"$file")
    else
        if grep -q $'\r' "$file" || [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" != '\n' ]; then
            fail "$file has a line that does not end LF alone"
        fi
        body=$(cat "$file")
    fi
    if LC_ALL=C grep -n '[^ -~]' <<<"$body"; then
        fail "$file holds characters other than printable ASCII"
    fi
    awk 'length > 79 { print FNR ": " $0; bad = 1 } END { exit bad }' <<<"$body" ||
        fail "$file has lines past 79 columns"
}
crlf() {
    sed 's/$/\r/'
}
guide() {
    awk -v platform="$1" -v version="$version" -f dist/guide.awk dist/guide.in
}
for text in windows/README.txt windows/LICENSE.txt msdos/APPINFO/NULPATCH.LSM msdos/DOC/NULPATCH/NULPATCH.TXT \
    msdos/DOC/NULPATCH/LICENSE.TXT; do
    check_text "$unpacked/$text" crlf
done
check_text "$linux/README" lf
check_text "$linux/LICENSE" lf
# Each text is its platform's part of the one source, the licence the
# repository's.
cmp "$unpacked/windows/README.txt" <(guide windows | crlf)
cmp "$unpacked/msdos/DOC/NULPATCH/NULPATCH.TXT" <(guide dos | crlf)
cmp "$linux/README" <(guide linux)
cmp "$unpacked/windows/LICENSE.txt" <(crlf <LICENSE)
cmp "$unpacked/msdos/DOC/NULPATCH/LICENSE.TXT" <(crlf <LICENSE)
cmp "$linux/LICENSE" LICENSE
cmp "$linux/nulpatch.1" doc/nulpatch.1
# Every message the README lists is in the archives' text too (with either
# file name as NAME). There a message too long for the page goes on in a
# line indented by two spaces, joined to it here.
names_as_name() {
    sed 's/cc1plus\.exe\|cc1plus/NAME/g'
}
messages=$(awk '/^  [^ ]/ && n { lines[n] = lines[n] " " substr($0, 3); next } { lines[++n] = $0 }
    END { for (i = 1; i <= n; i++) print lines[i] }' dist/guide.in | names_as_name)
readme_messages=$(grep -o '^| [a-z]* | `[^`]*`' README.md | sed 's/^| [a-z]* | `//; s/`$//' | names_as_name | sort -u)
# The README's table of the messages a user usually sees: none read means
# the table's form changed, and nothing would be checked.
if [ "$(grep -c . <<<"$readme_messages")" -lt 5 ]; then
    fail "fewer than five messages read out of the README's table"
fi
printf '%s\n' "$readme_messages" |
    while read -r message; do
        grep -qxF -- "$message" <<<"$messages" ||
            fail "the README's message is not a line of dist/guide.in: $message"
    done
# The package's description, as FreeDOS's tools read it.
lsm=$(tr -d '\r' <"$unpacked/msdos/APPINFO/NULPATCH.LSM")
expect_same "NULPATCH.LSM's first and last lines" "$(sed -n '1p;$p' <<<"$lsm")" $'Begin3\nEnd'
for field in Title Version Entered-date Description Keywords Author Maintained-by Platforms Copying-policy; do
    if ! grep -qE "^$field: +[^ ]" <<<"$lsm"; then
        fail "NULPATCH.LSM has no $field"
    fi
done
expect_same "NULPATCH.LSM's version" "$(sed -n 's/^Version: *//p' <<<"$lsm")" "$version"
expect_same "NULPATCH.LSM's date" "$(sed -n 's/^Entered-date: *//p' <<<"$lsm" | grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2}$')" 1

echo "== the programs"
# The static program needs no library; the package's is hardened, as lintian
# said; the Windows one is stripped, needs only what Windows has, and holds
# its manifest and version.
if ! file "$linux/nulpatch" | grep -q 'static-pie linked'; then
    fail "$(file "$linux/nulpatch")"
fi
if ! x86_64-w64-mingw32-nm "$unpacked/windows/nulpatch.exe" 2>&1 | grep -q 'no symbols'; then
    fail "nulpatch.exe has symbols"
fi
# Windows' own libraries only: SHELL32.dll splits the command line as UTF-16.
expect_same "nulpatch.exe needs" \
    "$(x86_64-w64-mingw32-objdump -p "$unpacked/windows/nulpatch.exe" | sed -n 's/^\tDLL Name: //p' | sort)" \
    $'KERNEL32.dll\nSHELL32.dll\nmsvcrt.dll'
manifest=$(perl -0777 -ne 'print $1 if /(<\?xml.*?<\/assembly>)/s' "$unpacked/windows/nulpatch.exe")
xmllint --noout - <<<"$manifest" || fail "the manifest in nulpatch.exe is not well-formed XML"
grep -qF '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' <<<"$manifest" ||
    fail "the manifest in nulpatch.exe does not ask to run as the invoker"
for value in FileVersion ProductVersion; do
    expect_same "nulpatch.exe's $value" "$(strings -el "$unpacked/windows/nulpatch.exe" | grep -A1 -x "$value" | tail -1)" \
        "$version"
done
# No path of the build machine inside any file.
if grep -rlaF -e "$src" -e "$work" -e build-release "$release" "$unpacked"; then
    fail "these files hold a path of the build"
fi

# A small cc1plus.exe with one occurrence, at 0x40.
filler=$(printf 'x%.0s' $(seq 60))
make_compiler() {
    printf 'MZ\220\000%s/dev/null\000tail' "$filler" >"$1/cc1plus.exe"
}
expect_patched() {
    expect_same "$1 printed" "$(tr -d '\r' <"$2/$3")" \
        $'Patch level 2 utility: /dev/null to nul in cc1plus\nScanning cc1plus.exe . . .\nApplying patch at 0x40'
    if ! cmp "$2/cc1plus.exe" <(printf 'MZ\220\000%snul\000\000\000\000\000\000\000tail' "$filler"); then
        fail "$1 left cc1plus.exe with other bytes"
    fi
    echo "$1: patched"
}

mkdir "$unpacked/run-deb" "$unpacked/empty"
make_compiler "$unpacked/run-deb"
dpkg -i "$release/$deb"
(cd "$unpacked/run-deb" && /usr/bin/nulpatch >out.txt)
status=0
(cd "$unpacked/empty" && /usr/bin/nulpatch >../empty.out 2>../empty.err) || status=$?
dpkg -r nulpatch
expect_same "the packaged nulpatch in an empty folder ended with status" "$status" 0
expect_same "the packaged nulpatch in an empty folder printed" "$(cat "$unpacked/empty.out")" \
    "Patch level 2 utility: /dev/null to nul in cc1plus"
expect_same "the packaged nulpatch in an empty folder said" "$(cat "$unpacked/empty.err")" \
    $'Can\'t find either cc1plus or cc1plus.exe to scan!\nThey must be in this directory.'
expect_patched "the packaged nulpatch" "$unpacked/run-deb" out.txt

mkdir "$unpacked/run-static"
make_compiler "$unpacked/run-static"
(cd "$unpacked/run-static" && "$linux/nulpatch" >out.txt)
expect_patched "the static nulpatch" "$unpacked/run-static" out.txt
# Alone in a root of its own, with no C library or loader beside it, as on a
# system whose libraries are older or other.
if [ "$(id -u)" = 0 ]; then
    mkdir "$unpacked/alone"
    cp "$linux/nulpatch" "$unpacked/alone/nulpatch"
    make_compiler "$unpacked/alone"
    chroot "$unpacked/alone" /nulpatch >"$unpacked/alone/out.txt"
    expect_patched "the static nulpatch alone in a chroot" "$unpacked/alone" out.txt
else
    echo "not root: the static nulpatch is not run alone in a chroot"
fi

make_compiler "$unpacked/windows"
export WINEDEBUG=-all WINEPREFIX="$work/build-release-a/wineprefix"
wineboot -i >/dev/null 2>&1
wineserver -w
# Input from /dev/null: it would otherwise wait for Enter, its console
# holding no other program.
(cd "$unpacked/windows" && wine "$unpacked/windows/nulpatch.exe" </dev/null >out.txt)
wineserver -k >/dev/null 2>&1 || true
expect_patched "nulpatch.exe under wine" "$unpacked/windows" out.txt

# Unpacked by hand, the program run from its folder in the package.
make_compiler "$unpacked/msdos"
tests/dos/dosbox.sh "$unpacked/msdos" 'BIN\NULPATCH.COM >OUT.TXT'
expect_patched "NULPATCH.COM in DOSBox" "$unpacked/msdos" OUT.TXT
rm -rf "$unpacked"

echo
echo "== the release, $version"
for file in "${files[@]}"; do
    printf '\n%s, %s bytes\n' "$file" "$(stat -c %s "$release/$file")"
    case $file in
    *.deb) dpkg-deb -c "$release/$file" | awk '$6 !~ /\/$/ { print "  " $3, $6 }' ;;
    *.tar.gz) tar -tzvf "$release/$file" | awk '$6 !~ /\/$/ { print "  " $3, $6 }' ;;
    *.zip) unzip -Zl "$release/$file" | awk 'NF >= 10 { print "  " $4, $10 }' ;;
    esac
done
printf '\nAPPINFO\\NULPATCH.LSM:\n%s\n' "$lsm"
printf '\nThe manifest in nulpatch.exe:\n%s\n' "$manifest"
