"""Shared helpers of the pcxflt tests: pictures with known pixels, and
ImageMagick as an independent reader and writer of PCX and DCX."""

import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

CONVERT = "/usr/bin/convert"


def colour_picture(height=41, width=57, seed=7):
    """Every pixel its own colour, more or less: a 24-bit picture."""
    return np.random.default_rng(seed).integers(0, 256, (height, width, 3), dtype=np.uint8)


def indexed_picture(colours, height=29, width=43, seed=3):
    """Indices that use every colour of a random palette of `colours` entries."""
    rng = np.random.default_rng(seed)
    palette = rng.integers(0, 256, (colours, 3), dtype=np.uint8)
    indices = ((np.arange(width)[None, :] * 5 + np.arange(height)[:, None] * 3) % colours).astype(np.uint8)
    return indices, palette


def read_ppm(path):
    """A binary PPM as a (height, width, 3) array."""
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    position = 0
    while len(fields) < 4:
        while data[position : position + 1].isspace():
            position += 1
        if data[position : position + 1] == b"#":
            position = data.index(b"\n", position)
            continue
        end = position
        while not data[end : end + 1].isspace():
            end += 1
        fields.append(data[position:end])
        position = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    pixels = np.frombuffer(data, dtype=np.uint8, count=width * height * 3, offset=position + 1)
    return pixels.reshape(height, width, 3)


def write_ppm(path, rgb):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (rgb.shape[1], rgb.shape[0]))
        f.write(np.ascontiguousarray(rgb).tobytes())


@pytest.fixture
def magick():
    """Runs ImageMagick's convert with the arguments; skips where it is missing.
    Pictures it writes are asked for at 8 bits a sample."""
    if not os.access(CONVERT, os.X_OK):
        pytest.skip("ImageMagick is not installed")

    def run(*args):
        args = [str(a) for a in args]
        subprocess.run([CONVERT, *args[:-1], "-depth", "8", args[-1]], check=True, capture_output=True)

    return run


@pytest.fixture
def identify():
    program = shutil.which("identify")
    if program is None:
        pytest.skip("ImageMagick is not installed")

    def run(path):
        """(width, height) of every page ImageMagick finds in the file."""
        out = subprocess.run([program, "-format", "%w %h\n", str(path)], check=True, capture_output=True, text=True)
        return [tuple(int(v) for v in line.split()) for line in out.stdout.splitlines() if line]

    return run


def pcx_page(rows, width, depth=1, palette=None, dpi=200):
    """A PCX page written here, independently of the filter: a version 5
    header and run-length rows. `rows` is a list of each line's bytes as the
    header's planes hold them (at 24 bits, red, green and blue lines one
    after another); depth 1, 8 (with a 256-colour palette at the end) or 24.
    Returns the file's bytes and the offset at which each row's data starts."""
    planes, bits = (3, 8) if depth == 24 else (1, depth)
    line = len(rows[0]) // planes
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, bits])
    header[4:12] = struct.pack("<4h", 0, 0, width - 1, len(rows) - 1)
    header[12:16] = struct.pack("<2h", dpi, dpi)
    if depth == 1:
        header[16:22] = bytes([0, 0, 0, 255, 255, 255])
    header[65] = planes
    header[66:68] = struct.pack("<H", line)
    header[68:70] = struct.pack("<H", 1)
    data = bytearray(header)
    starts = []
    for row in rows:
        starts.append(len(data))
        i = 0
        while i < len(row):
            run = 1
            while i + run < len(row) and run < 63 and row[i + run] == row[i]:
                run += 1
            if run > 1 or row[i] >= 0xC0:
                data += bytes([0xC0 | run, row[i]])
            else:
                data.append(row[i])
            i += run
    if depth == 8:
        data.append(12)
        data += bytes(palette if palette is not None else np.repeat(np.arange(256, dtype=np.uint8), 3).tobytes())
    return bytes(data), starts


def dcx_file(pages, past_end=()):
    """A DCX file of the PCX pages' bytes; the pages whose index is in
    `past_end` are listed at an offset beyond the file's end."""
    offsets = []
    position = 4 + 4 * (len(pages) + 1)
    for page in pages:
        offsets.append(position)
        position += len(page)
    for index in past_end:
        offsets[index] = position + 1_000_000
    return b"\xb1\x68\xde\x3a" + struct.pack(f"<{len(pages) + 1}I", *offsets, 0) + b"".join(pages)


def fax_rows(height, width, seed=5):
    """1-bit lines of a text-like page: white, with runs of black."""
    rng = np.random.default_rng(seed)
    line = ((width + 7) // 8 + 1) // 2 * 2
    rows = np.full((height, line), 0xFF, np.uint8)
    ink = rng.random((height, line)) < 0.08
    rows[ink] = rng.integers(0, 256, int(ink.sum()), dtype=np.uint8)
    return [bytes(r) for r in rows]
