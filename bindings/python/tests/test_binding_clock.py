# SPDX-License-Identifier: LGPL-2.1-or-later
"""The binding's clocks and cut options: times on the file's clock by
default and on the input's with clock="input", describe(), streams= and
dry_run=, and the refusal of a start past the input's end. Outputs are
checked with ffprobe."""

import os
import unittest

from ffprobe_reading import duration_s, ffprobe, key_frames_s, video_packets
from media_fixtures import (h264_aac_10s, keyframes_750, mkv_with_languages, scratch,
                            ts_clock_1h02m07)

import quillfen_videocut as vc

from binding_support import ClockFacts, free_slots, load_library, md5

TS = None  # ts_clock_1h02m07 as ffprobe sees it: its clock starts at 1:02:07


def setUpModule():
    global TS
    load_library()
    TS = ClockFacts(ts_clock_1h02m07())


class Clocks(unittest.TestCase):
    def test_times_count_from_the_files_start_by_default(self):
        out = os.path.join(scratch("file-clock"), "cut.mp4")
        reports = []
        result = vc.cut(ts_clock_1h02m07(), out, 30, 60, progress=reports.append)
        self.assertEqual(result["clock"], "file")
        self.assertAlmostEqual(TS.start_s, 3727.0, delta=0.05)  # 1:02:07
        self.assertEqual(result["input_start_s"], TS.start_s)
        self.assertEqual((result["actual_start_s"], result["requested_start_s"], result["end_s"]),
                         (TS.cut_start_s(30), 30.0, 60.0))
        for report in reports:
            self.assertEqual(report["start_s"], 30.0)
            self.assertGreaterEqual(report["position_s"], 30.0)
            self.assertLessEqual(report["position_s"], 60.0)
        self.assertEqual(reports[-1]["end_s"], 60.0)
        self.assertAlmostEqual(duration_s(out), 60 - TS.cut_start_s(30), delta=0.25)
        self.assertTrue(video_packets(out)[0][1], "the output starts with a key frame")

    def test_the_input_clock_names_the_same_range_by_its_timestamps(self):
        directory = scratch("input-clock")
        on_file_clock = os.path.join(directory, "file.mp4")
        on_input_clock = os.path.join(directory, "input.mp4")
        vc.cut(ts_clock_1h02m07(), on_file_clock, 30, 60)
        result = vc.cut(ts_clock_1h02m07(), on_input_clock, TS.input_s(30), TS.input_s(60),
                        clock="input")
        self.assertEqual(result["clock"], "input")
        self.assertEqual((result["actual_start_s"], result["end_s"]),
                         (TS.input_s(TS.cut_start_s(30)), TS.input_s(60)))
        self.assertEqual(md5(on_input_clock), md5(on_file_clock))

    def test_a_file_that_starts_at_zero_has_one_clock(self):
        directory = scratch("one-clock")
        for clock in vc.CLOCKS:
            with self.subTest(clock=clock):
                result = vc.cut(h264_aac_10s(), os.path.join(directory, clock + ".mp4"), 4, 8,
                                clock=clock)
                self.assertEqual((result["actual_start_s"], result["end_s"]), (4.0, 8.0))
        self.assertEqual(md5(os.path.join(directory, "file.mp4")),
                         md5(os.path.join(directory, "input.mp4")))

    def test_an_unknown_clock_is_a_value_error_in_the_librarys_words(self):
        out = os.path.join(scratch("bad-clock"), "o.mp4")
        for call in (lambda: vc.cut(h264_aac_10s(), out, 0, clock="wall"),
                     lambda: vc.describe(h264_aac_10s(), clock="wall")):
            with self.assertRaises(ValueError) as caught:
                call()
            self.assertIn('"wall"', str(caught.exception))
        with self.assertRaises(TypeError):
            vc.cut(h264_aac_10s(), out, 0, clock=1)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)


