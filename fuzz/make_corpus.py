#!/usr/bin/env python3
"""Writes the seed corpora: occurrences at the reading's boundaries (the
start, the last position of the first block, across the first block's data,
the last ten bytes of files that end right after k blocks, across a refill),
and near misses. Run from anywhere; it writes next to itself."""
import os

PATTERN = b"/dev/null\0"
CARRY, BLOCK, READ = 16, 512, 512 * 256


def planted(length, *at, fill=b"x"):
    data = bytearray((fill * length)[:length])
    for p in at:
        data[p:p + len(PATTERN)] = PATTERN
    return bytes(data)


shapes = {
    "at-0": PATTERN,
    "at-511": planted(1000, 511),
    "at-520": planted(1000, 520),
    "back-to-back": planted(1100, 502, 512, 522),
    "near-misses": b"/dev/nullx/dev/nul\0/Dev/null\0/usr/dev/null\0/dev/null",
    "across-refill": planted(READ + 600, CARRY + READ - 5),
}
for k in (0, 1, 2, 3):
    length = CARRY + k * BLOCK
    shapes[f"last-ten-after-{k}-blocks"] = planted(length, length - len(PATTERN))

here = os.path.dirname(os.path.abspath(__file__))
for target, prefixes in {
    # scan: one byte, the read limit (0: unlimited, 1: one byte a read) in the
    # low three bits, threads - 1 above them.
    "scan": {"": b"\0", "-byte-reads": b"\1", "-four-slices": b"\x18"},
    # faults: two fault slots (operation, call, error), read limit, write limit
    # in the low four bits and threads - 1 in the high four.
    "faults": {"": b"\7\0\0\7\0\0\0\17", "-patch-write-fails": b"\4\0\0\7\0\0\0\17",
               "-read-fails": b"\2\1\0\7\0\0\3\17", "-short-writes": b"\7\0\0\7\0\0\0\3",
               "-four-slices": b"\7\0\0\7\0\0\0\x3f",
               "-four-slices-read-fails": b"\2\1\0\7\0\0\3\x3f"},
}.items():
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in shapes.items():
        for suffix, prefix in prefixes.items():
            if suffix and len(data) > 4 * BLOCK:
                continue  # one large seed per target is enough
            with open(os.path.join(folder, name + suffix), "wb") as f:
                f.write(prefix + data)

# A Unix program shorter than the carry whose second read fails: the first
# bytes have shown what it is, so it is left alone and nothing is reported.
with open(os.path.join(here, "corpus", "faults", "unix-program-short-read-fails"), "wb") as f:
    f.write(b"\2\1\0\7\0\0\0\17" + b"\x7fELF" + b"\xffXx\0")
