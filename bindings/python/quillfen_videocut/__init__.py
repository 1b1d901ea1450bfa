# SPDX-License-Identifier: LGPL-2.1-or-later
"""Python binding of quillfen-videocut, through ctypes and the standard library.

    import quillfen_videocut as vc

    info = vc.describe("in.ts")                       # span, streams, key frames
    result = vc.cut("in.ts", "out.mp4", 30, 60,        # seconds from the file's start
                    progress=lambda p: print(p["percent"]))
    plan = vc.cut("in.ts", "out.mp4", 30, 60, dry_run=True)   # where it would cut
    vc.cut("in.mkv", "eng.mkv", 0, streams=["v", "m:language:eng"])

    with vc.start_cut("in.mp4", "out.mkv", 0) as job:  # the iterator form
        for p in job:
            print(p["percent"])
        result = job.result()

    outcomes = vc.cut_many([("a.ts", "a.mp4", 0, 10), ("b.ts", "b.mp4", 5, None)])

Times are seconds (int, float or datetime.timedelta). By default they count
from the file's start as players show it (clock="file"), as the `videocut`
tool reads them; clock="input" puts them on the input's own timestamps (the
probe's key-frame times), which differ for a recording whose clock starts
late, such as MPEG-TS from a broadcast. Every time a call returns is on the
clock it was given.

The library is found, in this order: the path given to load() (or to
Library()), the install prefix this package was installed with by
`cmake --install`, a copy of libquillfen-videocut.so.1 next to this package,
then the system's loader. A cut that fails raises CutError with the library's
fixed failure text (.text) and the system's or FFmpeg's words (.reason); a
missing local input raises InputNotFoundError, which is both a CutError and a
FileNotFoundError; arguments and options the library would refuse raise
ValueError. A cut interrupted by KeyboardInterrupt is cancelled, its partial
output deleted, and its slot freed before the exception goes on.

The C interface forbids some calls to overlap (two probes; two describes;
two reports of one session; two starts; a start and a free); this module
serialises them, so threads may call it freely, several of them on one Cut.
At most SLOT_COUNT cuts run at once; further ones wait for a slot.
"""

from __future__ import annotations

import collections.abc
import ctypes
import ctypes.util
import datetime
import errno
import json
import math
import os
import re
import stat
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

from ._version import __version__

__all__ = ["__version__", "CutError", "InputNotFoundError", "Library", "Cut", "Description",
           "load", "probe", "describe", "version", "cut", "start_cut", "join", "cut_many",
           "set_ffmpeg_log_level", "PENDING", "RUNNING", "DONE", "CANCELLED", "FAILED",
           "SLOT_COUNT", "MAX_PATH_LENGTH", "CLOCKS", "DEFAULT_CLOCK", "START_MODES"]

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
START_BAD_OPTIONS = -4

SONAME = "libquillfen-videocut.so.1"
DEFAULT_POLL_INTERVAL_S = 0.05

CLOCKS = ("file", "input")
"""The clocks times may be on: "file" counts from the file's start as players
show it, "input" is the input's own timestamps."""

DEFAULT_CLOCK = "file"
"""The clock of every call that is not told otherwise, the `videocut` tool's."""

Seconds = Union[int, float, datetime.timedelta]
"""A time or length in seconds: a number or a datetime.timedelta."""

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
"""A file path (or a URL for an input) as str, bytes or os.PathLike."""

Streams = Union[str, Sequence[str]]
"""Which input streams a cut keeps: "default", "all", or specifiers such as
["v", "a:1", "s?", "-d", "m:language:eng"], as the ffmpeg tool's -map."""

_START_REFUSALS = {
    START_BAD_ARGUMENTS: "bad arguments",
    START_NO_FREE_SLOT: "all slots in use",
    START_NO_THREAD: "the worker thread could not be started",
}
_ERROR_TEXT_CAPACITY = 1024

# FFmpeg's log levels by name, for set_ffmpeg_log_level.
_LOG_LEVELS = {"quiet": -8, "panic": 0, "fatal": 8, "error": 16, "warning": 24, "info": 32,
               "verbose": 40, "debug": 48, "trace": 56}

