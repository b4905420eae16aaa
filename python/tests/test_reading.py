"""Reading pages one at a time: a broken page fails alone, the pixel limit
is kept before memory is asked for, damage is told, 1-bit pages come packed
and Pillow images share the pixels read."""

import os
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest
from conftest import dcx_file, fax_rows, pcx_page

import pcxflt


def indices_of(rows, width):
    """The palette indices of 1-bit lines."""
    return np.unpackbits(np.frombuffer(b"".join(rows), np.uint8).reshape(len(rows), -1), axis=1)[:, :width]


def five_pages(tmp_path):
    """A DCX file of five 1-bit pages of which page 2 has a broken header and
    page 5 is listed past the file's end; the rows of every page."""
    rows = [fax_rows(30 + 7 * i, 100 + 9 * i, seed=i) for i in range(5)]
    pages = [pcx_page(r, 100 + 9 * i)[0] for i, r in enumerate(rows)]
    pages[1] = b"\x00" + pages[1][1:]  # no PCX header's first byte
    path = tmp_path / "five.dcx"
    path.write_bytes(dcx_file(pages, past_end=[4]))
    return path, rows


def test_a_page_that_cannot_be_described_fails_alone(tmp_path):
    path, rows = five_pages(tmp_path)
    doc = pcxflt.open(path)
    assert len(doc) == 5
    for index in (0, 2, 3):
        page = doc[index]
        assert page.size == (100 + 9 * index, 30 + 7 * index)
        assert np.array_equal(page.read(), indices_of(rows[index], 100 + 9 * index))
        assert page.damage is None
    for index in (1, 4):
        for use in (lambda p: p.size, lambda p: p.read(), lambda p: p.read("rgb"), lambda p: p.to_pil()):
            with pytest.raises(pcxflt.PcxError) as caught:
                use(doc[index])
            assert f"page {index + 1}" in str(caught.value) and str(path) in str(caught.value)
            assert caught.value.page == index and caught.value.filename == str(path)
    # The same through a file object, which names the caller's file.
    with path.open("rb") as f:
        doc = pcxflt.open(f)
        assert np.array_equal(doc[3].read(), indices_of(rows[3], 127))
        with pytest.raises(pcxflt.PcxError) as caught:
            doc[4].read()
        assert caught.value.page == 4 and caught.value.filename == str(path)
        assert str(path) in str(caught.value) and "pcxflt-" not in str(caught.value)
    # Only a directory that lists pages opens: one cut inside its first entry
    # (magic and two bytes) fails at open, as a PCX without its header does.
    path.write_bytes(path.read_bytes()[:6])
    with pytest.raises(pcxflt.BadFormat) as caught:
        pcxflt.open(path)
    assert str(path) in str(caught.value)


LIMIT_SCRIPT = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
import pcxflt
if sys.argv[2] == "host":
    pcxflt.MAX_PIXELS = None
try:
    pcxflt.open(sys.argv[1])[0].read()
except MemoryError:
    print("MemoryError")
except pcxflt.PcxError as error:
    print(type(error).__name__, error.page)
else:
    print("read")
