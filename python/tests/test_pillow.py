"""The Pillow plugin: Image.open reads every page of DCX files and PCX pages
of every depth through the filter; Image.save writes PCX and DCX."""

import io
import os
import struct

import numpy as np
import pytest
from PIL import Image

import pcxflt
import pcxflt.pillow
from conftest import colour_picture, indexed_picture, read_ppm


def rle(data):
    """Run-length encodes bytes as PCX does, one byte at a time."""
    out = bytearray()
    for byte in data:
        if byte >= 0xC0:
            out.append(0xC1)
        out.append(byte)
    return bytes(out)


def single_plane_four_bit_pcx(indices, palette):
    """A PCX file of one plane of 4 bits a pixel, laid out here byte by byte."""
    height, width = indices.shape
    line = (width * 4 + 7) // 8
    line += line % 2
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, 4])
    header[4:12] = struct.pack("<4H", 0, 0, width - 1, height - 1)
    header[12:16] = struct.pack("<2H", 96, 96)
    header[16:64] = palette.tobytes()
    header[65] = 1  # planes
    header[66:68] = struct.pack("<H", line)
    header[68:70] = struct.pack("<H", 1)
    body = bytearray()
    for row in indices:
        packed = bytearray(line)
        for x, index in enumerate(row):
            packed[x // 2] |= int(index) << (4 if x % 2 == 0 else 0)
        body += rle(packed)
    return bytes(header) + bytes(body)


def test_a_single_plane_four_bit_pcx_opens(tmp_path):
    indices, palette = indexed_picture(16, height=13, width=27)
    path = tmp_path / "poster.pcx"
    path.write_bytes(single_plane_four_bit_pcx(indices, palette))
    with Image.open(path) as im:
        assert im.format == "PCX" and im.mode == "P" and im.size == (27, 13)
        assert im.info["dpi"] == (96, 96)
        np.testing.assert_array_equal(np.asarray(im.convert("RGB")), palette[indices])


def test_every_page_of_a_dcx_file_through_seek(tmp_path):
    rgb = colour_picture()
    four, four_palette = indexed_picture(16)
    bw = (np.arange(20 * 33).reshape(20, 33) % 3 == 0)
    grey = (np.arange(256, dtype=np.uint8)[None, :].repeat(9, axis=0))
    path = tmp_path / "book.dcx"
    pcxflt.save(path, rgb, dpi=300)
    pcxflt.add(path, four, palette=four_palette, depth=4)
    pcxflt.add(path, bw, depth=1)
    pcxflt.add(path, grey, depth=8)
    expected = [
        ("RGB", rgb),
        ("P", four_palette[four]),
        ("1", np.repeat((bw * 255).astype(np.uint8)[..., None], 3, axis=2)),
        ("L", np.repeat(grey[..., None], 3, axis=2)),
    ]
    with Image.open(path) as im:
        assert im.format == "DCX"
        assert im.n_frames == 4 and im.is_animated
        assert im.info["dpi"] == (300, 300)
        for frame in [0, 1, 2, 3, 1, 0]:  # back and forth
            im.seek(frame)
            assert im.tell() == frame
            mode, colours = expected[frame]
            assert im.mode == mode
            assert im.size == (colours.shape[1], colours.shape[0])
            np.testing.assert_array_equal(np.asarray(im.convert("RGB")), colours)
        with pytest.raises(EOFError):
            im.seek(4)


def test_save_all_writes_a_dcx_file_that_imagemagick_reads(tmp_path, magick, identify):
    rgb = Image.fromarray(colour_picture())
    gradient = Image.linear_gradient("L").resize((64, 48))
    bw = gradient.point(lambda v: 255 if v >= 128 else 0).convert("1")
    few = rgb.quantize(colors=16)
    path = tmp_path / "made-by-pillow.dcx"
    rgb.save(path, save_all=True, append_images=[gradient, bw, few], dpi=(200, 100))

    with open(path, "rb") as f:
        assert f.read(4) == b"\xb1\x68\xde\x3a"
    doc = pcxflt.open(path)
    assert [page.depth for page in doc] == [24, 8, 1, 8]
    assert doc[0].dpi == (200, 100)
    assert identify(path) == [(57, 41), (64, 48), (64, 48), (57, 41)]
    for index, picture in enumerate([rgb, gradient, bw, few]):
        expected = np.asarray(picture.convert("RGB"))
        magick(f"{path}[{index}]", tmp_path / f"page-{index}.ppm")
        # ImageMagick 6 reads every 1-bit PCX page with 0 as white, whatever
        # its palette says (tests/peers records the same of netpbm's files).
        theirs = expected if picture.mode != "1" else 255 - expected
        np.testing.assert_array_equal(read_ppm(tmp_path / f"page-{index}.ppm"), theirs)
        with Image.open(path) as im:
            im.seek(index)
            np.testing.assert_array_equal(np.asarray(im.convert("RGB")), expected)


def test_a_dcx_file_opened_and_saved_keeps_its_pages(tmp_path):
    rgb = colour_picture()
    four, four_palette = indexed_picture(16)
    eight, eight_palette = indexed_picture(256)
    bw = np.arange(17 * 23).reshape(17, 23) % 5 == 0
    source = tmp_path / "source.dcx"
    pcxflt.save(source, bw, depth=1)
    pcxflt.add(source, four, palette=four_palette, depth=4)
    pcxflt.add(source, eight, palette=eight_palette, depth=8)
    pcxflt.add(source, rgb, depth=24)
    with Image.open(source) as im:
        im.save(tmp_path / "copy.dcx", save_all=True)
    pages = list(pcxflt.open(source))
    copies = list(pcxflt.open(tmp_path / "copy.dcx"))
    assert [p.depth for p in copies] == [p.depth for p in pages] == [1, 4, 8, 24]
    for page, copy in zip(pages, copies):
        np.testing.assert_array_equal(copy.read("rgb"), page.read("rgb"))


def test_save_one_page_at_a_depth(tmp_path):
    few = Image.fromarray(colour_picture()).quantize(colors=12)
    path = tmp_path / "few.pcx"
    few.save(path, depth=4)
    assert pcxflt.open(path)[0].depth == 4
    with Image.open(path) as im:
        assert im.format == "PCX" and im.n_frames == 1 and not im.is_animated
        np.testing.assert_array_equal(np.asarray(im.convert("RGB")), np.asarray(few.convert("RGB")))

    # Modes without a PCX counterpart are saved as RGB.
    rgba = Image.fromarray(colour_picture()).convert("RGBA")
    rgba.save(tmp_path / "rgba.dcx")
    assert pcxflt.open(tmp_path / "rgba.dcx")[0].depth == 24


@pytest.mark.parametrize("carried, stored", [((300, 200), (300, 200)), ((72.0, 72.0), (72, 72)),
                                             ((0, 0), (0, 0)), ((100000, 100000), (0, 0))])
def test_an_images_own_resolution_is_kept_where_a_header_holds_it(tmp_path, carried, stored):
    im = Image.fromarray(colour_picture())
    im.info["dpi"] = carried
    im.save(tmp_path / "carried.pcx")
    assert pcxflt.open(tmp_path / "carried.pcx")[0].dpi == stored
    # A resolution asked for is never dropped: one the header cannot hold is refused.
    with pytest.raises(pcxflt.BadRequest):
        im.save(tmp_path / "asked.pcx", dpi=(100000, 100000))


def test_file_objects_in_and_out():
    rgb = Image.fromarray(colour_picture(seed=11))
    grey = rgb.convert("L")
    out = io.BytesIO()
    rgb.save(out, format="DCX", save_all=True, append_images=[grey])
    data = out.getvalue()
    assert data[:4] == b"\xb1\x68\xde\x3a"
    with Image.open(io.BytesIO(data)) as im:
        assert im.format == "DCX" and im.n_frames == 2
        np.testing.assert_array_equal(np.asarray(im), np.asarray(rgb))
        im.seek(1)
        np.testing.assert_array_equal(np.asarray(im.convert("L")), np.asarray(grey))


def test_a_damaged_file_is_refused(tmp_path):
    path = tmp_path / "cut.dcx"
    pcxflt.save(path, colour_picture())
    path.write_bytes(path.read_bytes()[:6])  # the directory cut short
    with pytest.raises((pcxflt.PcxError, Image.UnidentifiedImageError)):
        Image.open(path).load()


def test_a_failed_save_names_the_callers_file(tmp_path):
    rgb = Image.fromarray(colour_picture())
    target = tmp_path / "asked.dcx"
    with pytest.raises(pcxflt.BadRequest) as caught:
        rgb.save(target, depth=2)
    assert caught.value.result == "RESULT_BAD_BITS_PER_PIXEL"
    assert str(caught.value).startswith(f"{target}: RESULT_BAD_BITS_PER_PIXEL (-27): ")
    with pytest.raises(pcxflt.BadRequest) as caught:
        rgb.save(io.BytesIO(), format="PCX", depth=2)
    assert str(caught.value).startswith("<BytesIO>: RESULT_BAD_BITS_PER_PIXEL (-27): ")
    assert "out." not in str(caught.value) and "pcxflt-" not in str(caught.value)

    # More frames than a DCX directory lists: refused before a page is written.
    tiny = Image.new("L", (1, 1))
    for count in (1024, 1201):
        with pytest.raises(pcxflt.BadRequest) as caught:
            tiny.save(target, save_all=True, append_images=[tiny] * (count - 1))
        assert str(caught.value) == f"{target}: {count} pages were given to save, and a DCX file holds at most 1023."
        assert not target.exists()


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "pcx-writers")