class StartPastTheEnd(unittest.TestCase):
    def test_a_start_at_or_past_the_end_is_refused(self):
        directory = scratch("past-the-end")
        cases = [(h264_aac_10s(), 10, "file"), (h264_aac_10s(), 100, "file"),
                 (ts_clock_1h02m07(), 61, "file"), (ts_clock_1h02m07(), 3800, "input")]
        for in_path, start, clock in cases:
            for dry_run in (False, True):
                with self.subTest(input=os.path.basename(in_path), start=start, dry_run=dry_run):
                    with self.assertRaises(ValueError) as caught:
                        vc.cut(in_path, os.path.join(directory, "o.mp4"), start, start + 10,
                               clock=clock, dry_run=dry_run)
                    self.assertIn("past the end", str(caught.exception))
        self.assertEqual(os.listdir(directory), [])
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)

    def test_a_start_just_before_the_end_cuts_the_last_group(self):
        out = os.path.join(scratch("before-the-end"), "o.mp4")
        result = vc.cut(h264_aac_10s(), out, 9.9)
        self.assertEqual(result["actual_start_s"], 8.0)
        self.assertAlmostEqual(duration_s(out), 2.0, delta=0.25)


class Describing(unittest.TestCase):
    def test_the_span_on_both_clocks_and_the_key_frames_of_a_window(self):
        for clock, on_clock in (("file", lambda file_s: file_s), ("input", TS.input_s)):
            with self.subTest(clock=clock):
                described = vc.describe(ts_clock_1h02m07(), clock, on_clock(20), on_clock(30))
                self.assertEqual(described.clock, clock)
                self.assertEqual(described.format, "mpegts")
                self.assertEqual(described.input_start_s, TS.start_s)
                self.assertEqual((described.start_s, described.end_s),
                                 (on_clock(0), on_clock(TS.end_s)))
                self.assertEqual(described.file_span_s, (0.0, TS.end_s))
                self.assertEqual(described.input_span_s, (TS.start_s, TS.input_s(TS.end_s)))
                self.assertEqual(described.keyframes_s,
                                 [on_clock(t) for t in TS.key_frames_s(20, 30)])
                self.assertEqual(len(described.keyframes_s), 5)
                self.assertTrue(described.keyframes_complete)
                self.assertEqual(described.raw["keyframes"]["from_ms"], round(on_clock(20) * 1000))

    def test_the_whole_files_key_frames_past_the_probes_limit(self):
        described = vc.describe(keyframes_750())
        self.assertEqual(len(vc.probe(keyframes_750())["keyframes_ms"]), 512)
        self.assertTrue(described.keyframes_complete)
        self.assertEqual(described.keyframes_s, key_frames_s(keyframes_750()))
        self.assertEqual(len(described.keyframes_s), 750)

    def test_a_cut_at_a_described_key_frame_starts_there(self):
        out = os.path.join(scratch("described-start"), "o.mp4")
        key_frame_s = vc.describe(ts_clock_1h02m07(), start=40, end=50).keyframes_s[1]
        result = vc.cut(ts_clock_1h02m07(), out, key_frame_s, key_frame_s + 4)
        self.assertEqual(result["actual_start_s"], key_frame_s)

    def test_languages_titles_and_dispositions(self):
        streams = vc.describe(mkv_with_languages()).streams
        self.assertEqual([(s["type"], s["language"], s["title"], s["dispositions"])
                          for s in streams],
                         [("video", "", "", []), ("audio", "eng", "", []),
                          ("audio", "ger", "Deutsch", ["default"]),
                          ("subtitle", "eng", "", [])])

    def test_failures(self):
        directory = scratch("describe-failures")
        missing = os.path.join(directory, "missing.mp4")
        with self.assertRaises(vc.InputNotFoundError) as caught:
            vc.describe(missing)
        self.assertEqual(caught.exception.filename, missing)
        notes = os.path.join(directory, "notes.txt")
        with open(notes, "w") as text:
            text.write("not media")
        with self.assertRaises(vc.CutError) as caught:
            vc.describe(notes)
        self.assertIn("Invalid data", caught.exception.text)
        with self.assertRaises(ValueError):
            vc.describe(h264_aac_10s(), start=5, end=4)


def stream_languages(path):
    return [(s["codec_type"], s.get("tags", {}).get("language", ""))
            for s in ffprobe(path)["streams"]]


