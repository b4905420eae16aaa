"""Pillow reads and writes PCX and DCX through the pcxflt filter.

    import pcxflt.pillow            # registers the plugin (pcxflt.pillow.register() does it again)
    from PIL import Image
    with Image.open("scan.dcx") as im:
        for frame in range(im.n_frames):
            im.seek(frame)
            im.save(f"page-{frame}.png")
    im.save("out.dcx", save_all=True, append_images=[other, more])

The plugin takes over Pillow's formats "PCX" and "DCX": every page of a DCX
file, and PCX pages of every depth the filter reads (Pillow's own plugin
refuses single-plane 4-bit pages). Modes: "1" for black-and-white 1-bit
pages, "L" for 8-bit pages with the grey ramp, "P" for other palette pages,
"RGB" at 24 bits. Saving: "1" at 1 bit, "L" at 8 bits, "P" at 4 bits when
its palette has up to 16 colours and else at 8, "RGB" at 24 bits; "RGBA",
"PA" and "P" with transparency laid over white at 24 bits and "LA" at 8, as
pcxtool reads alpha; other modes converted to RGB; save(..., depth=N) picks
1, 4, 8 or 24. A file that is not PCX or DCX raises SyntaxError from the
image class, so that Image.open tries the next plugin; one the filter cannot
read raises Unreadable, an OSError (and a pcxflt.PcxError).
"""

import os
import shutil
import tempfile

import numpy as np
from PIL import Image, ImageFile, ImagePalette, ImageSequence

import pcxflt
from pcxflt._errors import naming

_DCX_MAGIC = pcxflt._DCX_MAGIC
# The most pages a DCX directory lists.
_DCX_PAGES = pcxflt._pcxflt.max_pages


def _accept_dcx(prefix):
    return prefix[:4] == _DCX_MAGIC


def _accept_pcx(prefix):
    """A first byte of 10 and a version the filter knows (0 to 5), as pcxtool
    tells a PCX file; the filter judges the rest."""
    return len(prefix) >= 2 and prefix[0] == 10 and prefix[1] <= 5


_PCX_HEADER_BYTES = 128


class Unreadable(pcxflt.PcxError, OSError):
    """A PCX or DCX file the filter cannot read (a page of a depth it does not
    read, a broken directory): an OSError, as Pillow's own plugins raise for
    such a file, with the result code and message of the pcxflt error."""


def _unreadable(error):
    """The pcxflt error as Pillow's plugins raise a file they cannot read: an
    OSError (an OpenFailed is one already)."""
    if isinstance(error, OSError):
        return error
    return Unreadable(error.code, error.result, error.message)


def _is_grey_ramp(palette):
    return len(palette) == 256 and all(
        palette[i, 0] == i and palette[i, 1] == i and palette[i, 2] == i for i in range(256)
    )


class _FilterImageFile(ImageFile.ImageFile):
    format_description = "PCX/DCX through the pcxflt filter"
    _close_exclusive_fp_after_loading = False

    def _open(self):
        # Anything but the DCX magic or a whole PCX header is another format's:
        # SyntaxError, so that Image.open tries the plugins after this one
        # (pcxflt.open would read a PNG or a TIFF too).
        self.fp.seek(0)
        head = self.fp.read(_PCX_HEADER_BYTES)
        if not (_accept_dcx(head) or (len(head) == _PCX_HEADER_BYTES and _accept_pcx(head))):
            raise SyntaxError("not a PCX or DCX file")
        # A file Pillow opened by name is read by that name; a file object
        # as pcxflt.open reads one.
        path = self.filename if isinstance(self.filename, (str, bytes, os.PathLike)) else ""
        try:
            self._pcx_document = pcxflt.open(path if path and os.path.isfile(path) else self.fp)
        except pcxflt.PcxError as error:
            raise _unreadable(error) from None
        self._pcx_frame = -1
        self._pcx_loaded = -1
        self.n_frames = len(self._pcx_document)
        self.is_animated = self.n_frames > 1
        self._pcx_select(0)

    def _pcx_select(self, frame):
        page = self._pcx_document[frame]
        try:
            depth = page.depth
        except pcxflt.PcxError as error:
            raise _unreadable(error) from None
        palette = page.palette
        if depth == 24:
            mode = "RGB"
        elif palette is None:  # the page describes but cannot be loaded: load() says why
            mode, palette = "P", np.zeros((0, 3), dtype=np.uint8)
        elif depth == 1 and palette.tolist() == [[0, 0, 0], [255, 255, 255]]:
            mode = "1"
        elif depth == 8 and _is_grey_ramp(palette):
            mode = "L"
        else:
            mode = "P"
        self._pcx_set_mode(mode)
        self._size = page.size
        self.palette = ImagePalette.raw("RGB", palette.tobytes()) if mode == "P" else None
        if page.dpi != (0, 0):
            self.info["dpi"] = page.dpi
        else:
            self.info.pop("dpi", None)
        self.tile = []
        self._pcx_frame = frame
        self.im = None

    def _pcx_set_mode(self, mode):
        # Newer Pillow keeps the mode behind a read-only property.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode

    def seek(self, frame):
        if not self._seek_check(frame):
            return
        self._pcx_select(frame)

    def tell(self):
        return self._pcx_frame

    def load(self):
        if self._pcx_loaded != self._pcx_frame or self.im is None:
            page = self._pcx_document[self._pcx_frame]
            # The page's own image, over the array read where Pillow maps one
            # ("L", "P"), made from the packed bits at 1 bit.
            decoded = page.to_pil()
            if decoded.mode != self.mode:
                decoded = decoded.convert(self.mode)
            if self.mode == "P":
                self.palette = ImagePalette.raw("RGB", page.palette.tobytes())
            self.im = decoded.im
            self._pcx_loaded = self._pcx_frame
        return Image.Image.load(self)

    def close(self):
        document = getattr(self, "_pcx_document", None)
        if document is not None:
            document.close()
        super().close()