def fixture(name):
    return os.path.join(FIXTURES, name)


@pytest.mark.parametrize("name, page, picture", [
    ("gm-raw-1bit.pcx", 0, "gm-raw-1bit.pbm"),
    ("gm-raw-8bit.pcx", 0, "gm-raw-8bit.ppm"),
    ("gm-raw-24bit.pcx", 0, "gm-raw-24bit.ppm"),
    ("gm-raw-book.dcx", 0, "gm-raw-8bit.ppm"),
    ("gm-raw-book.dcx", 1, "gm-raw-24bit.ppm"),
    ("gm-raw-book.dcx", 2, "gm-raw-1bit.pbm"),
])
def test_pages_graphicsmagick_stores_uncompressed_read_as_their_raw_rows(name, page, picture):
    # GraphicsMagick's pages of encoding 0, exactly their raw rows (and the
    # trailer) long, their rows holding bytes of 0xC0 and above: the pictures
    # gm convert was given, through pcxflt and through the plugin.
    given = np.asarray(Image.open(fixture(picture)).convert("RGB"))
    np.testing.assert_array_equal(pcxflt.open(fixture(name))[page].read("rgb"), given)
    with Image.open(fixture(name)) as im:
        im.seek(page)
        np.testing.assert_array_equal(np.asarray(im.convert("RGB")), given)


