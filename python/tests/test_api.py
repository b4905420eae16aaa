"""pcxflt's own interface: pages saved at every depth read back as saved,
DCX edits, and failures as exceptions that name the result."""

import errno
import io
import os
import pathlib
import pickle
import re
import shutil
import struct
import subprocess
import sys
import tempfile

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


def test_append_to_a_missing_file_makes_the_dcx_file_pcxtool_add_makes(tmp_path):
    build = os.environ.get("PCX_BUILD_DIR")
    if not build or not os.path.exists(os.path.join(build, "pcxtool")):
        pytest.skip("PCX_BUILD_DIR names no build folder")
    picture = colour_picture(seed=4)
    ours = tmp_path / "ours.pcx"
    pcxflt.add(ours, picture)
    # The same picture through pcxtool add, from a PPM of it.
    ppm = tmp_path / "page.ppm"
    height, width = picture.shape[:2]
    ppm.write_bytes(b"P6\n%d %d\n255\n" % (width, height) + picture.tobytes())
    theirs = tmp_path / "theirs.pcx"
    subprocess.run([os.path.join(build, "pcxtool"), "add", str(theirs), str(ppm)], check=True)
    assert ours.read_bytes()[:4] == b"\xb1\x68\xde\x3a"  # a DCX file, whatever its name
    assert ours.read_bytes() == theirs.read_bytes()
    with pcxflt.open(ours) as doc:
        assert len(doc) == 1
        np.testing.assert_array_equal(doc[0].read(), picture)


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


def claiming_header():
    """A header claiming 40000 x 40000 pixels at 8 bits over a few bytes of data."""
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, 8])
    header[4:12] = struct.pack("<4h", -20000, -20000, 19999, 19999)  # coordinates are signed
    header[65] = 1
    header[66:68] = struct.pack("<H", 40000)
    return bytes(header) + b"\x00" * 64


def test_a_page_beyond_the_pixel_limit_is_described_but_not_loaded(tmp_path):
    path = tmp_path / "claims.pcx"
    path.write_bytes(claiming_header())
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


# (what is at the name, the exception class, what it also is, errno)
def unopenable_cases(tmp_path):
    (tmp_path / "plain").write_bytes(b"")
    return [
        (tmp_path / "missing.dcx", pcxflt.NoSuchFile, FileNotFoundError, errno.ENOENT),
        (tmp_path, pcxflt.IsAFolder, IsADirectoryError, errno.EISDIR),
        (tmp_path / "plain" / "under-a-file.pcx", pcxflt.OpenFailed, OSError, errno.ENOTDIR),
    ]


@pytest.mark.parametrize("kind", [str, pathlib.Path, os.fsencode])
def test_a_file_that_cannot_be_opened_is_the_operating_systems_error(tmp_path, kind):
    for path, cls, builtin, number in unopenable_cases(tmp_path):
        given = kind(path)
        with pytest.raises(builtin) as caught:
            pcxflt.open(given)
        error = caught.value
        assert type(error) is cls and isinstance(error, pcxflt.OpenFailed) and isinstance(error, pcxflt.PcxError)
        assert error.errno == number and error.strerror == os.strerror(number)
        assert error.filename == os.fspath(given)  # as open() gives it: str, or bytes for bytes
        assert error.result == "RESULT_OPEN_FAILED" and error.code == -10
        assert str(path) in str(error) and "RESULT_OPEN_FAILED" in str(error)
        # The ways the package's errors are caught keep working.
        assert isinstance(error, OSError)
        assert isinstance(error, FileNotFoundError) == (number == errno.ENOENT)

        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is cls and str(copy) == str(error)
        assert (copy.code, copy.result, copy.errno, copy.strerror, copy.filename) == (
            error.code, error.result, error.errno, error.strerror, error.filename)


