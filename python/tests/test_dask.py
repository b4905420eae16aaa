"""pcxflt.dask.convert_archive on a real local cluster of worker processes:
an archive of DCX files with damaged data, a page that cannot be read, a
file that is no DCX file and a decompression bomb among them; one worker
killed by its PID in the middle of the run. Every good page ends in the
manifest once, with an output whose pixels are the page's; the rest are
recorded for what they are; nothing half-written is left; a second run
with the manifest converts nothing."""

import json
import os
import signal
import struct
import threading

import numpy as np
import pytest

import pcxflt
from conftest import indexed_picture

distributed = pytest.importorskip(
    "distributed", reason="Dask's distributed is not installed (Debian's python3-distributed, which scripts/test installs)")
Image = pytest.importorskip("PIL.Image")

from pcxflt.dask import Summary, convert_archive, output_name, read_manifest  # noqa: E402

KEYS = ["source", "page", "output", "bytes", "sha256", "damage", "error"]


def fax_page(seed, height=700, width=600):
    """A black-and-white page of strokes, as a fax holds."""
    rng = np.random.default_rng(seed)
    page = np.ones((height, width), dtype=bool)
    for _ in range(60):
        y, x = rng.integers(0, height - 12), rng.integers(0, width - 90)
        page[y : y + rng.integers(2, 12), x : x + rng.integers(10, 90)] = False
    return page


