# Picks one platform's text out of dist/guide.in, the one source of the
# texts that come with the release archives:
#   awk -v platform=windows -v version=1.0.0 -f dist/guide.awk dist/guide.in
# platform is windows, dos or linux. A line "%NAME ..." starts lines for the
# platforms it names, "%all" lines for every one; "%%" lines are notes.
# @VERSION@ becomes the version, and a rule of = or - under a heading is
# made as long as the heading. Line ends are left to the caller.
#
# Fails, naming the line, where the text would not read well on an 80x25
# DOS screen or in Notepad: a character that is not plain printable ASCII
# (a tab included), a line of more than 79 columns (on DOS a line of 80
# leaves an empty one after it), a Markdown table, or a placeholder left.

BEGIN {
    if (platform !~ /^(windows|dos|linux)$/ || version == "") {
        print "usage: awk -v platform=windows|dos|linux -v version=X.Y.Z -f guide.awk guide.in" > "/dev/stderr"
        failed = 1
        exit
    }
    chosen = 1
}

function fail(why) {
    printf "%s:%d: %s: %s\n", FILENAME, FNR, why, $0 > "/dev/stderr"
    failed = 1
}

/^%%/ {
    next
}

/^%/ {
    chosen = 0
    n = split(substr($0, 2), names, " ")
    for (i = 1; i <= n; i++) {
        if (names[i] !~ /^(all|windows|dos|linux)$/) {
            fail("unknown platform " names[i])
        }
        if (names[i] == "all" || names[i] == platform) {
            chosen = 1
        }
    }
    next
}

chosen {
    text = $0
    gsub(/@VERSION@/, version, text)
    if (text ~ /[^ -~]/) {
        fail("not plain printable ASCII")
    } else if (length(text) > 79) {
        fail("longer than 79 columns")
    } else if (text ~ /^ *\|/) {
        fail("a table")
    } else if (text ~ /@[A-Z]+@/) {
        fail("a placeholder left")
    }
    # A heading's rule as long as the heading, whatever the version's length.
    if (text ~ /^(=+|-+)$/ && previous != "") {
        text = substr(text, 1, 1)
        while (length(text) < length(previous)) {
            text = text substr(text, 1, 1)
        }
    }
    print text
    previous = text
}

END {
    exit failed
}
