"""Shared helpers of the pcxflt tests: pictures with known pixels, and
ImageMagick as an independent reader and writer of PCX and DCX."""

import os
import shutil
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