def bomb_pcx():
    """8 KiB whose header claims 32768 x 32768 pixels at 8 bits."""
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, 8])
    header[4:12] = struct.pack("<4h", 0, 0, 32767, 32767)
    header[65] = 1
    header[66:68] = struct.pack("<H", 32768)
    return bytes(header) + bytes([0xFF, 0x00]) * ((8192 - 128) // 2)


def make_archive(folder):
    """The archive, and what the run must make of it: {(source, page): pixels
    as RGB} of the pages that convert whole, the (source, page) of the damaged
    ones and the (source, page, result) of those that fail."""
    good, damaged, failed = {}, set(), set()
    sub = folder / "2024"
    sub.mkdir(parents=True)
    for number in range(44):
        path = (sub if number % 4 == 0 else folder) / f"fax-{number:02d}.dcx"
        pictures = [fax_page(number * 7 + page) for page in range(1 + number % 3)]
        if number % 11 == 5:
            indices, palette = indexed_picture(16, height=90, width=70, seed=number)
            pictures.insert(0, (indices, palette))
        expected = []
        for picture in pictures:
            if isinstance(picture, tuple):
                pcxflt.add(path, picture[0], palette=picture[1])
                expected.append(picture[1][picture[0]])
            else:
                pcxflt.add(path, picture)
                expected.append(np.repeat((picture * 255).astype(np.uint8)[..., None], 3, axis=2))
        pictures = expected
        source = str(path)
        if number in (3, 17, 29):
            # The last page's data cut off about half way: the file ends early.
            data = path.read_bytes()
            last = struct.unpack_from("<I", data, 4 + 4 * (len(pictures) - 1))[0]
            path.write_bytes(data[: last + 128 + (len(data) - last - 128) // 2])
            damaged.add((source, len(pictures)))
            pictures = pictures[:-1]
        if number == 23:
            # The second page's header is no PCX header.
            data = bytearray(path.read_bytes())
            second = struct.unpack_from("<I", data, 8)[0]
            data[second : second + 128] = b"\xff" * 128
            path.write_bytes(bytes(data))
            failed.add((source, 2, "RESULT_BAD_FORMAT"))
            pictures = [pictures[0], None, *pictures[2:]]
        for page, picture in enumerate(pictures, 1):
            if picture is not None:
                good[(source, page)] = picture
    (folder / "bomb.pcx").write_bytes(bomb_pcx())
    failed.add((str(folder / "bomb.pcx"), 1, "HOST_PIXEL_LIMIT"))
    (folder / "notes.dcx").write_bytes(b"not a DCX directory " * 20)
    failed.add((str(folder / "notes.dcx"), None, "RESULT_BAD_FORMAT"))
    return good, damaged, failed


def manifest_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def finished_conversions(dask_scheduler):
    """How many times each conversion task finished, by the scheduler's log."""
    counts = {}
    for key, _, finish, *_ in dask_scheduler.transition_log:
        if str(key).startswith("pcxflt-convert-") and finish == "memory":
            counts[key] = counts.get(key, 0) + 1
    return counts


def released_while_running(dask_scheduler):
    """The conversion tasks whose results left the cluster's memory before
    the last conversion finished, and how many tasks there were."""
    done, released = {}, {}
    for key, start, finish, _, _, when in dask_scheduler.transition_log:
        if not str(key).startswith("pcxflt-convert-"):
            continue
        if finish == "memory":
            done[key] = when
        elif start == "memory":
            released.setdefault(key, when)
    last = max(done.values())
    return sum(when < last for when in released.values()), len(done)


def held_by(dask_scheduler, address):
    """The conversion tasks a worker runs or is to run, and those whose
    results only it holds, as the scheduler sees them."""
    worker = dask_scheduler.workers[address]
    keys = {ts.key for ts in worker.processing} | {ts.key for ts in worker.has_what}
    return sorted(k for k in keys if str(k).startswith("pcxflt-convert-"))


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, memory_limit="1GiB", processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        yield cluster, client


def test_an_archive_converts_whole_with_a_worker_killed(tmp_path, cluster):
    cluster, client = cluster
    archive, out_dir = tmp_path / "archive", tmp_path / "out"
    good, damaged, failed = make_archive(archive)
    manifest = tmp_path / "manifest.jsonl"
    # What a writer killed in the middle of a write, in an earlier run, left.
    (out_dir / "2024").mkdir(parents=True)
    (out_dir / "2024" / ".fax-04-2.png.tmp-Zx81q0").write_bytes(b"\x89PNG half")
    pids = client.run(os.getpid)
    assert len(pids) == 3

    outcome = {}

    def run():
        try:
            outcome["summary"] = convert_archive([archive, archive / "2024"], out_dir, format="png", pages_per_task=4,
                                                 client=client, manifest=manifest)
        except BaseException as error:  # noqa: B902 - seen by the test below
            outcome["error"] = error

    converting = threading.Thread(target=run)
    converting.start()
    while manifest_lines(manifest) < len(good) // 2 and converting.is_alive():
        converting.join(0.005)
    address, killed = sorted(pids.items(), key=lambda item: item[1])[1]
    held = set(client.run_on_scheduler(held_by, address=address))
    os.kill(killed, signal.SIGKILL)
    at_kill = manifest_lines(manifest)
    converting.join()
    assert "error" not in outcome, outcome.get("error")
    records = [json.loads(line) for line in manifest.read_text("utf-8").splitlines()]
    # The kill came while pages were still to be converted.
    assert at_kill < len(records)

    written = [r for r in records if r["error"] is None]
    assert sorted((r["source"], r["page"]) for r in written) == sorted(set(good) | damaged)  # each once
    for record in written:
        assert list(record) == KEYS
        output = record["output"]
        assert os.path.getsize(output) == record["bytes"] and len(record["sha256"]) == 64
        key = (record["source"], record["page"])
        if key in damaged:
            assert record["damage"], record
            continue
        assert record["damage"] is None, record
        with Image.open(output) as png:
            np.testing.assert_array_equal(np.asarray(png.convert("RGB")), good[key], err_msg=output)
        np.testing.assert_array_equal(pcxflt.PageRef(record["source"], record["page"] - 1).read(mode="rgb"), good[key])
    errors = [r for r in records if r["error"] is not None]
    assert sorted(((r["source"], r["page"], r["result"]) for r in errors), key=repr) == sorted(failed, key=repr)
    for record in errors:
        assert list(record) == KEYS + ["result"] and record["output"] is None and record["bytes"] is None
    assert outcome["summary"] == Summary(len(written), len(damaged), len(failed), 0, str(manifest))

    # Only the outputs are left in out_dir: no temporary or half-written file.
    left = {os.path.join(folder, name) for folder, _, names in os.walk(out_dir) for name in names}
    assert left == {r["output"] for r in written} and len(left) == len(written)  # an output of its own a page
    # The only worker lost is the one killed here: none went for memory.
    now = client.run(os.getpid)
    assert set(pids.values()) - {killed} <= set(now.values())
    assert killed not in now.values()
    # The tasks run again are those the killed worker had in hand: running,
    # queued to it, or done with a result the run had not yet taken (and
    # released) when the kill came. One whose result the run took is never
    # run again, however busy the machine.
    finished = client.run_on_scheduler(finished_conversions)
    pages = len(written) + len(errors) - 1  # the file that could not be opened is in no task
    assert len(finished) == -(-pages // 4)  # tasks of 4 pages
    again_run = {key for key, count in finished.items() if count > 1}
    assert again_run <= held, (sorted(again_run), sorted(held))
    # And the run lets each result go as it records it: most left the
    # workers' memory while others still ran (a run that kept its futures
    # would let them go only at its end).
    early, tasks = client.run_on_scheduler(released_while_running)
    assert early > tasks // 2, (early, tasks)

    again = convert_archive([archive, archive / "2024"], out_dir, format="png", pages_per_task=4, client=client,
                            manifest=manifest)
    assert again == Summary(0, 0, len(failed), len(written), str(manifest))
    repeated = [json.loads(line) for line in manifest.read_text("utf-8").splitlines()][len(records):]
    assert sorted(((r["source"], r["page"]) for r in repeated), key=repr) == sorted(
        ((s, p) for s, p, _ in failed), key=repr)


def test_output_names_keep_folders_and_stay_unique():
    root = os.path.abspath("archive")
    stems = {"a": 1, os.path.join("2024", "b"): 1, "scan": 2}
    cases = [
        ("archive/a.dcx", 3, "a-3.png"),
        ("archive/2024/b.DCX", 1, os.path.join("2024", "b-1.png")),
        ("archive/scan.pcx", 1, "scan.pcx-1.png"),
        ("archive/scan.dcx", 1, "scan.dcx-1.png"),
    ]
    for source, page, expected in cases:
        assert output_name(source, page, root, "png", stems) == expected


def test_a_manifest_cut_by_a_kill_resumes_from_its_complete_lines(tmp_path):
    out = tmp_path / "a-1.png"
    out.write_bytes(b"x" * 10)
    done = {"source": "a.dcx", "page": 1, "output": str(out), "bytes": 10, "sha256": "0" * 64, "damage": None,
            "error": None}
    failed = dict(done, page=2, output=None, bytes=None, sha256=None, error="a.dcx: page 2: damaged",
                  result="RESULT_BAD_FORMAT")
    manifest = tmp_path / "manifest.jsonl"
    manifest.write_text(json.dumps(done) + "\n" + json.dumps(failed) + "\n" + json.dumps(done)[:30], "utf-8")
    assert read_manifest(manifest) == {("a.dcx", 1): done, ("a.dcx", 2): failed}


def test_a_task_that_raises_gives_the_exception_itself(tmp_path, cluster):
    cluster, client = cluster
    (tmp_path / "bomb.pcx").write_bytes(bomb_pcx())
    pcxflt.add(tmp_path / "one.dcx", fax_page(1, 200, 200))
    refs = [pcxflt.PageRef(tmp_path / "missing.dcx", 0), pcxflt.PageRef(tmp_path / "one.dcx", 3),
            pcxflt.PageRef(tmp_path / "bomb.pcx", 0)]
    for ref, cls in zip(refs, [pcxflt.NoSuchFile, pcxflt.PageOutOfRange, pcxflt.PixelLimit]):
        with pytest.raises(cls) as here:
            ref.read()
        with pytest.raises(cls) as there:
            client.submit(pcxflt.PageRef.read, ref, pure=False).result()
        fields = lambda e: (type(e), e.code, e.result, str(e), e.filename, e.page)  # noqa: E731
        assert fields(there.value) == fields(here.value)
