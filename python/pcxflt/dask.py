"""Converting an archive of PCX and DCX files on a Dask cluster (Dask's
`distributed`, imported here only: `import pcxflt` works without it).

    from distributed import Client
    from pcxflt.dask import convert_archive
    with Client("scheduler:8786") as client:
        summary = convert_archive(["/archive"], "/converted", format="png", client=client)
    print(summary)   # pages done, damaged, failed, skipped

Every page becomes a file of its own in out_dir, named by the rule of
output_name(): the source's path relative to the common folder of all the
sources, with its folders, its extension replaced by "-N.EXT" (N the page
from 1, as the file numbers it). Each page's record is appended to the
manifest (JSON lines, one record a page, as pcxtool --manifest writes them)
as soon as its task is back; running again with the same manifest converts
only the pages it does not record as done.
"""

import dataclasses
import hashlib
import json
import os

import distributed

from . import PcxError
from ._refs import _files
from ._refs import pages as _pages

_KEYS = ("source", "page", "output", "bytes", "sha256", "damage", "error")


@dataclasses.dataclass(frozen=True)
class Summary:
    """What a run did: pages written (`done`, the damaged ones among them),
    pages that failed (their records hold the error), pages skipped as done
    by the manifest, and the manifest's path."""

    done: int
    damaged: int
    failed: int
    skipped: int
    manifest: str


def _text(path):
    return os.fsdecode(path)


def output_name(source, page, root, extension, stems):
    """The output's name, relative to out_dir, of page `page` (from 1) of
    `source`: its path relative to `root` without the extension, then
    "-PAGE.EXTENSION". Sources whose names differ only in their extension
    (scan.pcx, scan.dcx) keep it, as "scan.dcx-1.png", so that names stay
    unique; `stems` counts the sources of each name without extension."""
    relative = os.path.relpath(os.path.abspath(_text(source)), root)
    stem = os.path.splitext(relative)[0]
    base = relative if stems[os.path.normcase(stem)] > 1 else stem
    return f"{base}-{page}.{extension}"


def _root(sources):
    folders = {os.path.dirname(os.path.abspath(_text(s))) for s in sources}
    return os.path.commonpath(folders) if folders else os.getcwd()


def read_manifest(manifest):
    """The records of a manifest, the last of each (source, page) kept; a
    line that is no complete record (the last one, cut by a kill) is left
    out."""
    records = {}
    try:
        with open(manifest, "rb") as lines:
            for line in lines:
                try:
                    record = json.loads(line.decode("utf-8", "surrogateescape"))
                    key = (record["source"], record["page"])
                except (ValueError, KeyError, TypeError):
                    continue
                records[key] = record
    except FileNotFoundError:
        pass
    return records


def _is_done(record):
    """A record of a page converted whose output is still there, of its size."""
    if record.get("error") is not None or record.get("output") is None:
        return False
    try:
        return os.path.getsize(record["output"]) == record.get("bytes")
    except OSError:
        return False


def _record(source, page, output=None, written=None, error=None):
    record = dict.fromkeys(_KEYS)
    record["source"] = source
    record["page"] = page
    if error is not None:
        record["error"] = str(error)
        record["result"] = getattr(error, "result", None) or type(error).__name__
        return record
    record["output"] = output
    record["bytes"] = written.bytes
    record["sha256"] = written.sha256
    record["damage"] = written.damage[0].message if written.damage else None
    return record


def convert_pages(batch, format, strict, options):
    """A task: writes each (PageRef, output) of the batch and gives their
    records. A page's failure is its record's error, never the task's."""
    records = []
    for ref, output in batch:
        source = _text(ref.path)
        try:
            folder = os.path.dirname(output)
            if folder:
                os.makedirs(folder, exist_ok=True)
            written = ref.save(output, format=format, strict=strict, **options)
            records.append(_record(source, ref.index + 1, output, written))
        except (PcxError, OSError, ValueError, MemoryError) as error:
            records.append(_record(source, ref.index + 1, error=error))
    return records


def _key(batch, format, strict, options):
    """The task's key: a hash of what it converts, how and where."""
    described = json.dumps([[[_text(r.path), r.index, _text(r.filter or ""), r.max_pixels, o] for r, o in batch],
                            format, strict, sorted(options.items())], default=repr)
    return "pcxflt-convert-" + hashlib.sha256(described.encode("utf-8", "surrogateescape")).hexdigest()[:32]


