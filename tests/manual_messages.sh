#!/bin/sh
# Checks that every message the program can print is in its manual page:
#   tests/manual_messages.sh SOURCE_DIR [MANUAL]
#   tests/manual_messages.sh --self-test SOURCE_DIR
# The messages are read out of the sources: each line the driver and the
# scanner build for the console (the string literals of a `to.progress`,
# `to.problem` or `<<` chain, with what is filled in at run time, such as a
# name or a position, standing for one word), the lines of the usage, the
# program's own words for an error and DOS's, the lines the MS-DOS start-up
# writes before there is a console (its `say`), and the Windows prompt. The
# manual page (MANUAL, default doc/nulpatch.1) is formatted by groff as
# plain text without line breaks, and each message must be found in one of
# its lines. Exits 1 naming each message missing, 77 (skipped)
# without groff.
#
# --self-test checks the check: a copy of the manual page with two messages
# reworded must fail, naming both.
set -eu

if [ "${1:-}" = --self-test ]; then
    src=$2
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/manual_messages.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    sed -e 's/^\.BI "Can.t save the patches of "/.BI "Could not save the patches of "/' \
        -e 's/copy each file to NAME\.orig (on MS.*DOS NAME\.~XE) first/copy each file first/' \
        "$src/doc/nulpatch.1" >"$scratch/nulpatch.1"
    if cmp -s "$src/doc/nulpatch.1" "$scratch/nulpatch.1"; then
        echo "self-test: the manual page no longer holds the lines this test rewords"
        exit 1
    fi
    status=0
    "$0" "$src" "$scratch/nulpatch.1" >"$scratch/out" 2>&1 || status=$?
    cat "$scratch/out"
    if [ "$status" = 77 ]; then
        exit 77
    fi
    if [ "$status" != 1 ]; then
        echo "self-test: the check passed a manual page that lacks two messages (status $status)"
        exit 1
    fi
    for want in "Can't save the patches of" "copy each file to NAME.orig (on MS-DOS NAME.~XE) first"; do
        if ! grep -F -- "$want" "$scratch/out" | grep -q '^missing'; then
            echo "self-test: the check did not name the missing message: $want"
            exit 1
        fi
    done
    echo "self-test: the check named both missing messages"
    exit 0
fi

src=${1:?usage: tests/manual_messages.sh SOURCE_DIR [MANUAL]}
manual=${2:-$src/doc/nulpatch.1}
if ! command -v groff >/dev/null 2>&1; then
    echo "groff is missing: the manual page cannot be read (apt-get install groff-base)"
    exit 77
fi

# The page as plain text: a line as long as a paragraph, no hyphenation, no
# bold or underline, runs of spaces made one.
text=$(mktemp "${TMPDIR:-/tmp}/manual_messages.XXXXXX")
trap 'rm -f "$text"' EXIT
groff -man -Tascii -rLL=30000n -rHY=0 -P-cbou "$manual" 2>/dev/null |
    sed 's/  */ /g; s/^ //; s/ $//' >"$text"

cd "$src"
# Each message as a line: its literal pieces, with a tab where something is
# filled in at run time.
awk '
# The string literals of `s` in order, into lit[1..n], and what stands
# between them (gap[i] before lit[i], gap[n + 1] after the last).
function literals(s,    i, c, n, cur, inlit, g) {
    n = 0
    g = ""
    inlit = 0
    for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (inlit) {
            if (c == "\\") {
                i++
                c = substr(s, i, 1)
                cur = cur (c == "n" ? "\n" : c)
            } else if (c == "\"") {
                inlit = 0
                if (cur == "") {
                    g = g "EMPTY"     # an empty literal is not a piece
                } else {
                    lit[++n] = cur
                    gap[n] = g
                    g = ""
                }
            } else {
                cur = cur c
            }
        } else if (c == "\"" && substr(s, i - 1, 1) != "\x27") {
            inlit = 1
            cur = ""
        } else {
            g = g c
        }
    }
    gap[n + 1] = g
    return n
}