# How libavformat tells a protocol from a file name: letters, digits and
# "+-." before the first colon.
_PROTOCOL = re.compile(rb"^([A-Za-z0-9+.-]+):")
# Protocols that can be read a second time, for the check of a start against
# the input's end; a pipe or a socket is read once, by the cut.
_REREADABLE_PROTOCOLS = (b"http", b"https")
# The smallest key-frame window describe can be asked for: it ends at once.
_SPAN_ONLY_WINDOW = {"from_ms": 0, "to_ms": 0}
# Keys of result texts that hold paths.
_PATH_KEYS = ("out_path",)


class CutError(Exception):
    """A probe, describe or cut failed.

    text is the library's fixed failure text ("cannot open input", "write
    frame failed", ...); reason the system's or FFmpeg's own words when the
    library gave them ("No space left on device"), else None; state the
    session's final state when the cut had started; result the library's
    result dict when there was one.
    """

    def __init__(self, text: str, state: Optional[int] = None,
                 result: Optional[Dict[str, Any]] = None, reason: Optional[str] = None) -> None:
        super().__init__(text)
        self.text = text
        self.state = state
        self.result = result
        self.reason = reason

    def __str__(self) -> str:
        return self.text if not self.reason else "%s: %s" % (self.text, self.reason)

    def __reduce__(self) -> Tuple[Any, ...]:
        # Survives pickling, so a cluster's worker can hand it back whole.
        return (type(self), (self.text, self.state, self.result, self.reason))


class InputNotFoundError(CutError, FileNotFoundError):
    """The input file does not exist: a CutError and a FileNotFoundError."""

    def __init__(self, path: Path, text: str = "cannot open input") -> None:
        """path names the missing file; text is the library's failure text for it."""
        FileNotFoundError.__init__(self, errno.ENOENT, os.strerror(errno.ENOENT),
                                   os.fsdecode(path))
        self.text = text
        self.state = None
        self.result = None
        self.reason = os.strerror(errno.ENOENT)

    def __str__(self) -> str:
        return FileNotFoundError.__str__(self)

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.filename, self.text))


class Description:
    """What describe() says of a file, times in seconds on its clock.

    start_s and end_s are the file's first and last time (end_s None when
    unknown); file_span_s and input_span_s give them on each clock;
    keyframes_s are the first video stream's key frames inside the window
    asked for, every one of them when keyframes_complete; a cut started at
    one of them on the same clock begins with that key frame. streams are the
    library's stream dicts (index, type, codec, language, title,
    dispositions, ...); raw is the library's whole dict, times in ms.
    """

    format: str
    clock: str
    input_start_s: float
    start_s: float
    end_s: Optional[float]
    duration_s: float
    file_span_s: Tuple[float, Optional[float]]
    input_span_s: Tuple[float, Optional[float]]
    streams: List[Dict[str, Any]]
    keyframe_stream: int
    keyframes_s: List[float]
    keyframes_complete: bool
    raw: Dict[str, Any]

    def __init__(self, raw: Dict[str, Any]) -> None:
        """Reads the library's describe dict (an "ok" one)."""
        def span(side: Dict[str, Any]) -> Tuple[float, Optional[float]]:
            return (side["start_ms"] / 1000, _seconds(side["end_ms"]))

        keyframes = raw.get("keyframes", {})
        self.format = raw["format"]
        self.clock = raw["clock"]
        self.input_start_s = raw["input_start_ms"] / 1000
        self.start_s = raw["start_ms"] / 1000
        self.end_s = _seconds(raw["end_ms"])
        self.duration_s = raw["duration_ms"] / 1000
        self.file_span_s = span(raw["file"])
        self.input_span_s = span(raw["input"])
        self.streams = raw["streams"]
        self.keyframe_stream = keyframes.get("stream", -1)
        self.keyframes_s = [t / 1000 for t in keyframes.get("times_ms", [])]
        self.keyframes_complete = keyframes.get("complete", False)
        self.raw = raw

    def __repr__(self) -> str:
        return ("Description(%s, %s clock, %s s to %s s, %d streams, %d key frames%s)"
                % (self.format, self.clock, self.start_s, self.end_s, len(self.streams),
                   len(self.keyframes_s), "" if self.keyframes_complete else " so far"))


# One process has one copy of the library's static state however many times
# it is loaded, so the locks are shared by every Library object.
_probe_lock = threading.Lock()
_describe_lock = threading.Lock()
_session_lock = threading.Lock()  # starts and frees
_slots = threading.BoundedSemaphore(SLOT_COUNT)


