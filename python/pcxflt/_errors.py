"""The exceptions of pcxflt: one class per kind of failure, each naming the
result code the filter or the host gave."""


class PcxError(Exception):
    """A PCX or DCX operation failed.

    ``code`` is the result code (negative), ``result`` its name
    (``"RESULT_BAD_FORMAT"``), ``message`` the sentence that says which file,
    which page and why."""

    def __new__(cls, code, result, message):
        # OSError would take three arguments for errno, strerror and filename.
        return super().__new__(cls, message)

    def __init__(self, code, result, message):
        super().__init__(message)
        self.code = code
        self.result = result
        self.message = message

    def __str__(self):
        return self.message


class OpenFailed(PcxError, OSError):
    """The file is missing or may not be read (RESULT_OPEN_FAILED)."""


class BadFormat(PcxError, ValueError):
    """The file is no PCX or DCX file that can be read (RESULT_BAD_FORMAT)."""


class PageOutOfRange(PcxError, IndexError):
    """The file has no such page (RESULT_PAGE_OUT_OF_RANGE)."""


class BadRequest(PcxError, ValueError):
    """An argument is out of range: a depth, a picture, a kind of pixels."""


_BY_RESULT = {
    "RESULT_OPEN_FAILED": OpenFailed,
    "RESULT_BAD_FORMAT": BadFormat,
    "RESULT_PAGE_OUT_OF_RANGE": PageOutOfRange,
    "RESULT_BAD_BITS_PER_PIXEL": BadRequest,
    "HOST_BAD_PICTURE": BadRequest,
    "HOST_BAD_REQUEST": BadRequest,
}


def error_for(code, result, message):
    """The exception for a result code (called by the extension module)."""
    return _BY_RESULT.get(result, PcxError)(code, result, message)
