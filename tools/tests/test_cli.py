# SPDX-License-Identifier: LGPL-2.1-or-later
"""Tests of the videocut command-line host, run from CTest.

VIDEOCUT_TOOL names the built tool and VIDEOCUT_TEST_DIR a directory in the
build tree for media and outputs. Media are made here with ffmpeg from its
lavfi sources; outputs are checked with ffprobe, not with the tool's words.
"""

import fcntl
import glob
import http.server
import json
import os
import pty
import shutil
import signal
import struct
import subprocess
import termios
import threading
import time
import unittest

from cli_fixtures import (audio_only, h264_b_frames, hevc_closed_groups, many_keyframes,
                          mjpeg_pictures, mkv_with_a_font, ntsc_key_frame_every_10_pictures,
                          ts_clock_after_an_hour, ts_longer_than_the_tail_read)
from ffprobe_reading import duration_s, ffprobe, key_frames_s, start_time_s, video_packets
from media_fixtures import h264_aac_10s, long_input, scratch

TOOL = os.environ.get("VIDEOCUT_TOOL", "videocut")
BUNDLED_FFMPEG = os.environ.get("VIDEOCUT_FFMPEG") == "bundled"

EXIT_USAGE = 1
EXIT_INPUT = 2
EXIT_CUT_FAILED = 3
EXIT_INTERRUPTED = 130

VIDEO_FRAME_S = 0.04  # the fixtures' 25 frames a second

# Bounded waits, generous enough for sanitizer builds.
WAIT_FOR_OUTPUT_S = 30
WAIT_FOR_EXIT_S = 120


def videocut(*arguments, **options):
    return subprocess.run([TOOL, *arguments], capture_output=True, text=True,
                          timeout=WAIT_FOR_EXIT_S, **options)


def lines(text):
    return [line for line in text.splitlines() if line.strip()]


def our_lines(stderr):
    """The tool's own lines; FFmpeg may tag its own error lines "[... @ 0x...]"."""
    return [line for line in lines(stderr) if line.startswith("videocut: ")]


def short_clock(ms):
    """The progress line's m:ss."""
    return "%d:%02d" % (ms // 60000, ms // 1000 % 60)


def partial_files(directory):
    return glob.glob(os.path.join(directory, "*.videocut-partial-*"))


class Probe(unittest.TestCase):
    def test_prints_the_library_description(self):
        run = videocut("probe", h264_aac_10s())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(lines(run.stdout)), 1)
        probe = json.loads(run.stdout)
        self.assertTrue(probe["ok"])
        self.assertEqual([(s["type"], s["codec"]) for s in probe["streams"]],
                         [("video", "h264"), ("audio", "aac")])
        self.assertAlmostEqual(probe["duration_ms"], 10000, delta=100)

    def test_pretty_is_the_same_text_indented_in_the_same_order(self):
        path = h264_aac_10s()
        compact = videocut("probe", path)
        pretty = videocut("probe", path, "--pretty")
        self.assertEqual(pretty.returncode, 0, pretty.stderr)
        self.assertGreater(len(lines(pretty.stdout)), 20)
        self.assertEqual(json.loads(pretty.stdout), json.loads(compact.stdout))
        self.assertEqual(list(json.loads(pretty.stdout)), list(json.loads(compact.stdout)))

    def test_ffmpeg_is_quiet_unless_verbose(self):
        path = h264_aac_10s()
        self.assertEqual(videocut("probe", path).stderr, "")
        verbose = videocut("probe", path, "--verbose").stderr
        if BUNDLED_FFMPEG:
            self.assertEqual(verbose, "", "a library's own FFmpeg never logs")
        else:
            self.assertIn("[", verbose)


