#!/usr/bin/env python3
"""Pages per second of an archive conversion: one generated archive of fax
pages (1-bit, 1728 x 2200, 200 dpi, as a fine fax) converted to PNG by a
plain loop in one process (PageRef.save, page after page), then by
pcxflt.dask.convert_archive on local Dask clusters of 1, 2, 4 and 8 worker
processes (one thread each) and of one process with 2, 4 and 8 threads.
The time is the conversion's only (the cluster is started before), the
fastest of --repeat runs.

    PYTHONPATH=build/python python3 bench/scale.py [--pages 480] [--files 24] [--folder /dev/shm]

Needs numpy and Dask's distributed (scripts/setup-packages python3-distributed).
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import pcxflt


def fax_page(rng, height=2200, width=1728):
    """White, with lines of black word-like strokes."""
    page = np.ones((height, width), dtype=bool)
    for top in range(150, height - 150, 48):
        x = 120
        while x < width - 200:
            word = int(rng.integers(30, 160))
            page[top : top + 24, x : x + word] = rng.random((24, word)) > 0.45
            x += word + int(rng.integers(15, 40))
    return page


def make_archive(folder, pages, files):
    rng = np.random.default_rng(23)
    drawn = [fax_page(rng) for _ in range(8)]
    for number in range(pages):
        pcxflt.add(os.path.join(folder, f"fax-{number % files:03d}.dcx"), drawn[number % len(drawn)], dpi=200)


def plain_loop(archive, out_dir):
    start = time.perf_counter()
    count = 0
    for ref in pcxflt.pages(archive):
        ref.save(os.path.join(out_dir, f"{os.path.basename(ref.path)}-{ref.index + 1}.png"), format="png")
        count += 1
    return count, time.perf_counter() - start


def on_cluster(archive, out_dirs, processes, workers, threads):
    """(pages, seconds) of a conversion into each of out_dirs on one cluster."""
    import distributed
    from pcxflt.dask import convert_archive

    timings = []
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=threads, processes=processes,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        client.run(lambda: __import__("pcxflt"))  # the workers' import is not the conversion's time
        for out_dir in out_dirs:
            start = time.perf_counter()
            summary = convert_archive([archive], out_dir, format="png", client=client,
                                      manifest=os.path.join(out_dir, "manifest.jsonl"))
            timings.append((summary.done, time.perf_counter() - start))
            assert summary.failed == 0 and summary.done > 0, summary
            shutil.rmtree(out_dir)
    return timings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pages", type=int, default=480)
    parser.add_argument("--files", type=int, default=24)
    parser.add_argument("--workers", default="1,2,4,8", help="worker processes, one thread each")
    parser.add_argument("--threads", default="2,4,8", help="threads of one worker process")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each, the fastest reported")
    parser.add_argument("--folder", default=None,
                        help="where the archive and the outputs go (default: the temporary folder; "
                             "/dev/shm leaves out the disk, whose flush of each finished file can dominate)")
    arguments = parser.parse_args()

    work = tempfile.mkdtemp(prefix="pcxflt-scale-", dir=arguments.folder)
    try:
        archive = os.path.join(work, "archive")
        os.mkdir(archive)
        make_archive(archive, arguments.pages, arguments.files)
        print(f"{arguments.pages} fax pages (1728 x 2200, 1 bit) in {arguments.files} DCX files, to PNG in {work}; "
              f"{os.cpu_count()} processors, PCX_THREADS={os.environ.get('PCX_THREADS', '')!r}")
        print(f"{'run':<34} {'pages':>6} {'seconds':>8} {'pages/s':>8}")

        def report(name, pages, seconds):
            print(f"{name:<34} {pages:>6} {seconds:>8.2f} {pages / seconds:>8.1f}", flush=True)

        def best(timings):
            return min(timings, key=lambda timing: timing[1])

        timings = []
        for number in range(arguments.repeat):
            out = os.path.join(work, f"plain-{number}")
            os.mkdir(out)
            timings.append(plain_loop(archive, out))
            shutil.rmtree(out)
        report("one process, a loop", *best(timings))
        numbers = lambda text: [int(n) for n in text.split(",") if n]  # noqa: E731
        runs = [(f"Dask, {n} worker process(es)", True, n, 1) for n in numbers(arguments.workers)]
        runs += [(f"Dask, 1 process of {n} threads", False, 1, n) for n in numbers(arguments.threads)]
        for number, (name, processes, workers, threads) in enumerate(runs):
            outs = [os.path.join(work, f"run-{number}-{repeat}") for repeat in range(arguments.repeat)]
            report(name, *best(on_cluster(archive, outs, processes, workers, threads)))
    finally:
        shutil.rmtree(work, True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