def tga_with_an_id(path, size):
    """A TGA file whose image ID of 10 bytes makes its first bytes 0A 00, as a
    PCX file of version 0 starts."""
    pixels = np.arange(size[0] * size[1] * 3, dtype=np.uint8).reshape(size[1], size[0], 3)
    Image.fromarray(pixels).save(path, id_section=b"0123456789")
    assert open(path, "rb").read(2) == b"\x0a\x00"
    return pixels


def test_a_file_that_is_not_pcx_or_dcx_is_left_to_the_plugins_after_ours(tmp_path):
    # Shorter than a PCX header: Pillow's TGA plugin, registered after ours, opens it.
    pixels = tga_with_an_id(tmp_path / "small.tga", (2, 2))
    with Image.open(tmp_path / "small.tga") as im:
        assert im.format == "TGA"
        np.testing.assert_array_equal(np.asarray(im.convert("RGB")), pixels)
    # Formats pcxflt.open reads too are no PCX or DCX of the image classes.
    Image.fromarray(colour_picture()).save(tmp_path / "colour.png")
    pcxflt.convert(str(tmp_path / "colour.png"), str(tmp_path / "colour.tiff"))
    for name in ("small.tga", "colour.png", "colour.tiff"):
        for cls in (pcxflt.pillow.PcxImageFile, pcxflt.pillow.DcxImageFile):
            with pytest.raises(SyntaxError):
                cls(str(tmp_path / name))


