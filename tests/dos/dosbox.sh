#!/bin/sh
# Runs DOS commands in DOSBox, with no window and no sound, in FOLDER as
# drive C:, then leaves DOSBox:
#   dosbox.sh FOLDER COMMAND...
# Each COMMAND is one line for DOSBox's shell, e.g. 'NULPATCH.COM >OUT.TXT'.
# As root, DOSBox runs as an ordinary user, as in the DOS suite: FOLDER and
# its files are made open to everyone first, and the folders above it must
# let everyone through. Fails when DOSBox fails or has not finished after
# five minutes, showing its output.
set -eu
if [ $# -lt 2 ]; then
    echo "usage: dosbox.sh FOLDER COMMAND..." >&2
    exit 2
fi
folder=$(cd "$1" && pwd)
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
{
    printf '[cpu]\ncycles=max\n[autoexec]\nmount c "%s"\nc:\n' "$folder"
    for command in "$@"; do
        printf '%s\n' "$command"
    done
    printf 'exit\n'
} >"$work/dosbox.conf"

user=
if [ "$(id -u)" = 0 ]; then
    chmod 0777 "$work" "$work/home" "$folder"
    find "$folder" -type d -exec chmod 0777 {} + -o -type f -exec chmod a+rw {} +
    user="setpriv --reuid=65534 --regid=65534 --clear-groups"
    # DOSBox would go on without drive C: and run the commands on its own Z:.
    if ! $user test -w "$folder/." ; then
        echo "$folder: the ordinary user cannot reach it; open the folders above it to all"
        exit 1
    fi
fi
# shellcheck disable=SC2086 # $user is empty or a command and its options
if ! (cd "$work" && $user env HOME="$work/home" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    timeout 300 dosbox -conf "$work/dosbox.conf" -exit >"$work/dosbox.log" 2>&1); then
    cat "$work/dosbox.log"
    echo "DOSBox failed or did not finish"
    exit 1
fi
