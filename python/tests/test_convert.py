"""pcxflt.open of files of other formats, and pcxflt.convert: a fax of
three pages as a G4 TIFF and as a PDF (both written by Pillow, CCITT G4
inside), opened read-only, converted into DCX files and read back, in this
process, pixel for pixel."""

import hashlib
import io
import os
import subprocess
import threading

import numpy as np
import pytest
from PIL import Image

import pcxflt
from conftest import write_ppm
from test_gil import counter_advances_during

HEIGHT, WIDTH = 23, 37


def fax_page(page):
    """Black and white, each page's pattern its own: True is white."""
    return (np.add.outer(np.arange(HEIGHT) * page, np.arange(WIDTH) + 3 * page) & 4) != 0


def fax_rgb(page):
    return np.repeat(fax_page(page)[:, :, None], 3, axis=2).astype(np.uint8) * 255


@pytest.fixture
def fax(tmp_path):
    """The fax as a G4 TIFF and as a PDF of G4 pages, by Pillow."""
    pages = [Image.fromarray(fax_page(p)).convert("1") for p in (1, 2, 3)]
    tiff = tmp_path / "fax.tiff"
    pdf = tmp_path / "fax.pdf"
    pages[0].save(tiff, save_all=True, append_images=pages[1:], compression="group4", dpi=(204, 196))
    pages[0].save(pdf, save_all=True, append_images=pages[1:], resolution=200)
    return {"tiff": tiff, "pdf": pdf}


@pytest.fixture
def no_subprocess(monkeypatch):
    """Any attempt to start a program fails the test."""

    def refused(*args, **kwargs):
        raise AssertionError(f"a subprocess was started: {args}")

    monkeypatch.setattr(subprocess.Popen, "__init__", refused)
    for name in ("system", "fork", "posix_spawn", "posix_spawnp", "execv", "execvp"):
        if hasattr(os, name):
            monkeypatch.setattr(os, name, refused)


@pytest.mark.parametrize("kind, dpi", [("tiff", (204, 196)), ("pdf", (200, 200))])
def test_a_fax_converts_to_dcx_and_reads_back(tmp_path, fax, no_subprocess, kind, dpi):
    source = pcxflt.open(fax[kind])
    assert len(source) == 3
    for page in source:
        assert page.size == (WIDTH, HEIGHT) and page.depth == 1 and page.dpi == dpi
        assert page.image_size == 0  # bytes of a page are told of PCX and DCX files
        assert (page.read("rgb") == fax_rgb(page.index + 1)).all()
        # Indices through the palette give the same page.
        assert (page.palette[page.read()] == fax_rgb(page.index + 1)).all()

    target = tmp_path / f"fax-{kind}.dcx"
    # One file written, told with its size and checksum.
    (written,) = pcxflt.convert(fax[kind], target)
    assert (written.path, written.pages, written.damage) == (str(target), (0, 1, 2), ())
    assert written.bytes == target.stat().st_size
    assert written.sha256 == hashlib.sha256(target.read_bytes()).hexdigest()
    converted = pcxflt.open(target)
    assert len(converted) == 3
    for page in converted:
        assert page.depth == 1 and page.dpi == dpi
        assert (page.read("rgb") == source[page.index].read("rgb")).all()
        assert (page.read("rgb") == fax_rgb(page.index + 1)).all()


def test_a_file_of_another_format_is_read_only(tmp_path, fax):
    before = fax["tiff"].read_bytes()
    stat = os.stat(fax["tiff"])
    with pcxflt.open(fax["tiff"]) as doc:
        for edit in (lambda: doc.append(fax_rgb(1)), lambda: doc.insert(0, fax_rgb(1)),
                     lambda: doc.replace(0, fax_rgb(1)), lambda: doc.delete(0)):
            with pytest.raises(pcxflt.BadRequest, match="the file is a TIFF file, which pcxdoc reads but does not edit"):
                edit()
        assert len(doc) == 3
    with pytest.raises(pcxflt.BadRequest):
        pcxflt.add(fax["tiff"], fax_rgb(1))
    assert fax["tiff"].read_bytes() == before and os.stat(fax["tiff"]).st_mtime_ns == stat.st_mtime_ns
    # A file object of TIFF bytes opens too, by its content.
    with pcxflt.open(io.BytesIO(before)) as doc:
        assert len(doc) == 3 and (doc[2].read("rgb") == fax_rgb(3)).all()