def test_a_pcx_the_filter_cannot_read_raises_oserror(tmp_path):
    words = "4 planes of 8 bits: RGBA PCX is not a depth the filter reads"
    rgba = fixture("kde-rgba-4-planes-of-8-bits.pcx")
    with pytest.raises(pcxflt.BadFormat) as caught:
        pcxflt.open(rgba)[0].depth
    assert f"{rgba}: page 1: RESULT_BAD_FORMAT (-9): {words}." in str(caught.value)
    # A TGA file as long as a PCX header, whose first bytes make one of no
    # depth: an OSError, as from Pillow's own plugin.
    tga_with_an_id(tmp_path / "large.tga", (20, 20))
    path = tmp_path / "book.dcx"
    pcxflt.save(path, colour_picture())
    path.write_bytes(path.read_bytes()[:6])  # the directory cut short
    for name, message in ((rgba, words), (str(tmp_path / "large.tga"), "RESULT_BAD_FORMAT"),
                          (str(path), "RESULT_BAD_FORMAT")):
        with pytest.raises(OSError) as caught:
            Image.open(name)
        assert not isinstance(caught.value, (ValueError, SyntaxError))
        assert isinstance(caught.value, pcxflt.PcxError)
        assert message in str(caught.value)
    # A DCX file whose second page is RGBA: its first page reads, and the
    # second is named when it is reached.
    book = tmp_path / "rgba.dcx"
    pcxflt.save(book, colour_picture())
    pcxflt.add(book, colour_picture())
    data = bytearray(book.read_bytes())
    second = struct.unpack_from("<I", data, 8)[0]
    page = open(rgba, "rb").read()
    book.write_bytes(bytes(data[:second]) + page)
    with Image.open(book) as im:
        assert im.n_frames == 2
        assert np.array_equal(np.asarray(im.convert("RGB")), colour_picture())
        with pytest.raises(OSError) as caught:
            im.seek(1)
    assert f"{book}: page 2: RESULT_BAD_FORMAT (-9): {words}." in str(caught.value)


def over_white(colour, alpha):
    """pcxtool's rule (overWhite in picture/ImageFilesInternal.h)."""
    return (colour * alpha + 255 * (255 - alpha) + 127) // 255


@pytest.mark.parametrize("mode", ["RGBA", "LA", "PA", "P with transparency"])
def test_alpha_is_laid_over_white_as_pcxtool_lays_it(tmp_path, mode):
    # Red at every alpha, and at alpha 0 and 128: white and (255, 127, 127).
    alpha = np.arange(256, dtype=np.uint8).reshape(16, 16)
    rgba = np.zeros((16, 16, 4), dtype=np.uint8)
    rgba[..., 0], rgba[..., 3] = 255, alpha
    rgba[0, 1, :3] = (0, 200, 90)
    if mode == "RGBA":
        im = Image.fromarray(rgba, "RGBA")
    elif mode == "LA":
        im = Image.fromarray(np.dstack([np.full((16, 16), 76, np.uint8), alpha]), "LA")
    elif mode == "PA":
        im = Image.fromarray(rgba[..., :3], "RGB").quantize(4).convert("PA")
        im.putalpha(Image.fromarray(alpha))
    else:
        im = Image.fromarray(rgba[..., :3], "RGB").quantize(4)
        im.info["transparency"] = int(np.asarray(im)[0, 0])
    made = tmp_path / "alpha.png"
    (im.convert("RGBA") if mode == "PA" else im).save(made)  # PNG holds no PA
    im.save(tmp_path / "plugin.pcx")
    pcxflt.convert(str(made), str(tmp_path / "pcxtool.pcx"))
    ours = pcxflt.open(tmp_path / "plugin.pcx")[0].read("rgb")
    np.testing.assert_array_equal(ours, pcxflt.open(tmp_path / "pcxtool.pcx")[0].read("rgb"))
    if mode == "RGBA":
        assert ours[0, 0].tolist() == [255, 255, 255]
        assert ours[8, 0].tolist() == [255, 127, 127]  # alpha 128
        want = over_white(rgba[..., :3].astype(np.uint32), rgba[..., 3:].astype(np.uint32))
        np.testing.assert_array_equal(ours, want.astype(np.uint8))
    elif mode == "LA":
        assert pcxflt.open(tmp_path / "plugin.pcx")[0].depth == 8
        np.testing.assert_array_equal(ours[..., 0], over_white(76, alpha.astype(np.uint32)).astype(np.uint8))
    else:
        assert ours[0, 0].tolist() == [255, 255, 255]