class Keyframes(unittest.TestCase):
    def listed(self, run):
        self.assertEqual(run.returncode, 0, run.stderr)
        rows = [line.split() for line in lines(run.stdout)]
        return [float(seconds) for seconds, _ in rows], [clock for _, clock in rows]

    def test_lists_the_key_frames_that_ffprobe_sees(self):
        path = h264_aac_10s()
        seconds, clocks = self.listed(videocut("keyframes", path))
        self.assertEqual(key_frames_s(path), [0, 2, 4, 6, 8])
        self.assertEqual(seconds, [0, 2, 4, 6, 8])
        self.assertEqual(clocks, ["0:00:0%d.000" % s for s in (0, 2, 4, 6, 8)])

    def test_lists_every_key_frame_past_the_probe_limit(self):
        path = many_keyframes()
        run = videocut("keyframes", path)
        seconds, _ = self.listed(run)
        self.assertEqual(seconds, [round(t, 3) for t in key_frames_s(path)])
        self.assertEqual(len(seconds), 600)
        self.assertEqual(run.stderr, "")
        listing = json.loads(videocut("keyframes", path, "--json").stdout)
        self.assertEqual((len(listing["keyframes_ms"]), listing["complete"]), (600, True))

    def test_an_input_without_video_lists_none_and_says_why(self):
        run = videocut("keyframes", audio_only())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertEqual(our_lines(run.stderr), ["videocut: %s has no video stream" % audio_only()])

    def test_a_window_anywhere_in_a_long_list_matches_ffprobe(self):
        path = many_keyframes()
        expected = [round(t, 3) for t in key_frames_s(path) if 110 <= t <= 115]
        self.assertEqual(len(expected), 26)
        seconds, _ = self.listed(videocut("keyframes", path, "--from", "1:50", "--to", "115"))
        self.assertEqual(seconds, expected)
        run = videocut("keyframes", path, "--from=110", "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        listing = json.loads(run.stdout)
        self.assertEqual([t / 1000 for t in listing["keyframes_ms"]],
                         [round(t, 3) for t in key_frames_s(path) if t >= 110])
        self.assertTrue(listing["complete"])

    def test_times_count_from_the_file_start_unless_input_clock(self):
        path = ts_clock_after_an_hour()
        start = start_time_s(path)
        self.assertGreater(start, 3600)
        on_input = [t for t, key in video_packets(path) if key and t - start < 10]
        seconds, _ = self.listed(videocut("keyframes", path, "--to", "10"))
        self.assertEqual(len(seconds), len(on_input))
        for listed, expected in zip(seconds, on_input):
            self.assertAlmostEqual(listed, expected - start, delta=0.002)
        raw, _ = self.listed(videocut("keyframes", path, "--input-clock",
                                      "--from", "%.3f" % start, "--to", "%.3f" % (start + 10)))
        for listed, expected in zip(raw, on_input):
            self.assertAlmostEqual(listed, expected, delta=0.002)


class Cut(unittest.TestCase):
    def test_cut_is_checked_with_ffprobe(self):
        out = os.path.join(scratch("cut"), "cut.mkv")
        run = videocut("cut", h264_aac_10s(), out, "--from", "4", "--to", "8")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(out, run.stdout)
        self.assertIn("100.0%", run.stderr)  # the closing progress line
        described = ffprobe(out)
        self.assertEqual([s["codec_name"] for s in described["streams"]], ["h264", "aac"])
        self.assertAlmostEqual(float(described["format"]["duration"]), 4.0, delta=0.25)
        packets = video_packets(out)
        self.assertTrue(packets[0][1], "the cut must begin on a key frame")
        self.assertAlmostEqual(packets[0][0], 0.0, delta=0.1)
        self.assertEqual(partial_files(os.path.dirname(out)), [])

    def test_start_between_key_frames_goes_back_to_the_earlier_one(self):
        out = os.path.join(scratch("between"), "cut.mp4")
        run = videocut("cut", h264_aac_10s(), out, "--from", "5", "--to", "8", "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        result = json.loads(run.stdout)
        self.assertEqual((result["actual_start_ms"], result["requested_start_ms"]), (4000, 5000))
        self.assertEqual(result["out_path"], out)
        self.assertAlmostEqual(duration_s(out), 4.0, delta=0.25)

    def test_time_spellings_on_the_command_line(self):
        # (arguments, requested start ms, end ms)
        cases = [(["--from", "9.5"], 9500, 10000), (["--from", "9"], 9000, 10000),
                 (["--from", "9500ms"], 9500, 10000), (["--from", "9.5s"], 9500, 10000),
                 (["--from", "0:09.5"], 9500, 10000), (["--from", "0:00:09.500"], 9500, 10000),
                 (["--from", "0:7"], 7000, 10000), (["--from=7"], 7000, 10000),
                 (["-ss", "2", "-to", "4"], 2000, 4000), (["-ss", "2", "-t", "1.5"], 2000, 3500),
                 (["--from", "2", "--duration=1:1.25"], 2000, 10000),
                 (["--from", "2.123456", "--to=3.000001"], 2123, 3001)]
        directory = scratch("times")
        for arguments, start_ms, end_ms in cases:
            with self.subTest(arguments=arguments):
                out = os.path.join(directory, "t.mp4")
                run = videocut("cut", h264_aac_10s(), out, "-y", "--json", *arguments)
                self.assertEqual(run.returncode, 0, run.stderr)
                result = json.loads(run.stdout)
                self.assertEqual((result["requested_start_ms"], result["end_ms"]),
                                 (start_ms, end_ms))

    def test_several_ranges_are_numbered_and_queued_past_four(self):
        directory = scratch("ranges")
        out = os.path.join(directory, "part.mkv")
        ranges = ["0-2s", "2s-4s", "4s-6s", "6-8", "8-"]
        arguments = []
        for text in ranges:
            arguments += ["--range", text]
        run = videocut("cut", h264_aac_10s(), out, "--json", *arguments)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(lines(run.stdout)), len(ranges))
        self.assertEqual(sorted(os.listdir(directory)),
                         ["part-%d.mkv" % n for n in range(1, len(ranges) + 1)])
        for n in range(1, len(ranges) + 1):
            self.assertAlmostEqual(duration_s(os.path.join(directory, "part-%d.mkv" % n)), 2.0,
                                   delta=0.25, msg="part-%d" % n)

    def test_an_audio_only_cut_is_summarised_by_its_start(self):
        out = os.path.join(scratch("audio"), "tone.m4a")
        run = videocut("cut", audio_only(), out, "--from", "2", "--to", "5")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("from 0:00:02.000 up to 0:00:05.000", run.stdout)
        self.assertAlmostEqual(duration_s(out), 3.0, delta=0.1)

    def test_dry_run_names_the_start_the_cut_really_takes(self):
        directory = scratch("dry-run")
        for path, arguments in [(h264_aac_10s(), ["--from", "5", "--to", "8"]),
                                (ts_clock_after_an_hour(), ["--from", "31", "--to", "40"]),
                                (many_keyframes(), ["--from", "100.1"])]:
            with self.subTest(path=os.path.basename(path)):
                out = os.path.join(directory, "cut" + os.path.splitext(path)[1])
                plan = videocut("cut", path, out, "--dry-run", "--json", *arguments)
                self.assertEqual(plan.returncode, 0, plan.stderr)
                self.assertEqual(os.listdir(directory), [], "a dry run writes nothing")
                real = videocut("cut", path, out, "--json", *arguments)
                self.assertEqual(real.returncode, 0, real.stderr)
                planned, result = json.loads(plan.stdout), json.loads(real.stdout)
                for key in ("actual_start_ms", "requested_start_ms", "end_ms"):
                    self.assertEqual(planned[key], result[key], key)
                os.remove(out)


class InputClock(unittest.TestCase):
    """A recording whose clock starts after an hour, cut by the times a player shows."""

    def test_times_count_from_the_start_of_the_file(self):
        path = ts_clock_after_an_hour()
        out = os.path.join(scratch("file-clock"), "half.ts")
        run = videocut("cut", path, out, "--from", "0:00:30", "--to", "0:01:00", "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        result = json.loads(run.stdout)
        self.assertEqual((result["requested_start_ms"], result["end_ms"]), (30000, 60000))
        self.assertLessEqual(result["actual_start_ms"], 30000)
        self.assertGreater(result["actual_start_ms"], 27000)
        self.assertAlmostEqual(duration_s(out), (60000 - result["actual_start_ms"]) / 1000,
                               delta=0.2)
        # Progress knows the length of an input whose container does not say
        # it, and shows the output's span, from the key frame it starts with.
        self.assertIn("%s of %s" % ((short_clock(60000 - result["actual_start_ms"]),) * 2),
                      run.stderr)
        run = videocut("cut", path, out, "--from", "1:30", "-y", "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        result = json.loads(run.stdout)
        self.assertGreater(result["actual_start_ms"], 87000)
        self.assertRegex(run.stderr, r"100\.0%%  %s of %s" % (
            (short_clock(result["end_ms"] - result["actual_start_ms"]),) * 2))

    def test_reading_the_clock_leaves_stderr_to_the_tool(self):
        # Its look at the file's tail starts the parsers in the middle of a
        # picture group, where FFmpeg complains of headers it never saw.
        out = os.path.join(scratch("file-clock-quiet"), "quiet.mp4")
        path = ts_longer_than_the_tail_read()
        self.assertGreater(os.path.getsize(path), 4 << 20)
        run = videocut("cut", path, out, "--from", "10", "--to", "20", "-y")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([line for line in lines(run.stderr) if line.startswith("[")], [])

    def test_input_clock_passes_the_times_unchanged(self):
        path = ts_clock_after_an_hour()
        start = start_time_s(path)
        directory = scratch("input-clock")
        out = os.path.join(directory, "half.ts")
        run = videocut("cut", path, out, "--input-clock", "--json",
                       "--from", "%.3f" % (start + 30), "--to", "%.3f" % (start + 60))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertAlmostEqual(duration_s(out), 30, delta=2.1)
        # Times from the file's start are long before its own clock begins.
        os.remove(out)
        run = videocut("cut", path, out, "--input-clock", "--from", "30", "--to", "60")
        self.assertEqual(run.returncode, EXIT_CUT_FAILED, run.stderr)
        self.assertIn("holds no packets; the file runs 1:02:0", our_lines(run.stderr)[-1])
        self.assertEqual(os.listdir(directory), [])


class CutsThatDoNotCut(unittest.TestCase):
    def test_a_start_at_or_past_the_end_is_refused_before_cutting(self):
        directory = scratch("past-end")
        for start in ("10", "15", "1:00"):
            with self.subTest(start=start):
                run = videocut("cut", h264_aac_10s(), os.path.join(directory, "o.mp4"),
                               "--from", start)
                self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
                self.assertIn("(it runs 0:00:00.000–0:00:10.0", run.stderr)
        run = videocut("cut", h264_aac_10s(), os.path.join(directory, "o.mp4"),
                       "--range", "2-4", "--range", "12-")
        self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
        self.assertEqual(os.listdir(directory), [])


class RangeRequests(http.server.SimpleHTTPRequestHandler):
    """Serves files with byte ranges, as web servers do, so FFmpeg can seek."""

    def do_GET(self):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        first, last = 0, size - 1
        asked = self.headers.get("Range", "")
        if asked.startswith("bytes="):
            begin, _, end = asked[len("bytes="):].partition("-")
            first = int(begin or 0)
            last = min(int(end), size - 1) if end else size - 1
        self.send_response(206 if asked else 200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(last - first + 1))
        if asked:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.end_headers()
        with open(path, "rb") as served:
            served.seek(first)
            try:
                self.wfile.write(served.read(last - first + 1))
            except (BrokenPipeError, ConnectionResetError):
                pass  # FFmpeg closes a connection when it seeks elsewhere

    def log_message(self, *arguments):
        pass


class UrlInputs(unittest.TestCase):
    def test_an_http_input_is_cut_and_listed(self):
        media = os.path.dirname(h264_aac_10s())
        handler = lambda *a, **k: RangeRequests(*a, directory=media, **k)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = "http://127.0.0.1:%d/%s" % (server.server_port,
                                              os.path.basename(h264_aac_10s()))
            out = os.path.join(scratch("http"), "h.mp4")
            run = videocut("cut", url, out, "--from", "2", "--to", "6")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertAlmostEqual(duration_s(out), 4.0, delta=0.25)
            run = videocut("keyframes", url, "--from", "3")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual([line.split()[0] for line in lines(run.stdout)],
                             ["4.000", "6.000", "8.000"])
        finally:
            server.shutdown()
            server.server_close()


class Playlists(unittest.TestCase):
    """The tool reads inputs by the library's rules: a playlist is opened only
    under a name that says it is one, so a file that poses as media reaches
    nothing it lists."""

    # An MPEG-TS segment, as HLS lists them: the library finds no key frames
    # in a plain MP4 read through a playlist.
    PLAYLIST = ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n"
                "#EXTINF:10.0,\nsegment.ts\n#EXT-X-ENDLIST\n")

    def test_a_playlist_only_by_its_own_extension(self):
        directory = scratch("playlists")
        segment = os.path.join(directory, "segment.ts")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", h264_aac_10s(), "-c", "copy",
                        "-f", "mpegts", segment], check=True)
        for name in ("list.m3u8", "disguised.mp4"):
            with open(os.path.join(directory, name), "w") as playlist:
                playlist.write(self.PLAYLIST)
        run = videocut("keyframes", os.path.join(directory, "list.m3u8"), "--to", "5")
        self.assertEqual(run.returncode, 0, run.stderr)
        start = start_time_s(segment)
        self.assertEqual([line.split()[0] for line in lines(run.stdout)],
                         ["%.3f" % (t - start) for t in key_frames_s(segment) if t - start <= 5])
        disguised = os.path.join(directory, "disguised.mp4")
        for arguments in (["keyframes", disguised, "--to", "5"],
                          ["cut", disguised, os.path.join(directory, "o.mp4"), "--from", "0"]):
            with self.subTest(command=arguments[0]):
                run = videocut(*arguments)
                self.assertEqual(run.returncode, EXIT_INPUT, run.stderr)
                self.assertIn("cannot open input " + disguised, our_lines(run.stderr)[-1])
        self.assertEqual(sorted(os.listdir(directory)),
                         ["disguised.mp4", "list.m3u8", "segment.ts"])


