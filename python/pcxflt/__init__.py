"""PCX and DCX pictures through the pcxflt filter.

    import pcxflt
    doc = pcxflt.open("scan.dcx")       # a path (str, bytes, os.PathLike) or a binary file object
                                        # (TIFF, PDF, JPEG, PNG, ... open too, read-only)
    for page in doc:
        print(page.index, page.size, page.depth, page.dpi)
        pixels = page.read()          # (h, w) indices with page.palette, or (h, w, 3) RGB
    rgb = doc[0].read("rgb")          # always (h, w, 3)
    bits = doc[0].read(packed=True)   # a 1-bit page: (h, (w + 7) // 8), top bit first
    image = doc[0].to_pil()           # a Pillow image, sharing the array where Pillow can
    written = doc[0].save("page.png") # PNG, PNM, TIFF, PDF, PCX, DCX, ...: a Written
    pcxflt.save("out.dcx", rgb, depth=8, dpi=300)
    pcxflt.add("out.dcx", rgb, mode="append")   # also mode="insert"/"replace" with page=
    pcxflt.delete("out.dcx", 0)
    pcxflt.convert("fax.tiff", "fax.dcx", pages="1-3,last", depth=1, dpi=200)  # as pcxtool convert

open() reads only what counts the pages: a broken page raises when used,
naming the file and the page (the exceptions' .filename and .page), and the
others stay readable. A page of more than max_pixels= pixels (default
pcxflt.MAX_PIXELS) raises PixelLimit before its memory is asked for; a
damaged page is read with a DamageWarning and its page.damage, or raises
DamagedPage with strict=True.

Pages count from 0 here, as in Python sequences and Pillow's seek(); negative
numbers count from the end. Arrays are numpy arrays of uint8: (h, w, 3) RGB;
(h, w) indices with a palette of shape (colours, 3); or (h, w) grey levels
(a bool array counts as black and white). Failures raise PcxError or one of
its subclasses (OpenFailed, BadFormat, PageOutOfRange, BadRequest), which
name the result code; an OpenFailed is the OSError the operating system gave
too (NoSuchFile is a FileNotFoundError, PermissionDenied a PermissionError).
Files are written as PCX or DCX by their names' extensions, .pcx or .dcx;
another name is refused (BadRequest, a ValueError). Decoding and encoding
release the GIL.

The filter library is the one named by ``filter=``, else $PCX_FILTER, else the
one beside the pcxdoc library this package is linked with.
"""

import io as _io
import os as _os
import shutil as _shutil
import tempfile as _tempfile
import warnings as _warnings
import weakref as _weakref

import numpy as _np

from ._errors import (
    BadFormat,
    BadRequest,
    DamagedPage,
    DamageWarning,
    IsAFolder,
    NoSuchFile,
    OpenFailed,
    PageOutOfRange,
    PcxError,
    PermissionDenied,
    PixelLimit,
    error_for as _error_for,
    naming as _naming,
)
from ._pcxflt import __version__, _add, _Document, _Image, _save
from ._records import Damage, Written
from ._writing import written_into as _written_into
from ._refs import PageRef, pages

__all__ = [
    "__version__",
    "open",
    "save",
    "add",
    "delete",
    "convert",
    "Document",
    "Page",
    "Damage",
    "Written",
    "MAX_PIXELS",
    "PcxError",
    "OpenFailed",
    "NoSuchFile",
    "PermissionDenied",
    "IsAFolder",
    "BadFormat",
    "PageOutOfRange",
    "PixelLimit",
    "DamagedPage",
    "DamageWarning",
    "BadRequest",
    "PageRef",
    "pages",
]

# The most pixels a page opened without max_pixels= may have; read at each
# open. None leaves the host's own limit, 2**30 (every page a PCX header
# whose coordinates start at 0 can describe).
MAX_PIXELS = 2**28


