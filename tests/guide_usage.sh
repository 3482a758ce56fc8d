#!/bin/sh
# Checks that the usage shown in the release archives' text is the one the
# program prints:
#   tests/guide_usage.sh [--slash] SOURCE_DIR PROGRAM [ARG ...]
#   tests/guide_usage.sh --self-test SOURCE_DIR
# dist/guide.in holds the usage, line for line, between a note line
# "%% usage" and a note line "%% end of usage": its "%all" lines are what
# every build prints for --help, and its "%windows dos" lines the two that
# the Windows and MS-DOS builds print after them. PROGRAM (with its ARGs,
# such as wine and the program's path) is run with --help and must print
# exactly the "%all" lines, and with --slash the "%windows dos" lines after
# them; carriage returns at the ends of its lines are dropped. Exits 1
# showing how the two differ.
#
# --self-test checks the check: a program that prints the guide's usage
# passes, also with CR LF line ends, and one that prints it with one line
# changed, or without the slash lines where they are due, fails.
set -eu

# The usage in guide.in, as one platform's text has it: the "%all" lines
# of the block, and with "slash" set also its "%windows dos" lines, in
# order. Fails where the block is missing or split by another platform.
expected() {
    awk -v slash="$1" '
    $0 == "%% usage" { inside = 1; found = 1; shown = 1; next }
    inside && $0 == "%% end of usage" { inside = 0; closed = 1; next }
    !inside { next }
    /^%%/ { next }
    /^%/ {
        if ($0 == "%all") {
            shown = 1
        } else if ($0 == "%windows dos") {
            shown = slash
            slashed++
        } else {
            print "dist/guide.in: the usage holds \"" $0 "\": only %all and %windows dos keep one text for every platform" > "/dev/stderr"
            failed = 1
            exit 1
        }
        next
    }
    shown { print; lines++ }
    END {
        if (failed) {
            exit 1
        }
        if (!found || !closed) {
            print "dist/guide.in: no usage between \"%% usage\" and \"%% end of usage\"" > "/dev/stderr"
            exit 1
        }
        if (lines < 10 || !slashed) {
            print "dist/guide.in: the usage has " lines + 0 " lines and " slashed + 0 " slash parts: not the whole usage" > "/dev/stderr"
            exit 1
        }
    }' "$2/dist/guide.in"
}

if [ "${1:-}" = --self-test ]; then
    src=$2
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/guide_usage.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    expected "" "$src" >"$scratch/plain"
    expected 1 "$src" >"$scratch/slash"
    # A stand-in program that prints the file named in its first argument,
    # whatever else it is given.
    # shellcheck disable=SC2016 # "$1" is the stand-in's own argument
    printf '#!/bin/sh\ncat "$1"\n' >"$scratch/program"
    # The first line of the options, with one word changed.
    awk '!done && /^  -/ { sub(/[a-z]+/, "worded"); done = 1 } { print }' "$scratch/plain" >"$scratch/changed"
    sed 's/$/\r/' "$scratch/slash" >"$scratch/crlf"
    if cmp -s "$scratch/plain" "$scratch/changed"; then
        echo "self-test: no line of the usage was changed"
        exit 1
    fi
    # Each case: the expectation, the option, the text printed.
    failed=0
    for case in "pass||plain" "pass|--slash|crlf" "fail||changed" "fail|--slash|plain"; do
        want=${case%%|*}
        rest=${case#*|}
        option=${rest%%|*}
        text=${rest#*|}
        status=0
        # shellcheck disable=SC2086 # the option is one word or none
        sh "$0" $option "$src" sh "$scratch/program" "$scratch/$text" >"$scratch/out" 2>&1 || status=$?
        if [ "$want" = pass ] && [ "$status" != 0 ]; then
            echo "self-test: the check refused the guide's own usage ($text, ${option:-no option}):"
            cat "$scratch/out"
            failed=1
        elif [ "$want" = fail ] && [ "$status" != 1 ]; then
            echo "self-test: the check passed a usage that differs ($text, ${option:-no option}; status $status)"
            failed=1
        fi
    done
    # The failure names the line that differs.
    sh "$0" "$src" sh "$scratch/program" "$scratch/changed" >"$scratch/out" 2>&1 || true
    if ! grep -q '^+.*worded' "$scratch/out"; then
        echo "self-test: the check did not show the changed line:"
        cat "$scratch/out"
        failed=1
    fi
    if [ "$failed" = 0 ]; then
        echo "self-test: the check passed the guide's usage and failed on a changed line and on missing slash lines"
    fi
    exit "$failed"
fi

slash=""
if [ "${1:-}" = --slash ]; then
    slash=1
    shift
fi
src=${1:?usage: tests/guide_usage.sh [--slash] SOURCE_DIR PROGRAM [ARG ...]}
shift
[ $# -gt 0 ] || {
    echo "usage: tests/guide_usage.sh [--slash] SOURCE_DIR PROGRAM [ARG ...]" >&2
    exit 2
}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/guide_usage.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

expected "$slash" "$src" >"$scratch/guide"
status=0
# No standard input: the Windows program run by wine from a terminal would
# otherwise wait for Enter.
"$@" --help </dev/null >"$scratch/raw" || status=$?
if [ "$status" != 0 ]; then
    echo "$* --help exited with status $status"
    exit 1
fi
tr -d '\r' <"$scratch/raw" >"$scratch/help"
if ! diff -u "$scratch/guide" "$scratch/help" >"$scratch/diff"; then
    echo "dist/guide.in's usage (-) differs from what $* --help prints (+):"
    tail -n +3 "$scratch/diff"
    exit 1
fi
echo "dist/guide.in's usage is what $* --help prints, $(wc -l <"$scratch/help") lines"