def test_convert_options(tmp_path, fax):
    # The pages as pcxtool lists them, or as Python indices: the same file.
    by_text = tmp_path / "text.dcx"
    by_index = tmp_path / "index.dcx"
    pcxflt.convert(fax["tiff"], by_text, pages="last,1", depth=8, dpi=(300, 150))
    pcxflt.convert(fax["tiff"], by_index, pages=[-1, 0], depth=8, dpi=(300, 150))
    assert by_text.read_bytes() == by_index.read_bytes()
    doc = pcxflt.open(by_text)
    assert [(p.depth, p.dpi) for p in doc] == [(8, (300, 150))] * 2
    assert (doc[0].read("rgb") == fax_rgb(3)).all() and (doc[1].read("rgb") == fax_rgb(1)).all()

    # A file per page by the pattern, in a format of one page; and a folder.
    pcxflt.convert(fax["pdf"], tmp_path / "page-%d.png", pages=range(1, 3))
    assert sorted(p.name for p in tmp_path.glob("page-*")) == ["page-2.png", "page-3.png"]
    assert (pcxflt.open(tmp_path / "page-3.png")[0].read("rgb") == fax_rgb(3)).all()
    pcxflt.convert(fax["tiff"], str(tmp_path / "folder") + "/", format="pcx", pages=1)
    assert (pcxflt.open(tmp_path / "folder" / "fax.pcx")[0].read("rgb") == fax_rgb(2)).all()

    # Into a one-page format, without pages named: page 1.
    pcxflt.convert(fax["tiff"], tmp_path / "first.pcx")
    assert (pcxflt.open(tmp_path / "first.pcx")[0].read("rgb") == fax_rgb(1)).all()


@pytest.mark.parametrize(
    "arguments, error, text",
    [
        ({"pages": "9"}, pcxflt.PageOutOfRange, "page 9: RESULT_PAGE_OUT_OF_RANGE (-310): the file has 3 pages."),
        ({"pages": "2-x"}, pcxflt.BadRequest, "'2-x' is not a list of pages such as 1-3,5,last"),
        ({"pages": [3]}, pcxflt.PageOutOfRange, "the file has 3 pages."),
        ({"pages": "1-2", "target": "one.pcx"}, pcxflt.BadRequest, "holds one page and 2 were asked for"),
        ({"pages": [0, 0], "target": "p-%d.pcx"}, pcxflt.BadRequest, "is taken twice"),
        ({"depth": 2}, pcxflt.BadRequest, "RESULT_BAD_BITS_PER_PIXEL"),
        ({"dpi": 0}, pcxflt.BadRequest, "dpi is 1 to 65535"),
        ({"quality": 101}, pcxflt.BadRequest, "the quality is 1 to 100"),
        ({"target": "out.xyz"}, pcxflt.BadRequest, "cannot tell an output format from"),
        ({"source": "missing.tiff"}, pcxflt.NoSuchFile, "missing.tiff"),
    ],
)
def test_convert_refuses_before_writing(tmp_path, fax, arguments, error, text):
    arguments = dict(arguments)
    source = arguments.pop("source", None)
    source = tmp_path / source if source else fax["tiff"]
    target = tmp_path / arguments.pop("target", "out.dcx")
    before = set(tmp_path.iterdir())
    with pytest.raises(error) as raised:
        pcxflt.convert(source, target, **arguments)
    assert text in str(raised.value)
    assert set(tmp_path.iterdir()) == before


def test_convert_errors_are_the_packages(tmp_path):
    with pytest.raises(pcxflt.NoSuchFile) as raised:
        pcxflt.convert(tmp_path / "missing.tiff", tmp_path / "out.dcx")
    assert isinstance(raised.value, FileNotFoundError) and raised.value.filename == str(tmp_path / "missing.tiff")
    notes = tmp_path / "notes.txt"
    notes.write_text("not a picture\n")
    # As pcxtool convert says it (HOST_BAD_PICTURE).
    with pytest.raises(pcxflt.BadRequest, match="the file is not a picture this build reads"):
        pcxflt.convert(notes, tmp_path / "out.dcx")
    with pytest.raises(TypeError):
        pcxflt.convert(notes, tmp_path / "out.dcx", pages=[1.5])


def test_keep_going_writes_what_it_can_and_tells_every_failure(tmp_path):
    # A file that goes on past a missing input has no page to write: both
    # failures are in the message, raised as the first one's exception.
    with pytest.raises(pcxflt.NoSuchFile) as raised:
        pcxflt.convert(tmp_path / "missing.tiff", tmp_path / "out.dcx", keep_going=True)
    lines = str(raised.value).splitlines()
    assert len(lines) == 2, lines
    assert lines == [
        f"{tmp_path / 'missing.tiff'}: RESULT_OPEN_FAILED (-10): the file could not be opened: No such file or directory.",
        f"{tmp_path / 'out.dcx'}: HOST_BAD_REQUEST (-1006): there is no page to write.",
    ]
    assert not (tmp_path / "out.dcx").exists()


def test_convert_releases_the_gil(tmp_path):
    """Two conversions of a large picture beside a counting thread: the count
    goes on during each call (see test_gil)."""
    rng = np.random.default_rng(11)
    source = tmp_path / "large.ppm"
    write_ppm(source, rng.integers(0, 256, (2400, 3200, 3), dtype=np.uint8))
    names = iter([tmp_path / "a.dcx", tmp_path / "b.dcx"])
    lock = threading.Lock()

    def convert():
        with lock:
            target = next(names)
        pcxflt.convert(source, target)
        return target

    advances, targets = counter_advances_during(convert)
    for target in targets:
        assert pcxflt.open(target)[0].size == (3200, 2400)
    assert min(advances) >= 3, advances