"""


@pytest.mark.parametrize("limit, outcome", [
    ("default", "PixelLimit 0"),  # 2**28: refused before the array is made
    ("host", "MemoryError"),  # 2**30 lets the page through, and the array does not fit
])
def test_a_page_past_the_limit_is_refused_before_its_memory_is_asked_for(tmp_path, limit, outcome):
    # 8 KiB claiming 32768 x 32768 pixels at 1 bit: a GiB of indices.
    header = bytearray(pcx_page([b"\x00" * 4096], 32768)[0][:128])
    header[10:12] = (32767).to_bytes(2, "little")
    path = tmp_path / "claims.pcx"
    path.write_bytes(bytes(header) + bytes([0xC1, 0]) * 4032)
    out = subprocess.run([sys.executable, "-c", LIMIT_SCRIPT, str(path), limit], capture_output=True, text=True,
                         env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))  # its threads' stacks count too
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == outcome


def test_the_limit_of_the_open_and_of_the_module(tmp_path, monkeypatch):
    # 16385 x 16384 pixels: 2**28 + 16384, one more row of bits than the default takes.
    path = tmp_path / "wide.pcx"
    path.write_bytes(pcx_page([b"\xff" * 2050] * 16384, 16385)[0])
    assert pcxflt.MAX_PIXELS == 2**28
    with pytest.raises(pcxflt.PixelLimit) as caught:
        pcxflt.open(path)[0].read(packed=True)
    assert caught.value.result == "HOST_PIXEL_LIMIT" and caught.value.page == 0
    assert str(2**28) in str(caught.value) and "max_pixels= (or pcxflt.MAX_PIXELS) raises it" in str(caught.value)
    assert pcxflt.open(path, max_pixels=2**28 + 16384)[0].read(packed=True).shape == (16384, 2049)
    with pytest.raises(pcxflt.PixelLimit):
        pcxflt.open(path, max_pixels=2**28 + 16383)[0].read(packed=True)
    monkeypatch.setattr(pcxflt, "MAX_PIXELS", None)
    bits = pcxflt.open(path)[0].read(packed=True)
    assert bits.shape == (16384, 2049) and (bits[:, :2048] == 0xFF).all() and (bits[:, 2048] == 0x80).all()
    monkeypatch.setattr(pcxflt, "MAX_PIXELS", 1000)
    with pytest.raises(pcxflt.PixelLimit):
        pcxflt.open(path)[0].read(packed=True)
    for wrong in (0, -5, 2.5, True, "many"):
        with pytest.raises(pcxflt.BadRequest):
            pcxflt.open(path, max_pixels=wrong)


def cut_page(tmp_path, height=1100, width=1000, cut_row=739):
    """A 1-bit page whose file ends inside row `cut_row` (from 1)."""
    rows = fax_rows(height, width)
    data, starts = pcx_page(rows, width)
    path = tmp_path / "cut.pcx"
    path.write_bytes(data[: starts[cut_row - 1] + (starts[cut_row] - starts[cut_row - 1]) // 2])
    return path, rows


def test_a_page_cut_short_is_read_with_its_damage_told(tmp_path):
    path, rows = cut_page(tmp_path)
    page = pcxflt.open(path)[0]
    assert page.damage is None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pixels = page.read()
    assert [w.category for w in caught] == [pcxflt.DamageWarning]
    assert issubclass(pcxflt.DamageWarning, UserWarning)
    damage = page.damage
    assert isinstance(damage, pcxflt.Damage) and damage.page == 0 and abs(damage.row - 739) <= 1
    assert damage.message == str(caught[0].message)
    assert "the data ends at about row" in damage.message and "of 1100" in damage.message
    # The rows before the damage are the page's own.
    assert np.array_equal(pixels[:738], indices_of(rows[:738], 1000))
    with pytest.raises(AttributeError):
        damage.row = 1  # frozen

    with pytest.raises(pcxflt.DamagedPage) as refused:
        pcxflt.open(path)[0].read(strict=True)
    assert refused.value.result == "HOST_DAMAGED_PAGE" and refused.value.page == 0
    assert refused.value.filename == str(path) and "row" in str(refused.value)
    for strict in (False, True):  # packed and Pillow's image are read the same way
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                pcxflt.open(path)[0].read(packed=True, strict=strict)
            except pcxflt.DamagedPage:
                assert strict
            else:
                assert not strict and len(caught) == 1


def test_an_intact_page_has_no_damage_and_no_warning(tmp_path):
    rows = fax_rows(200, 300)
    path = tmp_path / "whole.pcx"
    path.write_bytes(pcx_page(rows, 300)[0])
    page = pcxflt.open(path)[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.array_equal(page.read(strict=True), indices_of(rows, 300))
        page.read()
    assert page.damage is None


def test_damage_is_forgotten_when_the_page_reads_whole_again(tmp_path):
    path, rows = cut_page(tmp_path, height=100, width=64, cut_row=50)
    whole = pcx_page(rows, 64)[0]
    page = pcxflt.open(path)[0]
    with pytest.warns(pcxflt.DamageWarning):
        page.read()
    assert page.damage is not None
    path.write_bytes(whole)
    page.read()
    assert page.damage is None


@pytest.mark.parametrize("width", [1, 8, 13, 1001])
def test_a_1_bit_page_reads_packed_with_the_spare_bits_clear(tmp_path, width):
    rows = fax_rows(23, width, seed=width)
    path = tmp_path / "bits.pcx"
    path.write_bytes(pcx_page(rows, width)[0])
    page = pcxflt.open(path)[0]
    packed = page.read(packed=True)
    assert packed.dtype == np.uint8 and packed.shape == (23, (width + 7) // 8)
    assert np.array_equal(packed, np.packbits(page.read(), axis=1))


def test_packed_reads_only_1_bit_pages(tmp_path):
    path = tmp_path / "grey.pcx"
    path.write_bytes(pcx_page([bytes(range(16))] * 4, 16, depth=8)[0])
    page = pcxflt.open(path)[0]
    with pytest.raises(pcxflt.BadRequest) as caught:
        page.read(packed=True)
    assert caught.value.page == 0 and "8 bits" in str(caught.value)
    with pytest.raises(ValueError):
        page.read("rgb", packed=True)


def pil_cases(tmp_path):
    """(name, file, mode to_pil gives)."""
    rng = np.random.default_rng(11)
    grey = [bytes(rng.integers(0, 256, 40, dtype=np.uint8)) for _ in range(9)]
    colours = bytes(rng.integers(0, 256, 768, dtype=np.uint8))
    rgb = [bytes(rng.integers(0, 256, 120, dtype=np.uint8)) for _ in range(9)]
    inverted = bytearray(pcx_page(fax_rows(9, 37), 37)[0])
    inverted[16:22] = bytes([255, 255, 255, 0, 0, 0])
    coloured = bytearray(inverted)
    coloured[16:22] = bytes([0, 0, 128, 255, 255, 0])
    files = {
        "black-and-white.pcx": (pcx_page(fax_rows(9, 37), 37)[0], "1"),
        "white-on-black.pcx": (bytes(inverted), "P"),
        "two-colours.pcx": (bytes(coloured), "P"),
        "grey-ramp.pcx": (pcx_page(grey, 40, depth=8)[0], "L"),
        "palette.pcx": (pcx_page(grey, 40, depth=8, palette=colours)[0], "P"),
        "rgb.pcx": (pcx_page(rgb, 40, depth=24)[0], "RGB"),
    }
    for name, (data, mode) in files.items():
        (tmp_path / name).write_bytes(data)
    return [(name, tmp_path / name, mode) for name, (data, mode) in files.items()]


def test_to_pil_gives_the_pages_colours_in_the_pillow_mode(tmp_path):
    for name, path, mode in pil_cases(tmp_path):
        page = pcxflt.open(path)[0]
        image = page.to_pil()
        assert image.mode == mode and image.size == page.size, name
        assert np.array_equal(np.asarray(image.convert("RGB")), page.read("rgb")), name


def test_to_pil_shares_the_array_read_where_pillow_maps_one(tmp_path, monkeypatch):
    read = pcxflt.Page.read
    arrays = []

    def keeping(self, *args, **kwargs):
        arrays.append(read(self, *args, **kwargs))
        return arrays[-1]

    monkeypatch.setattr(pcxflt.Page, "read", keeping)
    for name, path, mode in pil_cases(tmp_path):
        arrays.clear()
        image = pcxflt.open(path)[0].to_pil()
        (pixels,) = arrays
        before = image.getpixel((3, 2))
        pixels[2, 3] = pixels[2, 3] ^ 0xFF if pixels.ndim == 2 else 255 - pixels[2, 3]
        shared = image.getpixel((3, 2)) != before
        assert shared == (mode in ("L", "P") and pixels.shape[1] == image.size[0]), name


def test_exceptions_carry_their_file_and_page_through_pickling(tmp_path):
    path, _ = five_pages(tmp_path)
    with pytest.raises(pcxflt.PcxError) as caught:
        pcxflt.open(path)[1].read()
    made = [caught.value]
    with pytest.raises(pcxflt.NoSuchFile) as caught:
        pcxflt.open(tmp_path / "missing.dcx")
    made.append(caught.value)
    made += [
        pcxflt.PixelLimit(-1002, "HOST_PIXEL_LIMIT", "a.pcx: page 1: too many.", filename=b"a.pcx", page=0),
        pcxflt.DamagedPage(-1008, "HOST_DAMAGED_PAGE", "a.dcx: page 4: cut.", filename="a.dcx", page=3),
        pcxflt.OpenFailed(-10, "RESULT_OPEN_FAILED", "b.pcx: gone.", 5, "Input/output error", "b.pcx", page=2),
        pcxflt.BadRequest(-1006, "HOST_BAD_REQUEST", "no file."),
    ]
    expected = [(str(path), 1), (str(tmp_path / "missing.dcx"), None), (b"a.pcx", 0), ("a.dcx", 3), ("b.pcx", 2),
                (None, None)]
    for error, (filename, page) in zip(made, expected):
        assert (error.filename, error.page) == (filename, page), error
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is type(error) and str(copy) == str(error)
        assert (copy.code, copy.result, copy.filename, copy.page) == (error.code, error.result, filename, page)
    assert made[1].errno == pickle.loads(pickle.dumps(made[1])).errno


def test_the_pillow_plugin_loads_through_to_pil(tmp_path):
    from PIL import Image

    import pcxflt.pillow  # noqa: F401 - registers the plugin

    for name, path, mode in pil_cases(tmp_path):
        with Image.open(path) as image:
            assert image.format == "PCX" and image.mode == mode, name
            assert np.array_equal(np.asarray(image.convert("RGB")), pcxflt.open(path)[0].read("rgb")), name
    # A damaged page loads with the warning its read gives.
    path, rows = cut_page(tmp_path, height=300, width=200, cut_row=120)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with Image.open(path) as image:
            image.load()
            assert np.array_equal(np.asarray(image)[:119], indices_of(rows[:119], 200).astype(bool))
    assert [w.category for w in caught] == [pcxflt.DamageWarning]
