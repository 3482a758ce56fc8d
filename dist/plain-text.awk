# Turns README.md into the plain text that goes into the Windows and MS-DOS
# archives, for readers with Notepad or DOS's TYPE rather than a Markdown
# viewer. Only what the README uses is handled: a heading becomes its text
# underlined, a fenced block is indented by four spaces with its text kept
# exactly, ** goes, and a link [text](url) becomes "text (url)", or just the
# text where it is the address. Backticks stay: in plain text they still
# mark a command or a message word for word, as quotes would, and no quote
# character could stand in for them where the quoted text holds quotes
# itself. Tables stay as they are: their columns read well enough in a fixed
# font. Line ends are left to the caller.

function rule(ch, n,    s) {
    s = ""
    while (n-- > 0) {
        s = s ch
    }
    return s
}

function inline(s,    out, link, text, url) {
    gsub(/\*\*/, "", s)
    out = ""
    while (match(s, /\[[^]]*\]\([^)]*\)/)) {
        link = substr(s, RSTART, RLENGTH)
        text = link
        sub(/\].*/, "", text)
        sub(/^\[/, "", text)
        url = link
        sub(/^[^]]*\]\(/, "", url)
        sub(/\)$/, "", url)
        out = out substr(s, 1, RSTART - 1) text (text == url ? "" : " (" url ")")
        s = substr(s, RSTART + RLENGTH)
    }
    return out s
}

/^```/ {
    fence = !fence
    next
}

fence {
    print "    " $0
    next
}

/^#+ / {
    level = index($0, " ") - 1
    title = inline(substr($0, level + 2))
    print title
    print rule(level == 1 ? "=" : "-", length(title))
    next
}

{
    print inline($0)
}
