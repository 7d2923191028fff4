"""Many sources coded at once on a Dask ``distributed`` cluster, as ``adptool encode -o`` codes
them on one machine: the same coded bytes, in files of the same names, each written whole."""

from __future__ import annotations

import os
import tempfile
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Union

import numpy

from . import _adpcm

# What batch passes on to each task, with its default: the search and threads of encode (one
# thread a task, since the cluster's workers are the parallelism), adptool's reading options,
# and raw for adpenc's reading of the bytes after the header.
_OPTIONS = {
    "search": _adpcm.DEFAULT_SEARCH,
    "threads": 1,
    "raw": False,
    "rate": _adpcm.PLAY_RATE,
    "channel": 0,
    "gain_db": 0.0,
    "normalize": False,
}
# adpenc's cap: the bytes after the header that a raw source may give.
_RAW_LIMIT = 44 + 209_715_200


@dataclass(frozen=True)
class Result:
    """What became of one source: its coded file, or why there is none."""

    source: str  # the path given, or the name given with samples
    name: str  # the coded file's name without ".dat"
    output: str  # OUT_DIR/NAME.dat
    error: Optional[str] = None  # why it was not coded (the file then stays as it was)
    samples: int = 0  # coded, before the coded file's tail of silence
    rate: int = 0  # of those samples

    @property
    def ok(self) -> bool:
        return self.error is None


def name_of(path: str) -> str:
    """A source's file name without its folder and extension, as adptool encode -o names its
    coded file: "a/song.flac" gives "song"; a leading dot starts a name, not an extension."""
    base = str(path)
    while len(base) > 1 and base.endswith("/"):
        base = base[:-1]
    base = base[base.rfind("/") + 1:]
    dot = base.rfind(".")
    return base[:dot] if dot > 0 else base


def _write(path: str, data: bytes) -> None:
    if _adpcm.HAS_READER:
        _adpcm._write_file(path, data)
        return
    # Built without the programs: the same rule, a temporary file renamed once complete.
    folder = os.path.dirname(path) or "."
    fd, temp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temp, 0o666 & ~mask)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def code_one(source: Union[str, numpy.ndarray], output: str, options: dict) -> tuple:
    """One task: reads (or takes) the source, codes it and writes its coded file. Returns
    (error or None, samples, rate); any failure of this source comes back, not raised, as
    adptool says it: the file's name, then why."""
    try:
        if isinstance(source, str) and options["raw"]:
            try:
                with open(source, "rb") as f:
                    body = f.read(_RAW_LIMIT)
            except OSError as e:
                raise ValueError(f"{source}: {e.strerror or e}") from e
            coded = _adpcm.convert(body, search=options["search"], threads=options["threads"])
            samples, rate = max(len(body) - 44, 0) // 2, _adpcm.PLAY_RATE
        else:
            if isinstance(source, str):
                try:
                    samples, rate, _ = _adpcm.read_sound(
                        source, rate=options["rate"] or None, channel=options["channel"],
                        gain_db=options["gain_db"], normalize=options["normalize"])
                except ValueError as e:
                    raise ValueError(f"{source}: {e}") from e
            else:
                samples, rate = source, options["rate"] or _adpcm.PLAY_RATE
            coded = _adpcm.encode(samples, search=options["search"], threads=options["threads"],
                                  file=True)
            samples = len(samples)
        _write(output, coded)  # its OSError names the output
        return None, samples, rate
    except (OSError, ValueError, TypeError, MemoryError) as e:
        return str(e), 0, 0


def _options(given: dict) -> dict:
    unknown = sorted(set(given) - set(_OPTIONS))
    if unknown:
        raise TypeError(f"batch() got unknown options {', '.join(unknown)}: it takes "
                        f"{', '.join(_OPTIONS)}")
    options = {**_OPTIONS, **given}
    # The coder's own checks, before any work.
    _adpcm.encode(numpy.zeros(0, numpy.int16), search=options["search"],
                  threads=options["threads"])
    for key in ("raw", "normalize"):
        if not isinstance(options[key], bool):
            raise TypeError(f"{key} must be True or False, not {type(options[key]).__name__}")
    rate = options["rate"]
    if rate is None:
        options["rate"] = 0
    elif not isinstance(rate, int) or isinstance(rate, bool):
        raise TypeError(f"rate must be None or an int, not {type(rate).__name__}")
    elif not 1000 <= rate <= 768000:
        raise ValueError(f"rate must be from 1000 to 768000 Hz, not {rate}")
    if not isinstance(options["channel"], int) or options["channel"] < 0:
        raise ValueError("channel must be 0 (all mixed) or a channel's number from 1")
    return options