DENIED = r"""
import errno, sys
import pcxflt
try:
    pcxflt.open(sys.argv[1])
except PermissionError as error:
    assert isinstance(error, pcxflt.PermissionDenied) and isinstance(error, pcxflt.OpenFailed)
    assert error.errno == errno.EACCES and error.filename == sys.argv[1], (error.errno, error.filename)
    assert error.result == "RESULT_OPEN_FAILED"
    print("PermissionError", error)
"""


def test_a_file_that_may_not_be_read_is_a_permission_error(tmp_path):
    # root reads every file: the open is tried as nobody then.
    folder = tempfile.mkdtemp(prefix="pcxflt-denied-")
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "locked.pcx")
        pcxflt.save(path, colour_picture())
        os.chmod(path, 0)
        user = {"user": 65534} if os.geteuid() == 0 else {}
        out = subprocess.run([sys.executable, "-c", DENIED, path], capture_output=True, text=True,
                             env=dict(os.environ), cwd="/", **user)
        if user and "ModuleNotFoundError: No module named 'pcxflt'" in out.stderr:
            pytest.skip("the build folder is not readable by nobody")
        assert out.returncode == 0, out.stderr
        assert out.stdout.startswith("PermissionError " + path + ": RESULT_OPEN_FAILED")
    finally:
        shutil.rmtree(folder, True)


def test_every_exception_survives_pickling():
    for error in (pcxflt.BadFormat(-9, "RESULT_BAD_FORMAT", "x.pcx: no PCX file."),
                  pcxflt.PageOutOfRange(-310, "RESULT_PAGE_OUT_OF_RANGE", "x.dcx: page 9: there is none."),
                  pcxflt.OpenFailed(-10, "RESULT_OPEN_FAILED", "x.pcx: could not be opened.", errno.EIO,
                                    "Input/output error", "x.pcx")):
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is type(error) and str(copy) == str(error)
        assert (copy.code, copy.result, copy.message) == (error.code, error.result, error.message)
    assert copy.errno == errno.EIO and copy.filename == "x.pcx"


def test_the_version_is_pcxtools(tmp_path):
    build = os.environ.get("PCX_BUILD_DIR")
    if not build:
        pytest.skip("PCX_BUILD_DIR names no build folder")
    out = subprocess.run([os.path.join(build, "pcxtool"), "--version"], check=True, capture_output=True, text=True)
    assert out.stdout.startswith("pcxtool (pcxflt) ")
    assert pcxflt.__version__ == out.stdout.split()[-1]
    assert re.fullmatch(r"\d+\.\d+\.\d+", pcxflt.__version__)


class Named:
    """An os.PathLike of the caller's own."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class Unseekable(io.RawIOBase):
    """Bytes that come once, as from a pipe: seek() fails."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self._data.readinto(buffer)