# Prints every message a chain of pieces can make: two literals with only a
# ":" between them are the two sides of a "?:", anything else that holds a
# name or a call is a value filled in.
function chain(s,    n, i, j, k, m, out, alt, g) {
    n = literals(s)
    if (n == 0) {
        return
    }
    m = 1
    out[1] = lit[1]
    for (i = 2; i <= n; i++) {
        g = gap[i]
        if (g ~ /^[ \t]*:[ \t]*$/) {
            # The other side of a "?:": each message so far ends in either.
            for (j = 1; j <= m; j++) {
                out[m + j] = substr(out[j], 1, length(out[j]) - length(lit[i - 1])) lit[i]
            }
            m = m * 2
            continue
        }
        gsub(/<<|[ \t()]/, "", g)
        for (j = 1; j <= m; j++) {
            out[j] = out[j] (g == "" ? "" : "\t") lit[i]
        }
    }
    for (j = 1; j <= m; j++) {
        print out[j] "\t" FILENAME
    }
}

FNR == 1 {
    statement = ""
    in_usage = 0
}
# Comments say nothing the program prints.
/^[ \t]*\/\// {
    next
}
# The usage lines, one message each.
/constexpr std::array<std::string_view, [0-9]+> (usage|slash_usage) = \{/ {
    in_usage = 1
    next
}
in_usage && /^[ \t]*\};/ {
    in_usage = 0
    next
}
in_usage {
    if (literals($0) == 1) {
        print lit[1] "\t" FILENAME
    }
    next
}
# The constants of main.cpp that end a line, put in where they are used.
/constexpr std::string_view [a-z_]+ = "/ {
    name = $3
    value = $0
    sub(/^[^"]*/, "", value)
    sub(/;[ \t]*$/, "", value)
    constant[name] = value
    next
}
# Words for an error: the program'"'"'s own and DOS'"'"'s.
/return .*"|words_of\("/ && FILENAME ~ /(error\.h|dos\.cpp)$/ {
    n = literals($0)
    for (i = 1; i <= n; i++) {
        # Not the line end the console writes.
        if (lit[i] !~ /^[ \t\r\n]*$/) {
            print lit[i] (lit[i] ~ / $/ ? "\t" : "") "\t" FILENAME
        }
    }
    next
}
# The prompt of a console window of its own, on Windows.
/prompt = L"/ {
    if (literals($0) == 1) {
        print lit[1] "\t" FILENAME
    }
    next
}
# A line made for the console, up to the end of its statement; on MS-DOS,
# also one the start-up code writes itself, before there is a console.
statement == "" && /to\.(progress|problem)\(|(report|refusal)[^;]*<<|say\("/ {
    statement = " "
}
statement != "" {
    statement = statement " " $0
    if ($0 ~ /;[ \t]*$/) {
        gsub(/old_nul\.text\(\)/, "\"/dev/null\"", statement)
        gsub(/new_nul\.text\(\)/, "\"nul\"", statement)
        for (name in constant) {
            gsub("<< *" name, "<< " constant[name], statement)
        }
        chain(statement)
        statement = ""
    }
}
' src/main.cpp src/scan/*.cpp src/host/error.h src/host/*.cpp |
    awk -F '\t' -v text="$text" -v manual="$manual" '
# What the page must hold: the pieces as they are, with one word where a
# value goes in.
function pattern(message,    out, i, c) {
    out = ""
    gsub(/  +/, " ", message)
    sub(/^ /, "", message)
    sub(/ $/, "", message)
    for (i = 1; i <= length(message); i++) {
        c = substr(message, i, 1)
        if (c == "\t") {
            out = out "[^ ]+"
        } else if (index("\\^$.[]|()*+?{}/", c)) {
            out = out "\\" c
        } else {
            out = out c
        }
    }
    return out
}
BEGIN {
    while ((getline line < text) > 0) {
        page[++lines] = line
    }
    if (lines < 100) {
        print "the manual page " manual " gave only " lines " lines of text"
        failed = 1
    }
}
{
    file = $NF
    message = $1
    for (i = 2; i < NF; i++) {
        message = message "\t" $i
    }
    if (message in seen) {
        next
    }
    seen[message] = 1
    count++
    re = pattern(message)
    found = 0
    for (l = 1; l <= lines && !found; l++) {
        found = page[l] ~ re
    }
    if (!found) {
        shown = message
        gsub(/\t/, "...", shown)
        print "missing from " manual ": " shown "  (" file ")"
        failed = 1
    }
}
END {
    # Fewer messages than the program has always had: the reading of the
    # sources is broken, and would pass anything.
    if (count < 40) {
        print "only " count " messages were read out of the sources"
        failed = 1
    }
    if (!failed) {
        print count " messages of the program, each in " manual
    }
    exit failed
}
'
