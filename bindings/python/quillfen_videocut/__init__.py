# SPDX-License-Identifier: LGPL-2.1-or-later
"""Python binding of quillfen-videocut, through ctypes and the standard library.

    import quillfen_videocut as vc

    info = vc.probe("in.mp4")                       # dict
    result = vc.cut("in.mp4", "out.mp4", 9.0, 20.0,  # seconds
                    progress=lambda p: print(p["percent"]))

    with vc.start_cut("in.mp4", "out.mkv", 0) as job:  # the iterator form
        for p in job:
            print(p["percent"])
        result = job.result()

Times are seconds (int, float or datetime.timedelta) on the input's own
clock, the clock of the probe's key-frame times: for most files that is the
time a player shows, but a recording whose timestamps start late (MPEG-TS
from a broadcast) counts from its first timestamp.

The library is found, in this order: the path given to load() (or to
Library()), the install prefix this package was installed with by
`cmake --install`, a copy of libquillfen-videocut.so.1 next to this package,
then the system's loader. A cut that fails raises CutError with the library's
failure text; a missing input raises InputNotFoundError, which is both a
CutError and a FileNotFoundError; arguments the library would refuse raise
ValueError. A cut interrupted by KeyboardInterrupt is cancelled, its partial
output deleted, and its slot freed before the exception goes on.

The C interface forbids some calls to overlap (two probes; two starts; a
start and a free); this module serialises them, so threads may call it
freely. At most SLOT_COUNT cuts run at once; further ones wait for a slot.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import datetime
import errno
import json
import math
import os
import threading
import time
from typing import Any, Callable, Dict, Iterator, Optional, Union

from ._version import __version__

__all__ = ["__version__", "CutError", "InputNotFoundError", "Library", "Cut", "load", "probe",
           "version", "cut", "start_cut", "set_ffmpeg_log_level",
           "PENDING", "RUNNING", "DONE", "CANCELLED", "FAILED", "SLOT_COUNT", "MAX_PATH_LENGTH"]

# The names of videocut.h.
PENDING = 0
RUNNING = 2
DONE = 3
CANCELLED = 4
FAILED = 5
SLOT_COUNT = 4  # VIDEOCUT_SLOT_COUNT
MAX_PATH_LENGTH = 1198  # VIDEOCUT_MAX_PATH_LENGTH, in bytes
START_BAD_ARGUMENTS = -1
START_NO_FREE_SLOT = -2
START_NO_THREAD = -3

SONAME = "libquillfen-videocut.so.1"
DEFAULT_POLL_INTERVAL_S = 0.05

Seconds = Union[int, float, datetime.timedelta]
"""A time or length in seconds: a number or a datetime.timedelta."""

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
"""A file path (or a URL for an input) as str, bytes or os.PathLike."""

_START_REFUSALS = {
    START_BAD_ARGUMENTS: "bad arguments",
    START_NO_FREE_SLOT: "all slots in use",
    START_NO_THREAD: "the worker thread could not be started",
}

# FFmpeg's log levels by name, for set_ffmpeg_log_level.
_LOG_LEVELS = {"quiet": -8, "panic": 0, "fatal": 8, "error": 16, "warning": 24, "info": 32,
               "verbose": 40, "debug": 48, "trace": 56}


class CutError(Exception):
    """A probe or cut failed.

    text is the library's failure text ("cannot open input", "write frame
    failed", ...); state the session's final state when the cut had started;
    result the library's result dict when there was one.
    """

    def __init__(self, text: str, state: Optional[int] = None,
                 result: Optional[Dict[str, Any]] = None) -> None:
        super().__init__(text)
        self.text = text
        self.state = state
        self.result = result


class InputNotFoundError(CutError, FileNotFoundError):
    """The input file does not exist: a CutError and a FileNotFoundError."""

    def __init__(self, path: Path, text: str = "cannot open input") -> None:
        """path names the missing file; text is the library's failure text for it."""
        FileNotFoundError.__init__(self, errno.ENOENT, os.strerror(errno.ENOENT),
                                   os.fsdecode(path))
        self.text = text
        self.state = None
        self.result = None

    def __str__(self) -> str:
        return FileNotFoundError.__str__(self)


# One process has one copy of the library's static state however many times
# it is loaded, so the locks are shared by every Library object.
_probe_lock = threading.Lock()
_session_lock = threading.Lock()  # starts and frees
_slots = threading.BoundedSemaphore(SLOT_COUNT)


