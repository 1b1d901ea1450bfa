# SPDX-License-Identifier: LGPL-2.1-or-later
"""join(): several ranges of one input into one output in one pass, through
the library's "ranges" option; times in seconds on the file's clock,
refusals as ValueError, chapters per range. Outputs checked with ffprobe."""

import os
import subprocess
import unittest

from ffprobe_reading import ffprobe
from media_fixtures import h264_aac_10s, scratch, ts_clock_1h02m07

import quillfen_videocut as vc

from binding_support import free_slots, load_library


def setUpModule():
    load_library()


def decode_errors(path):
    """FFmpeg's error lines decoding path, with the sanitizer runtime that a
    sanitizer build preloads into these tests kept out of ffmpeg."""
    environment = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                          capture_output=True, text=True, env=environment).stderr


class Join(unittest.TestCase):
    def test_ranges_follow_each_other_on_the_output(self):
        out = os.path.join(scratch("join-ts"), "joined.mkv")
        reports = []
        result = vc.join(ts_clock_1h02m07(), out, [(5, 12.5), (20, 31), (40, None)],
                         progress=reports.append)
        self.assertEqual(result["state"], vc.DONE)
        self.assertEqual(len(result["ranges"]), 3)
        for earlier, later in zip(result["ranges"], result["ranges"][1:]):
            self.assertAlmostEqual(later["output_start_s"], earlier["output_end_s"], delta=0.1)
        self.assertLessEqual(result["ranges"][0]["actual_start_s"], 5)
        self.assertEqual(decode_errors(out), "")
        self.assertTrue(all(0 <= r["position_s"] for r in reports))
        self.assertEqual(free_slots(), list(range(vc.SLOT_COUNT)))

    def test_a_chapter_per_range_with_its_title(self):
        out = os.path.join(scratch("join-chapters"), "joined.mp4")
        vc.join(h264_aac_10s(), out, [{"start": 1, "end": 3, "title": "Intro"},
                                      {"start": 6, "end": 9, "title": "End"}], chapters="ranges")
        chapters = ffprobe(out, "-show_chapters")["chapters"]
        self.assertEqual([c["tags"]["title"] for c in chapters], ["Intro", "End"])

    def test_a_dry_run_writes_nothing(self):
        out = os.path.join(scratch("join-dry"), "joined.mp4")
        plan = vc.join(h264_aac_10s(), out, [(1, 3), (6, 9)], dry_run=True)
        self.assertTrue(plan["dry_run"])
        self.assertEqual(len(plan["ranges"]), 2)
        self.assertFalse(os.path.exists(out))

    def test_ranges_out_of_order_are_refused_with_the_librarys_words(self):
        out = os.path.join(scratch("join-refused"), "joined.mp4")
        for ranges, words in [([(5, 3)], "empty or reversed"),
                              ([(1, 5), (4, 8)], "starts before range 1 ends"),
                              ([(1, None), (4, 8)], "not the last")]:
            with self.subTest(ranges=ranges):
                with self.assertRaises(ValueError) as caught:
                    vc.join(h264_aac_10s(), out, ranges)
                self.assertIn(words, str(caught.exception))
        self.assertFalse(os.path.exists(out))
        with self.assertRaises(TypeError):
            vc.join(h264_aac_10s(), out, "1-5")


if __name__ == "__main__":
    unittest.main()