class Overwriting(unittest.TestCase):
    def test_an_existing_output_is_kept_without_y_and_replaced_with_it(self):
        directory = scratch("overwrite")
        out = os.path.join(directory, "kept.mp4")
        with open(out, "w") as existing:
            existing.write("precious")
        for flags in ([], ["-n"], ["--no-overwrite"]):
            with self.subTest(flags=flags):
                run = videocut("cut", h264_aac_10s(), out, "--from", "2", *flags)
                self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
                self.assertIn("already exists", run.stderr)
                with open(out) as kept:
                    self.assertEqual(kept.read(), "precious")
        for flag in ("-y", "--overwrite"):
            with self.subTest(flag=flag):
                run = videocut("cut", h264_aac_10s(), out, "--from", "2", flag)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertAlmostEqual(duration_s(out), 8.0, delta=0.25)
        self.assertEqual(os.listdir(directory), ["kept.mp4"])

    def test_a_file_prefix_names_the_same_local_file(self):
        directory = scratch("file-prefix")
        source = os.path.join(directory, "source.mp4")
        shutil.copyfile(h264_aac_10s(), source)
        size = os.path.getsize(source)
        # (OUT, exit code, the file OUT names)
        cases = [("file:" + source, EXIT_CUT_FAILED, source),
                 ("file:" + os.path.join(directory, "new.mp4"), 0,
                  os.path.join(directory, "new.mp4"))]
        for out, code, local in cases:
            with self.subTest(out=out):
                run = videocut("cut", source, out, "--from", "2", "--to", "4", "-y")
                self.assertEqual(run.returncode, code, run.stderr)
                if code == 0:
                    self.assertAlmostEqual(duration_s(local), 2.0, delta=0.25)
        self.assertEqual(os.path.getsize(source), size, "the input must be untouched")
        self.assertEqual(sorted(os.listdir(directory)), ["new.mp4", "source.mp4"])

    def test_an_output_to_another_protocol_is_refused(self):
        directory = scratch("other-protocol")
        run = videocut("cut", h264_aac_10s(), "pipe:1.mp4", "--from", "2", "--to", "4",
                       cwd=directory)
        self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
        self.assertIn("local files only", run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertEqual(os.listdir(directory), [])

    def test_numbered_outputs_follow_the_same_rule(self):
        directory = scratch("overwrite-ranges")
        out = os.path.join(directory, "p.mp4")
        with open(os.path.join(directory, "p-2.mp4"), "w") as existing:
            existing.write("precious")
        run = videocut("cut", h264_aac_10s(), out, "--range", "0-2", "--range", "2-4")
        self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
        self.assertEqual(os.listdir(directory), ["p-2.mp4"])

    def test_the_output_keeps_the_permissions_of_a_new_file(self):
        directory = scratch("permissions")
        out = os.path.join(directory, "o.mp4")
        old_mask = os.umask(0o022)
        try:
            run = videocut("cut", h264_aac_10s(), out, "--from", "2")
        finally:
            os.umask(old_mask)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o644)