def _limit(max_pixels):
    """The pixel limit pcxdoc takes: 0 for the host's own."""
    if max_pixels is None:
        max_pixels = MAX_PIXELS
        if max_pixels is None:
            return 0
    if isinstance(max_pixels, bool) or not isinstance(max_pixels, int) or max_pixels < 1:
        raise BadRequest(-1006, "HOST_BAD_REQUEST",
                         f"max_pixels is a number of pixels, 1 or more (or None), not {max_pixels!r}")
    return max_pixels

def _image(array, palette=None, dpi=None):
    """The extension's picture for an array, its palette and its resolution."""
    pixels = _np.asarray(array)
    if pixels.dtype == _np.bool_:
        if palette is not None:
            raise BadRequest(-1006, "HOST_BAD_REQUEST", "a bool array is black and white; it takes no palette")
        pixels = pixels.astype(_np.uint8) * 255
    elif pixels.dtype != _np.uint8:
        raise BadRequest(-1006, "HOST_BAD_REQUEST",
                         f"pixels are an array of uint8 (or bool), not of {pixels.dtype}")
    if pixels.ndim == 3:
        kind = "rgb"
    elif palette is not None:
        kind = "indexed"
        palette = _np.asarray(palette, dtype=_np.uint8).reshape(-1, 3)
    else:
        kind = "grey"
    x_dpi, y_dpi = _dpi(dpi)
    return _Image(pixels, kind, palette, x_dpi, y_dpi)


def _dpi(dpi):
    """(x, y) dots per inch for a dpi of one number or two; (0, 0) for none.
    A PCX header holds each in 16 bits: values outside 1 to 65535 are refused
    rather than stored as some other resolution."""
    if dpi is None:
        return 0, 0
    x, y = (dpi, dpi) if isinstance(dpi, (int, float)) else dpi
    resolution = []
    for value in (x, y):
        rounded = int(round(value))
        if not 1 <= rounded <= 65535:
            raise BadRequest(-1006, "HOST_BAD_REQUEST",
                             f"dpi is 1 to 65535 (a PCX header holds it in 16 bits), not {value}")
        resolution.append(rounded)
    return tuple(resolution)


def _depth(depth):
    return 0 if depth is None else int(depth)


def _quality(quality):
    return 0 if quality is None else int(quality)


def _fspath(path):
    """A path as messages and reprs show it (str)."""
    return _os.fsdecode(_os.fspath(path))


def _native(path):
    """A path as pcxdoc takes it: its bytes, so that a name that is not
    UTF-8 reaches the file system as it is."""
    return None if path is None else _os.fsencode(path)


def _is_path(source):
    return isinstance(source, (str, bytes, _os.PathLike))


def _stream_name(stream):
    """What messages call a file object: its file's name, else its kind."""
    name = getattr(stream, "name", None)
    if isinstance(name, (str, bytes)):
        return _os.fsdecode(name)
    return f"<{type(stream).__name__}>"


_DCX_MAGIC = b"\xb1\x68\xde\x3a"


def _copy_of(stream):
    """The bytes of a binary file object in a temporary file, which the
    filter reads by name: from its start, as Pillow reads one, or from where
    it stands when it cannot seek. Returns the folder and the file."""
    try:
        stream.seek(0)
    except (AttributeError, OSError, ValueError):
        pass  # a pipe or a socket: what is left of it
    head = stream.read(4)
    if not isinstance(head, (bytes, bytearray, memoryview)):
        raise TypeError(f"pcxflt.open reads binary file objects; {type(stream).__name__}.read() gave {type(head).__name__}")
    folder = _tempfile.mkdtemp(prefix="pcxflt-")
    try:
        path = _os.path.join(folder, "stream" + (".dcx" if bytes(head) == _DCX_MAGIC else ".pcx"))
        with _io.open(path, "wb") as copy:
            copy.write(head)
            _shutil.copyfileobj(stream, copy)
    except BaseException:
        _shutil.rmtree(folder, True)
        raise
    return folder, path


