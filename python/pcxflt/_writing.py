"""Files written through pcxdoc's conversion, as pcxtool convert writes
them, and what was written: Page.save and pcxflt.convert."""

import os

from ._errors import BadRequest, error_for, naming
from ._pcxflt import _convert
from ._records import Damage, Written


def _format_name(format):
    """The extension a format is asked for by ("png" for "PNG" or ".png")."""
    if not isinstance(format, str) or not format.strip(". "):
        raise BadRequest(-1006, "HOST_BAD_REQUEST", f"format is an extension such as 'png', not {format!r}")
    return format.strip(". ").lower()


def _named_for(target, format):
    """Where pcxdoc writes a file that format= names though its name does
    not: beside it, under a name of that extension that becomes its name
    once complete; None when the name tells the format itself."""
    name = os.fsdecode(os.fspath(target))
    if format is None or name.lower().endswith("." + format) or "%" in name:
        return None
    folder, base = os.path.split(name)
    if not base or os.path.isdir(name):
        return None  # a folder: format= names its files' extension
    return os.path.join(folder, f".{base}.pcxflt-{os.urandom(6).hex()}.{format}")


def _is_folder(target):
    name = os.fsdecode(os.fspath(target))
    return name.endswith(("/", os.sep)) or os.path.isdir(name)


def written_into(source, target, pages, depth, x_dpi, y_dpi, dither, quality, keep_going, format, filter, strict,
                 max_pixels, names, page=None, by_name=False):
    """pcxdoc_convert_reported of the native source (bytes) into target (a
    path as given): the Written files, or the failure raised with them as
    its `written`. The numbers are pcxdoc's (0 for the defaults); `names`
    are the document's for naming(), `page` the index a failure names.
    by_name: target is one file whose format its name or format= tells."""
    if format is not None:
        format = _format_name(format)
    given = os.fsdecode(os.fspath(target))
    through = _named_for(target, format) if by_name else None
    out = os.fsencode(through if through is not None else os.fspath(target))
    shown = names.get("shown")
    temporary = names.get("temporary")

    def told(text):
        if temporary is not None:
            text = text.replace(os.fsdecode(temporary), shown)
        return text.replace(through, given) if through is not None else text

    if by_name:  # format= names a folder's extension, or the file's format through its own name
        engine_format = format if through is None and format is not None and _is_folder(target) else None
    else:
        engine_format = format
    try:
        files, code, result, message = _convert(
            source, out, pages, depth, bool(dither), x_dpi, y_dpi, quality, bool(keep_going), engine_format, filter,
            bool(strict), max_pixels)
        written = []
        for path, size, sha256, pages_written in files:
            path = os.fsdecode(path)
            if through is not None and path == through:
                os.replace(through, given)
                path = given
            damage = tuple(Damage(number - 1, row or None, told(words))
                           for _, number, words, row in pages_written if words is not None)
            written.append(Written(path, size, sha256, tuple(number - 1 for _, number, _, _ in pages_written),
                                   damage))
    finally:
        if through is not None and os.path.lexists(through):
            os.remove(through)
    if code != 1:
        with naming(**names, page=page):
            error = error_for(code, result, told(message))
            error.written = written
            raise error
    return written