def _declare(native: ctypes.CDLL) -> ctypes.CDLL:
    # c_char_p results are copied into bytes as the call returns, so a text
    # is copied out of the library's buffer while its lock is still held.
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
    try:
        native.videocut_start_with.argtypes = [text, text, ctypes.c_int64, ctypes.c_int64, text,
                                               ctypes.c_char_p, ctypes.c_size_t]
        native.videocut_start_with.restype = ctypes.c_int
        native.videocut_describe.argtypes = [text, text]
        native.videocut_describe.restype = text
        native.videocut_set_log_level.argtypes = [ctypes.c_int]
        native.videocut_set_log_level.restype = None
    except AttributeError:
        raise CutError("%s is older than 1.1.0 (it says %s); this package needs 1.1.0 or later"
                       % (native._name, _text(native.videocut_version()))) from None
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
    raise CutError("cannot load the library: %s. Point the binding at it with "
                   "quillfen_videocut.load(\"/path/to/%s\") (a build has it in "
                   "build/release/src/), or add its directory to LD_LIBRARY_PATH"
                   % ("; ".join(errors), SONAME))


def _text(raw: bytes) -> str:
    """A library text as str. Path bytes that are not UTF-8 arrive raw or as
    \\udcXX escapes; either way they become the lone surrogates that
    os.fsdecode gives them, so the path still names its file."""
    return raw.decode("utf-8", "surrogateescape")


def _parsed(raw: bytes) -> Dict[str, Any]:
    parsed: Dict[str, Any] = json.loads(_text(raw))
    return parsed


def _path_text(text: str) -> str:
    """A path as the library reported it, in the form os.fsdecode gives to the
    path's bytes."""
    return os.fsdecode(text.encode("utf-8", "surrogateescape"))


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


def _protocol(path: bytes) -> Optional[bytes]:
    """The protocol libavformat would open path with, None for a plain path."""
    match = _PROTOCOL.match(path)
    return match.group(1).lower() if match else None


def _local_file(path: bytes) -> Optional[bytes]:
    """The local file path names (a plain path or file:NAME), else None."""
    protocol = _protocol(path)
    if protocol is None:
        return path
    return path[len(b"file:"):] if protocol == b"file" else None


def _check_input_exists(path: bytes, text: str = "cannot open input") -> None:
    """Only a plain local path is looked for here; an input with a protocol
    (file:NAME, pipe:0, tcp://...) goes to the library as it is."""
    if _protocol(path) is None and not os.path.exists(path):
        raise InputNotFoundError(path, text)


def _can_be_read_twice(path: bytes) -> bool:
    local = _local_file(path)
    if local is None:
        return _protocol(path) in _REREADABLE_PROTOCOLS
    try:
        return stat.S_ISREG(os.stat(local).st_mode)  # not a FIFO or a device
    except OSError:
        return False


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


def _seconds(milliseconds: Optional[int]) -> Optional[float]:
    """A library time in seconds; None for the library's -1 (unknown, or no
    video key frame for an actual start)."""
    return None if milliseconds is None or milliseconds == -1 else milliseconds / 1000


def _check_clock(clock: str) -> None:
    if not isinstance(clock, str):
        raise TypeError("clock must be \"file\" or \"input\", not %s" % type(clock).__name__)


def _range_ms(item: Any, index: int) -> Dict[str, Any]:
    """One range of a join as the library takes it: (start, end) or a dict
    with "start", "end" and "title"; seconds, end None for the last."""
    title = None
    if isinstance(item, collections.abc.Mapping):
        start, end, title = item.get("start", 0), item.get("end"), item.get("title")
    elif isinstance(item, collections.abc.Sequence) and len(item) == 2:
        start, end = item
    else:
        raise TypeError("range %d must be (start, end) or a dict with start and end" % (index + 1))
    name = "range %d" % (index + 1)
    entry: Dict[str, Any] = {
        "start_ms": _milliseconds(start, name + " start"),
        "end_ms": None if end is None else _milliseconds(end, name + " end", round_up=True),
    }
    if title is not None:
        if not isinstance(title, str):
            raise TypeError("%s title must be a string" % name)
        entry["title"] = title
    return entry