def _declare(native: ctypes.CDLL) -> ctypes.CDLL:
    text = ctypes.c_char_p
    native.videocut_probe.argtypes = [text]
    native.videocut_probe.restype = text
    native.videocut_start.argtypes = [text, text, ctypes.c_int64, ctypes.c_int64]
    native.videocut_start.restype = ctypes.c_int
    native.videocut_status.argtypes = [ctypes.c_int]
    native.videocut_status.restype = ctypes.c_int
    native.videocut_progress.argtypes = [ctypes.c_int]
    native.videocut_progress.restype = text
    native.videocut_result.argtypes = [ctypes.c_int]
    native.videocut_result.restype = text
    native.videocut_cancel.argtypes = [ctypes.c_int]
    native.videocut_cancel.restype = None
    native.videocut_free.argtypes = [ctypes.c_int]
    native.videocut_free.restype = None
    native.videocut_version.argtypes = []
    native.videocut_version.restype = text
    return native


def _installed_library_dir() -> Optional[str]:
    """The library directory of the prefix `cmake --install` put this package in."""
    try:
        from ._install import LIBRARY_DIR  # written at install time
    except ImportError:
        return None
    return LIBRARY_DIR


def _candidates(path: Optional[Path]) -> Iterator[str]:
    if path is not None:
        yield os.fsdecode(os.fspath(path))
        return
    installed = _installed_library_dir()
    if installed:
        yield os.path.join(installed, SONAME)
    yield os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    yield SONAME
    found = ctypes.util.find_library("quillfen-videocut")
    if found:
        yield found


def _open_library(path: Optional[Path]) -> ctypes.CDLL:
    errors = []
    for candidate in _candidates(path):
        if os.sep in candidate and not os.path.exists(candidate):
            errors.append(candidate + ": not found")
            continue
        try:
            return _declare(ctypes.CDLL(candidate))
        except OSError as error:
            errors.append(str(error))
    raise CutError("cannot load the library: " + "; ".join(errors))


def _text(raw: bytes) -> str:
    """A library text as str; bytes of a path that are not UTF-8 come back
    as os.fsdecode gives them, so the path still names its file."""
    return raw.decode("utf-8", "surrogateescape")


def _path_bytes(path: Path, name: str) -> bytes:
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError("%s must be a path (str, bytes or os.PathLike), not %s"
                        % (name, type(path).__name__))
    encoded = os.fsencode(path)
    if not encoded:
        raise ValueError("%s is empty" % name)
    if b"\0" in encoded:
        raise ValueError("%s holds a NUL byte" % name)
    if len(encoded) > MAX_PATH_LENGTH:
        raise ValueError("%s is %d bytes long; the library takes at most %d"
                         % (name, len(encoded), MAX_PATH_LENGTH))
    return encoded


def _is_local(path: bytes) -> bool:
    return b"://" not in path


def _check_input_exists(path: bytes, text: str = "cannot open input") -> None:
    if _is_local(path) and not os.path.exists(path):
        raise InputNotFoundError(path, text)


def _milliseconds(value: Seconds, name: str, round_up: bool = False) -> int:
    """Seconds as whole milliseconds: a start rounds down, so its key frame is
    never after it; an end rounds up, so nothing before it is left out."""
    if isinstance(value, datetime.timedelta):
        seconds = value.total_seconds()
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        seconds = float(value)
    else:
        raise TypeError("%s must be seconds (a number or a datetime.timedelta), not %s"
                        % (name, type(value).__name__))
    if not math.isfinite(seconds) or seconds < 0:
        raise ValueError("%s must be a finite number of seconds, 0 or more, not %r"
                         % (name, value))
    milliseconds = seconds * 1000
    # Rounding before ceil/floor keeps 9.5 s at 9500 ms despite binary fractions.
    milliseconds = round(milliseconds, 6)
    return int(math.ceil(milliseconds) if round_up else math.floor(milliseconds))


def set_ffmpeg_log_level(level: Union[str, int]) -> None:
    """Sets FFmpeg's process-wide log level, which the library never touches:
    "quiet", "error" (show only errors), "warning", "info" (FFmpeg's default),
    "verbose", "debug", or FFmpeg's number for it. A library built with its
    own FFmpeg inside (the bundled build) never logs, whatever is set here."""
    if isinstance(level, str):
        if level not in _LOG_LEVELS:
            raise ValueError("unknown log level %r; use one of %s" % (level, ", ".join(_LOG_LEVELS)))
        level = _LOG_LEVELS[level]
    name = ctypes.util.find_library("avutil")
    if name is None:
        raise CutError("cannot find FFmpeg's libavutil to set its log level")
    avutil = ctypes.CDLL(name)
    avutil.av_log_set_level.argtypes = [ctypes.c_int]
    avutil.av_log_set_level.restype = None
    avutil.av_log_set_level(int(level))