def _listing(paths, recursive, filter, max_pixels):
    """(pages, records of the files that could not be opened)."""
    refs, failures = [], []
    for path in _files(paths, recursive):
        try:
            refs.extend(_pages(path, filter=filter, max_pixels=max_pixels))
        except (PcxError, OSError, ValueError) as error:
            failures.append(_record(_text(path), None, error=error))  # the input as a whole, as pcxtool records it
    return refs, failures


def _remove_leftovers(outputs):
    """Removes the temporary files (".NAME.tmp-XXXX", beside each output)
    that writers killed in the middle of a write left, in this run or an
    earlier one."""
    by_folder = {}
    for output in outputs:
        by_folder.setdefault(os.path.dirname(output) or ".", set()).add("." + os.path.basename(output) + ".tmp-")
    for folder, prefixes in by_folder.items():
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if name.startswith(".") and ".tmp-" in name and name[: name.index(".tmp-") + 5] in prefixes:
                try:
                    os.remove(os.path.join(folder, name))
                except OSError:
                    pass


def convert_archive(paths, out_dir, format="png", pages_per_task=20, client=None, manifest=None,
                    max_pixels=None, strict=False, filter=None, recursive=False, **options):
    """Converts every page of the files and folders in `paths` (a folder: its
    .pcx and .dcx files, and its subfolders' with recursive) into a file of
    `format` in out_dir, on the Dask cluster of `client` (None: the current
    client, else a local cluster for the call). `pages_per_task` pages make a task; `manifest` (default
    out_dir/manifest.jsonl) receives a record a page as each task is back,
    and the pages it records as done (no error, the output there at its
    size) are skipped. max_pixels refuses bigger pages (PixelLimit) before
    their pixels are decoded; strict=True fails damaged pages instead of
    writing them; the other options (depth, dpi, dither, quality) go to
    Page.save. Gives a Summary."""
    if pages_per_task < 1:
        raise ValueError(f"pages_per_task is at least 1, not {pages_per_task}")
    out_dir = _text(os.fspath(out_dir))
    manifest = os.path.join(out_dir, "manifest.jsonl") if manifest is None else _text(os.fspath(manifest))
    extension = format.lower().lstrip(".")
    os.makedirs(out_dir, exist_ok=True)

    refs, failures = _listing(paths, recursive, filter, max_pixels)
    sources = sorted({r.path for r in refs}, key=_text)
    root = _root(sources)
    stems = {}
    for source in sources:
        stem = os.path.normcase(os.path.splitext(os.path.relpath(os.path.abspath(_text(source)), root))[0])
        stems[stem] = stems.get(stem, 0) + 1
    done = read_manifest(manifest)
    todo, outputs = [], []
    for ref in refs:
        outputs.append(os.path.join(out_dir, output_name(ref.path, ref.index + 1, root, extension, stems)))
        record = done.get((_text(ref.path), ref.index + 1))
        if record is None or not _is_done(record):
            todo.append((ref, outputs[-1]))
    skipped = len(refs) - len(todo)
    batches = [todo[i : i + pages_per_task] for i in range(0, len(todo), pages_per_task)]

    own_client = None
    if client is None:
        try:
            client = distributed.get_client()
        except ValueError:
            client = own_client = distributed.Client(processes=True)
    counts = {"done": 0, "damaged": 0, "failed": 0}
    try:
        with open(manifest, "ab") as out:
            if out.tell() > 0:
                with open(manifest, "rb") as previous:
                    previous.seek(-1, os.SEEK_END)
                    if previous.read(1) != b"\n":
                        out.write(b"\n")  # after a line a kill cut

            def append(records):
                for record in records:
                    out.write(json.dumps(record, ensure_ascii=False).encode("utf-8", "surrogateescape") + b"\n")
                    if record["error"] is not None:
                        counts["failed"] += 1
                    else:
                        counts["done"] += 1
                        counts["damaged"] += record["damage"] is not None
                out.flush()

            append(failures)
            running = distributed.as_completed()
            for batch in batches:
                running.add(client.submit(convert_pages, batch, format, strict, options,
                                          key=_key(batch, format, strict, options), retries=0))
            pending = {_key(b, format, strict, options): b for b in batches}
            for future in running:
                batch = pending.pop(future.key)
                try:
                    records = future.result()
                except Exception as error:  # the task as a whole (KilledWorker): its pages fail
                    records = [_record(_text(ref.path), ref.index + 1, error=error) for ref, _ in batch]
                future.release()
                del future
                append(records)
    finally:
        if own_client is not None:
            own_client.close()
    _remove_leftovers(outputs)
    return Summary(counts["done"], counts["damaged"], counts["failed"], skipped, manifest)