START_MODES = ("keyframe", "exact", "hide", "encode")


def _options_text(clock: str, streams: Streams, dry_run: bool,
                  ranges: Optional[Sequence[Any]] = None, chapters: str = "keep",
                  start_mode: str = "keyframe") -> bytes:
    """The options of a start as the library's JSON; their values are the
    library's to judge, so its words explain a refusal."""
    _check_clock(clock)
    if isinstance(streams, (str, bytes)):
        chosen: Union[str, List[str]] = os.fsdecode(streams)
    elif isinstance(streams, collections.abc.Sequence) and all(isinstance(s, str) for s in streams):
        chosen = list(streams)
    else:
        raise TypeError("streams must be \"default\", \"all\" or a list of specifier strings")
    if not isinstance(dry_run, bool):
        raise TypeError("dry_run must be True or False, not %s" % type(dry_run).__name__)
    options: Dict[str, Any] = {"clock": clock, "dry_run": dry_run, "streams": chosen}
    if not isinstance(start_mode, str):
        raise TypeError("start_mode must be one of %s" % ", ".join(START_MODES))
    if start_mode != "keyframe":
        # "exact" lets the library choose: hidden in MP4/MOV, encoded elsewhere.
        options["start"] = "exact"
        options["exact"] = "auto" if start_mode == "exact" else start_mode
    if ranges is not None:
        if isinstance(ranges, (str, bytes)) or not isinstance(ranges, collections.abc.Sequence):
            raise TypeError("ranges must be a list of (start, end) ranges")
        options["ranges"] = [_range_ms(item, i) for i, item in enumerate(ranges)]
        options["chapters"] = chapters
    return json.dumps(options).encode()


def _with_seconds(result: Dict[str, Any]) -> Dict[str, Any]:
    """The library's result dict with each time also in seconds and paths in
    os.fsdecode's form."""
    for key in ("actual_start", "requested_start", "end", "input_start"):
        if key + "_ms" in result:
            result[key + "_s"] = _seconds(result[key + "_ms"])
    for joined in result.get("ranges", []):
        for key in ("requested_start", "actual_start", "end", "output_start", "output_end"):
            if key + "_ms" in joined:
                joined[key + "_s"] = _seconds(joined[key + "_ms"])
    for key in _PATH_KEYS:
        if isinstance(result.get(key), str):
            result[key] = _path_text(result[key])
    return result


def set_ffmpeg_log_level(level: Union[str, int]) -> None:
    """Sets the log level of the FFmpeg the library uses, which the library
    never sets itself: "quiet", "error" (show only errors), "warning", "info"
    (FFmpeg's default), "verbose", "debug", or FFmpeg's number for it. A
    library built with its own FFmpeg inside (the bundled build) never logs,
    whatever is set here. Goes through the default library: call load()
    first when it is not found by the module's search order."""
    if isinstance(level, str):
        if level not in _LOG_LEVELS:
            raise ValueError("unknown log level %r; use one of %s"
                             % (level, ", ".join(_LOG_LEVELS)))
        level = _LOG_LEVELS[level]
    _library()._native.videocut_set_log_level(int(level))


