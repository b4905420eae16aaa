"""PageRef and pcxflt.pages: pages named by file and index that pickle as
their fields, open through a per-process cache of documents (a file changed
on disk opened again, a forked child's of its own), and cross process pools
(ProcessPoolExecutor and multiprocessing.Pool, spawned and forked) both ways:
PageRefs to the workers, pixels and every exception back."""

import concurrent.futures
import multiprocessing
import os
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

import pcxflt
from pcxflt import _errors, _pcxflt, _refs
from conftest import colour_picture


def make_dcx(path, pictures):
    """A DCX file of the pictures, one page each; gives the path."""
    for picture in pictures:
        pcxflt.add(path, picture)
    return path


@pytest.fixture
def archive(tmp_path):
    """Three DCX files of distinct pages, and what each page reads as."""
    pictures = {}
    for number, name in enumerate(["b.dcx", "a.dcx", "c.DCX"]):
        pages = [colour_picture(9 + page, 13 + number, seed=number * 10 + page) for page in range(number + 1)]
        make_dcx(tmp_path / name, pages)
        pictures[name] = pages
    return tmp_path, pictures


def test_a_page_ref_pickles_compares_and_hashes_by_its_fields(tmp_path):
    ref = pcxflt.PageRef(tmp_path / "a.dcx", 2, filter="/lib/f.so", max_pixels=1000)
    assert ref.path == str(tmp_path / "a.dcx")  # a PathLike becomes its path
    copy = pickle.loads(pickle.dumps(ref))
    assert copy == ref and hash(copy) == hash(ref)
    assert repr(ref) == f"PageRef({str(tmp_path / 'a.dcx')!r}, 2, filter='/lib/f.so', max_pixels=1000)"
    assert repr(pcxflt.PageRef(b"x.pcx", 0)) == "PageRef(b'x.pcx', 0)"
    different = [
        pcxflt.PageRef(tmp_path / "b.dcx", 2, filter="/lib/f.so", max_pixels=1000),
        pcxflt.PageRef(tmp_path / "a.dcx", 1, filter="/lib/f.so", max_pixels=1000),
        pcxflt.PageRef(tmp_path / "a.dcx", 2, max_pixels=1000),
        pcxflt.PageRef(tmp_path / "a.dcx", 2, filter="/lib/f.so"),
    ]
    assert all(other != ref for other in different)
    assert len({ref, copy, *different}) == 5
    with pytest.raises(dataclasses_frozen_error()):
        ref.index = 3


def dataclasses_frozen_error():
    import dataclasses

    return dataclasses.FrozenInstanceError


@pytest.mark.parametrize("path,index,error", [
    ("a.dcx", -1, ValueError),
    ("a.dcx", 1.0, TypeError),
    ("a.dcx", True, TypeError),
    (3, 0, TypeError),
])
def test_a_page_ref_refuses_what_names_no_page(path, index, error):
    with pytest.raises(error):
        pcxflt.PageRef(path, index)


def test_a_page_ref_reads_and_describes_its_page(archive):
    folder, pictures = archive
    ref = pcxflt.PageRef(folder / "c.DCX", 2)
    picture = pictures["c.DCX"][2]
    assert ref.size == (picture.shape[1], picture.shape[0]) == (ref.width, ref.height)
    assert ref.depth == 24 and ref.palette is None and ref.dpi == (0, 0) and ref.image_size > 0
    np.testing.assert_array_equal(ref.read(), picture)
    np.testing.assert_array_equal(ref.read(mode="rgb"), picture)
    assert ref.open().index == 2


def test_a_page_ref_saves_its_page_and_keeps_what_its_read_found(tmp_path):
    cut = make_dcx(tmp_path / "cut.dcx", [colour_picture(6, 6, seed=1), colour_picture(40, 30, seed=2)])
    cut.write_bytes(cut.read_bytes()[:-200])
    whole, damaged = pcxflt.PageRef(cut, 0), pcxflt.PageRef(cut, 1)
    written = whole.save(tmp_path / "whole.png")
    assert (written.path, written.pages, written.damage) == (str(tmp_path / "whole.png"), (0,), ())
    assert written.bytes == os.path.getsize(tmp_path / "whole.png")
    np.testing.assert_array_equal(pcxflt.open(tmp_path / "whole.png")[0].read(), colour_picture(6, 6, seed=1))
    assert damaged.damage is None
    with pytest.warns(pcxflt.DamageWarning):
        damaged.read()
    # The page this process's cache holds: its damage stays known.
    assert damaged.damage is not None and damaged.damage.page == 1 and damaged.damage.row is not None
    assert whole.damage is None
    with pytest.raises(pcxflt.DamagedPage):
        damaged.save(tmp_path / "damaged.png", strict=True)
    assert sorted(os.listdir(tmp_path)) == ["cut.dcx", "whole.png"]


