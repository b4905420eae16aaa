#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: pages of every depth, DCX files
with directories that fit and ones that must move, and the hand-made hostile
fixtures, each behind the option bytes its target reads first.

Usage: make_seeds.py OUTPUT-FOLDER   (one sub-folder per target)"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pcxbuild as b  # noqa: E402

HOSTILE = os.path.join(HERE, "..", "tests", "fixtures", "hostile")


def files():
    bw = b.palette16([(255, 255, 255), (0, 0, 0)])
    colours = b.palette16([(i * 16, 255 - i * 16, i * 7) for i in range(16)])
    out = {
        "1bit": b.page(1, 1, 13, 5, palette16=bw),
        "2bit": b.page(2, 1, 9, 4, palette16=colours),
        "2planes": b.page(1, 2, 11, 3, palette16=colours),
        "3planes": b.page(1, 3, 10, 3, version=4),
        "4planes": b.page(1, 4, 17, 4, palette16=colours),
        "4bit": b.page(4, 1, 7, 3, palette16=colours),
        "8bit": b.page(8, 1, 9, 6),
        "8bit-v3": b.page(8, 1, 5, 2, version=3, trailer=b""),
        "24bit": b.page(8, 3, 6, 4),
        "empty": b"",
    }
    p1, p2, p3 = b.page(1, 1, 8, 2, palette16=bw), b.page(8, 1, 4, 3, seed=3), b.page(8, 3, 3, 2, seed=5)
    out["dcx3"] = b.dcx([p1, p2, p3])
    out["dcx-tight"] = b.dcx([p1, p2], directory_size=16)  # adding a page moves everything
    out["dcx-exact"] = b.dcx([p2, p1], directory_size=20)  # one more entry fits
    out["dcx-empty-dir"] = b.words(b.DCX_MAGIC, 0)
    return out


def hostile():
    found = {}
    if os.path.isdir(HOSTILE):
        for name in sorted(os.listdir(HOSTILE)):
            if name.endswith((".pcx", ".dcx")):
                with open(os.path.join(HOSTILE, name), "rb") as f:
                    found["hostile-" + name] = f.read()
    return found


def info_options(page):
    # page number, a kernel fault (none), the file's layout (as it is)
    return struct.pack("<iBBBB", page, 0, 0, 0, 0)


def load_options(page, depth_index, described, height, bpl, buffer_choice, stop=0xFF):
    return struct.pack("<bBBHhHbBBB", page, depth_index, described, height, bpl, buffer_choice, 0, stop, 0, 0
                       ).ljust(16, b"\0")


def save_options(depth_index, width, height, page, mode, flags, seed):
    return struct.pack("<BHHbBBB", depth_index, width, height, page, mode, flags, seed).ljust(24, b"\0")


def main():
    root = sys.argv[1]
    for target in ("info", "load", "delete", "save"):
        os.makedirs(os.path.join(root, target), exist_ok=True)

    def put(target, name, data):
        with open(os.path.join(root, target, name), "wb") as f:
            f.write(data)

    inputs = files()
    inputs.update(hostile())
    for name, data in inputs.items():
        for page in (1, 2, 3):
            put("info", "%s-p%d" % (name, page), info_options(page) + data)
        # described shape with small and large read buffers; a disagreeing shape
        put("load", name + "-described", load_options(1, 0, 1, 0, 0, 0x0FF4) + data)
        put("load", name + "-byte-reads", load_options(1, 0, 1, 0, 0, 0x0010) + data)
        put("load", name + "-p2", load_options(2, 0, 1, 0, 0, 0x0FF8) + data)
        put("load", name + "-odd-shape", load_options(1, 3, 0, 40, 3, 0x0035) + data)
        put("load", name + "-stop", load_options(1, 0, 1, 0, 0, 0x0FF4, stop=1) + data)
        for page in (1, 2, -1, 0):
            put("delete", "%s-p%d" % (name, page), info_options(page) + data)
        put("save", name + "-append", save_options(2, 9, 3, 2, 0, 0, 1) + data)
        put("save", name + "-insert1", save_options(3, 7, 2, 1, 2, 0, 2) + data)
        put("save", name + "-replace1", save_options(0, 17, 2, 1, 1, 0, 3) + data)
        put("save", name + "-add", save_options(1, 5, 4, 0, 0, 1, 4) + data)
        put("save", name + "-new", save_options(2, 6, 2, 0, 0, 0, 5) + data)


if __name__ == "__main__":
    main()