class Library:
    """One loaded copy of the library. ctypes releases the GIL during each
    call, so probes and cuts on other threads run alongside Python code."""

    def __init__(self, path: Optional[Path] = None) -> None:
        """Loads the library from path, or by the search order of the module."""
        self._native = _open_library(path)

    @property
    def path(self) -> str:
        """The file (or loader name) the library was loaded from."""
        name: str = self._native._name
        return name

    def version(self) -> str:
        """The library's version text: "1.1.0 (libavformat 59.27.100)"."""
        return _text(self._native.videocut_version())

    def probe(self, path: Path) -> Dict[str, Any]:
        """The file's description as a dict (duration_ms, format, streams,
        keyframes_ms: the first 512, on the input's own clock).
        InputNotFoundError for a missing file, CutError with the probe's
        error for any other failure. describe() says more."""
        encoded = _path_bytes(path, "path")
        _check_input_exists(encoded, "open: " + os.strerror(errno.ENOENT))
        with _probe_lock:
            raw = self._native.videocut_probe(encoded)
        described = _parsed(raw)
        if not described.get("ok"):
            raise CutError(described.get("error", "probe failed"))
        return described

    def describe(self, path: Path, clock: str = DEFAULT_CLOCK, start: Optional[Seconds] = None,
                 end: Optional[Seconds] = None) -> Description:
        """The file's span on both clocks, its streams (language, title,
        dispositions) and the first video stream's key frames from start to
        end (seconds on clock; None: the file's start, its end), every one of
        them. InputNotFoundError for a missing local file, ValueError for a
        clock the library does not know, CutError for any other failure."""
        encoded = _path_bytes(path, "path")
        _check_clock(clock)
        window: Dict[str, int] = {}
        if start is not None:
            window["from_ms"] = _milliseconds(start, "start")
        if end is not None:
            window["to_ms"] = _milliseconds(end, "end", round_up=True)
        if start is not None and end is not None and window["to_ms"] < window["from_ms"]:
            raise ValueError("end (%r s) must not be before start (%r s)" % (end, start))
        _check_input_exists(encoded, "open: " + os.strerror(errno.ENOENT))
        return Description(self._describe_raw(encoded, clock, window))

    def _describe_raw(self, encoded: bytes, clock: str, window: Dict[str, int]) -> Dict[str, Any]:
        options = json.dumps(dict(window, clock=clock)).encode()
        with _describe_lock:
            raw = self._native.videocut_describe(encoded, options)
        described = _parsed(raw)
        if not described.get("ok"):
            error = described.get("error", "describe failed")
            if error.startswith("bad options: "):
                raise ValueError(error[len("bad options: "):])
            raise CutError(error)
        return described

    def start_cut(self, in_path: Path, out_path: Path, start: Seconds = 0,
                  end: Optional[Seconds] = None,
                  poll_interval: float = DEFAULT_POLL_INTERVAL_S, *,
                  clock: str = DEFAULT_CLOCK, streams: Streams = "default",
                  dry_run: bool = False, start_mode: str = "keyframe") -> "Cut":
        """Starts cutting in_path from the key frame at or before start up to
        end (seconds on clock; end None: to the end) into out_path, and
        returns its Cut. Waits while SLOT_COUNT cuts run. See cut() for the
        options."""
        return Cut(self, in_path, out_path, start, end, poll_interval, clock=clock,
                   streams=streams, dry_run=dry_run, start_mode=start_mode)

    def cut(self, in_path: Path, out_path: Path, start: Seconds = 0,
            end: Optional[Seconds] = None,
            progress: Optional[Callable[[Dict[str, Any]], None]] = None,
            poll_interval: float = DEFAULT_POLL_INTERVAL_S, *, clock: str = DEFAULT_CLOCK,
            streams: Streams = "default", dry_run: bool = False,
            start_mode: str = "keyframe") -> Dict[str, Any]:
        """Cuts from start up to end and returns the result dict.

        start and end are seconds on clock: "file" (the default) counts from
        the file's start as players show it, "input" is the input's own
        timestamps; end None runs to the end. A start at or past the input's
        end raises ValueError (not checked for inputs read only once: pipes,
        sockets). streams keeps "default" (every video, audio and subtitle
        stream), "all" (data and attachments too, where the output takes
        them) or the streams a list of specifiers picks ("v", "a:1", "s?",
        "-d", "m:language:eng"). dry_run=True writes nothing and returns the
        plan: where the cut would start and end (actual_start_s, end_s) and
        which streams it would keep. progress, when given, is called with
        each progress dict (see Cut.progress); if it raises, the cut is
        cancelled and the exception goes on. start_mode "keyframe" (the
        default) starts at the key frame at or before start; "exact" at the
        first picture at or after it, the pictures before it hidden by an
        edit list in MP4/MOV and encoded anew elsewhere; "hide" or "encode"
        choose that way (the result's "start_mode" says which was used)."""
        with self.start_cut(in_path, out_path, start, end, poll_interval, clock=clock,
                            streams=streams, dry_run=dry_run, start_mode=start_mode) as job:
            for report in job:
                if progress is not None:
                    progress(report)
            return job.result()

    def join(self, in_path: Path, out_path: Path, ranges: Sequence[Any],
             progress: Optional[Callable[[Dict[str, Any]], None]] = None,
             poll_interval: float = DEFAULT_POLL_INTERVAL_S, *, clock: str = DEFAULT_CLOCK,
             streams: Streams = "default", chapters: str = "keep",
             dry_run: bool = False) -> Dict[str, Any]:
        """Cuts several ranges of in_path, in order, into the one out_path in
        one pass, and returns the result dict; its "ranges" list says where
        each range started and where it lies on the output.

        ranges holds (start, end) pairs or dicts with "start", "end" and
        "title", in seconds on clock; only the last end may be None (to the
        end). Ranges out of order, overlapping, reversed or empty raise
        ValueError with the library's words. chapters "keep" keeps the
        input's chapters each range reaches; "ranges" makes one chapter per
        range, titled by its "title". Progress runs over the ranges' sum."""
        with Cut(self, in_path, out_path, 0, None, poll_interval, clock=clock, streams=streams,
                 dry_run=dry_run, ranges=ranges, chapters=chapters) as job:
            for report in job:
                if progress is not None:
                    progress(report)
            return job.result()

    def cut_many(self, jobs: Sequence[Any], *, parallel: int = SLOT_COUNT,
                 progress: Optional[Callable[[int, Dict[str, Any]], None]] = None,
                 client: Any = None) -> List[Union[Dict[str, Any], BaseException]]:
        """Runs every job and returns one outcome per job, in order: its
        result dict or the exception it raised; a failing job never stops
        the others. See the module's cut_many()."""
        from ._batch import run_jobs
        return run_jobs(self, jobs, parallel=parallel, progress=progress, client=client)


