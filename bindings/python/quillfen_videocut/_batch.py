# SPDX-License-Identifier: LGPL-2.1-or-later
"""cut_many: a table of cuts run in this process on the library's slots, or
on the workers of a dask.distributed cluster. dask is imported only when a
client is given, so the package needs nothing beyond the standard library."""

from __future__ import annotations

import concurrent.futures
import os
import threading
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from . import CANCELLED, DONE, FAILED, CutError, Library, _protocol

Outcome = Union[Dict[str, Any], BaseException]
Progress = Callable[[int, Dict[str, Any]], None]
# input, output, start, end, options: the one form every job is brought to.
Job = Tuple[Any, Any, Any, Any, Dict[str, Any]]

_JOB_KEYS = ("input", "output", "start", "end", "options")


class _Stopped(Exception):
    """Raised in a job's progress callback to cancel it: the batch was interrupted."""


def _job(job: Any) -> Job:
    """A job as (input, output, start, end, options); TypeError or ValueError
    saying what is wrong with it."""
    if isinstance(job, dict):
        unknown = sorted(set(job) - set(_JOB_KEYS))
        if unknown:
            raise ValueError("unknown job key %r; a job has %s"
                             % (unknown[0], ", ".join(_JOB_KEYS)))
        if "input" not in job or "output" not in job:
            raise ValueError("a job needs an \"input\" and an \"output\"")
        fields = (job["input"], job["output"], job.get("start", 0), job.get("end"),
                  job.get("options"))
    elif isinstance(job, (tuple, list)) and 2 <= len(job) <= len(_JOB_KEYS):
        fields = tuple(job) + (0, None, None)[len(job) - 2:]
    else:
        raise TypeError("a job is a dict or a tuple (input, output, start, end[, options]), "
                        "not %r" % (job,))
    options = fields[4] if fields[4] is not None else {}
    if not isinstance(options, dict):
        raise TypeError("a job's options are a dict of cut()'s keyword options, not %s"
                        % type(options).__name__)
    return (fields[0], fields[1], fields[2], fields[3], dict(options))


def _run_one(library: Library, job: Job,
             progress: Optional[Callable[[Dict[str, Any]], None]]) -> Outcome:
    in_path, out_path, start, end, options = job
    try:
        return library.cut(in_path, out_path, start, end, progress, **options)
    except Exception as error:  # the job's outcome; KeyboardInterrupt goes on
        return error


def _final_report(outcome: Outcome) -> Dict[str, Any]:
    """The last progress dict of a job that ran elsewhere, from its outcome."""
    if isinstance(outcome, dict):
        return {"state": outcome.get("state", DONE), "percent": 100.0,
                "packets": outcome.get("packets_written", 0),
                "start_s": outcome.get("requested_start_s"), "position_s": outcome.get("end_s"),
                "end_s": outcome.get("end_s")}
    state = outcome.state if isinstance(outcome, CutError) and outcome.state else FAILED
    return {"state": state if state in (FAILED, CANCELLED) else FAILED, "percent": 0.0,
            "packets": 0, "start_s": None, "position_s": None, "end_s": None}


def _absolute_local_paths(job: Job) -> Job:
    """Plain relative paths made absolute, since a worker's directory may be
    another one."""
    def absolute(path: Any) -> Any:
        if isinstance(path, (str, bytes, os.PathLike)):
            encoded = os.fsencode(path)
            if encoded and _protocol(encoded) is None:
                return os.path.abspath(os.fsdecode(path))
        return path

    return (absolute(job[0]), absolute(job[1]), job[2], job[3], job[4])


def run_jobs(library: Library, jobs: Sequence[Any], *, parallel: int,
             progress: Optional[Progress], client: Any) -> List[Outcome]:
    """See quillfen_videocut.cut_many."""
    if isinstance(parallel, bool) or not isinstance(parallel, int) or parallel < 1:
        raise ValueError("parallel must be a whole number of jobs, 1 or more, not %r"
                         % (parallel,))
    outcomes: List[Optional[Outcome]] = [None] * len(jobs)
    runnable: List[Tuple[int, Job]] = []
    for index, job in enumerate(jobs):
        try:
            runnable.append((index, _job(job)))
        except (TypeError, ValueError) as error:
            outcomes[index] = error
    if client is None:
        _run_here(library, runnable, outcomes, parallel, progress)
    else:
        _run_on_cluster(library, runnable, outcomes, parallel, progress, client)
    return [outcome if outcome is not None else CutError("not run") for outcome in outcomes]


def _run_here(library: Library, runnable: List[Tuple[int, Job]], outcomes: List[Any],
              parallel: int, progress: Optional[Progress]) -> None:
    callback_lock = threading.Lock()  # the caller's callback sees one thread at a time
    stop = threading.Event()

    def run(index: int, job: Job) -> None:
        def report(progress_report: Dict[str, Any]) -> None:
            if stop.is_set():
                raise _Stopped()
            if progress is not None:
                with callback_lock:
                    progress(index, progress_report)

        outcomes[index] = CutError("not run") if stop.is_set() else _run_one(library, job, report)

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=parallel,
                                                 thread_name_prefix="videocut-cut-many")
    try:
        futures = [pool.submit(run, index, job) for index, job in runnable]
        for future in futures:
            future.result()
    except BaseException:
        stop.set()  # KeyboardInterrupt: running cuts cancel at their next poll
        raise
    finally:
        pool.shutdown(wait=True)


# Libraries loaded by a cluster's worker process, by path: one load each.
_worker_libraries: Dict[str, Library] = {}
_worker_lock = threading.Lock()


def _worker_library(path: str) -> Library:
    with _worker_lock:
        if path not in _worker_libraries:
            _worker_libraries[path] = Library(path)
        return _worker_libraries[path]


def run_on_worker(library_path: str, job: Job) -> Outcome:
    """One job on a cluster's worker: loads the library from library_path
    (once per worker process) and returns the job's outcome, an exception
    included, so that it travels back whole."""
    try:
        library = _worker_library(library_path)
    except CutError as error:
        return error
    return _run_one(library, job, None)


def _run_on_cluster(library: Library, runnable: List[Tuple[int, Job]], outcomes: List[Any],
                    parallel: int, progress: Optional[Progress], client: Any) -> None:
    try:
        from distributed import as_completed
    except ImportError as error:
        raise ImportError("cut_many(client=...) needs dask.distributed (Debian: "
                          "python3-distributed)") from error
    waiting = iter(runnable)
    indices: Dict[Any, int] = {}
    completed = as_completed()

    def submit_next() -> None:
        for index, job in waiting:
            future = client.submit(run_on_worker, library.path, _absolute_local_paths(job),
                                   pure=False)
            indices[future] = index
            completed.add(future)
            return

    try:
        for _ in range(parallel):
            submit_next()
        for future in completed:
            index = indices.pop(future)
            try:
                outcome = future.result()
            except Exception as error:  # the worker died or the task could not run
                outcome = error
            outcomes[index] = outcome
            submit_next()
            if progress is not None:
                progress(index, _final_report(outcome))
    except BaseException:
        client.cancel(list(indices))  # KeyboardInterrupt: nothing is left running there
        raise