def test_open_takes_path_likes_and_binary_file_objects(tmp_path, monkeypatch):
    temporary = tmp_path / "tmp"  # the copies a file object's bytes go to, and nothing else
    temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    rgb = colour_picture()
    four, four_palette = indexed_picture(16)
    path = tmp_path / "book.dcx"
    pcxflt.save(path, rgb)
    pcxflt.add(path, four, palette=four_palette, depth=4)
    data = path.read_bytes()
    # A name that is not UTF-8 reaches the file system as it is.
    odd = os.fsencode(tmp_path) + b"/caf\xe9.dcx"
    with open(odd, "wb") as f:
        f.write(data)
    handle = open(path, "rb")
    handle.seek(100)  # read from the start, as Pillow reads a file object
    sources = [str(path), path, os.fsencode(path), Named(str(path)), Named(os.fsencode(path)), odd,
               io.BytesIO(data), handle, io.BufferedReader(Unseekable(data))]
    for source in sources:
        with pcxflt.open(source) as doc:
            assert len(doc) == 2, source
            np.testing.assert_array_equal(doc[0].read(), rgb)
            np.testing.assert_array_equal(doc[1].read("rgb"), four_palette[four])
    handle.close()
    assert os.listdir(temporary) == []  # no copy left behind
    assert pcxflt.open(odd).path == os.fsdecode(odd)
    assert pcxflt.open(io.BytesIO(data)).path == "<BytesIO>"
    with open(path, "rb") as f:
        assert pcxflt.open(f).path == str(path)

    # A file object is read, not edited; what is not a file is refused.
    doc = pcxflt.open(io.BytesIO(data))
    with pytest.raises(pcxflt.BadRequest) as caught:
        doc.append(rgb)
    assert "<BytesIO>: a document read from a file object is not edited" in str(caught.value)
    assert len(doc) == 2
    assert len(os.listdir(temporary)) == 1
    doc.close()
    for wrong in (42, None, io.StringIO("text")):
        with pytest.raises(TypeError):
            pcxflt.open(wrong)
    # Its failures name it, not the copy the filter read.
    with pytest.raises(pcxflt.BadFormat) as caught:
        pcxflt.open(io.BytesIO(b"no picture here " * 20))
    assert str(caught.value).startswith("<BytesIO>: page 1: RESULT_BAD_FORMAT") and "stream" not in str(caught.value)
    with pytest.raises(pcxflt.PcxError) as caught, pcxflt.open(io.BytesIO(claiming_header())) as doc:
        doc[0].read()
    assert str(caught.value).startswith("<BytesIO>: page 1: HOST_PIXEL_LIMIT") and "stream" not in str(caught.value)
    assert os.listdir(temporary) == []


def test_a_file_gone_after_the_open_is_a_file_not_found_error(tmp_path):
    path = tmp_path / "gone.pcx"
    pcxflt.save(path, colour_picture())
    doc = pcxflt.open(path)
    os.remove(path)
    for call in (lambda: doc[0].read(), lambda: doc.append(colour_picture())):
        with pytest.raises(FileNotFoundError) as caught:
            call()
        assert isinstance(caught.value, pcxflt.NoSuchFile) and caught.value.filename == str(path)
        assert caught.value.errno == errno.ENOENT and str(caught.value).startswith(f"{path}: ")


def test_repr_of_a_document_not_open_or_closed(tmp_path):
    try:
        pcxflt.open(tmp_path / "missing.dcx")
    except pcxflt.OpenFailed as error:
        traceback = error.__traceback__
    # The half-made document, as a debugger or a traceback's locals show it.
    half = None
    while traceback is not None:
        candidate = traceback.tb_frame.f_locals.get("self")
        if isinstance(candidate, pcxflt.Document):
            half = candidate
        traceback = traceback.tb_next
    assert half is not None
    assert repr(half) == f"<pcxflt.Document {str(tmp_path / 'missing.dcx')!r}, not open>"
    assert half.closed

    path = tmp_path / "one.pcx"
    pcxflt.save(path, colour_picture())
    doc = pcxflt.open(path)
    page = doc[0]
    assert repr(doc) == f"<pcxflt.Document {str(path)!r}, 1 page(s)>"
    assert repr(page) == f"<pcxflt.Page 0 of {str(path)!r}: 57x41, 24 bits>"
    fresh = pcxflt.open(path)[0]
    fresh._document.close()
    doc.close()
    assert repr(doc) == f"<pcxflt.Document {str(path)!r}, closed>" and doc.closed
    assert repr(page) == f"<pcxflt.Page 0 of {str(path)!r}: 57x41, 24 bits>"  # described before
    assert repr(fresh) == f"<pcxflt.Page 0 of {str(path)!r}>"


