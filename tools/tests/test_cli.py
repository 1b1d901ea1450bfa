"""Tests of the videocut command-line host, run from CTest.

VIDEOCUT_TOOL names the built tool and VIDEOCUT_TEST_DIR a directory in the
build tree for media and outputs. Media are made here with ffmpeg from its
lavfi sources; outputs are checked with ffprobe, not with the tool's words.
"""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from media_fixtures import h264_aac_10s, long_input, scratch

TOOL = os.environ.get("VIDEOCUT_TOOL", "videocut")

EXIT_USAGE = 1
EXIT_INPUT = 2
EXIT_CUT_FAILED = 3
EXIT_INTERRUPTED = 130

# Bounded waits, generous enough for sanitizer builds.
WAIT_FOR_OUTPUT_S = 30
WAIT_FOR_EXIT_S = 60


def videocut(*arguments, **options):
    return subprocess.run([TOOL, *arguments], capture_output=True, text=True,
                          timeout=WAIT_FOR_EXIT_S, **options)


def ffprobe(path):
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", path],
        capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def video_packets(path):
    """(pts_time, is_key) of every video packet of path, by ffprobe."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-of", "json", "-select_streams", "v:0",
         "-show_entries", "packet=pts_time,flags", path],
        capture_output=True, text=True, check=True)
    return [(float(p["pts_time"]), "K" in p["flags"])
            for p in json.loads(result.stdout)["packets"]]


def lines(text):
    return [line for line in text.splitlines() if line.strip()]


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

    def test_pretty_is_the_same_text_indented(self):
        path = h264_aac_10s()
        compact = videocut("probe", path)
        pretty = videocut("probe", path, "--pretty")
        self.assertEqual(pretty.returncode, 0, pretty.stderr)
        self.assertGreater(len(lines(pretty.stdout)), 20)
        self.assertEqual(json.loads(pretty.stdout), json.loads(compact.stdout))

    def test_ffmpeg_is_quiet_unless_verbose(self):
        path = h264_aac_10s()
        self.assertEqual(videocut("probe", path).stderr, "")
        self.assertIn("[", videocut("probe", path, "--verbose").stderr)


class Keyframes(unittest.TestCase):
    def test_lists_the_key_frames_that_ffprobe_sees(self):
        path = h264_aac_10s()
        run = videocut("keyframes", path)
        self.assertEqual(run.returncode, 0, run.stderr)
        expected = sorted(round(pts * 1000) for pts, key in video_packets(path) if key)
        self.assertEqual(expected, [0, 2000, 4000, 6000, 8000])
        listed = [line.split() for line in lines(run.stdout)]
        self.assertEqual([int(ms) for ms, _ in listed], expected)
        self.assertEqual([clock for _, clock in listed],
                         ["0:00:0%d.000" % (ms // 1000) for ms in expected])


class Cut(unittest.TestCase):
    def test_cut_is_checked_with_ffprobe(self):
        out = os.path.join(scratch("cut"), "cut.mkv")
        run = videocut("cut", h264_aac_10s(), out, "--from", "4s", "--to", "8s")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(out, run.stdout)
        self.assertIn("100.0%", run.stderr)  # the closing progress line
        described = ffprobe(out)
        self.assertEqual([s["codec_name"] for s in described["streams"]], ["h264", "aac"])
        self.assertAlmostEqual(float(described["format"]["duration"]), 4.0, delta=0.25)
        packets = video_packets(out)
        self.assertTrue(packets[0][1], "the cut must begin on a key frame")
        self.assertAlmostEqual(packets[0][0], 0.0, delta=0.1)

    def test_start_between_key_frames_goes_back_to_the_earlier_one(self):
        out = os.path.join(scratch("between"), "cut.mp4")
        run = videocut("cut", h264_aac_10s(), out, "--from", "5s", "--to", "8s", "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        result = json.loads(run.stdout)
        self.assertEqual((result["actual_start_ms"], result["requested_start_ms"]), (4000, 5000))
        self.assertAlmostEqual(float(ffprobe(out)["format"]["duration"]), 4.0, delta=0.25)

    def test_time_forms_on_the_command_line(self):
        cases = [("9500", 9500), ("9500ms", 9500), ("9.5s", 9500), ("9s", 9000),
                 ("0:09.5", 9500), ("0:00:09.500", 9500), ("0:07", 7000)]
        directory = scratch("times")
        for text, ms in cases:
            with self.subTest(time=text):
                out = os.path.join(directory, "t.mp4")
                run = videocut("cut", h264_aac_10s(), out, "--from", text, "--json")
                self.assertEqual(run.returncode, 0, run.stderr)
                result = json.loads(run.stdout)
                self.assertEqual(result["requested_start_ms"], ms)
                self.assertEqual(result["end_ms"], 10000)

    def test_several_ranges_are_numbered_and_queued_past_four(self):
        directory = scratch("ranges")
        out = os.path.join(directory, "part.mkv")
        ranges = ["0-2s", "2s-4s", "4s-6s", "6s-8s", "8s-"]
        arguments = []
        for text in ranges:
            arguments += ["--range", text]
        run = videocut("cut", h264_aac_10s(), out, "--json", *arguments)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(lines(run.stdout)), len(ranges))
        self.assertEqual(sorted(os.listdir(directory)),
                         ["part-%d.mkv" % n for n in range(1, len(ranges) + 1)])
        for n in range(1, len(ranges) + 1):
            duration = float(ffprobe(os.path.join(directory, "part-%d.mkv" % n))
                             ["format"]["duration"])
            self.assertAlmostEqual(duration, 2.0, delta=0.25, msg="part-%d" % n)


class Interrupt(unittest.TestCase):
    def interrupt(self, sig, outputs, arguments):
        process = subprocess.Popen([TOOL, "cut", long_input(), *arguments],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + WAIT_FOR_OUTPUT_S
            while not all(os.path.exists(path) for path in outputs):
                self.assertIsNone(process.poll(), "the cut ended before it could be interrupted")
                self.assertLess(time.monotonic(), deadline, "no output appeared")
                time.sleep(0.005)
            process.send_signal(sig)
            stdout, stderr = process.communicate(timeout=WAIT_FOR_EXIT_S)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, EXIT_INTERRUPTED, stderr)
        self.assertIn("interrupted", stderr)
        for path in outputs:
            self.assertFalse(os.path.exists(path), path + " was left behind")

    def test_sigint_cancels_the_cut_and_deletes_its_output(self):
        out = os.path.join(scratch("sigint"), "long.mkv")
        self.interrupt(signal.SIGINT, [out], [out, "--from", "0"])

    def test_sigterm_cancels_every_running_range(self):
        directory = scratch("sigterm")
        out = os.path.join(directory, "long.mkv")
        outputs = [os.path.join(directory, "long-%d.mkv" % n) for n in (1, 2)]
        self.interrupt(signal.SIGTERM, outputs,
                       [out, "--range", "0-40:00", "--range", "20:00-"])
        self.assertEqual(os.listdir(directory), [])


class Failures(unittest.TestCase):
    """Every failure is one line of the tool's on stderr, with its own exit code."""

    def test_bad_inputs_and_outputs(self):
        directory = scratch("failures")
        text_file = os.path.join(directory, "notes.txt")
        with open(text_file, "w") as notes:
            notes.write("not a media file\n")
        missing = os.path.join(directory, "missing.mp4")
        good = h264_aac_10s()
        own_copy = os.path.join(directory, "own.mp4")
        shutil.copy(good, own_copy)
        cases = [
            (["probe", missing], EXIT_INPUT, "open: No such file or directory"),
            (["probe", text_file], EXIT_INPUT, "open: Invalid data found"),
            (["keyframes", missing], EXIT_INPUT, "open: No such file or directory"),
            (["cut", missing, os.path.join(directory, "a.mp4"), "--from", "0"],
             EXIT_INPUT, "cannot open input"),
            (["cut", text_file, os.path.join(directory, "b.mp4"), "--from", "0"],
             EXIT_INPUT, "cannot open input"),
            (["cut", good, os.path.join(directory, "no", "such", "dir.mp4"), "--from", "0"],
             EXIT_CUT_FAILED, "cannot open output file"),
            (["cut", good, os.path.join(directory, "out.unknownformat"), "--from", "0"],
             EXIT_CUT_FAILED, "cannot create output context"),
            (["cut", own_copy, own_copy, "--from", "0"], EXIT_CUT_FAILED, "output is the input"),
        ]
        for arguments, code, text in cases:
            with self.subTest(arguments=arguments[:1] + [os.path.basename(a) for a in arguments[1:]]):
                run = videocut(*arguments)
                self.assertEqual(run.returncode, code, run.stderr)
                self.assertEqual(run.stdout, "")
                # One line of ours, last; FFmpeg may put its own tagged error
                # lines ("[NULL @ 0x...] ...") before it.
                ours = [line for line in lines(run.stderr) if line.startswith("videocut: ")]
                self.assertEqual(len(ours), 1, run.stderr)
                self.assertEqual(lines(run.stderr)[-1], ours[0])
                self.assertIn(text, ours[0])
                for line in lines(run.stderr)[:-1]:
                    self.assertTrue(line.startswith("["), run.stderr)
        self.assertEqual(sorted(os.listdir(directory)), ["notes.txt", "own.mp4"])
        self.assertEqual(os.path.getsize(own_copy), os.path.getsize(good))

    def test_usage_errors(self):
        good = h264_aac_10s()
        out = os.path.join(scratch("usage"), "u.mp4")
        cases = [
            [],
            ["frobnicate"],
            ["probe"],
            ["probe", good, "--colour"],
            ["cut", good, out],
            ["cut", good, out, "--from"],
            ["cut", good, out, "--from", "9.5"],
            ["cut", good, out, "--from", "1:5"],
            ["cut", good, out, "--from", "5s", "--to", "5s"],
            ["cut", good, out, "--from", "0", "--range", "1s-2s"],
            ["cut", good, out, "--range", "2s"],
        ]
        for arguments in cases:
            with self.subTest(arguments=arguments):
                run = videocut(*arguments)
                self.assertEqual(run.returncode, EXIT_USAGE, run.stderr)
                self.assertEqual(run.stdout, "")
        self.assertFalse(os.path.exists(out))

    def test_help_on_every_command(self):
        for arguments in (["--help"], ["help"], ["probe", "--help"], ["keyframes", "--help"],
                          ["cut", "--help"], ["cut", "-h"]):
            with self.subTest(arguments=arguments):
                run = videocut(*arguments)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(run.stdout.startswith("usage: videocut"), run.stdout)
                self.assertIn("exit codes", run.stdout)


if __name__ == "__main__":
    unittest.main()
