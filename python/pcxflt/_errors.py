"""The exceptions of pcxflt: one class per kind of failure, each naming the
result code the filter or the host gave. A file that could not be opened is
also the OSError the operating system gave for it: FileNotFoundError for a
missing file, PermissionError for one that may not be read."""

import contextlib
import errno as _errno
import os

from . import _pcxflt


class PcxError(Exception):
    """A PCX or DCX operation failed.

    ``code`` is the result code (negative), ``result`` its name
    (``"RESULT_BAD_FORMAT"``), ``message`` the sentence that says which file,
    which page and why; ``filename`` the file as the caller gave it (None
    where there is none, as for a nameless file object) and ``page`` the
    page's index from 0 (None when the failure is not a page's)."""

    def __init__(self, code, result, message, *, filename=None, page=None):
        super().__init__(message)
        self.code = code
        self.result = result
        self.message = message
        self.filename = filename
        self.page = page

    def __str__(self):
        return self.message

    def _arguments(self):
        return self.code, self.result, self.message

    def __reduce__(self):
        # Made again from the arguments it was made with, whatever the
        # base class (OSError among them) keeps in args; the file and the
        # page are set again with the rest of its state, as OSError keeps
        # its filename outside __dict__.
        return type(self), self._arguments(), dict(self.__dict__, filename=self.filename, page=self.page)


class OpenFailed(PcxError, OSError):
    """The file is missing or may not be read (RESULT_OPEN_FAILED). ``errno``,
    ``strerror`` and ``filename`` are the operating system's, as for any
    OSError; the subclasses NoSuchFile (a FileNotFoundError),
    PermissionDenied (a PermissionError) and IsAFolder (an
    IsADirectoryError) are raised for those reasons."""

    _results = ("RESULT_OPEN_FAILED",)

    def __init__(self, code, result, message, errno=None, strerror=None, filename=None, *, page=None):
        super().__init__(code, result, message, filename=filename, page=page)
        self.errno = errno
        self.strerror = strerror

    def _arguments(self):
        return self.code, self.result, self.message, self.errno, self.strerror, self.filename


class NoSuchFile(OpenFailed, FileNotFoundError):
    """The file to open does not exist (ENOENT)."""


class PermissionDenied(OpenFailed, PermissionError):
    """The file to open may not be read (EACCES, EPERM)."""


class IsAFolder(OpenFailed, IsADirectoryError):
    """The name to open is a folder's (EISDIR)."""


class BadFormat(PcxError, ValueError):
    """The file is no PCX or DCX file that can be read (RESULT_BAD_FORMAT)."""

    _results = ("RESULT_BAD_FORMAT",)


class PageOutOfRange(PcxError, IndexError):
    """The file has no such page (RESULT_PAGE_OUT_OF_RANGE)."""

    _results = ("RESULT_PAGE_OUT_OF_RANGE",)


class PixelLimit(PcxError, ValueError):
    """The page has more pixels than the limit of the open (max_pixels=,
    pcxflt.MAX_PIXELS) or of the host (HOST_PIXEL_LIMIT); refused before
    any memory for its pixels is asked for."""

    _results = ("HOST_PIXEL_LIMIT",)


class DamagedPage(PcxError, ValueError):
    """A read or a conversion with strict=True found the page damaged
    (HOST_DAMAGED_PAGE): its data ends before its last row, or its header
    says stored raw."""

    _results = ("HOST_DAMAGED_PAGE",)


class DamageWarning(UserWarning):
    """A page was read although damaged; page.damage says how."""


class BadRequest(PcxError, ValueError):
    """An argument is out of range: a depth, a picture, a kind of pixels, a
    name that does not end in .pcx or .dcx for a file to write."""

    _results = ("RESULT_BAD_BITS_PER_PIXEL", "HOST_BAD_PICTURE", "HOST_BAD_REQUEST")


def _by_code():
    """The class of each code, from the codes the extension module exports:
    a name a class gives that pcxdoc has no code for fails the import."""
    table = {}
    for cls in (OpenFailed, BadFormat, PageOutOfRange, PixelLimit, DamagedPage, BadRequest):
        for name in cls._results:
            if name not in _pcxflt.results:
                raise ImportError(f"pcxflt: {cls.__name__} names {name}, which pcxdoc does not return")
            table[_pcxflt.results[name]] = cls
    return table


_BY_CODE = _by_code()

_BY_ERRNO = {
    _errno.ENOENT: NoSuchFile,
    _errno.EACCES: PermissionDenied,
    _errno.EPERM: PermissionDenied,
    _errno.EISDIR: IsAFolder,
}


def error_for(code, result, message):
    """The exception for a result code (called by the extension module)."""
    return _BY_CODE.get(code, PcxError)(code, result, message)


def _opening_error(filename):
    """(errno, strerror) of opening the file for reading now, as the host's
    own message found it; (None, None) when it opens. A folder opens on
    POSIX systems but is no file: EISDIR, as the host says."""
    try:
        if os.path.isdir(filename):
            return _errno.EISDIR, os.strerror(_errno.EISDIR)
        # Without waiting for a writer, should the name be a FIFO's.
        fd = os.open(filename, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
        os.close(fd)
    except OSError as error:
        return error.errno, error.strerror
    return None, None


def _named(error, filename, shown, temporary, given, page):
    """The error again, naming what the caller gave: `shown` in place of the
    temporary file's name, the operating system's reason for a file that
    could not be opened, the file as given and the page's index."""
    message = error.message
    if temporary is not None:
        message = message.replace(os.fsdecode(temporary), shown)
    if isinstance(error, PixelLimit):  # the host names pcxtool's option
        message = message.replace("--max-pixels raises it", "max_pixels= (or pcxflt.MAX_PIXELS) raises it")
    if given is None:
        given = filename
    if page is None:
        page = error.page
    if not isinstance(error, OpenFailed):
        renamed = type(error)(error.code, error.result, message)
        renamed.__dict__.update({k: v for k, v in error.__dict__.items() if k != "message"})
        renamed.filename = given if given is not None else error.filename
        renamed.page = page
        return renamed
    number, reason = _opening_error(filename) if filename is not None and temporary is None else (None, None)
    cls = _BY_ERRNO.get(number, OpenFailed) if type(error) is OpenFailed else type(error)
    return cls(error.code, error.result, message, number, reason, filename if filename is not None else given,
               page=page)


@contextlib.contextmanager
def naming(filename=None, shown=None, temporary=None, given=None, page=None):
    """Errors raised inside name the file the caller gave: `filename` (the
    path as given, str or bytes) becomes an OpenFailed's filename, with the
    operating system's errno; where the call went to a temporary copy,
    `shown` takes the place of its name `temporary` in the message and
    `given` (the file object's own name, or None) is the error's filename.
    `page` (an index from 0) becomes the error's page."""
    try:
        yield
    except PcxError as error:
        raise _named(error, filename, shown, temporary, given, page) from None