class Library:
    """One loaded copy of the library. ctypes releases the GIL during each
    call, so probes and cuts on other threads run alongside Python code."""

    def __init__(self, path: Optional[Path] = None) -> None:
        """Loads the library from path, or by the search order of the module."""
        self._native = _open_library(path)

    def version(self) -> str:
        """The library's version text: "1.0.0 (libavformat 59.27.100)"."""
        return _text(self._native.videocut_version())

    def probe(self, path: Path) -> Dict[str, Any]:
        """The file's description as a dict (duration_ms, format, streams,
        keyframes_ms). InputNotFoundError for a missing file, CutError with
        the probe's error for any other failure."""
        encoded = _path_bytes(path, "path")
        _check_input_exists(encoded, "open: " + os.strerror(errno.ENOENT))
        with _probe_lock:
            text = _text(self._native.videocut_probe(encoded))
        described = json.loads(text)
        if not described.get("ok"):
            raise CutError(described.get("error", "probe failed"))
        return described

    def start_cut(self, in_path: Path, out_path: Path, start: Seconds = 0,
                  end: Optional[Seconds] = None,
                  poll_interval: float = DEFAULT_POLL_INTERVAL_S) -> "Cut":
        """Starts cutting in_path from the key frame at or before start
        (seconds) up to end (seconds; None: to the end) into out_path, and
        returns its Cut. Waits while SLOT_COUNT cuts run."""
        return Cut(self, in_path, out_path, start, end, poll_interval)

    def cut(self, in_path: Path, out_path: Path, start: Seconds = 0,
            end: Optional[Seconds] = None,
            progress: Optional[Callable[[Dict[str, Any]], None]] = None,
            poll_interval: float = DEFAULT_POLL_INTERVAL_S) -> Dict[str, Any]:
        """Cuts from start up to end (seconds; end None: to the end) and
        returns the result dict. progress, when given, is called with each
        progress dict (see Cut.progress); if it raises, the cut is cancelled
        and the exception goes on."""
        with self.start_cut(in_path, out_path, start, end, poll_interval) as job:
            for report in job:
                if progress is not None:
                    progress(report)
            return job.result()