class Cut:
    """One running cut in one of the library's slots. Iterate it for progress
    dicts until the cut ends; result() gives the outcome. The slot is freed by
    result(), close(), the end of a with block, or garbage collection, and
    freeing a cut that is still running cancels it and deletes its output.
    Any number of threads may poll one Cut."""

    def __init__(self, library: Library, in_path: Path, out_path: Path, start: Seconds,
                 end: Optional[Seconds], poll_interval: float, *, clock: str = DEFAULT_CLOCK,
                 streams: Streams = "default", dry_run: bool = False,
                 ranges: Optional[Sequence[Any]] = None, chapters: str = "keep",
                 start_mode: str = "keyframe") -> None:
        """Checks the arguments and starts the cut (a join when ranges are
        given); see Library.cut and Library.join."""
        self._id = -1
        # The library rewrites a session's report texts on each call, and a
        # freed id may name the next session: every call naming the id holds it.
        self._lock = threading.RLock()
        self._result: Optional[Dict[str, Any]] = None
        self._last_progress: Optional[Dict[str, Any]] = None
        in_bytes = _path_bytes(in_path, "in_path")
        out_bytes = _path_bytes(out_path, "out_path")
        start_ms = _milliseconds(start, "start")
        end_ms = -1 if end is None else _milliseconds(end, "end", round_up=True)
        if end is not None and end_ms <= start_ms:
            raise ValueError("end (%r s) must be after start (%r s)" % (end, start))
        if not poll_interval > 0:
            raise ValueError("poll_interval must be more than 0 seconds")
        options = _options_text(clock, streams, dry_run, ranges, chapters, start_mode)
        if ranges is not None:
            # A join's times are its ranges; the library takes 0 and -1 here.
            first = json.loads(options)["ranges"]
            start, start_ms, end_ms = first[0]["start_ms"] / 1000 if first else 0, 0, -1
            first_start_ms = first[0]["start_ms"] if first else 0
        else:
            first_start_ms = start_ms
        _check_input_exists(in_bytes)
        if _can_be_read_twice(in_bytes):
            _refuse_a_start_past_the_end(library, in_bytes, start, first_start_ms, clock)
        self._native = library._native
        self._poll_interval = poll_interval
        self._start_s = 0.0 if ranges is not None else first_start_ms / 1000
        self._joined = ranges is not None
        error_text = ctypes.create_string_buffer(_ERROR_TEXT_CAPACITY)
        _slots.acquire()
        try:
            with _session_lock:
                self._id = self._native.videocut_start_with(in_bytes, out_bytes, start_ms, end_ms,
                                                            options, error_text,
                                                            _ERROR_TEXT_CAPACITY)
        except BaseException:
            if self._id >= 0:
                self.close()
            else:
                _slots.release()
            raise
        if self._id < 0:
            refusal, self._id = self._id, -1
            _slots.release()
            reason = _text(error_text.value)
            if refusal == START_BAD_OPTIONS:
                raise ValueError(reason)
            raise CutError(_START_REFUSALS.get(refusal, "start refused"), reason=reason or None)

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
        """The session's state (PENDING ... FAILED): once the slot is freed,
        the final state when it was kept, else -1."""
        with self._lock:
            if self._id >= 0:
                state: int = self._native.videocut_status(self._id)
                return state
            return self._result["state"] if self._result is not None else -1

    def progress(self) -> Dict[str, Any]:
        """How far the cut is, every time in seconds on the cut's clock (the
        clock of start and end): {"state", "percent", "packets", "start_s"
        (the start asked for), "position_s" (the time reached), "end_s"
        (where the cut ends, None until known)}. Once another thread has
        freed the slot, the last report of the ended cut."""
        with self._lock:
            if self._id < 0:
                if self._last_progress is not None and self._last_progress["state"] >= DONE:
                    return dict(self._last_progress)
                self._check_open()
            raw_progress = self._native.videocut_progress(self._id)
            # The result text carries the end the worker settled on.
            raw_result = self._native.videocut_result(self._id)
        report = _parsed(raw_progress)
        end_s = _seconds(_parsed(raw_result).get("end_ms", -1))
        position_s = max(report["processed_ms"] / 1000, self._start_s)
        if self._joined:
            # A join's progress runs over its output, from 0.
            position_s, end_s = report["processed_ms"] / 1000, None
        if end_s is not None:
            position_s = min(position_s, end_s)  # a packet of another stream may pass the end
        progress = {"state": report["state"], "percent": report["percent"],
                    "packets": report["packets"], "start_s": self._start_s,
                    "position_s": position_s, "end_s": end_s}
        with self._lock:
            if progress["state"] >= DONE or self._last_progress is None or \
                    self._last_progress["state"] < DONE:
                self._last_progress = progress
        return dict(progress)

    def cancel(self) -> None:
        """Asks the cut to stop; it deletes its output and ends CANCELLED."""
        with self._lock:
            if self._id >= 0:
                self._native.videocut_cancel(self._id)

    def wait(self) -> None:
        """Waits for the cut to end; KeyboardInterrupt cancels it."""
        try:
            while 0 <= self.status() < DONE:
                time.sleep(self._poll_interval)
        except BaseException:
            self._abandon()
            raise

    def result(self) -> Dict[str, Any]:
        """Waits for the end, frees the slot and returns the library's result
        dict (out_path, out_size_bytes, actual_start_ms, ..., and for a dry
        run "dry_run": True), with the times also in seconds
        (actual_start_s, requested_start_s, end_s). CutError for a failed or
        cancelled cut, with the failure text in .text and the system's or
        FFmpeg's words in .reason. Any thread may call it, any number of
        times."""
        self.wait()
        with self._lock:
            if self._result is None:
                self._check_open()
                self._keep_result_and_close()
            assert self._result is not None
            result = self._result
        state = result["state"]
        if state == FAILED:
            raise CutError(result.get("error", "cut failed"), state, result,
                           result.get("reason"))
        if state == CANCELLED:
            raise CutError("cancelled", state, result)
        return result

    def close(self) -> None:
        """Frees the slot, cancelling the cut if it still runs. Idempotent."""
        lock = getattr(self, "_lock", None)
        if lock is None:  # __init__ failed before the session existed
            return
        with lock:
            session_id, self._id = self._id, -1
            if session_id < 0:
                return
            with _session_lock:
                self._native.videocut_free(session_id)
        _slots.release()

    def _keep_result_and_close(self) -> None:
        with self._lock:
            self._result = _with_seconds(_parsed(self._native.videocut_result(self._id)))
            self.close()

    # Cancels, lets the worker delete its output, keeps the outcome for
    # result() and frees the slot. The worker stops at its next packet.
    def _abandon(self) -> None:
        with self._lock:
            if self._id < 0:
                return
            self.cancel()
            while self.status() < DONE:
                time.sleep(0.001)
            self._keep_result_and_close()

    def _check_open(self) -> None:
        if self._id < 0:
            raise CutError("the cut's slot has been freed")


