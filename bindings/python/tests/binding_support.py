# SPDX-License-Identifier: LGPL-2.1-or-later
"""What the binding's test modules share: the library under test, bounded
waits, and a look at the library's slots that goes around the binding.

VIDEOCUT_LIBRARY names the built library, VIDEOCUT_TEST_DIR a directory in
the build tree for media and outputs, VIDEOCUT_TOOL the built `videocut`.
"""

import ctypes
import hashlib
import os

from ffprobe_reading import ffprobe, key_frames_s

import quillfen_videocut as vc

LIBRARY = os.environ.get("VIDEOCUT_LIBRARY")
TOOL = os.environ.get("VIDEOCUT_TOOL")

WAIT_S = 60  # bounded waits, generous enough for sanitizer builds


def load_library():
    """The module-level setUp of every binding test: the built library."""
    vc.load(LIBRARY)


def free_slots():
    """Slots the library holds free, asked of it directly."""
    native = ctypes.CDLL(LIBRARY)
    return [i for i in range(vc.SLOT_COUNT) if native.videocut_status(i) == -1]


def md5(path):
    with open(path, "rb") as data:
        return hashlib.md5(data.read()).hexdigest()


class ClockFacts:
    """A file's start, end and key frames as ffprobe sees them, in whole
    milliseconds rounded as the library rounds them (to the nearest; the
    length truncated), so that tests expect what this FFmpeg makes of the
    fixture rather than one version's numbers."""

    def __init__(self, path):
        probed = ffprobe(path)["format"]
        self.start_ms = round(float(probed["start_time"]) * 1000)
        self.end_file_ms = round(float(probed["duration"]) * 1e6) // 1000
        self.key_frames_file_ms = [round(t * 1000) - self.start_ms for t in key_frames_s(path)]

    @property
    def start_s(self):
        """The file's first time on its own clock."""
        return self.start_ms / 1000

    def input_s(self, file_s):
        """A time on the file clock moved onto the input's own clock."""
        return (self.start_ms + round(file_s * 1000)) / 1000

    @property
    def end_s(self):
        """The file's end on the file clock."""
        return self.end_file_ms / 1000

    def key_frames_s(self, from_s, to_s):
        """The key frames from from_s to to_s, file clock."""
        return [t / 1000 for t in self.key_frames_file_ms if from_s * 1000 <= t <= to_s * 1000]

    def cut_start_s(self, start_s):
        """Where a cut asked to start at start_s (file clock) starts: the key
        frame at or before it, or the first one."""
        before = [t for t in self.key_frames_file_ms if t <= start_s * 1000]
        return (before[-1] if before else self.key_frames_file_ms[0]) / 1000