class Join(unittest.TestCase):
    RANGES = ["0-2", "4-6", "8-10"]

    def packet_times(self, path, stream):
        described = ffprobe(path, "-select_streams", stream, "-show_entries",
                            "packet=pts_time,duration_time")
        return sorted((float(p["pts_time"]), float(p.get("duration_time", 0)))
                      for p in described["packets"])

    def assert_continuous(self, path, stream, frame_s, joins):
        """Packets follow each other by one frame; at a join a stream may wait
        less than one video frame for the other, so they stay in step."""
        times = self.packet_times(path, stream)
        gaps = [b[0] - a[0] for a, b in zip(times, times[1:])]
        self.assertGreater(min(gaps), 0, "%s %s: overlapping packets" % (path, stream))
        self.assertLess(max(gaps), frame_s + VIDEO_FRAME_S, "%s %s: a gap" % (path, stream))
        longer = [gap for gap in gaps if gap > frame_s * 1.5]
        self.assertLessEqual(len(longer), joins, "%s %s: gaps %s" % (path, stream, longer))

    def test_three_ranges_join_losslessly(self):
        for extension in (".mp4", ".mkv"):
            with self.subTest(container=extension):
                directory = scratch("join" + extension)
                out = os.path.join(directory, "joined" + extension)
                arguments = ["cut", h264_aac_10s(), out, "--join", "--json"]
                for text in self.RANGES:
                    arguments += ["--range", text]
                run = videocut(*arguments)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(os.listdir(directory), ["joined" + extension],
                                 "pieces left behind")
                result = json.loads(run.stdout)
                self.assertEqual([r["actual_start_ms"] for r in result["ranges"]],
                                 [0, 4000, 8000])
                # The same ranges cut one by one, for their lengths.
                separate = os.path.join(scratch("join-separate" + extension), "p" + extension)
                arguments = ["cut", h264_aac_10s(), separate]
                for text in self.RANGES:
                    arguments += ["--range", text]
                self.assertEqual(videocut(*arguments).returncode, 0)
                pieces = sorted(glob.glob(os.path.join(os.path.dirname(separate), "*")))
                joins = len(pieces) - 1
                for stream, frame_s in (("v:0", VIDEO_FRAME_S), ("a:0", 1024 / 48000)):
                    total = sum(self.packet_times(p, stream)[-1][0] +
                                self.packet_times(p, stream)[-1][1] -
                                self.packet_times(p, stream)[0][0] for p in pieces)
                    joined = self.packet_times(out, stream)
                    length = joined[-1][0] + joined[-1][1] - joined[0][0]
                    self.assertAlmostEqual(length, total, delta=VIDEO_FRAME_S * joins,
                                           msg=stream)
                    self.assert_continuous(out, stream, frame_s, joins)
                # Each piece begins with its key frame, where the one before ends.
                keys = [round(pts, 1) for pts, is_key in video_packets(out) if is_key]
                self.assertEqual(keys, [0.0, 2.0, 4.0])

    def test_join_needs_ranges_and_leaves_nothing_when_a_range_fails(self):
        directory = scratch("join-fails")
        out = os.path.join(directory, "j.mp4")
        run = videocut("cut", h264_aac_10s(), out, "--from", "1", "--join")
        self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
        run = videocut("cut", h264_aac_10s(), os.path.join(directory, "j.unknownformat"),
                       "--join", "--range", "0-2", "--range", "4-6")
        self.assertEqual(run.returncode, EXIT_CUT_FAILED, run.stderr)
        # A join is one session of the library: an OUT whose name selects no
        # container fails as a cut's does, and reads nothing it would list.
        run = videocut("cut", h264_aac_10s(), os.path.join(directory, "j.m'\nfile 'p4"),
                       "--join", "--range", "0-2", "--range", "4-6")
        self.assertEqual(run.returncode, EXIT_CUT_FAILED, run.stderr)
        self.assertEqual(os.listdir(directory), [])

    def test_a_join_beside_a_directory_name_with_a_colon(self):
        directory = os.path.join(scratch("join-colon"), "take:2")
        os.mkdir(directory)
        out = os.path.join(directory, "j.mkv")
        run = videocut("cut", h264_aac_10s(), out, "--join", "--range", "0-2", "--range", "4-6")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertAlmostEqual(duration_s(out), 4.0, delta=0.25)


class Signals(unittest.TestCase):
    """No half-written file ever carries the output's name, whatever arrives."""

    def start_long_cut(self, directory, arguments):
        process = subprocess.Popen([TOOL, "cut", long_input(), *arguments],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + WAIT_FOR_OUTPUT_S
        while not any(os.path.getsize(p) > 0 for p in partial_files(directory)
                      if os.path.exists(p)):
            self.assertIsNone(process.poll(), "the cut ended before it could be interrupted")
            self.assertLess(time.monotonic(), deadline, "no partial output appeared")
            time.sleep(0.005)
        return process

    def interrupt(self, sig, directory, arguments):
        process = self.start_long_cut(directory, arguments)
        try:
            process.send_signal(sig)
            _, stderr = process.communicate(timeout=WAIT_FOR_EXIT_S)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        return process.returncode, stderr

    def test_stop_signals_cancel_and_leave_no_file(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                directory = scratch("signal-" + sig.name)
                out = os.path.join(directory, "long.mkv")
                code, stderr = self.interrupt(sig, directory, [out, "--from", "0"])
                self.assertEqual(code, EXIT_INTERRUPTED, stderr)
                self.assertIn("interrupted by " + sig.name, stderr)
                self.assertEqual(os.listdir(directory), [])

    def test_sigterm_cancels_every_running_range(self):
        directory = scratch("sigterm-ranges")
        out = os.path.join(directory, "long.mkv")
        code, stderr = self.interrupt(signal.SIGTERM, directory,
                                      [out, "--range", "0-40:00", "--range", "20:00-"])
        self.assertEqual(code, EXIT_INTERRUPTED, stderr)
        self.assertEqual(os.listdir(directory), [])

    def test_after_sigkill_only_the_named_partial_file_is_left(self):
        directory = scratch("sigkill")
        out = os.path.join(directory, "long.mkv")
        code, _ = self.interrupt(signal.SIGKILL, directory, [out, "--from", "0"])
        self.assertEqual(code, -signal.SIGKILL)
        left = os.listdir(directory)
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], r"^long\.videocut-partial-\w{6}\.mkv$")