class Cut:
    """One running cut in one of the library's slots. Iterate it for progress
    dicts until the cut ends; result() gives the outcome. The slot is freed by
    result(), close(), the end of a with block, or garbage collection, and
    freeing a cut that is still running cancels it and deletes its output."""

    def __init__(self, library: Library, in_path: Path, out_path: Path, start: Seconds,
                 end: Optional[Seconds], poll_interval: float) -> None:
        """Checks the arguments and starts the cut; see Library.start_cut."""
        self._id = -1
        self._result: Optional[Dict[str, Any]] = None
        in_bytes = _path_bytes(in_path, "in_path")
        out_bytes = _path_bytes(out_path, "out_path")
        start_ms = _milliseconds(start, "start")
        end_ms = -1 if end is None else _milliseconds(end, "end", round_up=True)
        if end is not None and end_ms <= start_ms:
            raise ValueError("end (%r s) must be after start (%r s)" % (end, start))
        if not poll_interval > 0:
            raise ValueError("poll_interval must be more than 0 seconds")
        _check_input_exists(in_bytes)
        self._native = library._native
        self._poll_interval = poll_interval
        self._start_s = start_ms / 1000
        _slots.acquire()
        try:
            with _session_lock:
                self._id = self._native.videocut_start(in_bytes, out_bytes, start_ms, end_ms)
        except BaseException:
            if self._id >= 0:
                self.close()
            else:
                _slots.release()
            raise
        if self._id < 0:
            refusal, self._id = self._id, -1
            _slots.release()
            raise CutError(_START_REFUSALS.get(refusal, "start refused"))

    def __enter__(self) -> "Cut":
        return self

    def __exit__(self, *exception: Any) -> bool:
        self.close()
        return False

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # module globals may be gone at interpreter exit
            pass

    def __iter__(self) -> Iterator[Dict[str, Any]]:
        """Progress dicts, one per poll, until the cut ends. Leaving the loop
        early (break, KeyboardInterrupt or any exception) cancels the cut."""
        try:
            while True:
                report = self.progress()
                yield report
                if report["state"] >= DONE:
                    return
                time.sleep(self._poll_interval)
        except BaseException:
            self._abandon()
            raise

    @property
    def id(self) -> int:
        """The library's session id, or -1 once the slot is freed."""
        return self._id

    def status(self) -> int:
        """The session's state (PENDING ... FAILED), or -1 once freed."""
        return self._native.videocut_status(self._id) if self._id >= 0 else -1

    def progress(self) -> Dict[str, Any]:
        """How far the cut is, every time in seconds on the input's clock (the
        clock of start and end): {"state", "percent", "packets", "start_s"
        (the start asked for), "position_s" (the input time reached), "end_s"
        (where the cut ends, None until known)}."""
        self._check_open()
        raw = json.loads(_text(self._native.videocut_progress(self._id)))
        # The result text carries the end the worker settled on.
        end_ms = json.loads(_text(self._native.videocut_result(self._id))).get("end_ms", -1)
        end_s = end_ms / 1000 if end_ms is not None and end_ms >= 0 else None
        position_s = max(raw["processed_ms"] / 1000, self._start_s)
        if end_s is not None:
            position_s = min(position_s, end_s)  # a packet of another stream may pass the end
        return {"state": raw["state"], "percent": raw["percent"], "packets": raw["packets"],
                "start_s": self._start_s, "position_s": position_s, "end_s": end_s}

    def cancel(self) -> None:
        """Asks the cut to stop; it deletes its output and ends CANCELLED."""
        if self._id >= 0:
            self._native.videocut_cancel(self._id)

    def wait(self) -> None:
        """Waits for the cut to end; KeyboardInterrupt cancels it."""
        try:
            while self.status() < DONE:
                time.sleep(self._poll_interval)
        except BaseException:
            self._abandon()
            raise

    def result(self) -> Dict[str, Any]:
        """Waits for the end, frees the slot and returns the library's result
        dict (out_path, out_size_bytes, actual_start_ms, ...), with the times
        also in seconds (actual_start_s, requested_start_s, end_s). CutError
        for a failed or cancelled cut."""
        if self._result is None:
            self._check_open()
            self.wait()
            self._keep_result_and_close()
        assert self._result is not None
        state = self._result["state"]
        if state == FAILED:
            raise CutError(self._result.get("error", "cut failed"), state, self._result)
        if state == CANCELLED:
            raise CutError("cancelled", state, self._result)
        return self._result

    def close(self) -> None:
        """Frees the slot, cancelling the cut if it still runs. Idempotent."""
        session_id, self._id = getattr(self, "_id", -1), -1
        if session_id < 0:
            return
        with _session_lock:
            self._native.videocut_free(session_id)
        _slots.release()

    def _keep_result_and_close(self) -> None:
        result = json.loads(_text(self._native.videocut_result(self._id)))
        for key in ("actual_start", "requested_start", "end"):
            if key + "_ms" in result:
                result[key + "_s"] = result[key + "_ms"] / 1000
        self._result = result
        self.close()

    # Cancels, lets the worker delete its output, keeps the outcome for
    # result() and frees the slot. The worker stops at its next packet.
    def _abandon(self) -> None:
        if self._id < 0:
            return
        self.cancel()
        while self.status() < DONE:
            time.sleep(0.001)
        self._keep_result_and_close()

    def _check_open(self) -> None:
        if self._id < 0:
            raise CutError("the cut's slot has been freed")


_default: Optional[Library] = None
_default_lock = threading.Lock()


def load(path: Optional[Path] = None) -> Library:
    """Loads the library (from path when given, else by the search order of
    the module) as the module's default and returns it."""
    global _default
    with _default_lock:
        _default = Library(path)
        return _default


def _library() -> Library:
    with _default_lock:
        if _default is not None:
            return _default
    return load()


def version() -> str:
    """The default library's version text; see Library.version."""
    return _library().version()


def probe(path: Path) -> Dict[str, Any]:
    """Describes a file with the default library; see Library.probe."""
    return _library().probe(path)


def cut(in_path: Path, out_path: Path, start: Seconds = 0, end: Optional[Seconds] = None,
        progress: Optional[Callable[[Dict[str, Any]], None]] = None,
        poll_interval: float = DEFAULT_POLL_INTERVAL_S) -> Dict[str, Any]:
    """Cuts with the default library, start and end in seconds; see Library.cut."""
    return _library().cut(in_path, out_path, start, end, progress, poll_interval)


def start_cut(in_path: Path, out_path: Path, start: Seconds = 0, end: Optional[Seconds] = None,
              poll_interval: float = DEFAULT_POLL_INTERVAL_S) -> Cut:
    """Starts a cut with the default library; see Library.start_cut."""
    return _library().start_cut(in_path, out_path, start, end, poll_interval)
