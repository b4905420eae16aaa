#!/usr/bin/env python3
"""Seeds of the todcx target (fuzz_todcx.cpp): pictures described as that
target reads its input. Usage: make_todcx_seeds.py FOLDER"""

import os
import random
import struct
import sys

DEPTHS = [0, 1, 4, 8, 24]
KINDS = {"indexed": 0, "grey": 1, "rgb": 2}
SOURCE_DEPTHS = [1, 2, 4, 8, 24]
# The flags byte: pages - 1 in its low bits (modulo 3), then how the DCX
# file is written and whether a PCX file of the first page is written too.
ADD_PAGE_BY_PAGE, IN_PLACE, ALSO_PCX = 0x10, 0x20, 0x40


def shape(w, h, kind, colors, depth, dither, xdpi, ydpi, source, raw=False):
    return struct.pack("<HHBBBHHBB", w - 1, h - 1, KINDS[kind], colors - 1,
                       DEPTHS.index(depth) | (0x80 if dither else 0), xdpi, ydpi,
                       SOURCE_DEPTHS.index(source), 1 if raw else 0)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random(20)

    def noise(n):
        return bytes(rnd.randrange(256) for _ in range(n))

    black_white = bytes([0, 0, 0, 255, 255, 255])
    seeds = {
        # a black and white fax page at 1 bit, 204 x 196 dpi
        "fax-1bit.bin": bytes([0]) + shape(203, 20, "indexed", 2, 1, False, 204, 196, 1) + black_white
        + bytes(rnd.choice([0, 1]) for _ in range(203 * 20)),
        # three pages written at once (4-bit, 8-bit grey, 24-bit), and a PCX file of the first
        "three-pages.bin": bytes([2 | ALSO_PCX]) + shape(17, 9, "indexed", 16, 4, False, 300, 300, 4) + noise(48)
        + noise(17 * 9) + shape(33, 7, "grey", 1, 8, False, 150, 150, 8) + noise(33 * 7)
        + shape(13, 5, "rgb", 1, 24, False, 72, 96, 24, raw=True) + noise(13 * 5 * 3),
        # a colour photo at 8 bits and at 1 bit dithered, added page by page through copies
        "photo-dither.bin": bytes([1 | ADD_PAGE_BY_PAGE]) + shape(40, 30, "rgb", 1, 8, True, 96, 96, 24, raw=True)
        + noise(40 * 30 * 3) + shape(40, 30, "rgb", 1, 1, True, 96, 96, 24, raw=True) + noise(40 * 30 * 3),
        # pages at their own depth and one at 4 bits dithered, added in place; odd widths, high resolutions
        "natural-inplace.bin": bytes([2 | ADD_PAGE_BY_PAGE | IN_PLACE]) + shape(1, 3, "grey", 1, 0, False, 0, 0, 8)
        + noise(3) + shape(255, 2, "indexed", 256, 0, False, 600, 40000, 8) + noise(768) + noise(510)
        + shape(9, 9, "indexed", 5, 4, True, 1, 65535, 2) + noise(15) + noise(81),
        # a wide row of 24 bits in four levels, and a PCX file of it
        "wide-rgb.bin": bytes([ALSO_PCX]) + shape(2048, 2, "rgb", 1, 24, False, 200, 200, 24, raw=True)
        + bytes(rnd.randrange(4) * 85 for _ in range(600)),
        # a colour picture of 12 colours from a table at 4 bits (its exact palette), then 200 at 8 dithered
        "table-rgb-4bit.bin": bytes([1]) + shape(77, 31, "rgb", 12, 4, False, 120, 120, 24) + noise(36)
        + noise(77 * 31) + shape(30, 20, "rgb", 200, 8, True, 300, 150, 24) + noise(600) + noise(600),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
