"""pcxflt's own interface: pages saved at every depth read back as saved,
DCX edits, and failures as exceptions that name the result."""

import os
import struct

import numpy as np
import pytest

import pcxflt
from conftest import colour_picture, indexed_picture, read_ppm, write_ppm


def black_and_white(height=31, width=45):
    return ((np.arange(width)[None, :] // 3 + np.arange(height)[:, None] // 2) % 2).astype(bool)


# (name, array, palette, depth, the RGB every pixel must read back as)
def round_trip_cases():
    bw = black_and_white()
    rgb = colour_picture()
    four, four_palette = indexed_picture(16)
    eight, eight_palette = indexed_picture(256, height=40, width=70)
    grey = (np.arange(64 * 33) % 256).astype(np.uint8).reshape(33, 64)
    return [
        ("1-bit", bw, None, 1, np.repeat((bw * 255).astype(np.uint8)[..., None], 3, axis=2)),
        ("4-bit", four, four_palette, 4, four_palette[four]),
        ("8-bit", eight, eight_palette, 8, eight_palette[eight]),
        ("8-bit grey", grey, None, 8, np.repeat(grey[..., None], 3, axis=2)),
        ("24-bit", rgb, None, 24, rgb),
    ]


@pytest.mark.parametrize("suffix", [".pcx", ".dcx"])
@pytest.mark.parametrize("name,array,palette,depth,expected", round_trip_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_every_depth_reads_back_as_saved(tmp_path, suffix, name, array, palette, depth, expected):
    path = tmp_path / ("page" + suffix)
    pcxflt.save(path, array, depth=depth, palette=palette, dpi=(300, 150))
    with open(path, "rb") as f:
        magic = f.read(4)
    assert (magic == b"\xb1\x68\xde\x3a") == (suffix == ".dcx")

    doc = pcxflt.open(path)
    assert len(doc) == 1
    page = doc[0]
    assert page.size == (array.shape[1], array.shape[0])
    assert page.depth == depth
    assert page.dpi == (300, 150)
    pixels = page.read()
    if depth == 24:
        assert page.palette is None
        assert pixels.shape == expected.shape
        np.testing.assert_array_equal(pixels, expected)
    else:
        assert page.palette.shape == (1 << depth, 3)
        assert pixels.shape == array.shape[:2] and pixels.dtype == np.uint8
        np.testing.assert_array_equal(page.palette[pixels], expected)
    np.testing.assert_array_equal(page.read("rgb"), expected)


def test_natural_depth_when_none_is_asked_for(tmp_path):
    cases = [
        (black_and_white(), None, 1),
        (*indexed_picture(12), 4),
        (*indexed_picture(200), 8),
        (colour_picture(), None, 24),
    ]
    for number, (array, palette, depth) in enumerate(cases):
        path = tmp_path / f"natural-{number}.pcx"
        pcxflt.save(path, array, palette=palette)
        assert pcxflt.open(path)[0].depth == depth, (number, depth)


def test_a_file_imagemagick_wrote_reads_as_its_picture(tmp_path, magick):
    rgb = colour_picture(height=35, width=61)
    write_ppm(tmp_path / "source.ppm", rgb)
    magick(tmp_path / "source.ppm", tmp_path / "theirs.pcx")
    np.testing.assert_array_equal(pcxflt.open(tmp_path / "theirs.pcx")[0].read("rgb"), rgb)


def test_imagemagick_reads_the_pages_we_write(tmp_path, magick, identify):
    path = tmp_path / "ours.dcx"
    rgb = colour_picture()
    four, four_palette = indexed_picture(16)
    pcxflt.save(path, rgb)
    pcxflt.add(path, four, palette=four_palette, depth=4)
    assert identify(path) == [(57, 41), (43, 29)]
    for index, expected in enumerate([rgb, four_palette[four]]):
        magick(f"{path}[{index}]", tmp_path / f"page-{index}.ppm")
        np.testing.assert_array_equal(read_ppm(tmp_path / f"page-{index}.ppm"), expected)


def page_colours(path):
    """The RGB pixels of every page."""
    return [page.read("rgb") for page in pcxflt.open(path)]


def test_append_insert_replace_delete(tmp_path):
    path = tmp_path / "book.dcx"
    a = colour_picture(seed=1)
    b = colour_picture(seed=2, height=20, width=30)
    c, c_palette = indexed_picture(16)
    d, d_palette = indexed_picture(256)

    pcxflt.add(path, a)  # creates the file
    pcxflt.add(path, b, mode="append")
    pcxflt.add(path, c, palette=c_palette, page=0, mode="insert")
    pages = page_colours(path)
    assert len(pages) == 3
    np.testing.assert_array_equal(pages[0], c_palette[c])
    np.testing.assert_array_equal(pages[1], a)
    np.testing.assert_array_equal(pages[2], b)

    # An 8-bit page before the edits keeps its palette through them.
    pcxflt.add(path, d, palette=d_palette, depth=8, page=1, mode="insert")
    pcxflt.add(path, b, page=-1, mode="replace")
    pcxflt.add(path, a, page=2, mode="replace")
    pcxflt.delete(path, 0)
    pages = page_colours(path)
    assert len(pages) == 3
    np.testing.assert_array_equal(pages[0], d_palette[d])
    np.testing.assert_array_equal(pages[1], a)
    np.testing.assert_array_equal(pages[2], b)

    pcxflt.add(path, c, palette=c_palette, page=3, mode="insert")  # len(doc): after the last page
    pcxflt.delete(path, -2)
    pages = page_colours(path)
    assert [p.shape for p in pages] == [d.shape + (3,), a.shape, c.shape + (3,)]
    np.testing.assert_array_equal(pages[2], c_palette[c])


def test_document_edits_and_sequence(tmp_path):
    path = tmp_path / "one.pcx"
    a = colour_picture(seed=4)
    pcxflt.save(path, a)
    with pcxflt.open(path) as doc:
        assert [p.index for p in doc] == [0]
        doc.append(black_and_white(), depth=1)
        assert len(doc) == 2 and doc[1].depth == 1 and doc[-1].depth == 1
        doc.replace(0, a[::2, ::2])  # a view with strides: copied contiguous
        assert doc[0].size == (a.shape[1] // 2 + 1, a.shape[0] // 2 + 1)
        np.testing.assert_array_equal(doc[0].read(), a[::2, ::2])
    with open(path, "rb") as f:
        assert f.read(4) == b"\xb1\x68\xde\x3a"  # a second page made it a DCX file
    with pytest.raises(ValueError):
        doc[0].read()


def test_failures_raise_exceptions_naming_the_result(tmp_path):
    missing = tmp_path / "missing.dcx"
    with pytest.raises(pcxflt.OpenFailed) as caught:
        pcxflt.open(missing)
    assert isinstance(caught.value, OSError) and isinstance(caught.value, pcxflt.PcxError)
    assert caught.value.result == "RESULT_OPEN_FAILED" and caught.value.code == -10
    assert str(missing) in str(caught.value) and "RESULT_OPEN_FAILED" in str(caught.value)

    (tmp_path / "text.pcx").write_bytes(b"this is no picture at all, " * 10)
    with pytest.raises(pcxflt.BadFormat) as caught:
        pcxflt.open(tmp_path / "text.pcx")
    assert caught.value.result == "RESULT_BAD_FORMAT"

    path = tmp_path / "two.dcx"
    pcxflt.save(path, colour_picture())
    pcxflt.add(path, colour_picture(seed=9))
    before = path.read_bytes()
    doc = pcxflt.open(path)
    with pytest.raises(IndexError):
        doc[2]
    for call in (lambda: pcxflt.delete(path, 2), lambda: pcxflt.add(path, colour_picture(), page=5, mode="replace"),
                 lambda: pcxflt.add(path, colour_picture(), page=3, mode="insert")):
        with pytest.raises(pcxflt.PageOutOfRange) as caught:
            call()
        assert caught.value.result == "RESULT_PAGE_OUT_OF_RANGE"
    with pytest.raises(pcxflt.BadRequest) as caught:
        pcxflt.add(path, colour_picture(), depth=2)
    assert caught.value.result == "RESULT_BAD_BITS_PER_PIXEL"
    indices, palette = indexed_picture(16)
    with pytest.raises(pcxflt.BadRequest) as caught:
        pcxflt.add(path, indices, palette=palette[:8])  # indices beyond the palette
    assert caught.value.result == "HOST_BAD_PICTURE"
    with pytest.raises(pcxflt.BadRequest):
        pcxflt.add(path, colour_picture().astype(np.float32))
    with pytest.raises(pcxflt.BadRequest):
        doc[0].read("indices")  # a 24-bit page
    assert path.read_bytes() == before  # nothing refused changed the file

    single = tmp_path / "single.pcx"
    pcxflt.save(single, colour_picture())
    with pytest.raises(pcxflt.PcxError) as caught:
        pcxflt.delete(single, 0)
    assert caught.value.result == "RESULT_NOT_MULTIPAGE"
    with pytest.raises(pcxflt.PcxError) as caught:
        pcxflt.open(single, filter=tmp_path / "text.pcx")
    assert caught.value.result == "HOST_FILE_FAILED" and "filter library" in str(caught.value)


def test_numbers_a_pcx_header_cannot_hold_are_refused_with_the_reason(tmp_path):
    path = tmp_path / "numbers.dcx"
    # The resolution is a 16-bit word: 70000 would be stored as 4464.
    for dpi in (70000, 0, -300, (300, 65536), 1e9):
        with pytest.raises(ValueError) as caught:
            pcxflt.save(path, colour_picture(), dpi=dpi)
        assert isinstance(caught.value, pcxflt.BadRequest)
        assert "1 to 65535" in str(caught.value)
        assert not path.exists()
    for dpi in (1, 65535, (40000, 32768)):
        pcxflt.save(path, colour_picture(), dpi=dpi)
        assert pcxflt.open(path)[0].dpi == ((dpi, dpi) if isinstance(dpi, int) else dpi)

    # A header names at most 32766 bytes a line and 32768 pixels a side.
    pcxflt.save(path, colour_picture())
    before = path.read_bytes()
    for array, depth, reason in (
        (np.zeros((1, 32767, 3), np.uint8), None, "takes 32768 bytes, and a PCX header names at most 32766"),
        (np.zeros((2, 32767), np.uint8), 8, "takes 32768 bytes, and a PCX header names at most 32766"),
        (np.zeros((1, 40000), bool), 1, "at most 32768 × 32768 pixels; the picture has 40000 × 1"),
    ):
        for call in (lambda: pcxflt.add(path, array, depth=depth), lambda: pcxflt.save(tmp_path / "new.pcx", array, depth=depth)):
            with pytest.raises(pcxflt.BadRequest) as caught:
                call()
            assert caught.value.result == "HOST_BAD_PICTURE"
            assert reason in str(caught.value) and "not a PCX" not in str(caught.value)
    assert path.read_bytes() == before and not (tmp_path / "new.pcx").exists()
    # The widest lines a header names are saved.
    pcxflt.save(tmp_path / "widest.pcx", np.full((1, 32766), 7, np.uint8), depth=8)
    assert pcxflt.open(tmp_path / "widest.pcx")[0].size == (32766, 1)


def test_a_page_beyond_the_pixel_limit_is_described_but_not_loaded(tmp_path):
    # A header claiming 40000 x 40000 pixels at 8 bits over a few bytes of data.
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, 8])
    header[4:12] = struct.pack("<4h", -20000, -20000, 19999, 19999)  # coordinates are signed
    header[65] = 1
    header[66:68] = struct.pack("<H", 40000)
    path = tmp_path / "claims.pcx"
    path.write_bytes(bytes(header) + b"\x00" * 64)
    page = pcxflt.open(path)[0]
    assert page.size == (40000, 40000) and page.depth == 8
    assert page.palette is None
    for mode in (None, "rgb"):
        with pytest.raises(pcxflt.PcxError) as caught:
            page.read(mode)
        assert caught.value.result == "HOST_PIXEL_LIMIT"


def test_the_filter_named_by_the_environment_is_loaded(tmp_path, monkeypatch):
    path = tmp_path / "page.pcx"
    pcxflt.save(path, colour_picture())
    monkeypatch.setenv("PCX_FILTER", str(tmp_path / "no-such-filter.so"))
    with pytest.raises(pcxflt.PcxError) as caught:
        pcxflt.open(path)
    assert "no-such-filter.so" in str(caught.value)
    build = os.environ.get("PCX_BUILD_DIR")
    if build:
        monkeypatch.setenv("PCX_FILTER", os.path.join(build, "libpcxflt.so"))
        assert len(pcxflt.open(path)) == 1