def _is_grey_ramp(palette):
    """A palette of 256 greys from black to white, entry i grey level i."""
    return palette is not None and len(palette) == 256 and bool(
        (palette == _np.arange(256, dtype=_np.uint8)[:, None]).all())


class Page:
    """One page of an open file. Its description is read when first asked for."""

    def __init__(self, document, index):
        self._document = document
        self.index = index  # from 0
        self._info = None
        self._damage = None

    def _described(self):
        if self._info is None:
            self._info = self._document._call("describe", self.index + 1, page=self.index)
        return self._info

    @property
    def width(self):
        return self._described()["width"]

    @property
    def height(self):
        return self._described()["height"]

    @property
    def size(self):
        """(width, height), as Pillow gives it."""
        return self.width, self.height

    @property
    def depth(self):
        """Bits per pixel: 1, 2, 4, 8 or 24."""
        return self._described()["depth"]

    @property
    def dpi(self):
        """(x, y) dots per inch; (0, 0) when the page gives none."""
        return self._described()["dpi"]

    @property
    def palette(self):
        """The palette as a (colours, 3) uint8 array; None at 24 bits and for a
        page that cannot be loaded (its read() raises the reason)."""
        palette = self._described()["palette"]
        return None if palette is None else palette.copy()

    @property
    def image_size(self):
        """Bytes of the page in the file."""
        return self._described()["image_size"]

    @property
    def damage(self):
        """None until the page is read, and when it read whole; else a
        Damage saying where its data ends."""
        return self._damage

    def read(self, mode=None, strict=False, packed=False):
        """The page's pixels: (h, w) palette indices up to 8 bits and (h, w, 3)
        RGB at 24 bits; with mode="rgb" always (h, w, 3) RGB. packed=True
        gives a 1-bit page as (h, (w + 7) // 8) bytes, the first pixel in the
        top bit, 1 for palette index 1. A damaged page (its data ends before
        its last row) is read with the rows past the damage made up, kept in
        page.damage and warned of (DamageWarning); strict=True raises
        DamagedPage for it instead."""
        if mode not in (None, "rgb", "indices"):
            raise ValueError(f"mode is None, 'rgb' or 'indices', not {mode!r}")
        if packed:
            if mode is not None:
                raise ValueError(f"packed=True reads a 1-bit page's bits; it takes no mode, not {mode!r}")
            if self.depth != 1:
                raise self._refused(f"a page of {self.depth} bits is not read packed; packed=True reads 1-bit pages")
            kind = "packed"
        elif mode == "indices" and self.depth > 8:
            raise self._refused(f"a page of {self.depth} bits has no palette indices; read it as 'rgb'")
        else:
            kind = "rgb" if mode == "rgb" else "indices"
        pixels, found = self._document._call("read", self.index + 1, kind, bool(strict), page=self.index)
        if found is None:
            self._damage = None
        else:
            message = self._document._shown(found[1])
            self._damage = Damage(self.index, found[0] or None, message)
            _warnings.warn(DamageWarning(message), stacklevel=2)
        return pixels

    def _refused(self, why):
        return BadRequest(-1006, "HOST_BAD_REQUEST", f"{self._document.path}: page {self.index + 1}: {why}",
                          filename=self._document._given, page=self.index)

    def to_pil(self, strict=False):
        """The page as a Pillow image: mode "1" for a black-and-white 1-bit
        page, "L" for an 8-bit page of the grey ramp, "P" with the palette
        for other pages up to 8 bits, "RGB" at 24 bits. "L" and "P" images
        of a byte a pixel share the memory of the array read, with no copy
        (Pillow keeps "1" a byte a pixel and "RGB" four bytes, which it
        makes from the packed bits and the RGB rows). strict as for read()."""
        from PIL import Image

        depth = self.depth
        palette = self.palette
        size = self.size
        if depth == 24:
            pixels = self.read("rgb", strict=strict)
            return Image.frombuffer("RGB", size, pixels, "raw", "RGB", 0, 1)
        if palette is None:  # described, but it cannot be loaded: the read says why
            self.read(strict=strict)
        if depth == 1:
            bits = self.read(strict=strict, packed=True)
            if palette.tolist() == [[0, 0, 0], [255, 255, 255]]:
                return Image.frombuffer("1", size, bits, "raw", "1", bits.shape[1], 1)
            image = Image.frombuffer("P", size, bits, "raw", "P;1", bits.shape[1], 1)
        else:
            indices = self.read(strict=strict)
            if depth == 8 and _is_grey_ramp(palette):
                return Image.frombuffer("L", size, indices, "raw", "L", 0, 1)
            image = Image.frombuffer("P", size, indices, "raw", "P", 0, 1)
        image.putpalette(palette.tobytes())
        return image

    def save(self, path, format=None, depth=None, dpi=None, dither=False, quality=None, strict=False):
        """Writes the page as a file of its own, as pcxtool convert writes one:
        PNG, PNM (.pbm, .pgm, .ppm, .pnm), TIFF (a 1-bit page as CCITT G4),
        PDF, PCX or DCX, and the other formats the build writes, told by the
        name's extension or by format= ("png"). The file appears under its
        name only when complete; a failed save leaves nothing. depth 1, 4, 8
        or 24 (None keeps the page's own), dpi a number or a pair, dither
        when going down in depth, quality 1 to 100 for JPEG and lossy WebP.
        strict=True refuses a damaged page (DamagedPage). The writing
        releases the GIL. Returns the Written file."""
        (written,) = self._document._write(path, str(self.index + 1), format, depth, dpi, dither, quality,
                                           strict, page=self.index)
        return written

    def __repr__(self):
        try:
            info = self._described()
        except (PcxError, ValueError):  # the document is closed, or the page gone
            return f"<pcxflt.Page {self.index} of {self._document.path!r}>"
        return f"<pcxflt.Page {self.index} of {self._document.path!r}: {info['width']}x{info['height']}, {info['depth']} bits>"


