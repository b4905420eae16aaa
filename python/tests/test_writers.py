"""Page.save and convert write files of every format through pcxflt's own
writers and tell what they wrote: read back with Pillow (and poppler for
PDF), the pixels are the source page's; the size and SHA-256 are the file's;
damage is carried; a failure leaves nothing behind."""

import hashlib
import io
import shutil
import subprocess
import warnings

import numpy as np
import pytest
from conftest import dcx_file, fax_rows, pcx_page
from PIL import Image

import pcxflt

Image.MAX_IMAGE_PIXELS = None


def source_pages(tmp_path):
    """A DCX file of a 1-bit fax page, an 8-bit palette page and a 24-bit page."""
    rng = np.random.default_rng(2)
    path = tmp_path / "source.dcx"
    indices = rng.integers(0, 256, (31, 45), dtype=np.uint8)
    palette = rng.integers(0, 256, (256, 3), dtype=np.uint8)
    pcxflt.save(path, np.unpackbits(np.frombuffer(b"".join(fax_rows(40, 64)), np.uint8)).reshape(40, -1)[:, :61]
                .astype(bool), depth=1, dpi=200)
    pcxflt.add(path, indices, palette=palette, depth=8)
    pcxflt.add(path, rng.integers(0, 256, (27, 33, 3), dtype=np.uint8), depth=24)
    return path


def pixels_of(path):
    """The file's first page as RGB, read by Pillow; a PDF's picture taken
    out by poppler's pdfimages; a DCX file's first page as the PCX file it
    holds (Pillow's DCX reader looks for an 8-bit page's rows at the file's
    offset 128, not the page's)."""
    if path.suffix == ".pdf":
        if shutil.which("pdfimages") is None:
            pytest.skip("poppler's pdfimages is not installed")
        subprocess.run(["pdfimages", "-png", str(path), str(path.with_suffix(""))], check=True)
        taken = path.with_name(path.stem + "-000.png")
        try:
            with Image.open(taken) as image:
                return np.asarray(image.convert("RGB"))
        finally:
            taken.unlink()
    data = path.read_bytes()
    if path.suffix == ".dcx":
        data = data[int.from_bytes(data[4:8], "little"):]
    with Image.open(io.BytesIO(data)) as image:
        return np.asarray(image.convert("RGB"))


def left_behind(folder, *keep):
    return sorted(p.name for p in folder.iterdir() if p.name not in keep)


@pytest.mark.parametrize("suffix", [".png", ".pnm", ".tiff", ".pdf", ".pcx", ".dcx"])
def test_every_page_saved_reads_back_as_its_pixels(tmp_path, suffix):
    doc = pcxflt.open(source_pages(tmp_path))
    for page in doc:
        target = tmp_path / f"page-{page.index}{suffix}"
        written = page.save(target)
        assert isinstance(written, pcxflt.Written)
        assert (written.path, written.pages, written.damage) == (str(target), (page.index,), ())
        data = target.read_bytes()
        assert written.bytes == len(data) and written.sha256 == hashlib.sha256(data).hexdigest()
        assert np.array_equal(pixels_of(target), page.read("rgb")), (suffix, page.index)
    assert left_behind(tmp_path, "source.dcx") == sorted(f"page-{i}{suffix}" for i in range(3))


def test_a_1_bit_page_goes_into_tiff_as_g4(tmp_path):
    page = pcxflt.open(source_pages(tmp_path))[0]
    page.save(tmp_path / "fax.tif")
    with Image.open(tmp_path / "fax.tif") as image:
        assert image.info["compression"] == "group4" and image.mode == "1"


def test_format_names_the_format_where_the_name_does_not(tmp_path):
    page = pcxflt.open(source_pages(tmp_path))[1]
    for name, format, expected in (("page.out", "png", "PNG"), ("page.png", "PNG", "PNG"),
                                   ("noname", ".tiff", "TIFF"), ("page.img", "pcx", "PCX")):
        written = page.save(tmp_path / name, format=format)
        assert written.path == str(tmp_path / name)
        with Image.open(tmp_path / name) as image:
            assert image.format == expected
        assert written.sha256 == hashlib.sha256((tmp_path / name).read_bytes()).hexdigest()
    assert left_behind(tmp_path, "source.dcx") == ["noname", "page.img", "page.out", "page.png"]
    folder = tmp_path / "folder"
    folder.mkdir()
    written = page.save(folder, format="png")
    assert written.path == str(folder / "source.png") and (folder / "source.png").exists()


