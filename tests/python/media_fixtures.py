# SPDX-License-Identifier: LGPL-2.1-or-later
"""Media and scratch directories shared by the Python tests (the command-line
host's and the binding's), made with ffmpeg from its lavfi sources.

VIDEOCUT_TEST_DIR names a directory in the build tree that holds them.
"""

import os
import shutil
import subprocess

WORK = os.environ.get("VIDEOCUT_TEST_DIR", "/tmp/videocut-python-test")
MEDIA = os.path.join(WORK, "media")
SCRATCH = os.path.join(WORK, "scratch")


def ffmpeg(*arguments):
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-v", "error", *arguments], check=True)


def publish(partial, path):
    """The one rule by which a made fixture becomes visible, as in the C++
    tests: it is made under a private name and then linked to its own. The
    first maker wins: a link never replaces a file that stands, so a test that
    already read it never sees it change, and no reader sees half a file."""
    try:
        os.link(partial, path)
    except FileExistsError:
        pass
    finally:
        os.remove(partial)


def media(name, make):
    """Makes MEDIA/name once with make(path) and returns its path."""
    path = os.path.join(MEDIA, name)
    if not os.path.exists(path):
        os.makedirs(MEDIA, exist_ok=True)
        partial = os.path.join(MEDIA, "%d.partial.%s" % (os.getpid(), name))
        make(partial)
        publish(partial, path)
    return path


def h264_aac_10s():
    """10 s 320x240 H.264 and AAC tone, MP4, key frame every 2 s."""
    return media("h264_aac_10s.mp4", lambda path: ffmpeg(
        "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=10",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10",
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-keyint_min", "50",
        "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", path))


def long_input():
    """About an hour of tiny H.264/AAC, so that a cut of it runs long enough to
    interrupt: a 4 s clip looped by stream copy, which is quick to make."""
    def make(path):
        short = path + ".short.mp4"
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4",
               "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=4",
               "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
               "-c:a", "aac", "-b:a", "32k", short)
        ffmpeg("-stream_loop", "900", "-i", short, "-c", "copy", "-f", "mp4", path)
        os.remove(short)
    return media("long_1h.mp4", make)


def scratch(name):
    """An empty directory SCRATCH/name."""
    path = os.path.join(SCRATCH, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path