class Document:
    """An open PCX or DCX file: a sequence of pages, and its edits. The file is
    a path (str, bytes or os.PathLike) or a binary file object (anything with
    read(), as Pillow takes: an open file, io.BytesIO); a document read from a
    file object is not edited. A file of another format the build reads
    (TIFF, PDF, JPEG, PNG, ...; told by its content) is read-only: its edits
    raise BadRequest."""

    _doc = None  # until the file is open, so that repr() works on a failed open
    path = None
    _given = None  # the file as the caller named it (a file object's name), for errors' filename
    _copy = None  # the temporary copy of a file object's bytes, removed with the document

    def __init__(self, source, filter=None, max_pixels=None):
        self._pages = None
        self._filter = None if filter is None else _native(filter)
        self.max_pixels = _limit(max_pixels) or None  # None: the host's own, 2**30
        if _is_path(source):
            self.path = _fspath(source)
            given = _os.fspath(source)
            self._given = given
            self._names = {"filename": given}
            self._source = _native(given)
            with _naming(**self._names):
                self._doc = _Document(self._source, self._filter, self.max_pixels or 0)
        elif hasattr(source, "read"):
            self.path = _stream_name(source)
            name = getattr(source, "name", None)
            self._given = name if isinstance(name, (str, bytes)) else None
            folder, copy = _copy_of(source)
            self._copy = _weakref.finalize(self, _shutil.rmtree, folder, True)
            try:
                self._names = {"shown": self.path, "temporary": copy, "given": self._given}
                self._temporary = copy
                self._source = _native(copy)
                with _naming(**self._names):
                    self._doc = _Document(self._source, self._filter, self.max_pixels or 0)
            except BaseException:
                self._copy()
                raise
        else:
            raise TypeError(
                f"pcxflt.open takes a path (str, bytes, os.PathLike) or a binary file object, not {type(source).__name__}")

    def _page_list(self):
        if self._pages is None:
            self._pages = [Page(self, i) for i in range(self._doc.page_count())]
        return self._pages

    @property
    def pages(self):
        return list(self._page_list())

    def __len__(self):
        return self._doc.page_count()

    def __getitem__(self, index):
        pages = self._page_list()
        try:
            return pages[index]
        except IndexError:
            raise PageOutOfRange(-310, "RESULT_PAGE_OUT_OF_RANGE",
                                 f"{self.path}: the file has {len(pages)} page(s); there is no page {index}",
                                 filename=self._given, page=index if isinstance(index, int) else None) from None

    def __iter__(self):
        return iter(self._page_list())

    def _number(self, index, extra=0):
        """The file's page number (from 1) of a Python index (from 0, or negative)."""
        count = len(self) + extra
        if index < 0:
            index += count
        if not 0 <= index < count:
            raise PageOutOfRange(-310, "RESULT_PAGE_OUT_OF_RANGE",
                                 f"{self.path}: the file has {len(self)} page(s); there is no page {index}",
                                 filename=self._given, page=index)
        return index + 1

    def _changed(self):
        self._pages = None

    def _call(self, method, *args, page=None):
        """A call of the open file whose failure names the caller's file
        (and the page of index `page`)."""
        with _naming(**self._names, page=page):
            return getattr(self._doc, method)(*args)

    def _shown(self, message):
        """A message of the host naming the caller's file in place of the temporary copy."""
        if self._copy is None:
            return message
        return message.replace(_os.fsdecode(self._temporary), self.path)

    def _write(self, target, pages, format, depth, dpi, dither, quality, strict, page=None):
        """The pages (text as pcxtool takes it) written into target, a file
        named by its extension or format=; the Written files."""
        if self.closed:
            raise ValueError("the document is closed")
        x_dpi, y_dpi = _dpi(dpi)
        return _written_into(self._source, target, pages, _depth(depth), x_dpi, y_dpi, dither, _quality(quality),
                             False, format, self._filter, strict, self.max_pixels or 0, self._names, page,
                             by_name=True)

    def _edit(self, method, *args):
        if self._copy is not None:
            raise BadRequest(-1006, "HOST_BAD_REQUEST",
                             f"{self.path}: a document read from a file object is not edited; "
                             "open the file by its name to edit it", filename=self._given)
        self._call(method, *args)
        self._changed()

    def append(self, array, depth=None, dpi=None, palette=None):
        self._edit("append", _image(array, palette, dpi), _depth(depth))

    def insert(self, index, array, depth=None, dpi=None, palette=None):
        """The picture becomes page `index` (0 to len); the pages from there move down."""
        self._edit("insert", self._number(index, extra=1), _image(array, palette, dpi), _depth(depth))

    def replace(self, index, array, depth=None, dpi=None, palette=None):
        self._edit("replace", self._number(index), _image(array, palette, dpi), _depth(depth))

    def delete(self, index):
        self._edit("delete", self._number(index))

    def close(self):
        if self._doc is not None:
            self._doc.close()
        if self._copy is not None:
            self._copy()

    @property
    def closed(self):
        return self._doc is None or self._doc.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        if self._doc is None:
            return f"<pcxflt.Document {self.path!r}, not open>"
        if self._doc.closed:
            return f"<pcxflt.Document {self.path!r}, closed>"
        return f"<pcxflt.Document {self.path!r}, {len(self)} page(s)>"