class Failures(unittest.TestCase):
    """Every failure is one line of the tool's on stderr naming the file at
    fault, with the system's reason where there is one."""

    def test_bad_inputs_and_outputs(self):
        directory = scratch("failures")
        text_file = os.path.join(directory, "notes.txt")
        with open(text_file, "w") as notes:
            notes.write("not a media file\n")
        missing = os.path.join(directory, "nothere.mp4")
        good = h264_aac_10s()
        own_copy = os.path.join(directory, "own.mp4")
        shutil.copy(good, own_copy)
        no_dir = os.path.join(directory, "no", "such", "dir.mp4")
        unknown = os.path.join(directory, "out.unknownformat")
        cases = [
            (["probe", missing], EXIT_INPUT,
             "cannot probe %s: open: No such file or directory" % missing),
            (["probe", text_file], EXIT_INPUT, "open: Invalid data found"),
            (["keyframes", missing], EXIT_INPUT,
             "cannot open input %s: No such file or directory" % missing),
            (["cut", missing, os.path.join(directory, "a.mp4"), "--from", "0"], EXIT_INPUT,
             "cannot open input %s: No such file or directory" % missing),
            (["cut", text_file, os.path.join(directory, "b.mp4"), "--from", "0"], EXIT_INPUT,
             "cannot open input %s: Invalid data found" % text_file),
            (["cut", good, no_dir, "--from", "0"], EXIT_CUT_FAILED,
             "cannot write %s: No such file or directory" % no_dir),
            (["cut", good, unknown, "--from", "0"], EXIT_CUT_FAILED,
             "cannot write %s: cannot create output context" % unknown),
            (["cut", own_copy, own_copy, "--from", "0", "-y"], EXIT_CUT_FAILED,
             "cannot write %s: output is the input" % own_copy),
        ]
        if os.geteuid() != 0:
            read_only = os.path.join(directory, "read-only")
            os.mkdir(read_only, 0o555)
            cases.append((["cut", good, os.path.join(read_only, "c.mp4"), "--from", "0"],
                          EXIT_CUT_FAILED, "Permission denied"))
        for arguments, code, text in cases:
            with self.subTest(arguments=arguments[:1] + [os.path.basename(a) for a in arguments[1:]]):
                run = videocut(*arguments)
                self.assertEqual(run.returncode, code, run.stderr)
                self.assertEqual(run.stdout, "")
                ours = our_lines(run.stderr)
                self.assertEqual(len(ours), 1, run.stderr)
                self.assertEqual(lines(run.stderr)[-1], ours[0])
                self.assertIn(text, ours[0])
                for line in lines(run.stderr)[:-1]:
                    self.assertTrue(line.startswith("[") or "%" in line, run.stderr)
        self.assertEqual(sorted(os.listdir(directory)), ["notes.txt", "own.mp4"])
        self.assertEqual(os.path.getsize(own_copy), os.path.getsize(good))

    def test_a_path_too_long_for_the_library_is_named(self):
        directory = scratch("long-path")
        deep = os.path.join(directory, *["d" * 200] * 5)
        os.makedirs(deep)
        out = os.path.join(deep, "o" * (1190 - len(deep)) + ".mp4")
        self.assertLessEqual(len(os.fsencode(out)), 1198)
        run = videocut("cut", h264_aac_10s(), out, "--from", "0")
        self.assertEqual(run.returncode, EXIT_CUT_FAILED, run.stderr)
        self.assertIn("longer than 1198 bytes", our_lines(run.stderr)[-1])
        self.assertEqual(os.listdir(deep), [])

    def test_a_full_disk_is_named(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        directory = scratch("full-disk")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", directory],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            out = os.path.join(directory, "big.mkv")
            run = videocut("cut", h264_aac_10s(), out, "--from", "0")
            self.assertEqual(run.returncode, EXIT_CUT_FAILED, run.stderr)
            self.assertIn("cannot write %s: No space left on device" % out,
                          our_lines(run.stderr)[-1])
            self.assertEqual(os.listdir(directory), [])
        finally:
            subprocess.run(["umount", directory], check=True)

    def test_usage_errors(self):
        good = h264_aac_10s()
        out = os.path.join(scratch("usage"), "u.mp4")
        cases = [
            ([], "usage"),
            (["frobnicate"], "unknown command"),
            (["probe"], "missing FILE"),
            (["probe", good, "extra"], "unexpected argument 'extra'"),
            (["probe", good, "--colour"], "unknown option --colour"),
            (["probe", good, "--join"], "does not take --join"),
            (["keyframes", good, "-y"], "does not take -y"),
            (["cut", good, out, "--pretty", "--from", "1"], "does not take --pretty"),
            (["cut", good, out], "needs --from"),
            (["cut", good, out, "other.mp4", "--from", "1"], "unexpected argument 'other.mp4'"),
            (["cut", good, out, "--from"], "--from needs a value"),
            (["cut", good, out, "--from", "9,5"], "bad --from time"),
            (["cut", good, out, "--from", "1:60"], "bad --from time"),
            (["cut", good, out, "--from", "5s", "--to", "5s"], "not after the start"),
            (["cut", good, out, "--from", "1", "--to", "3", "-t", "1"], "either --to or"),
            (["cut", good, out, "--from", "0", "--range", "1s-2s"], "not both"),
            (["cut", good, out, "--range", "2s"], "bad range"),
            (["cut", good, out, "--from", "1", "-y", "-n"], "either -y or -n"),
            (["cut", good, out, "--json=yes", "--from", "1"], "takes no value"),
            (["cut", good, out, "--from", "1", "--streams", "v", "-map", "a"],
             "either --streams or -map"),
            (["cut", good, out, "--from", "1", "-loglevel", "loud"], "bad -loglevel"),
            (["cut", good, out, "--from", "1", "-progress"], "-progress needs a value"),
            (["batch"], "missing JOBS"),
            (["keyframes", good, "-map", "v"], "does not take -map"),
        ]
        for arguments, text in cases:
            with self.subTest(arguments=arguments):
                run = videocut(*arguments)
                self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertIn(text, run.stderr)
        self.assertFalse(os.path.exists(out))

    def test_help_on_every_command(self):
        for arguments in (["--help"], ["help"], ["probe", "--help"], ["keyframes", "--help"],
                          ["cut", "--help"], ["cut", "-h"], ["batch", "--help"],
                          ["version", "--help"]):
            with self.subTest(arguments=arguments):
                run = videocut(*arguments)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(run.stdout.startswith("usage: videocut"), run.stdout)
                self.assertIn("exit codes", run.stdout)


def stream_types(path):
    return [s["codec_type"] for s in ffprobe(path, "-show_streams")["streams"]]


class PublicHeaderOnly(unittest.TestCase):
    def test_the_tool_links_no_ffmpeg_library(self):
        dynamic = subprocess.run(["readelf", "-d", TOOL], capture_output=True, text=True)
        self.assertEqual(dynamic.returncode, 0, dynamic.stderr)
        needed = [line for line in dynamic.stdout.splitlines() if "(NEEDED)" in line]
        self.assertTrue(any("libquillfen-videocut" in line for line in needed), needed)
        self.assertEqual([line for line in needed if "libav" in line], [])
        if BUNDLED_FFMPEG:
            loaded = subprocess.run(["ldd", TOOL], capture_output=True, text=True).stdout
            self.assertNotIn("libav", loaded)


class DryRunAgreesWithTheCut(unittest.TestCase):
    """The dry run is the library's own plan of the cut: the same start and
    end, on key frames that fall on and between milliseconds."""

    CASES = [(ntsc_key_frame_every_10_pictures, ["0", "0.333", "0.334", "0.667", "0.668",
                                                 "1", "1.001", "3.5"]),
             (ts_clock_after_an_hour, ["0", "1.99", "2", "2.001", "30.5"])]

    def test_a_table_of_starts(self):
        directory = scratch("dry-run-table")
        for fixture, starts in self.CASES:
            path = fixture()
            start = start_time_s(path)
            keys_ms = [round((t - start) * 1000) for t in key_frames_s(path)]
            for text in starts:
                with self.subTest(path=os.path.basename(path), start=text):
                    out = os.path.join(directory, "cut" + os.path.splitext(path)[1])
                    if os.path.exists(out):
                        os.remove(out)
                    arguments = ["--json", "--from", text, "--to", "%.3f" % (float(text) + 1.5)]
                    plan = videocut("cut", path, out, "--dry-run", *arguments)
                    self.assertEqual(plan.returncode, 0, plan.stderr)
                    self.assertFalse(os.path.exists(out), "a dry run writes nothing")
                    real = videocut("cut", path, out, *arguments)
                    self.assertEqual(real.returncode, 0, real.stderr)
                    planned, result = json.loads(plan.stdout), json.loads(real.stdout)
                    self.assertTrue(planned["dry_run"])
                    for key in ("actual_start_ms", "requested_start_ms", "end_ms", "streams"):
                        self.assertEqual(planned[key], result[key], key)
                    requested = round(float(text) * 1000)
                    # Before the first key frame the cut begins with it.
                    expected = max([k for k in keys_ms if k <= requested] or keys_ms[:1])
                    self.assertAlmostEqual(result["actual_start_ms"], expected, delta=1)
                    self.assertTrue(video_packets(out)[0][1], "the cut begins on a key frame")
                    os.remove(out)


class Streams(unittest.TestCase):
    """Every stream the output can hold, as ffmpeg -map 0 -c copy keeps, or
    the ones --streams and -map choose."""

    def test_every_stream_is_kept_and_the_ones_left_out_are_named(self):
        directory = scratch("streams-all")
        path = mkv_with_a_font()
        mp4 = os.path.join(directory, "all.mp4")
        run = videocut("cut", path, mp4, "--from", "2", "--to", "6")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(stream_types(mp4), ["video", "audio"])
        notices = [line for line in our_lines(run.stderr) if "left out" in line]
        self.assertEqual(notices, ["videocut: %s: left out stream 2 (attachment ttf), which its "
                                   "container cannot hold" % mp4])
        mkv = os.path.join(directory, "all.mkv")
        run = videocut("cut", path, mkv, "--from", "2", "--to", "6")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(stream_types(mkv), ["video", "audio", "attachment"])
        self.assertNotIn("left out", run.stderr)

    def test_streams_and_map_choose(self):
        directory = scratch("streams-chosen")
        path = mkv_with_a_font()
        # (options, stream types of the output)
        cases = [(["--streams", "v"], ["video"]),
                 (["--streams", "a,v"], ["audio", "video"]),
                 (["--streams", "default"], ["video", "audio"]),
                 (["-map", "0:a"], ["audio"]),
                 (["-map", "0", "-map", "-0:a"], ["video", "attachment"]),
                 (["-map", "0:v", "-map", "0:s?"], ["video"]),
                 # Matroska keeps its attachments after its tracks.
                 (["-map", "t", "-map", "0:0"], ["video", "attachment"])]
        for options, types in cases:
            with self.subTest(options=options):
                out = os.path.join(directory, "chosen.mkv")
                run = videocut("cut", path, out, "--from", "2", "--to", "4", "-y", *options)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(stream_types(out), types)

    def test_subtitles_are_converted_on_request(self):
        directory = scratch("streams-convert")
        cues = os.path.join(directory, "cues.srt")
        with open(cues, "w") as text:
            text.write("1\n00:00:03,000 --> 00:00:05,000\nthree\n")
        path = os.path.join(directory, "with-cues.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", h264_aac_10s(), "-i", cues,
                        "-map", "0", "-map", "1", "-c", "copy", "-c:s", "srt", path], check=True)
        left = os.path.join(directory, "left.mp4")
        run = videocut("cut", path, left, "--from", "2", "--to", "8")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("left out stream 2 (subtitle subrip)", run.stderr)
        if BUNDLED_FFMPEG:
            self.skipTest("a library with FFmpeg bundled has no encoders, so it converts nothing")
        converted = os.path.join(directory, "converted.mp4")
        run = videocut("cut", path, converted, "--from", "0", "--to", "8", "--convert-subtitles")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("left out", run.stderr)
        self.assertEqual(stream_types(converted), ["video", "audio", "subtitle"])
        cues_out = subprocess.run(["ffmpeg", "-v", "error", "-i", converted, "-map", "0:s",
                                   "-f", "srt", "-"], capture_output=True, text=True).stdout
        self.assertIn("00:00:03,000 --> 00:00:05,000\nthree", cues_out)

    def test_exact_starts_show_the_picture_asked_for(self):
        directory = scratch("exact")
        for extension, mode in ((".mp4", "hide"), (".mkv", "encode")):
            with self.subTest(container=extension):
                if mode == "encode" and BUNDLED_FFMPEG:
                    continue  # no encoder where FFmpeg is bundled
                out = os.path.join(directory, "exact" + extension)
                plan = videocut("cut", h264_aac_10s(), out, "--from", "2.5", "--to", "5",
                                "--exact", "--dry-run")
                self.assertEqual(plan.returncode, 0, plan.stderr)
                self.assertIn("would start exactly from 0:00:02.5", plan.stdout)
                run = videocut("cut", h264_aac_10s(), out, "--from", "2.5", "--to", "5",
                               "--exact", "--json")
                self.assertEqual(run.returncode, 0, run.stderr)
                result = json.loads(run.stdout)
                self.assertEqual(result["start_mode"], mode)
                self.assertGreaterEqual(result["actual_start_ms"], 2500)
                self.assertLess(result["actual_start_ms"], 2500 + 1000 * VIDEO_FRAME_S)
                decoded = subprocess.run(["ffprobe", "-v", "error", "-count_frames",
                                          "-select_streams", "v", "-show_entries",
                                          "stream=nb_read_frames", "-of", "csv=p=0", out],
                                         capture_output=True, text=True).stdout.strip()
                self.assertAlmostEqual(int(decoded), 2.5 / VIDEO_FRAME_S, delta=1)
        run = videocut("cut", h264_aac_10s(), os.path.join(directory, "x.mkv"), "--from", "2.5",
                       "--exact=hide")
        self.assertEqual(run.returncode, EXIT_CUT_FAILED, run.stderr)
        self.assertIn("cannot be hidden", run.stderr)

    def test_an_exact_end_says_how_many_pictures_it_encodes(self):
        if BUNDLED_FFMPEG:
            self.skipTest("no encoder where FFmpeg is bundled")
        out = os.path.join(scratch("exact-end"), "end.mkv")
        arguments = ("cut", h264_b_frames(), out, "--from", "2.52", "--to", "6.48", "--exact")
        plan = videocut(*arguments, "--dry-run")
        self.assertEqual(plan.returncode, 0, plan.stderr)
        run = videocut(*arguments, "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        result = json.loads(run.stdout)
        at_end = result["encoded_end_pictures"]
        self.assertGreater(at_end, 0)
        self.assertIn("end at 0:00:06.480 (the last %d pictures would be encoded)" % at_end,
                      plan.stdout)
        # The start's count leaves out the end's.
        self.assertIn("exactly from 0:00:02.520 (%d pictures encoded) up to 0:00:06.480 "
                      "(the last %d pictures encoded)"
                      % (result["encoded_pictures"] - at_end, at_end), run.stderr)
        decoded = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                  "v", "-show_entries", "stream=nb_read_frames", "-of",
                                  "csv=p=0", out], capture_output=True, text=True).stdout
        self.assertEqual(int(decoded), round(3.96 / VIDEO_FRAME_S))

    def test_an_exact_dry_run_decodes_nothing(self):
        # A plan fed the head's decoder the packets around the end, which
        # FFmpeg's HEVC decoder, given no key frame, logged as errors.
        if BUNDLED_FFMPEG:
            self.skipTest("no encoder where FFmpeg is bundled")
        if "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ:
            # The plan opens libx265, which leaks a record per encoder.
            self.skipTest("libx265 leaks and races under the sanitizers")
        out = os.path.join(scratch("exact-plan"), "plan.mp4")
        plan = videocut("cut", hevc_closed_groups(), out, "--from", "2.52", "--to", "4.48",
                        "--exact=encode", "--dry-run")
        self.assertEqual(plan.returncode, 0, plan.stderr)
        self.assertEqual([line for line in lines(plan.stderr) if "@ 0x" in line], [])
        self.assertIn("end at 0:00:04.480", plan.stdout)

    def test_a_choice_that_matches_nothing_is_a_usage_error(self):
        directory = scratch("streams-none")
        out = os.path.join(directory, "none.mp4")
        run = videocut("cut", h264_aac_10s(), out, "--from", "2", "-map", "0:s")
        self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
        self.assertIn("no stream of %s matches 's'" % h264_aac_10s(), our_lines(run.stderr)[-1])
        run = videocut("cut", h264_aac_10s(), out, "--from", "2", "--streams", "v,,a")
        self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
        self.assertEqual(os.listdir(directory), [])