class ChoosingStreams(unittest.TestCase):
    def test_specifiers_default_and_all(self):
        directory = scratch("streams")
        everything = [("video", ""), ("audio", "eng"), ("audio", "ger"), ("subtitle", "eng")]
        cases = [("default", [0, 1, 2, 3], everything), ("all", [0, 1, 2, 3], everything),
                 (["v", "m:language:ger"], [0, 2], [("video", ""), ("audio", "ger")]),
                 (["a:1"], [2], [("audio", "ger")]),
                 (["v", "a", "-a:0", "d?"], [0, 2], [("video", ""), ("audio", "ger")]),
                 (("0", "s"), [0, 3], [("video", ""), ("subtitle", "eng")])]
        for streams, indices, ffprobe_sees in cases:
            with self.subTest(streams=streams):
                out = os.path.join(directory, "o.mkv")
                result = vc.cut(mkv_with_languages(), out, 0, streams=streams)
                self.assertEqual(result["streams"], indices)
                self.assertEqual(stream_languages(out), ffprobe_sees)

    def test_refusals(self):
        directory = scratch("streams-refused")
        out = os.path.join(directory, "o.mkv")
        with self.assertRaises(ValueError) as caught:
            vc.cut(mkv_with_languages(), out, 0, streams="some")
        self.assertIn('"some"', str(caught.exception))
        with self.assertRaises(vc.CutError) as caught:
            vc.cut(mkv_with_languages(), out, 0, streams=["v", "a:5"])
        self.assertEqual((caught.exception.text, caught.exception.reason),
                         ("stream specifier matches no stream", "a:5"))
        self.assertEqual(caught.exception.state, vc.FAILED)
        for streams in (["v", 3], 7, [b"v"]):
            with self.assertRaises(TypeError):
                vc.cut(mkv_with_languages(), out, 0, streams=streams)
        self.assertEqual(os.listdir(directory), [])
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)


class DryRun(unittest.TestCase):
    def test_the_plan_is_where_the_cut_starts_and_ends_and_no_file(self):
        directory = scratch("dry-run")
        planned = os.path.join(directory, "planned.mp4")
        plan = vc.cut(ts_clock_1h02m07(), planned, 31, 45, dry_run=True)
        self.assertEqual(os.listdir(directory), [])
        self.assertTrue(plan["dry_run"])
        self.assertEqual(plan["packets_written"], 0)
        made = os.path.join(directory, "made.mp4")
        result = vc.cut(ts_clock_1h02m07(), made, 31, 45)
        self.assertFalse(result["dry_run"])
        for key in ("actual_start_s", "requested_start_s", "end_s", "streams", "clock"):
            self.assertEqual(plan[key], result[key], key)
        self.assertEqual(plan["actual_start_s"], TS.cut_start_s(31))
        self.assertAlmostEqual(duration_s(made), 45 - plan["actual_start_s"], delta=0.25)

    def test_a_dry_run_replaces_nothing(self):
        existing = os.path.join(scratch("dry-run-existing"), "keep.mp4")
        with open(existing, "wb") as kept:
            kept.write(b"mine")
        vc.cut(h264_aac_10s(), existing, 2, 4, dry_run=True)
        with open(existing, "rb") as kept:
            self.assertEqual(kept.read(), b"mine")
        with self.assertRaises(TypeError):
            vc.cut(h264_aac_10s(), existing, 2, 4, dry_run="yes")


class StartModes(unittest.TestCase):
    def test_an_exact_start_shows_the_picture_asked_for(self):
        out = os.path.join(scratch("exact-start"), "exact.mp4")
        result = vc.cut(h264_aac_10s(), out, 2.5, 5, start_mode="exact")
        self.assertEqual(result["start_mode"], "hide")
        self.assertGreaterEqual(result["actual_start_s"], 2.5)
        self.assertLess(result["actual_start_s"], 2.54)
        keyframe = vc.cut(h264_aac_10s(), out, 2.5, 5)
        self.assertLess(keyframe["actual_start_s"], 2.5)
        with self.assertRaises(ValueError):
            vc.cut(h264_aac_10s(), out, 2.5, 5, start_mode="fast")


if __name__ == "__main__":
    unittest.main()