def open(source, filter=None, max_pixels=None):  # noqa: A001 - the package's verb, as in PIL.Image.open
    """Opens a PCX or DCX file, or read-only a file of another format the build
    reads: a path (str, bytes, os.PathLike) or a binary file object (an open
    file, io.BytesIO), read from its start. Only what counts the pages is
    read (a DCX file's directory): a page that cannot be described or read
    raises when it is used, naming the file and the page, and the others
    stay readable. A page of more than max_pixels pixels (None:
    pcxflt.MAX_PIXELS) raises PixelLimit when read, before any memory for
    its pixels is asked for."""
    return Document(source, filter, max_pixels)


def save(path, array, depth=None, dpi=None, palette=None, filter=None):
    """Saves the picture as a new file of one page: DCX when the name ends in
    .dcx, PCX when it ends in .pcx; another name is refused (BadRequest).
    depth: 1, 4, 8 or 24; None picks the picture's own."""
    image = _image(array, palette, dpi)
    _save(_native(path), image, _depth(depth), None if filter is None else _native(filter))


def add(path, array, page=None, mode="append", depth=None, dpi=None, palette=None, filter=None):
    """Adds the picture to a file as a page: mode "append" (after the last
    page; a missing file is created as a DCX file, as pcxtool add creates
    it), "insert" (before page `page`, 0 to len) or "replace" (page `page`).
    A PCX file becomes a DCX file."""
    if mode not in ("append", "insert", "replace"):
        raise ValueError(f"mode is 'append', 'insert' or 'replace', not {mode!r}")
    if mode == "append":
        if page is not None:
            raise ValueError("mode 'append' takes no page")
        # Through the host's own rule, as pcxtool add: a missing file becomes a DCX file.
        _add(_native(path), _image(array, palette, dpi), _depth(depth),
             None if filter is None else _native(filter))
        return
    elif page is None:
        raise ValueError(f"mode {mode!r} needs a page")
    with Document(path, filter) as doc:
        if mode == "insert":
            doc.insert(page, array, depth, dpi, palette)
        else:
            doc.replace(page, array, depth, dpi, palette)