def test_pages_lists_the_pcx_and_dcx_files_of_folders_sorted(archive):
    folder, pictures = archive
    (folder / "notes.txt").write_text("not a page")
    (folder / "photo.png").write_bytes(b"\x89PNG")
    sub = folder / "sub"
    sub.mkdir()
    make_dcx(sub / "d.dcx", [colour_picture(5, 5)])
    pcxflt.save(sub / "e.pcx", colour_picture(4, 4))
    single = folder / "single.pcx"
    pcxflt.save(single, colour_picture(3, 3))

    names = lambda refs: [(os.path.relpath(r.path, folder), r.index) for r in refs]  # noqa: E731
    top = [("a.dcx", 0), ("a.dcx", 1), ("b.dcx", 0), ("c.DCX", 0), ("c.DCX", 1), ("c.DCX", 2), ("single.pcx", 0)]
    assert names(pcxflt.pages(folder)) == top
    assert names(pcxflt.pages(str(folder), recursive=True)) == top + [("sub/d.dcx", 0), ("sub/e.pcx", 0)]
    # Files named one by one are taken in the order given, whatever their names.
    other = folder / "scan.bin"
    other.write_bytes(single.read_bytes())
    assert names(pcxflt.pages([other, sub, folder / "b.dcx"])) == [("scan.bin", 0), ("sub/d.dcx", 0), ("sub/e.pcx", 0),
                                                                  ("b.dcx", 0)]
    refs = pcxflt.pages(folder / "a.dcx", max_pixels=50_000)
    assert all(r.max_pixels == 50_000 and r.filter is None for r in refs)
    with pytest.raises(pcxflt.NoSuchFile):
        pcxflt.pages([folder / "a.dcx", folder / "missing.dcx"])


def test_pages_reads_the_directory_only(tmp_path):
    # The second page's data is not a PCX page at all: listing does not look at it.
    path = make_dcx(tmp_path / "two.dcx", [colour_picture(6, 6, seed=1), colour_picture(6, 6, seed=2)])
    data = bytearray(path.read_bytes())
    second = int.from_bytes(data[8:12], "little")
    data[second : second + 128] = b"\xff" * 128
    path.write_bytes(bytes(data))
    refs = pcxflt.pages(path)
    assert refs == [pcxflt.PageRef(str(path), 0), pcxflt.PageRef(str(path), 1)]
    np.testing.assert_array_equal(refs[0].read(), colour_picture(6, 6, seed=1))
    with pytest.raises(pcxflt.BadFormat):
        refs[1].read()


def test_the_cache_keeps_documents_open_and_opens_a_changed_file_again(tmp_path):
    path = str(tmp_path / "page.pcx")
    first, second = colour_picture(7, 9, seed=1), colour_picture(7, 9, seed=2)
    pcxflt.save(path, first)
    ref = pcxflt.PageRef(path, 0)
    document = ref.open()._document
    assert ref.open()._document is document
    assert pcxflt.PageRef(path, 0, max_pixels=10_000).open()._document is not document  # keyed by the limit too
    np.testing.assert_array_equal(ref.read(), first)
    # Rewritten in place with the same size and then with another: both are
    # seen, by the modification time and by the size.
    stamp = os.stat(path).st_mtime_ns
    pcxflt.save(path, second)
    os.utime(path, ns=(stamp + 10**9, stamp + 10**9))
    np.testing.assert_array_equal(ref.read(), second)
    pcxflt.save(path, colour_picture(8, 9, seed=3))
    os.utime(path, ns=(stamp + 10**9, stamp + 10**9))
    assert ref.size == (9, 8)


def test_the_cache_holds_a_few_dozen_documents_least_recently_used_first(tmp_path):
    cache = _refs._Documents(4)
    paths = []
    for number in range(6):
        paths.append(str(tmp_path / f"{number}.pcx"))
        pcxflt.save(paths[-1], colour_picture(3, 3, seed=number))
    kept = cache.get(paths[0], None, None)
    for path in paths[1:4]:
        cache.get(path, None, None)
    assert cache.get(paths[0], None, None) is kept  # used again: the newest
    cache.get(paths[4], None, None)  # evicts paths[1], the least recently used
    assert len(cache) == 4
    assert cache.get(paths[0], None, None) is kept
    assert cache.get(paths[2], None, None) is not None and len(cache) == 4
    assert (paths[1], None, None) not in cache._open
    assert _refs._documents.size >= 24


