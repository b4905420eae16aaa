"""Pages named by their file and index, to hand to other processes: a
PageRef holds plain fields only, so it pickles; the process that uses it
opens the file through a small cache of open documents of its own.

    refs = pcxflt.pages(["archive/"])        # every page of the folder's .pcx/.dcx files
    with ProcessPoolExecutor() as pool:
        written = list(pool.map(lambda ref: ref.save(f"out/{ref.index}.png"), refs))
"""

import collections
import os
import threading
from dataclasses import dataclass

_SUFFIXES = (".pcx", ".dcx")
_CACHE_SIZE = 32  # open documents a process keeps


class _Documents:
    """The documents a process keeps open, least recently used first, keyed
    by (path, filter, max_pixels). A file whose size or modification time
    changed since it was opened is opened again; a forked child starts
    afresh, as the parent's handles share their file positions with it."""

    def __init__(self, size):
        self.size = size
        self._lock = threading.Lock()
        self._open = collections.OrderedDict()  # key: (document, (size, mtime_ns))
        self._pid = os.getpid()

    def get(self, path, filter, max_pixels):
        try:
            status = os.stat(path)
        except OSError:
            return _open_document(path, filter, max_pixels)  # raises the open's own error
        stamp = (status.st_size, status.st_mtime_ns)
        key = (path, filter, max_pixels)
        with self._lock:
            if self._pid != os.getpid():
                # The parent's documents stay the parent's: dropped, not closed,
                # here (closing would only close the child's copies anyway).
                self._open = collections.OrderedDict()
                self._pid = os.getpid()
            entry = self._open.get(key)
            if entry is not None and entry[1] == stamp:
                self._open.move_to_end(key)
                return entry[0]
        # Opened outside the lock: other threads keep using the cache meanwhile.
        # An evicted or replaced document is not closed, as a page of it may
        # be in use in another thread; it closes once nothing holds it.
        document = _open_document(path, filter, max_pixels)
        with self._lock:
            self._open[key] = (document, stamp)
            self._open.move_to_end(key)
            while len(self._open) > self.size:
                self._open.popitem(last=False)
        return document

    def clear(self):
        with self._lock:
            self._open.clear()

    def __len__(self):
        with self._lock:
            return len(self._open)


def _open_document(path, filter, max_pixels):
    from . import open as open_document

    if max_pixels is None:
        return open_document(path, filter=filter)
    return open_document(path, filter=filter, max_pixels=max_pixels)


_documents = _Documents(_CACHE_SIZE)


@dataclass(frozen=True)
class PageRef:
    """Page `index` (from 0) of the file at `path`, opened when used with
    `filter` and `max_pixels` as pcxflt.open takes them. Equal PageRefs name
    the same page the same way; they pickle as their fields."""

    path: object  # str or bytes, as given (an os.PathLike becomes its path)
    index: int
    filter: object = None
    max_pixels: object = None

    def __post_init__(self):
        if not isinstance(self.path, (str, bytes)):
            if not isinstance(self.path, os.PathLike):
                raise TypeError(f"a PageRef's path is a str, bytes or os.PathLike, not {type(self.path).__name__}")
            object.__setattr__(self, "path", os.fspath(self.path))
        if isinstance(self.index, bool) or not isinstance(self.index, int):
            raise TypeError(f"a PageRef's index is an int, not {type(self.index).__name__}")
        if self.index < 0:
            raise ValueError(f"a PageRef's index counts from 0 at the first page, not {self.index}")
        if self.filter is not None and not isinstance(self.filter, (str, bytes)):
            object.__setattr__(self, "filter", os.fspath(self.filter))

    def open(self):
        """The Page, from this process's open document of the file."""
        return _documents.get(self.path, self.filter, self.max_pixels)[self.index]

    def read(self, **options):
        """The page's pixels: Page.read with the same options."""
        return self.open().read(**options)

    def save(self, path, **options):
        """Writes the page to `path` (Page.save); gives the Written."""
        return self.open().save(path, **options)

    @property
    def damage(self):
        """What this process's read of the page found wrong (Page.damage)."""
        return self.open().damage

    width = property(lambda self: self.open().width)
    height = property(lambda self: self.open().height)
    size = property(lambda self: self.open().size)
    depth = property(lambda self: self.open().depth)
    dpi = property(lambda self: self.open().dpi)
    palette = property(lambda self: self.open().palette)
    image_size = property(lambda self: self.open().image_size)

    def __repr__(self):
        extra = "".join(
            f", {name}={value!r}" for name, value in (("filter", self.filter), ("max_pixels", self.max_pixels))
            if value is not None
        )
        return f"PageRef({self.path!r}, {self.index}{extra})"


def _files(paths, recursive):
    """The files `paths` names: a file as it is, a folder's .pcx and .dcx
    files (any case) sorted by name, its subfolders' too with recursive."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    for given in paths:
        path = os.fspath(given)
        if not os.path.isdir(path):
            yield path
            continue
        found = []
        for folder, subfolders, names in os.walk(path):
            subfolders.sort()
            found.extend(os.path.join(folder, name) for name in names
                         if os.path.splitext(os.fsdecode(name))[1].lower() in _SUFFIXES)
            if not recursive:
                subfolders.clear()
        yield from sorted(found)


def pages(paths, recursive=False, filter=None, max_pixels=None):
    """A PageRef for every page of the files and folders in `paths` (one path
    or many), in order: a folder gives its .pcx and .dcx files sorted by
    name, and those of its subfolders with recursive=True. Only the files'
    directories are read (no page is decoded); a file that cannot be opened
    raises, as pcxflt.open does."""
    refs = []
    for path in _files(paths, recursive):
        count = len(_documents.get(path, filter, max_pixels))
        refs.extend(PageRef(path, index, filter, max_pixels) for index in range(count))
    return refs
