#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Counts instructions with callgrind for the library's cut (through the
harness) and for `ffmpeg -c copy` on the same range, and splits each count
into the FFmpeg calls both make, the library's own code, and the rest.

  bench/profile.py --harness H --media DIR [--jobs 4]

Instruction counts are stable on a busy machine, unlike times. The FFmpeg
libraries of the distribution carry no symbols, so the split follows their
exported entry points (inclusive counts), plus av_crc, which the Matroska
muxer calls for every cluster.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import tempfile

ENTRIES = ["_dl_start", "_dl_init", "avformat_open_input", "avformat_find_stream_info",
           "av_seek_frame", "avformat_write_header", "av_read_frame",
           "av_interleaved_write_frame", "av_write_trailer"]
LABELS = {"_dl_start": "loading the libraries", "_dl_init": "their initialisers",
          "av_crc": "  of which av_crc (Matroska muxer)",
          "av_read_frame": "av_read_frame (demuxer, reading)",
          "av_interleaved_write_frame": "av_interleaved_write_frame (muxer, writing)"}


def run_callgrind(name, argv, scratch):
    out = os.path.join(scratch, f"callgrind.{name}")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + argv,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    inclusive = annotate(out, True)
    exclusive = annotate(out, False)
    total = exclusive.pop("TOTAL")
    figures = {"total": total}
    for entry in ENTRIES:
        figures[entry] = sum(v for k, v in inclusive.items() if k[1] == entry)
    figures["av_crc"] = sum(v for k, v in exclusive.items() if k[1] == "av_crc")
    figures["ours"] = sum(v for k, v in exclusive.items() if "quillfen" in k[0])
    return name, figures


def annotate(path, inclusive):
    text = subprocess.run(["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}",
                           "--threshold=100", "--auto=no", path], capture_output=True, text=True,
                          check=True).stdout
    counts = {}
    for line in text.splitlines():
        match = re.match(r"\s*([\d,]+) \([^)]*\)\s+(\S.*)$", line)
        if not match:
            continue
        value = int(match.group(1).replace(",", ""))
        what = match.group(2)
        if what.startswith("PROGRAM TOTALS"):
            counts["TOTAL"] = value
            continue
        func = re.match(r"(?:(.*?):)?([^:\[]+?)(?:\(.*\))?\s*(\[(.*)\])?$", what)
        if not func:
            continue
        name = func.group(2).split("(")[0].strip()
        name = name.split("::")[-1]
        counts[(what, name)] = counts.get((what, name), 0) + value
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--media", required=True)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--containers", default="mp4,mkv,ts")
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="videocut-profile-")
    ff = ["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y"]
    runs = []
    for container in args.containers.split(","):
        src = os.path.join(args.media, f"ten.{container}")
        for label, span, ff_span in [("60s", ["120000", "180000"], ["-ss", "120", "-to", "180"]),
                                     ("whole", ["0", "-1"], [])]:
            ours = os.path.join(scratch, f"ours.{label}.{container}")
            theirs = os.path.join(scratch, f"ffmpeg.{label}.{container}")
            runs.append((f"{container} {label} library", [args.harness, "cut"] + span + [src, ours]))
            runs.append((f"{container} {label} ffmpeg",
                         ff + ff_span + ["-i", src, "-map", "0", "-c", "copy", theirs]))
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = dict(pool.map(lambda run: run_callgrind(run[0], run[1], scratch), runs))
    for name in os.listdir(scratch):
        if not name.startswith("callgrind."):
            os.remove(os.path.join(scratch, name))

    rows = ENTRIES[:6] + ["av_read_frame", "av_interleaved_write_frame", "av_crc",
                          "av_write_trailer", "ours", "rest", "total"]
    names = [run[0] for run in runs]
    print("Instructions (millions), callgrind; inclusive counts of each FFmpeg entry point")
    for pair in range(0, len(names), 2):
        lib, ffm = results[names[pair]], results[names[pair + 1]]
        for figures in (lib, ffm):
            listed = sum(figures[e] for e in ENTRIES) + figures["ours"]
            figures["rest"] = figures["total"] - listed
        print(f"\n{names[pair].rsplit(' ', 1)[0]:46} {'library':>10} {'ffmpeg':>10}")
        for row in rows:
            label = LABELS.get(row, {"ours": "the library's own code (self)",
                                     "rest": "everything else (host, libc, ...)"}.get(row, row))
            if row == "ours" and ffm["ours"] == 0:
                ffm_value = "-"
            else:
                ffm_value = f"{ffm[row] / 1e6:10.1f}"
            print(f"{label:46} {lib[row] / 1e6:10.1f} {ffm_value:>10}")
        print(f"{'library / ffmpeg':46} {lib['total'] / ffm['total']:10.2f}")
    print(f"\ncallgrind files: {scratch}")


if __name__ == "__main__":
    main()