class ScriptProgress(unittest.TestCase):
    """Progress for scripts, as ffmpeg's -progress, -nostats and -loglevel give it."""

    def blocks(self, text):
        blocks, block = [], {}
        for line in text.splitlines():
            key, _, value = line.partition("=")
            block[key] = value
            if key == "progress":
                blocks.append(block)
                block = {}
        self.assertEqual(block, {}, "a block without its progress= line")
        return blocks

    def test_progress_blocks_on_stdout(self):
        out = os.path.join(scratch("progress-pipe"), "p.mkv")
        run = videocut("cut", h264_aac_10s(), out, "--from", "5", "--to", "8",
                       "-progress", "pipe:1", "-nostats")
        self.assertEqual(run.returncode, 0, run.stderr)
        blocks = self.blocks(run.stdout)
        self.assertEqual([b["progress"] for b in blocks],
                         ["continue"] * (len(blocks) - 1) + ["end"])
        last = blocks[-1]
        # The output runs from the key frame at 4 s.
        self.assertEqual(last["out_time_us"], "4000000")
        self.assertEqual(last["out_time_ms"], "4000000")
        self.assertEqual(last["out_time"], "00:00:04.000000")
        self.assertEqual(int(last["total_size"]), os.path.getsize(out))
        times = [int(b["out_time_us"]) for b in blocks]
        self.assertEqual(times, sorted(times))
        self.assertNotIn("%", run.stderr, "-nostats shows no progress line")
        self.assertIn(out + ": ", run.stderr, "the summary leaves stdout to the blocks")

    def test_progress_to_a_file_and_as_json_lines(self):
        directory = scratch("progress-file")
        out = os.path.join(directory, "p.mp4")
        report = os.path.join(directory, "progress.txt")
        run = videocut("cut", h264_aac_10s(), out, "--from", "2", "-progress", report)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(out + ": ", run.stdout)
        self.assertIn("100.0%", run.stderr)
        with open(report) as written:
            self.assertEqual(self.blocks(written.read())[-1]["progress"], "end")
        run = videocut("cut", h264_aac_10s(), out, "--from", "2", "-y", "--progress-json")
        self.assertEqual(run.returncode, 0, run.stderr)
        reports = [json.loads(line) for line in lines(run.stdout)]
        self.assertEqual(reports[-1]["progress"], "end")
        self.assertEqual(reports[-1]["out_time_ms"], 8000)
        self.assertEqual(reports[-1]["total_size"], os.path.getsize(out))

    def test_loglevel_takes_ffmpegs_names(self):
        directory = scratch("loglevel")
        unknown = os.path.join(directory, "o.unknownformat")
        quiet = videocut("cut", h264_aac_10s(), unknown, "--from", "0", "-loglevel", "quiet")
        self.assertEqual(quiet.returncode, EXIT_CUT_FAILED, quiet.stderr)
        self.assertEqual(lines(quiet.stderr), our_lines(quiet.stderr))
        for level, logs in (("quiet", False), ("error", False), ("debug", not BUNDLED_FFMPEG)):
            with self.subTest(level=level):
                run = videocut("probe", h264_aac_10s(), "-loglevel", level)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual("[" in run.stderr, logs, run.stderr)
        run = videocut("probe", h264_aac_10s(), "-loglevel", "chatty")
        self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
        self.assertIn("bad -loglevel 'chatty'", run.stderr)


