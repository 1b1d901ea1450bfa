"""Python binding of quillfen-videocut, through ctypes and the standard library.

    import quillfen_videocut as vc

    info = vc.probe("in.mp4")                       # dict
    result = vc.cut("in.mp4", "out.mp4", 9000, 20000,
                    progress=lambda p: print(p["percent"]))

    with vc.start_cut("in.mp4", "out.mkv", 0) as job:  # the iterator form
        for p in job:
            print(p["percent"])
        result = job.result()

The library is found, in this order: the path given to load() (or to
Library()), a copy of libquillfen-videocut.so.1 next to this package, then the
system's loader. Every failure raises CutError with the library's failure
text. A cut interrupted by KeyboardInterrupt is cancelled, its partial output
deleted, and its slot freed before the exception goes on.

The C interface forbids some calls to overlap (two probes; two starts; a
start and a free); this module serialises them, so threads may call it
freely. At most four cuts run at once; further ones wait for a slot.
"""

import ctypes
import ctypes.util
import json
import os
import threading
import time

__all__ = ["CutError", "Library", "Cut", "load", "probe", "version", "cut", "start_cut",
           "PENDING", "RUNNING", "DONE", "CANCELLED", "FAILED"]

PENDING = 0
RUNNING = 2
DONE = 3
CANCELLED = 4
FAILED = 5

SONAME = "libquillfen-videocut.so.1"
SLOT_COUNT = 4
DEFAULT_POLL_INTERVAL_S = 0.05

_START_REFUSALS = {
    -1: "bad arguments",
    -2: "all four slots in use",
    -3: "the worker thread could not be started",
}


class CutError(Exception):
    """A probe or cut failed; .text is the library's failure text."""

    def __init__(self, text, state=None, result=None):
        super().__init__(text)
        self.text = text
        self.state = state
        self.result = result


# One process has one copy of the library's static state however many times
# it is loaded, so the locks are shared by every Library object.
_probe_lock = threading.Lock()
_session_lock = threading.Lock()  # starts and frees
_slots = threading.BoundedSemaphore(SLOT_COUNT)


def _declare(native):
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


def _candidates(path):
    if path is not None:
        yield os.fspath(path)
        return
    yield os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    yield SONAME
    found = ctypes.util.find_library("quillfen-videocut")
    if found:
        yield found


def _open_library(path):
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


def _path_bytes(path):
    return os.fsencode(path)


class Library:
    """One loaded copy of the library. ctypes releases the GIL during each
    call, so probes and cuts on other threads run alongside Python code."""

    def __init__(self, path=None):
        self._native = _open_library(path)

    def version(self):
        return self._native.videocut_version().decode()

    def probe(self, path):
        """The file's description as a dict; CutError with the probe's error."""
        with _probe_lock:
            text = self._native.videocut_probe(_path_bytes(path)).decode("utf-8", "replace")
        described = json.loads(text)
        if not described.get("ok"):
            raise CutError(described.get("error", "probe failed"))
        return described

    def start_cut(self, in_path, out_path, start_ms, end_ms=-1,
                  poll_interval=DEFAULT_POLL_INTERVAL_S):
        """Starts a cut and returns its Cut; waits while four cuts run."""
        return Cut(self, in_path, out_path, start_ms, end_ms, poll_interval)

    def cut(self, in_path, out_path, start_ms, end_ms=-1, progress=None,
            poll_interval=DEFAULT_POLL_INTERVAL_S):
        """Cuts [start_ms, end_ms) (end_ms < 0: to the end) and returns the
        result dict. progress, when given, is called with each progress dict;
        if it raises, the cut is cancelled and the exception goes on."""
        with self.start_cut(in_path, out_path, start_ms, end_ms, poll_interval) as job:
            for report in job:
                if progress is not None:
                    progress(report)
            return job.result()


class Cut:
    """One running cut in one of the library's slots. Iterate it for progress
    dicts until the cut ends; result() gives the outcome. The slot is freed by
    result(), close(), the end of a with block, or garbage collection, and
    freeing a cut that is still running cancels it and deletes its output."""

    def __init__(self, library, in_path, out_path, start_ms, end_ms, poll_interval):
        self._native = library._native
        self._poll_interval = poll_interval
        self._id = -1
        self._result = None
        _slots.acquire()
        try:
            with _session_lock:
                self._id = self._native.videocut_start(
                    _path_bytes(in_path), _path_bytes(out_path), int(start_ms), int(end_ms))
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

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:  # module globals may be gone at interpreter exit
            pass

    def __iter__(self):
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
    def id(self):
        return self._id

    def status(self):
        return self._native.videocut_status(self._id) if self._id >= 0 else -1

    def progress(self):
        self._check_open()
        return json.loads(self._native.videocut_progress(self._id).decode())

    def cancel(self):
        if self._id >= 0:
            self._native.videocut_cancel(self._id)

    def wait(self):
        """Waits for the cut to end; KeyboardInterrupt cancels it."""
        try:
            while self.status() < DONE:
                time.sleep(self._poll_interval)
        except BaseException:
            self._abandon()
            raise

    def result(self):
        """Waits for the end, frees the slot and returns the result dict;
        CutError for a failed or cancelled cut."""
        if self._result is None:
            self._check_open()
            self.wait()
            self._keep_result_and_close()
        state = self._result["state"]
        if state == FAILED:
            raise CutError(self._result.get("error", "cut failed"), state, self._result)
        if state == CANCELLED:
            raise CutError("cancelled", state, self._result)
        return self._result

    def close(self):
        """Frees the slot, cancelling the cut if it still runs. Idempotent."""
        session_id, self._id = getattr(self, "_id", -1), -1
        if session_id < 0:
            return
        with _session_lock:
            self._native.videocut_free(session_id)
        _slots.release()

    def _keep_result_and_close(self):
        text = self._native.videocut_result(self._id).decode("utf-8", "replace")
        self._result = json.loads(text)
        self.close()

    # Cancels, lets the worker delete its output, keeps the outcome for
    # result() and frees the slot. The worker stops at its next packet.
    def _abandon(self):
        if self._id < 0:
            return
        self.cancel()
        while self.status() < DONE:
            time.sleep(0.001)
        self._keep_result_and_close()

    def _check_open(self):
        if self._id < 0:
            raise CutError("the cut's slot has been freed")


_default = None
_default_lock = threading.Lock()


def load(path=None):
    """Loads the library (from path when given) as the module's default."""
    global _default
    with _default_lock:
        _default = Library(path)
        return _default


def _library():
    with _default_lock:
        if _default is not None:
            return _default
    return load()


def version():
    return _library().version()


def probe(path):
    return _library().probe(path)


def cut(in_path, out_path, start_ms, end_ms=-1, progress=None,
        poll_interval=DEFAULT_POLL_INTERVAL_S):
    return _library().cut(in_path, out_path, start_ms, end_ms, progress, poll_interval)


def start_cut(in_path, out_path, start_ms, end_ms=-1, poll_interval=DEFAULT_POLL_INTERVAL_S):
    return _library().start_cut(in_path, out_path, start_ms, end_ms, poll_interval)