def cut_dcx(tmp_path):
    """A DCX file whose second page ends inside row 739 of 1100."""
    rows = fax_rows(1100, 500)
    data, starts = pcx_page(rows, 500)
    whole = pcx_page(fax_rows(20, 30, seed=1), 30)[0]
    cut = data[: (starts[738] + starts[739]) // 2]
    path = tmp_path / "cut.dcx"
    path.write_bytes(b"\xb1\x68\xde\x3a" + np.array([16, 16 + len(whole), 0], "<u4").tobytes() + whole + cut)
    return path


def test_damage_is_carried_into_what_was_written_and_strict_writes_nothing(tmp_path):
    path = cut_dcx(tmp_path)
    page = pcxflt.open(path)[1]
    written = page.save(tmp_path / "cut.png")
    (damage,) = written.damage
    assert damage.page == 1 and abs(damage.row - 739) <= 1 and "of 1100" in damage.message
    assert written.pages == (1,)
    (whole, cut) = pcxflt.convert(path, tmp_path / "page-%d.png")
    assert (whole.pages, whole.damage) == ((0,), ())
    assert cut.pages == (1,) and cut.damage == written.damage
    (both,) = pcxflt.convert(path, tmp_path / "both.tiff")
    assert both.pages == (0, 1) and both.damage == written.damage
    before = left_behind(tmp_path)

    with pytest.raises(pcxflt.DamagedPage) as caught:
        page.save(tmp_path / "strict.png", strict=True)
    assert caught.value.page == 1 and caught.value.filename == str(path)
    with pytest.raises(pcxflt.DamagedPage):
        pcxflt.convert(path, tmp_path / "strict.tiff", strict=True)
    assert left_behind(tmp_path) == before


def test_a_failed_save_leaves_no_file_and_no_temporary_one(tmp_path):
    source = source_pages(tmp_path)
    big = pcxflt.open(source, max_pixels=1000)
    cases = [
        (lambda: big[1].save(tmp_path / "big.png"), pcxflt.PixelLimit),
        (lambda: big[1].save(tmp_path / "big.out", format="png"), pcxflt.PixelLimit),
        (lambda: pcxflt.convert(source, tmp_path / "big.tiff", max_pixels=1000), pcxflt.PixelLimit),
        (lambda: pcxflt.open(source)[2].save(tmp_path / "bad.png", depth=3), pcxflt.BadRequest),
        (lambda: pcxflt.open(source)[0].save(tmp_path / "page.nothing"), pcxflt.BadRequest),
        (lambda: pcxflt.open(source)[0].save(tmp_path / "page.png", format="nothing"), pcxflt.BadRequest),
        (lambda: pcxflt.open(source)[0].save(tmp_path / "missing" / "page.png"), pcxflt.PcxError),
    ]
    for call, error in cases:
        with pytest.raises(error):
            call()
        assert left_behind(tmp_path, "source.dcx") == []


def test_a_document_of_a_file_object_saves_and_names_the_callers_file(tmp_path):
    path = cut_dcx(tmp_path)
    with path.open("rb") as f:
        doc = pcxflt.open(f)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        written = doc[0].save(tmp_path / "first.png")
    assert np.array_equal(pixels_of(tmp_path / "first.png"), doc[0].read("rgb"))
    assert written.pages == (0,)
    (damage,) = doc[1].save(tmp_path / "second.png").damage
    assert damage.page == 1 and "pcxflt-" not in damage.message
    with pytest.raises(pcxflt.DamagedPage) as caught:
        doc[1].save(tmp_path / "strict.png", strict=True)
    assert str(path) in str(caught.value) and "pcxflt-" not in str(caught.value)
    assert caught.value.filename == str(path) and caught.value.page == 1
    assert left_behind(tmp_path) == ["cut.dcx", "first.png", "second.png"]


def test_convert_returns_a_written_file_for_each_file(tmp_path):
    source = source_pages(tmp_path)
    files = pcxflt.convert(source, tmp_path / "p-%d.png", pages=[0, -1])
    assert [(w.path, w.pages) for w in files] == [(str(tmp_path / "p-1.png"), (0,)),
                                                  (str(tmp_path / "p-3.png"), (2,))]
    for w in files:
        assert w.sha256 == hashlib.sha256(open(w.path, "rb").read()).hexdigest()
    # What was written before a failure comes with it.
    broken = tmp_path / "broken.dcx"
    broken.write_bytes(dcx_file([pcx_page(fax_rows(9, 20, seed=i), 20)[0] for i in range(3)], past_end=[1]))
    with pytest.raises(pcxflt.PcxError) as caught:
        pcxflt.convert(broken, tmp_path / "q-%d.png", keep_going=True)
    assert [w.pages for w in caught.value.written] == [(0,), (2,)]
    assert caught.value.filename == str(broken) and "page 2" in str(caught.value)
