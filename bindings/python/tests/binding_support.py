# SPDX-License-Identifier: LGPL-2.1-or-later
"""What the binding's test modules share: the library under test, bounded
waits, and a look at the library's slots that goes around the binding.

VIDEOCUT_LIBRARY names the built library, VIDEOCUT_TEST_DIR a directory in
the build tree for media and outputs, VIDEOCUT_TOOL the built `videocut`.
"""

import ctypes
import hashlib
import os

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