def _refuse_a_start_past_the_end(library: Library, in_bytes: bytes, start: Seconds,
                                  start_ms: int, clock: str) -> None:
    """ValueError for a start at or past the input's end, which would copy
    nothing or only the last key frame's group; the library's own describe
    tells the end, on the cut's clock. An input describe cannot read is left
    to the cut, which reports why."""
    try:
        described = library._describe_raw(in_bytes, clock, _SPAN_ONLY_WINDOW)
    except CutError:
        return
    end_ms = described["end_ms"]
    if end_ms >= 0 and start_ms >= end_ms:
        raise ValueError("start (%r s) is at or past the end of %s (%.3f s on the %s clock)"
                         % (start, os.fsdecode(in_bytes), end_ms / 1000, clock))


_default: Optional[Library] = None
_default_lock = threading.Lock()


def load(path: Optional[Path] = None) -> Library:
    """Loads the library (from path when given, else by the search order of
    the module) as the module's default and returns it. CutError, saying
    where it looked, when it cannot be loaded: give load() its path, or add
    its directory to LD_LIBRARY_PATH."""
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


def describe(path: Path, clock: str = DEFAULT_CLOCK, start: Optional[Seconds] = None,
             end: Optional[Seconds] = None) -> Description:
    """The file's span, streams and key frames from start to end (seconds on
    clock) with the default library; see Library.describe."""
    return _library().describe(path, clock, start, end)