def delete(path, page, filter=None):
    """Deletes page `page` (from 0; negative from the end) of a DCX file."""
    with Document(path, filter) as doc:
        doc.delete(page)


def _page_list(pages):
    """pcxtool's list of pages for pages=: text as pcxtool takes it ("1-3,5,last",
    pages from 1), or Python indices (from 0; negative from the end)."""
    if pages is None or isinstance(pages, str):
        return pages
    if isinstance(pages, int):
        pages = [pages]
    items = []
    for index in pages:
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError(f"pages are a str such as '1-3,last' or page indices (int), not {type(index).__name__}")
        items.append(str(index + 1) if index >= 0 else "last" if index == -1 else f"last-{-index - 1}")
    if not items:
        raise BadRequest(-1006, "HOST_BAD_REQUEST", "pages= names no page")
    return ",".join(items)


def convert(source, target, pages=None, depth=None, dpi=None, dither=False, quality=None,
            keep_going=False, format=None, filter=None, strict=False, max_pixels=None):
    """Converts the file `source` (any format the build reads) into `target`
    as `pcxtool convert SOURCE TARGET` does: a file of many pages (.dcx,
    .tiff, .gif, .pdf) takes every page, a name with a page number (%d) a
    file per page, a folder NAME.EXT for the file (format= its extension).
    pages: text such as "1-3,last" (pages from 1, as pcxtool numbers them) or
    page indices (from 0, negative from the end); depth 1, 4, 8 or 24 (None
    keeps each page's own); dpi a number or a pair. strict=True refuses a
    damaged page (DamagedPage); a page of more than max_pixels pixels
    (None: pcxflt.MAX_PIXELS) is refused (PixelLimit). With keep_going,
    pages that cannot be read are left out of a file of many pages and the
    others written; the failures are raised all the same, after the
    writing, as the first one's exception with every message. Every file
    appears under its name only when complete. Returns the Written files,
    one a file; a failure carries those written before it as its
    `written`."""
    given = _os.fspath(source)
    x_dpi, y_dpi = _dpi(dpi)
    return _written_into(_native(given), target, _page_list(pages), _depth(depth), x_dpi, y_dpi, dither,
                         _quality(quality), keep_going, format, None if filter is None else _native(filter), strict,
                         _limit(max_pixels), {"filename": given})
