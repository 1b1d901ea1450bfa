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


def ts_clock_1h02m07():
    """60 s 160x120 H.264/AAC MPEG-TS whose clock starts at 1:02:07, as a
    broadcast recording's does (the muxer adds its 1.4 s delay to the
    offset); key frame every 2 s, audio tagged English."""
    return media("ts_clock_1h02m07.ts", lambda path: ffmpeg(
        "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=60",
        "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=60",
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-keyint_min", "50",
        "-sc_threshold", "0", "-c:a", "aac", "-b:a", "32k", "-metadata:s:a:0", "language=eng",
        "-output_ts_offset", "3725.621", "-f", "mpegts", path))


def keyframes_750():
    """60 s 96x64 H.264 MP4 with a key frame every 0.08 s: 750 key frames,
    more than a probe lists."""
    return media("keyframes_750.mp4", lambda path: ffmpeg(
        "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=60",
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "2", "-keyint_min", "2",
        "-sc_threshold", "0", path))


def mkv_with_languages():
    """10 s MKV: H.264 video, English and German AAC, an English subtitle
    track; the German audio has a title and the default disposition."""
    def make(path):
        subtitles = path + ".srt"
        with open(subtitles, "w") as text:
            text.write("1\n00:00:01,000 --> 00:00:03,000\nhello\n\n"
                       "2\n00:00:05,000 --> 00:00:07,000\nagain\n")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=10",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10",
               "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=10",
               "-i", subtitles, "-map", "0", "-map", "1", "-map", "2", "-map", "3",
               "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac",
               "-b:a", "32k", "-c:s", "srt",
               "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=ger",
               "-metadata:s:a:1", "title=Deutsch", "-disposition:a:0", "0",
               "-disposition:a:1", "default", "-metadata:s:s:0", "language=eng", path)
        os.remove(subtitles)
    return media("languages.mkv", make)
