"""Decoding and encoding run with the GIL released: while two threads read
(or save) a large page, a third thread keeps running Python code. A thread
that held the GIL through the call would let the counter advance at most
at the edges of the call, never during it."""

import sys
import threading
import time

import numpy as np
import pytest

import pcxflt

HEIGHT, WIDTH = 2400, 3200  # 23 MB of RGB: tens of milliseconds a decode


@pytest.fixture(scope="module")
def large_page(tmp_path_factory):
    rng = np.random.default_rng(5)
    rgb = rng.integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8)
    path = tmp_path_factory.mktemp("gil") / "large.pcx"
    pcxflt.save(path, rgb)
    return path, rgb


def counter_advances_during(work, threads=2):
    """Runs work() in `threads` threads beside a counting thread; gives, for
    each call, how far the counter went from just before it to just after."""
    count = [0]
    stop = threading.Event()

    def counting():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.0001)  # lets the workers take the GIL back at once

    advances = []
    results = []
    lock = threading.Lock()

    def working():
        before = count[0]
        result = work()
        after = count[0]
        with lock:
            advances.append(after - before)
            results.append(result)

    previous = sys.getswitchinterval()
    # A long switch interval: a worker holding the GIL is not interrupted
    # between reading the counter and making the call.
    sys.setswitchinterval(0.5)
    try:
        counter = threading.Thread(target=counting)
        counter.start()
        while count[0] == 0:
            time.sleep(0.001)
        workers = [threading.Thread(target=working) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(previous)
    return advances, results


def test_decoding_releases_the_gil(large_page):
    path, rgb = large_page
    doc = pcxflt.open(path)
    advances, results = counter_advances_during(lambda: doc[0].read())
    for pixels in results:
        np.testing.assert_array_equal(pixels, rgb)
    assert min(advances) >= 3, advances


def test_encoding_releases_the_gil(large_page, tmp_path):
    _, rgb = large_page
    names = iter([tmp_path / "a.pcx", tmp_path / "b.pcx"])
    lock = threading.Lock()

    def save():
        with lock:
            path = next(names)
        pcxflt.save(path, rgb)
        return path

    advances, paths = counter_advances_during(save)
    for path in paths:
        assert pcxflt.open(path)[0].size == (WIDTH, HEIGHT)
    assert min(advances) >= 3, advances


def test_writing_a_page_releases_the_gil(large_page, tmp_path):
    path, rgb = large_page
    doc = pcxflt.open(path)
    names = iter([tmp_path / "a.png", tmp_path / "b.tiff"])
    lock = threading.Lock()

    def save():
        with lock:
            target = next(names)
        return doc[0].save(target)

    advances, written = counter_advances_during(save)
    for file in written:
        assert pcxflt.open(file.path)[0].size == (WIDTH, HEIGHT) and file.pages == (0,)
    assert min(advances) >= 3, advances
