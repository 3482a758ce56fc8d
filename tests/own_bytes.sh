#!/bin/sh
# Fails where a built program holds, anywhere in its file, the ten bytes it
# searches for ("/dev/null" and a zero byte) or a torn patch it would
# complete ("ndev/null", "nuev/null", "nulv/null" and a zero byte): copied
# into the folder it patches, a run over that folder would patch the
# program itself.
#   own_bytes.sh PROGRAM...
# It first shows that it finds the bytes in a file that holds them, so that
# a grep that cannot search for a zero byte does not pass every program.
set -eu
forms='/dev/null\x00|ndev/null\x00|nuev/null\x00|nulv/null\x00'

holds() {
    LC_ALL=C grep -qaP "$forms" "$1"
}

probe=$(mktemp)
trap 'rm -f "$probe"' EXIT
for form in '/dev/null' 'ndev/null' 'nuev/null' 'nulv/null'; do
    printf 'MZ..%s\000..' "$form" >"$probe"
    if ! holds "$probe"; then
        echo "the check cannot find $form and its zero byte in a file that holds them"
        exit 1
    fi
done
printf 'MZ../dev/null\001..nul\000' >"$probe"
if holds "$probe"; then
    echo "the check finds the bytes in a file that lacks them"
    exit 1
fi

failed=0
for program in "$@"; do
    if holds "$program"; then
        echo "$program holds the bytes it patches, at:"
        LC_ALL=C grep -aobP "$forms" "$program" | cut -d: -f1
        failed=1
    else
        echo "$program: $(wc -c <"$program") bytes, none of them the bytes it patches"
    fi
done
exit "$failed"