class PcxImageFile(_FilterImageFile):
    format = "PCX"


class DcxImageFile(_FilterImageFile):
    format = "DCX"


def _carried_dpi(dpi):
    """The resolution an image brought from its own file, when a PCX header
    can hold it; None (no resolution) for none, (0, 0) or values past its 16
    bits, which a dpi asked for by the caller is refused for instead."""
    try:
        x, y = (dpi, dpi) if isinstance(dpi, (int, float)) else dpi
        if all(1 <= int(round(value)) <= 65535 for value in (x, y)):
            return dpi
    except (TypeError, ValueError):
        pass
    return None


def _over_white(im):
    """The colours of an image with alpha laid over white as pcxtool lays
    them (overWhite in picture/ImageFilesInternal.h): c·a/255 + 255 − a,
    rounded; grey for LA, RGB for the others."""
    grey = im.mode == "LA"
    pixels = np.asarray(im.convert("LA" if grey else "RGBA"), dtype=np.uint32)
    colour, alpha = pixels[..., :-1], pixels[..., -1:]
    laid = ((colour * alpha + 255 * (255 - alpha) + 127) // 255).astype(np.uint8)
    return laid[..., 0] if grey else laid


def _frame_args(im, params):
    """The array, palette, depth and dpi pcxflt saves a Pillow image with."""
    depth = params.get("depth", params.get("bits"))
    dpi = params.get("dpi")
    if dpi is None:
        dpi = _carried_dpi(im.info.get("dpi"))
    if im.mode in ("RGBA", "LA", "PA") or (im.mode == "P" and "transparency" in im.info):
        # A PCX page holds no alpha: it is laid over white, never dropped.
        pixels = _over_white(im)
        return pixels, None, depth or (8 if pixels.ndim == 2 else 24), dpi
    if im.mode == "1":
        return np.asarray(im.convert("L")) >= 128, None, depth or 1, dpi
    if im.mode == "L":
        return np.asarray(im), None, depth or 8, dpi
    if im.mode == "P" and "transparency" not in im.info:
        colours = im.getpalette() or []
        palette = np.array(colours, dtype=np.uint8).reshape(-1, 3)
        indices = np.asarray(im)
        if len(palette) == 0 or int(indices.max(initial=0)) >= len(palette):
            return np.asarray(im.convert("RGB")), None, depth or 8, dpi
        return indices, palette, depth or (4 if len(palette) <= 16 else 8), dpi
    if im.mode != "RGB":
        im = im.convert("RGB")
    return np.asarray(im), None, depth or 24, dpi


def _shown_name(fp, filename):
    """The file the caller saves to, as messages name it."""
    if isinstance(filename, (str, bytes, os.PathLike)) and os.fspath(filename):
        return os.fsdecode(filename)
    return pcxflt._stream_name(fp)


def _write_through(fp, filename, suffix, write):
    """Lets `write` make the file under a temporary name, then copies it into
    fp; a failure names the caller's file, not the temporary one."""
    folder = tempfile.mkdtemp(prefix="pcxflt-")
    try:
        path = os.path.join(folder, "out" + suffix)
        with naming(shown=_shown_name(fp, filename), temporary=path):
            write(path)
        with open(path, "rb") as made:
            shutil.copyfileobj(made, fp)
    finally:
        shutil.rmtree(folder, True)


def _frames(im, params, save_all):
    frames = [im]
    if save_all:
        if getattr(im, "n_frames", 1) > 1:
            frames = [frame.copy() for frame in ImageSequence.Iterator(im)]
        frames += list(params.get("append_images", []))
    return frames


def _save_pages(im, fp, filename, dcx, save_all):
    params = im.encoderinfo
    frames = _frames(im, params, save_all)
    if len(frames) > _DCX_PAGES:
        raise pcxflt.BadRequest(-1006, "HOST_BAD_REQUEST",
                                f"{_shown_name(fp, filename)}: {len(frames)} pages were given to save, and "
                                f"a DCX file holds at most {_DCX_PAGES}.")

    def write(path):
        for number, frame in enumerate(frames):
            pixels, palette, depth, dpi = _frame_args(frame, params)
            if number == 0:
                pcxflt.save(path, pixels, depth=depth, dpi=dpi, palette=palette)
            else:
                pcxflt.add(path, pixels, mode="append", depth=depth, dpi=dpi, palette=palette)

    _write_through(fp, filename, ".dcx" if dcx else ".pcx", write)


def _save_pcx(im, fp, filename):
    _save_pages(im, fp, filename, dcx=False, save_all=False)


def _save_dcx(im, fp, filename):
    _save_pages(im, fp, filename, dcx=True, save_all=False)


def _save_all_dcx(im, fp, filename):
    _save_pages(im, fp, filename, dcx=True, save_all=True)


def register():
    """Makes Pillow open, and save, PCX and DCX through pcxflt."""
    Image.init()  # Pillow's own plugins first, so that ours replace them
    Image.register_open(PcxImageFile.format, PcxImageFile, _accept_pcx)
    Image.register_open(DcxImageFile.format, DcxImageFile, _accept_dcx)
    Image.register_save(PcxImageFile.format, _save_pcx)
    Image.register_save(DcxImageFile.format, _save_dcx)
    Image.register_save_all(DcxImageFile.format, _save_all_dcx)
    Image.register_extension(PcxImageFile.format, ".pcx")
    Image.register_extension(DcxImageFile.format, ".dcx")
    Image.register_mime(DcxImageFile.format, "image/x-dcx")
    Image.register_mime(PcxImageFile.format, "image/x-pcx")


register()