@pytest.mark.parametrize("name, what", [
    ("page.png", "the name ends in .png, a PNG file"),
    ("page.TIFF", "the name ends in .TIFF, a TIFF file"),
    ("page.pcx.part", "the name ends in .part"),
    ("page", "the name has no extension"),
])
def test_a_file_is_written_only_under_a_pcx_or_dcx_name(tmp_path, name, what):
    target = tmp_path / name
    with pytest.raises(ValueError) as caught:
        pcxflt.save(target, colour_picture())
    error = caught.value
    assert isinstance(error, pcxflt.BadRequest) and error.result == "HOST_BAD_REQUEST" and error.code == -1006
    assert str(error) == (f"{target}: HOST_BAD_REQUEST (-1006): {what}; "
                          "pcxdoc writes PCX and DCX files, named .pcx or .dcx.")
    with pytest.raises(pcxflt.BadRequest):
        pcxflt.add(target, colour_picture())  # no file yet: it would be made
    assert os.listdir(tmp_path) == []

    # A PCX file under such a name is read, but not written to.
    pcxflt.save(tmp_path / "made.pcx", colour_picture())
    os.rename(tmp_path / "made.pcx", target)
    before = target.read_bytes()
    assert len(pcxflt.open(target)) == 1
    for edit in (lambda: pcxflt.add(target, colour_picture()),
                 lambda: pcxflt.add(target, colour_picture(), page=0, mode="insert"),
                 lambda: pcxflt.add(target, colour_picture(), page=0, mode="replace"),
                 lambda: pcxflt.delete(target, 0)):
        with pytest.raises(pcxflt.BadRequest) as caught:
            edit()
        assert what in str(caught.value)
    assert target.read_bytes() == before and os.listdir(tmp_path) == [name]


def test_a_full_dcx_directory_says_how_many_pages_it_would_take(tmp_path):
    # 1023 directory entries, every one the same one-pixel page.
    page = bytearray(128)
    page[0:4] = bytes([10, 5, 1, 8])
    page[65] = 1
    page[66:68] = struct.pack("<H", 2)
    page += bytes([0xC1, 0, 0xC1, 0, 12]) + bytes(768)
    start = 4 + 4 * 1024
    path = tmp_path / "full.dcx"
    path.write_bytes(b"\xb1\x68\xde\x3a" + struct.pack("<1023I", *[start] * 1023) + bytes(4) + bytes(page))
    assert len(pcxflt.open(path)) == 1023
    with pytest.raises(pcxflt.PcxError) as caught:
        pcxflt.add(path, colour_picture())
    assert str(caught.value).startswith(f"{path}: ")
    assert str(caught.value).endswith("a DCX file holds at most 1023 pages; it has 1023, and 1 more would make 1024.")


def test_every_result_code_pcxdoc_returns_is_exported_and_raises_its_class():
    from pcxflt import _errors, _pcxflt

    results = _pcxflt.results
    # The filter's codes and the host's, each once under its own name.
    assert len(set(results.values())) == len(results) == 21
    assert results["RESULT_OK"] == 1
    assert results["RESULT_BAD_FORMAT"] == -9
    assert results["RESULT_PAGE_OUT_OF_RANGE"] == -310
    assert results["HOST_BAD_REQUEST"] == -1006
    assert results["HOST_FILE_LOCKED"] == -1007
    classes = {
        "RESULT_OPEN_FAILED": pcxflt.OpenFailed,
        "RESULT_BAD_FORMAT": pcxflt.BadFormat,
        "RESULT_PAGE_OUT_OF_RANGE": pcxflt.PageOutOfRange,
        "RESULT_BAD_BITS_PER_PIXEL": pcxflt.BadRequest,
        "HOST_BAD_PICTURE": pcxflt.BadRequest,
        "HOST_BAD_REQUEST": pcxflt.BadRequest,
        "HOST_PIXEL_LIMIT": pcxflt.PixelLimit,
        "HOST_DAMAGED_PAGE": pcxflt.DamagedPage,
    }
    for name, code in results.items():
        error = _errors.error_for(code, name, "x.dcx: " + name)
        assert type(error) is classes.get(name, pcxflt.PcxError), name
        assert (error.code, error.result, str(error)) == (code, name, "x.dcx: " + name)