def cut(in_path: Path, out_path: Path, start: Seconds = 0, end: Optional[Seconds] = None,
        progress: Optional[Callable[[Dict[str, Any]], None]] = None,
        poll_interval: float = DEFAULT_POLL_INTERVAL_S, *, clock: str = DEFAULT_CLOCK,
        streams: Streams = "default", dry_run: bool = False,
        start_mode: str = "keyframe") -> Dict[str, Any]:
    """Cuts with the default library, start and end in seconds on clock; see
    Library.cut."""
    return _library().cut(in_path, out_path, start, end, progress, poll_interval, clock=clock,
                          streams=streams, dry_run=dry_run, start_mode=start_mode)


def start_cut(in_path: Path, out_path: Path, start: Seconds = 0, end: Optional[Seconds] = None,
              poll_interval: float = DEFAULT_POLL_INTERVAL_S, *, clock: str = DEFAULT_CLOCK,
              streams: Streams = "default", dry_run: bool = False,
              start_mode: str = "keyframe") -> Cut:
    """Starts a cut with the default library; see Library.start_cut."""
    return _library().start_cut(in_path, out_path, start, end, poll_interval, clock=clock,
                                streams=streams, dry_run=dry_run, start_mode=start_mode)


def join(in_path: Path, out_path: Path, ranges: Sequence[Any],
         progress: Optional[Callable[[Dict[str, Any]], None]] = None,
         poll_interval: float = DEFAULT_POLL_INTERVAL_S, *, clock: str = DEFAULT_CLOCK,
         streams: Streams = "default", chapters: str = "keep",
         dry_run: bool = False) -> Dict[str, Any]:
    """Joins ranges of one input into one output with the default library;
    see Library.join."""
    return _library().join(in_path, out_path, ranges, progress, poll_interval, clock=clock,
                           streams=streams, chapters=chapters, dry_run=dry_run)


def cut_many(jobs: Sequence[Any], *, parallel: int = SLOT_COUNT,
             progress: Optional[Callable[[int, Dict[str, Any]], None]] = None,
             client: Any = None) -> List[Union[Dict[str, Any], BaseException]]:
    """Runs a list of cuts and returns one outcome per job, in order: the
    job's result dict, or the exception it raised (CutError, ValueError,
    InputNotFoundError ...); a failing job never stops the others.

    A job is a tuple (input, output, start, end[, options]) or a dict with
    the keys "input", "output", "start" (default 0), "end" (default None)
    and "options"; options is a dict of cut()'s keyword options (clock,
    streams, dry_run). Without client, parallel jobs at a time run in this
    process on the library's SLOT_COUNT slots, and progress, when given, is
    called (from one thread at a time) with each job's index and progress
    dicts. With a dask.distributed Client, the jobs run on that cluster's
    workers, at most parallel at once, each worker loading the library from
    the path this process loaded it from (the package must be importable
    there, and the paths must name the same files); progress then gets each
    job's final report only."""
    return _library().cut_many(jobs, parallel=parallel, progress=progress, client=client)