def _jobs(sources: Sequence, out_dir: str, options: dict) -> list:
    jobs, seen, clashes = [], {}, []
    for item in sources:
        if isinstance(item, (str, os.PathLike)):
            path = os.fspath(item)
            if not isinstance(path, str):
                raise TypeError(f"source paths must be str, not {type(path).__name__}")
            if not (_adpcm.HAS_READER or options["raw"]):
                raise ValueError("this adpcm was built without adptool's reading: give samples "
                                 "as (name, array), or raw=True")
            shown, name, payload = path, name_of(path), path
        elif isinstance(item, tuple) and len(item) == 2 and isinstance(item[0], str):
            shown, payload = item
            name = shown
            if not name or "/" in name or name in (".", ".."):
                raise ValueError(f"a name given with samples must be a file name, not {name!r}")
            if options["raw"]:
                raise ValueError("raw=True reads source files: samples are no file")
            payload = numpy.asarray(payload)
            if payload.dtype != numpy.int16 or payload.ndim != 1:
                raise TypeError(f"{name}: samples must be a one-dimensional numpy.int16 array, "
                                f"not {payload.dtype} of {payload.ndim} dimensions")
        else:
            raise TypeError("each source is a path or a (name, samples) pair, not "
                            f"{type(item).__name__}")
        output = os.path.join(out_dir, name + ".dat")
        if name in seen:
            clashes.append(f"{seen[name]} and {shown} would both be coded into {output}")
        seen.setdefault(name, shown)
        jobs.append((shown, name, output, payload))
    if clashes:
        raise ValueError("; ".join(clashes))
    return jobs


def batch(sources: Sequence, out_dir: Union[str, os.PathLike], *, client: Any = None,
          **encode_options: Any) -> list:
    """Codes many sources on a Dask distributed cluster, each into OUT_DIR/NAME.dat as
    ``adptool encode -o OUT_DIR`` codes it: the same bytes, the same names, each file written
    whole (a temporary file renamed over it), one source's failure reported, not raised.

    sources: paths of sound files (read as adptool encode reads them; NAME is the file's name
    without its extension) or (NAME, samples) pairs of one-dimensional numpy.int16 arrays.
    client: a distributed.Client (a cluster's, from its scheduler's address); None codes on
    this machine's processors, in worker processes started for the batch and stopped after.
    encode_options: search (12), threads (1 a task), and adptool's reading options rate (22050,
    None for the source's own), channel (0: all mixed), gain_db (0.0), normalize (False); or
    raw=True for adpenc's reading of the bytes after a 44-byte header.

    Returns one Result per source, in their order. Raises before any work for bad options, a
    source that is neither, two sources of one NAME, or an OUT_DIR that cannot be made (only
    its last part is made, as mkdir does). The workers must reach OUT_DIR by the same path.
    """
    options = _options(encode_options)
    out_dir = os.fspath(out_dir)
    jobs = _jobs(list(sources), out_dir, options)
    if not os.path.isdir(out_dir):
        os.mkdir(out_dir)
    if not jobs:
        return []

    import distributed

    own = None
    if client is None:
        workers = max(1, min(len(os.sched_getaffinity(0)), len(jobs)))
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                           processes=True, dashboard_address=":0")
        own = client = distributed.Client(cluster)
    try:
        # Samples travel to the workers as data of their own, not inside the task graph.
        payloads = [p for _, _, _, p in jobs]
        held = [k for k, p in enumerate(payloads) if not isinstance(p, str)]
        if held:
            for k, f in zip(held, client.scatter([payloads[k] for k in held])):
                payloads[k] = f
        futures = client.map(code_one, payloads, [j[2] for j in jobs], options=options,
                             pure=False)
        distributed.wait(futures)
        results = []
        for (shown, name, output, _), future in zip(jobs, futures):
            try:
                error, samples, rate = future.result()
            except Exception as e:  # the task itself failed: its worker died, or it was lost
                error, samples, rate = f"{shown}: {type(e).__name__}: {e}", 0, 0
            results.append(Result(shown, name, output, error, samples, rate))
        return results
    finally:
        if own is not None:
            cluster = own.cluster
            own.close()
            cluster.close()