class RoughEdges(unittest.TestCase):
    def test_progress_shows_the_outputs_span(self):
        out = os.path.join(scratch("span"), "s.mkv")
        # Asked 5-8 s; the output begins with the key frame at 4 s.
        run = videocut("cut", h264_aac_10s(), out, "--from", "5", "--to", "8")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("100.0%  0:04 of 0:04  done", run.stderr)

    def test_version_takes_no_arguments(self):
        for arguments in (["version", "--foo"], ["version", "extra"], ["--version", "-y"]):
            with self.subTest(arguments=arguments):
                run = videocut(*arguments)
                self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
                self.assertEqual(run.stdout, "")
        self.assertEqual(videocut("version", "--help").returncode, 0)

    # Feeds a file slowly, so that the cut of it lasts a few seconds.
    SLOW_FEED = ("import sys, time\n"
                 "data = open(sys.argv[1], 'rb').read()\n"
                 "try:\n"
                 "    for i in range(0, len(data), 65536):\n"
                 "        sys.stdout.buffer.write(data[i:i + 65536])\n"
                 "        sys.stdout.flush()\n"
                 "        time.sleep(0.15)\n"
                 "except BrokenPipeError:\n"
                 "    pass\n")

    def test_a_closed_pipe_stops_the_cut_and_leaves_nothing(self):
        # `videocut cut ... 2>&1 | head -1`: the second line finds the pipe closed.
        # (where the tool's stdout and stderr go, its options)
        for redirection, options in (("2>&1 >/dev/null", []),
                                     ("2>/dev/null", ["-progress", "pipe:1", "-nostats"])):
            with self.subTest(redirection=redirection):
                directory = scratch("closed-pipe")
                out = os.path.join(directory, "slow.mkv")
                script = ('python3 -c "$SLOW_FEED" "$1" | "$0" cut /dev/stdin "$2" --from 0 %s %s '
                          '| head -1 >/dev/null; exit "${PIPESTATUS[1]}"'
                          % (" ".join(options), redirection))
                run = subprocess.run(["bash", "-c", script, TOOL, ts_clock_after_an_hour(), out],
                                     capture_output=True, text=True, timeout=WAIT_FOR_EXIT_S,
                                     env=dict(os.environ, SLOW_FEED=self.SLOW_FEED))
                self.assertEqual(run.returncode, EXIT_INTERRUPTED, run.stderr)
                self.assertEqual(os.listdir(directory), [])

    def test_ctrl_c_says_only_interrupted(self):
        directory = scratch("ctrl-c-quiet")
        out = os.path.join(directory, "long.ts")
        process = subprocess.Popen([TOOL, "cut", long_input(), out, "--from", "0", "-nostats"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + WAIT_FOR_OUTPUT_S
        while not any(os.path.getsize(p) > 0 for p in partial_files(directory)
                      if os.path.exists(p)):
            self.assertLess(time.monotonic(), deadline, "no partial output appeared")
            time.sleep(0.005)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=WAIT_FOR_EXIT_S)
        self.assertEqual(process.returncode, EXIT_INTERRUPTED, stderr)
        self.assertEqual(lines(stderr), our_lines(stderr))
        self.assertIn("interrupted by SIGINT", lines(stderr)[-1])

    def test_a_stop_before_any_file_ends_the_tool_at_once(self):
        # A FIFO without a writer: the library waits in its open, which no
        # cancel ends; nothing is written yet, so the signal ends the tool.
        directory = scratch("stop-early")
        fifo = os.path.join(directory, "nobody.ts")
        os.mkfifo(fifo)
        for arguments in (["keyframes", fifo], ["probe", fifo]):
            with self.subTest(command=arguments[0]):
                process = subprocess.Popen([TOOL, *arguments], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                time.sleep(0.3)
                process.send_signal(signal.SIGINT)
                process.communicate(timeout=WAIT_FOR_EXIT_S)
                self.assertEqual(process.returncode, -signal.SIGINT)
        self.assertEqual(os.listdir(directory), ["nobody.ts"])

    def test_a_stop_ends_a_cut_waiting_for_a_fifo_writer(self):
        # The library's open of a FIFO waits for a writer and no cancel ends
        # it; the tool gives the cancel a few seconds, then ends cleaned up.
        directory = scratch("stop-fifo-cut")
        fifo = os.path.join(directory, "nobody.ts")
        os.mkfifo(fifo)
        process = subprocess.Popen([TOOL, "cut", fifo, os.path.join(directory, "o.mkv"),
                                    "--from", "0"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=WAIT_FOR_EXIT_S)
        self.assertEqual(process.returncode, EXIT_INTERRUPTED, stderr)
        self.assertIn("interrupted by SIGINT", stderr)
        self.assertEqual(os.listdir(directory), ["nobody.ts"])

    def test_a_pipe_input_is_read_once(self):
        path = ts_clock_after_an_hour()
        whole = os.path.join(scratch("pipe-input-direct"), "whole.mkv")
        run = videocut("cut", path, whole, "--from", "0", "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        direct = json.loads(run.stdout)
        self.assertGreater(duration_s(whole), 119)
        for name in ("/dev/stdin", "pipe:0", "-"):
            with self.subTest(input=name):
                directory = scratch("pipe-input")
                out = os.path.join(directory, "whole.mkv")
                script = 'cat "$1" | "$0" cut "$2" "$3" --from 0 --json'
                run = subprocess.run(["bash", "-c", script, TOOL, path, name, out],
                                     capture_output=True, text=True, timeout=WAIT_FOR_EXIT_S)
                self.assertEqual(run.returncode, 0, run.stderr)
                # As the same cut of the file itself.
                self.assertEqual(json.loads(run.stdout)["actual_start_ms"],
                                 direct["actual_start_ms"])
                self.assertAlmostEqual(duration_s(out), duration_s(whole), delta=0.05)
        run = subprocess.run(["bash", "-c", 'cat "$1" | "$0" cut - "$2" --range 0-2 --range 4-6',
                              TOOL, path, os.path.join(directory, "r.mkv")],
                             capture_output=True, text=True, timeout=WAIT_FOR_EXIT_S)
        self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
        self.assertIn("cut one range", run.stderr)

    def test_outputs_of_several_files_carry_their_own_names(self):
        directory = scratch("several-files")
        run = videocut("cut", mjpeg_pictures(), os.path.join(directory, "img%03d.jpg"),
                       "--from", "0.5", "--to", "1")
        self.assertEqual(run.returncode, 0, run.stderr)
        pictures = sorted(os.listdir(directory))
        self.assertGreaterEqual(len(pictures), 10)
        self.assertEqual(pictures, ["img%03d.jpg" % n for n in range(1, len(pictures) + 1)])
        # The first picture's name is an existing output.
        run = videocut("cut", mjpeg_pictures(), os.path.join(directory, "img%03d.jpg"),
                       "--from", "0.5", "--to", "1")
        self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
        self.assertIn("img001.jpg already exists", run.stderr)

        directory = scratch("several-files-hls")
        playlist = os.path.join(directory, "out.m3u8")
        run = videocut("cut", h264_aac_10s(), playlist, "--from", "2", "--to", "8")
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(playlist) as listed:
            segments = [line for line in listed.read().splitlines()
                        if line and not line.startswith("#")]
        self.assertTrue(segments)
        self.assertEqual(sorted(os.listdir(directory)), sorted(["out.m3u8"] + segments))
        for segment in segments:
            self.assertRegex(segment, r"^out\d+\.ts$")
        self.assertAlmostEqual(duration_s(playlist), 6.0, delta=0.25)


class Batch(unittest.TestCase):
    def table(self, directory, name, text):
        path = os.path.join(directory, name)
        with open(path, "w") as table:
            table.write(text)
        return path

    def rows(self, stdout):
        return [line.split() for line in lines(stdout)]

    def test_a_csv_table_with_a_failing_job(self):
        directory = scratch("batch-csv")
        missing = os.path.join(directory, "missing.mp4")
        outs = [os.path.join(directory, name) for name in ("a.mkv", "b.mp4", "c.mkv")]
        table = self.table(directory, "jobs.csv",
                           "input,output,from,to,options\n"
                           "%s,%s,2,4,\n"
                           "%s,%s,0,1,\n"
                           "%s,%s,0:06,,\"{\"\"streams\"\":[\"\"v\"\"]}\"\n"
                           % (h264_aac_10s(), outs[0], missing, outs[1], h264_aac_10s(), outs[2]))
        run = videocut("batch", table)
        self.assertEqual(run.returncode, EXIT_INPUT, run.stderr)
        rows = self.rows(run.stdout)
        self.assertEqual(rows[0][:5], ["job", "output", "state", "start", "end"])
        self.assertEqual([row[:3] for row in rows[1:]],
                         [["1", outs[0], "done"], ["2", outs[1], "failed"],
                          ["3", outs[2], "done"]])
        self.assertEqual(rows[1][3:5], ["0:00:02.000", "0:00:04.000"])
        self.assertEqual(int(rows[1][5]), os.path.getsize(outs[0]))
        self.assertIn("cannot open input " + missing, " ".join(rows[2]))
        self.assertEqual(sorted(os.listdir(directory)), ["a.mkv", "c.mkv", "jobs.csv"])
        self.assertAlmostEqual(duration_s(outs[0]), 2.0, delta=0.25)
        self.assertEqual(stream_types(outs[2]), ["video"])
        self.assertAlmostEqual(duration_s(outs[2]), 4.0, delta=0.25)
        progress = [line for line in lines(run.stderr) if "%" in line]
        self.assertTrue(progress)
        for line in progress:
            self.assertIn("jobs", line, "one line for the whole batch")

    def test_a_json_lines_table(self):
        directory = scratch("batch-jsonl")
        outs = [os.path.join(directory, "j%d.mp4" % n) for n in range(1, 6)]
        jobs = [{"input": h264_aac_10s(), "output": outs[0], "from": 2, "to": "4s"},
                {"input": h264_aac_10s(), "output": outs[1], "from": "nine", "to": None},
                {"input": ts_clock_after_an_hour(), "output": outs[2], "from": "1:00",
                 "to": "1:10"},
                {"input": h264_aac_10s(), "output": outs[3], "from": "0",
                 "options": {"streams": "a"}},
                {"input": h264_aac_10s(), "output": outs[4], "from": "1", "to": "2",
                 "options": {"colour": "blue"}}]
        table = self.table(directory, "jobs.txt", "".join(json.dumps(j) + "\n" for j in jobs))
        run = videocut("batch", table, "--json", "-nostats")
        self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
        results = [json.loads(line) for line in lines(run.stdout)]
        self.assertEqual([r["state"] for r in results],
                         ["done", "failed", "done", "done", "failed"])
        self.assertEqual(results[2]["requested_start_ms"], 60000)
        self.assertLessEqual(results[2]["actual_start_ms"], 60000)
        self.assertEqual(results[2]["end_ms"], 70000)
        self.assertIn("bad from time", results[1]["failure"])
        self.assertEqual(stream_types(outs[3]), ["audio"])
        self.assertEqual(sorted(os.listdir(directory)), ["j1.mp4", "j3.mp4", "j4.mp4", "jobs.txt"])

    def test_a_json_array_table(self):
        directory = scratch("batch-json")
        out = os.path.join(directory, "a.mkv")
        table = self.table(directory, "jobs.json", json.dumps(
            [{"input": h264_aac_10s(), "output": out, "from": "4", "to": "6"}]))
        run = videocut("batch", table)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.rows(run.stdout)[1][:3], ["1", out, "done"])
        self.assertAlmostEqual(duration_s(out), 2.0, delta=0.25)

    def test_a_table_that_is_not_one(self):
        directory = scratch("batch-bad")
        table = self.table(directory, "jobs.csv", "in,out\nx,y\n")
        run = videocut("batch", table)
        self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
        self.assertIn("input,output,from,to", run.stderr)
        run = videocut("batch", os.path.join(directory, "none.csv"))
        self.assertEqual(run.returncode, EXIT_INPUT, run.stderr)



class Terminal(unittest.TestCase):
    def test_a_narrow_terminal_keeps_the_percent(self):
        out = os.path.join(scratch("terminal"), "t.mkv")
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 60, 0, 0))
        process = subprocess.Popen([TOOL, "cut", h264_aac_10s(), out, "--from", "0"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=follower)
        os.close(follower)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(leader)
        self.assertEqual(process.wait(timeout=WAIT_FOR_EXIT_S), 0)
        drawn = [line.split(b"\x1b[2K")[-1] for line in shown.split(b"\n") if b"\x1b[2K" in line]
        self.assertTrue(drawn, shown)
        for line in drawn:
            self.assertLess(len(line.rstrip(b"\r")), 60, line)
        self.assertIn(b"100.0%", drawn[-1])


if __name__ == "__main__":
    unittest.main()
