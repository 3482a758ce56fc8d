#!/bin/sh
# A disk of 64 KiB for the tests that fill one (standard output on a full
# disk under wine, a patch that meets a full disk): a tmpfs mounted before
# the suite and unmounted after.
#   small_disk.sh mount DIR | small_disk.sh unmount DIR
# Mounting needs root (as CI runs); elsewhere it says why and leaves DIR an
# ordinary directory, and the test is skipped.
set -u
dir=$2
case $1 in
mount)
    mkdir -p "$dir"
    if mountpoint -q "$dir"; then
        umount "$dir"
    fi
    if [ "$(id -u)" != 0 ]; then
        echo "not root, so no small disk is mounted at $dir"
    elif ! mount -t tmpfs -o size=64k,mode=0777 nulpatch-small-disk "$dir"; then
        echo "a tmpfs cannot be mounted at $dir"
    fi
    ;;
unmount)
    if mountpoint -q "$dir"; then
        umount "$dir"
    fi
    ;;
*)
    echo "usage: small_disk.sh mount|unmount DIR" >&2
    exit 2
    ;;
esac
exit 0