def test_threads_share_the_cache(archive):
    folder, pictures = archive
    refs = pcxflt.pages(folder)
    expected = [pictures[os.path.basename(r.path)][r.index] for r in refs]
    _refs._documents.clear()
    failures = []
    start = threading.Barrier(8)

    def reading():
        start.wait()
        for _ in range(20):
            for ref, picture in zip(refs, expected):
                if not np.array_equal(ref.read(), picture):
                    failures.append(ref)

    threads = [threading.Thread(target=reading) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert len(_refs._documents) == 3


def inherited_document_is_reused(key):
    """In a forked child: whether the cache gives the document the parent had open."""
    inherited = _refs._documents._open[key][0]
    return _refs._documents.get(*key) is inherited


def test_a_forked_child_opens_its_own_documents(tmp_path):
    path = str(tmp_path / "page.pcx")
    pcxflt.save(path, colour_picture(5, 5))
    ref = pcxflt.PageRef(path, 0)
    parent = ref.open()._document
    with multiprocessing.get_context("fork").Pool(1) as pool:
        assert pool.apply(inherited_document_is_reused, ((path, None, None),)) is False
    assert ref.open()._document is parent  # the parent's stays its own


# What workers do with what they are sent.
def read_page(ref):
    return ref.path, ref.index, ref.read()


def raise_error(arguments):
    code, name, message = arguments
    error = _errors.error_for(code, name, message)
    error.filename, error.page = "x.dcx", 1
    raise error


def fail_on(case):
    ref, options = case
    ref.read(**options)


def error_fields(error):
    return (type(error), error.code, error.result, str(error), error.filename, error.page,
            getattr(error, "errno", None))


def failing_cases(folder):
    """(PageRef, read options) whose read fails, each for another reason."""
    not_pcx = folder / "text.dcx"
    not_pcx.write_bytes(b"this is no DCX directory at all" * 8)
    cut = folder / "cut.dcx"
    make_dcx(cut, [colour_picture(6, 6, seed=1), colour_picture(40, 30, seed=2)])
    cut.write_bytes(cut.read_bytes()[:-200])
    return [
        (pcxflt.PageRef(folder / "missing.dcx", 0), {}),      # NoSuchFile
        (pcxflt.PageRef(folder / "sub", 0), {}),              # IsAFolder
        (pcxflt.PageRef(not_pcx, 0), {}),                     # BadFormat
        (pcxflt.PageRef(folder / "a.dcx", 7), {}),            # PageOutOfRange
        (pcxflt.PageRef(cut, 1), {"strict": True}),           # DamagedPage
        (pcxflt.PageRef(cut, 1, max_pixels=100), {}),         # PixelLimit
    ]


POOLS = [
    ("executor", "spawn"),
    ("executor", "fork"),
    ("pool", "spawn"),
    ("pool", "fork"),
]


@pytest.fixture(params=POOLS, ids=lambda p: "-".join(p))
def run_in_pool(request):
    """Runs fn(argument) in a worker process of the pool of that kind; gives
    its result or raises what the worker raised, as the parent receives it."""
    kind, method = request.param
    context = multiprocessing.get_context(method)
    if kind == "executor":
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
            yield lambda fn, argument: pool.submit(fn, argument).result(timeout=120)
    else:
        with context.Pool(2) as pool:
            yield lambda fn, argument: pool.apply_async(fn, (argument,)).get(timeout=120)


def test_page_refs_go_to_workers_and_pixels_come_back(archive, run_in_pool):
    folder, pictures = archive
    _refs._documents.clear()
    for ref in pcxflt.pages(folder):
        path, index, pixels = run_in_pool(read_page, ref)
        assert (path, index) == (ref.path, ref.index)
        np.testing.assert_array_equal(pixels, pictures[os.path.basename(ref.path)][ref.index])


def test_every_exception_a_worker_raises_arrives_whole_and_the_pool_goes_on(archive, run_in_pool):
    folder, pictures = archive
    (folder / "sub").mkdir()
    cases = failing_cases(folder)
    raised = []
    for case in cases:
        with pytest.raises(pcxflt.PcxError) as here:
            fail_on(case)
        raised.append(here.value)
    assert [type(e) for e in raised] == [pcxflt.NoSuchFile, pcxflt.IsAFolder, pcxflt.BadFormat,
                                         pcxflt.PageOutOfRange, pcxflt.DamagedPage, pcxflt.PixelLimit]
    assert [e.page for e in raised] == [None, None, None, 7, 1, 1]
    for case, error in zip(cases, raised):
        with pytest.raises(pcxflt.PcxError) as there:
            run_in_pool(fail_on, case)
        assert error_fields(there.value) == error_fields(error)
        assert there.value.filename == os.fspath(case[0].path)
    for name, code in _pcxflt.results.items():
        if code < 0:
            error = _errors.error_for(code, name, f"x.dcx: page 2: {name}")
            with pytest.raises(pcxflt.PcxError) as there:
                run_in_pool(raise_error, (code, name, error.message))
            assert type(there.value) is type(error)
            assert error_fields(there.value)[1:] == (code, name, error.message, "x.dcx", 1, None)
    # The pool still works after all of them.
    ref = pcxflt.PageRef(folder / "a.dcx", 1)
    np.testing.assert_array_equal(run_in_pool(read_page, ref)[2], pictures["a.dcx"][1])


WITHOUT_DASK = r"""
import sys
sys.modules["distributed"] = sys.modules["dask"] = None  # as where Dask is not installed
import pcxflt
assert pcxflt.PageRef and pcxflt.pages
try:
    import pcxflt.dask
except ImportError as error:
    print("ImportError", error.name)
"""


def test_the_package_imports_without_dask():
    out = subprocess.run([sys.executable, "-c", WITHOUT_DASK], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["ImportError", "distributed"], out
