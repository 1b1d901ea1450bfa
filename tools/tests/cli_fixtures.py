# SPDX-License-Identifier: LGPL-2.1-or-later
"""Media the command-line host's tests need beyond the shared ones, made with
ffmpeg from its lavfi sources and cached beside them."""

import os

from media_fixtures import ffmpeg, h264_aac_10s, media


def ts_clock_after_an_hour():
    """120 s H.264/AAC MPEG-TS whose clock starts at about 1:02:06, as a
    broadcast recording's does; key frame every 2 s."""
    return media("ts_clock_1h02.ts", lambda path: ffmpeg(
        "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=120",
        "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=120",
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-keyint_min", "50",
        "-sc_threshold", "0", "-c:a", "aac", "-b:a", "32k",
        "-output_ts_offset", "3726.4", "-f", "mpegts", path))


def ts_longer_than_the_tail_read():
    """40 s 640x360 H.264/AAC MPEG-TS of more than 4 MiB, so that the tool's
    look at its tail begins in the middle of a picture group; its clock starts
    at about 1:02:06."""
    return media("ts_tail_1h02.ts", lambda path: ffmpeg(
        "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=40",
        "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=40",
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac",
        "-output_ts_offset", "3726.4", "-f", "mpegts", path))


def many_keyframes():
    """120 s 160x120 H.264 MP4 with a key frame every 0.2 s: 600 key frames,
    more than one probe lists."""
    return media("keyframes_600.mp4", lambda path: ffmpeg(
        "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=120",
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-keyint_min", "5",
        "-sc_threshold", "0", path))


def h264_b_frames():
    """8 s 320x240 H.264 MP4 with a B-pyramid and a key frame every 2 s: a
    copy ending mid-group writes pictures past the end."""
    return media("h264_bframes_8s.mp4", lambda path: ffmpeg(
        "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=8",
        "-c:v", "libx264", "-bf", "3", "-g", "50", "-keyint_min", "50",
        "-sc_threshold", "0", "-pix_fmt", "yuv420p", path))


def hevc_closed_groups():
    """6 s 320x240 HEVC MP4 with B-frames and an IDR picture every 2 s."""
    return media("hevc_closed_6s.mp4", lambda path: ffmpeg(
        "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=6",
        "-c:v", "libx265", "-x265-params",
        "keyint=50:min-keyint=50:scenecut=0:open-gop=0:log-level=error", path))


def audio_only():
    """10 s AAC tone in an M4A."""
    return media("aac_10s.m4a", lambda path: ffmpeg(
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10",
        "-c:a", "aac", "-b:a", "64k", path))


def ntsc_key_frame_every_10_pictures():
    """6 s 160x120 H.264/AAC MP4 at 29.97 pictures a second with a key frame
    every 10 pictures, so that key frames fall between milliseconds (0.3337 s,
    0.6673 s ...)."""
    return media("ntsc_g10.mp4", lambda path: ffmpeg(
        "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30000/1001:duration=6",
        "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=6",
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-keyint_min", "10",
        "-sc_threshold", "0", "-c:a", "aac", "-b:a", "32k", path))


def mkv_with_a_font():
    """10 s H.264/AAC Matroska carrying a font attachment (stream 2), which
    an MP4 cannot hold."""
    def make(path):
        font = path + ".ttf"
        with open(font, "wb") as data:
            data.write(b"\0\1\0\0 not really a font")
        ffmpeg("-i", h264_aac_10s(), "-attach", font,
               "-metadata:s:t", "mimetype=application/x-truetype-font", "-c", "copy", path)
        os.remove(font)
    return media("font_attached.mkv", make)


def mjpeg_pictures():
    """2 s 160x120 Motion JPEG in an AVI: every picture a key frame and a
    JPEG file of its own when cut into a picture sequence."""
    return media("mjpeg_2s.avi", lambda path: ffmpeg(
        "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
        "-c:v", "mjpeg", "-q:v", "5", path))
