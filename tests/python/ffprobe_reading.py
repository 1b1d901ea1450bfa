# SPDX-License-Identifier: LGPL-2.1-or-later
"""The Python tests' one reader of ffprobe's view of a file (`-of json`), the
independent eye on what the library and the tool wrote."""

import json
import subprocess


def ffprobe(path, *entries):
    """ffprobe's JSON for path: the format and streams, or the given entries."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-of", "json", *(entries or ("-show_format", "-show_streams")),
         path], capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def duration_s(path):
    return float(ffprobe(path)["format"]["duration"])


def start_time_s(path):
    return float(ffprobe(path)["format"]["start_time"])


def video_packets(path, read_intervals=None):
    """(pts_time, is_key) of every video packet of path."""
    entries = ["-select_streams", "v:0", "-show_entries", "packet=pts_time,flags"]
    if read_intervals:
        entries += ["-read_intervals", read_intervals]
    return [(float(p["pts_time"]), "K" in p["flags"])
            for p in ffprobe(path, *entries)["packets"]]


def key_frames_s(path):
    return sorted(pts for pts, key in video_packets(path) if key)
