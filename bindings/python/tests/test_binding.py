"""Tests of the quillfen_videocut Python binding, run from CTest.

VIDEOCUT_LIBRARY names the built library, VIDEOCUT_TEST_DIR a directory in
the build tree for media and outputs. Outputs are checked with ffprobe.
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

from media_fixtures import h264_aac_10s, long_input, scratch

import quillfen_videocut as vc

LIBRARY = os.environ.get("VIDEOCUT_LIBRARY")
PACKAGE_DIR = os.path.dirname(os.path.abspath(vc.__file__))

WAIT_S = 60  # bounded waits, generous enough for sanitizer builds


def duration_s(path):
    result = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_format", path],
                            capture_output=True, text=True, check=True)
    return float(json.loads(result.stdout)["format"]["duration"])


def free_slots():
    """Slots the library holds free, asked of it directly."""
    native = ctypes.CDLL(LIBRARY)
    return [i for i in range(vc.SLOT_COUNT) if native.videocut_status(i) == -1]


def setUpModule():
    vc.load(LIBRARY)


class Basics(unittest.TestCase):
    def test_version_names_libavformat(self):
        self.assertRegex(vc.version(), r"^1\.0\.0 \(libavformat \d+\.\d+\.\d+\)$")

    def test_probe_gives_a_dict(self):
        described = vc.probe(h264_aac_10s())
        self.assertTrue(described["ok"])
        self.assertEqual([s["codec"] for s in described["streams"]], ["h264", "aac"])
        self.assertEqual(described["keyframes_ms"], [0, 2000, 4000, 6000, 8000])

    def test_probe_failures_raise_cut_error_with_the_text(self):
        cases = [("", "empty path"),
                 (os.path.join(scratch("probe"), "missing.mp4"), "open: No such file")]
        for path, text in cases:
            with self.subTest(path=path):
                with self.assertRaises(vc.CutError) as caught:
                    vc.probe(path)
                self.assertIn(text, caught.exception.text)


class Cutting(unittest.TestCase):
    def test_cut_reports_progress_and_returns_the_result(self):
        out = os.path.join(scratch("cut"), "cut.mkv")
        reports = []
        result = vc.cut(h264_aac_10s(), out, 4000, 8000, progress=reports.append)
        self.assertTrue(result["ok"])
        self.assertEqual(result["out_path"], out)
        self.assertEqual(result["out_size_bytes"], os.path.getsize(out))
        self.assertEqual(reports[-1]["state"], vc.DONE)
        self.assertEqual(reports[-1]["percent"], 100.0)
        self.assertAlmostEqual(duration_s(out), 4.0, delta=0.25)

    def test_iterator_form(self):
        out = os.path.join(scratch("iterate"), "cut.mp4")
        with vc.start_cut(h264_aac_10s(), out, 2000) as job:
            states = [report["state"] for report in job]
            result = job.result()
        self.assertEqual(states[-1], vc.DONE)
        self.assertEqual((result["actual_start_ms"], result["end_ms"]), (2000, 10000))
        self.assertAlmostEqual(duration_s(out), 8.0, delta=0.25)
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)

    def test_failures_raise_and_free_their_slots(self):
        directory = scratch("failures")
        good = h264_aac_10s()
        cases = [
            (os.path.join(directory, "missing.mp4"), os.path.join(directory, "a.mp4"), 0, -1,
             "cannot open input"),
            (good, os.path.join(directory, "no", "dir", "b.mp4"), 0, -1,
             "cannot open output file"),
            (good, os.path.join(directory, "c.unknownformat"), 0, -1,
             "cannot create output context"),
            (good, os.path.join(directory, "d.mp4"), 5000, 5000, "bad arguments"),
        ]
        # More failures than slots: a leaked slot would show.
        for in_path, out_path, start, end, text in cases * 2:
            with self.subTest(out=os.path.basename(out_path)):
                with self.assertRaises(vc.CutError) as caught:
                    vc.cut(in_path, out_path, start, end)
                self.assertEqual(caught.exception.text, text)
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)
        self.assertEqual(os.listdir(directory), [])

    def test_threads_may_cut_and_probe_at_once(self):
        directory = scratch("threads")
        good = h264_aac_10s()
        ranges = [(n * 1000, n * 1000 + 4000) for n in range(0, 12, 2)]  # six, over four slots
        outcomes = {}
        probes = []

        def cut(start, end):
            out = os.path.join(directory, "part-%d.mp4" % start)
            try:
                outcomes[out] = vc.cut(good, out, start, end)
            except vc.CutError as error:
                outcomes[out] = error

        def probe_repeatedly():
            for _ in range(5):
                probes.append(vc.probe(good)["duration_ms"])

        threads = [threading.Thread(target=cut, args=r) for r in ranges]
        threads += [threading.Thread(target=probe_repeatedly) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT_S)
            self.assertFalse(thread.is_alive())
        self.assertEqual(len(probes), 10)
        self.assertEqual(len(set(probes)), 1)
        for out, outcome in outcomes.items():
            self.assertIsInstance(outcome, dict, "%s: %s" % (out, outcome))
            expected = (min(outcome["end_ms"], 10000) - outcome["actual_start_ms"]) / 1000.0
            self.assertAlmostEqual(duration_s(out), expected, delta=0.25, msg=out)
        self.assertEqual(len(outcomes), len(ranges))
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)


class Interrupting(unittest.TestCase):
    def test_keyboard_interrupt_cancels_and_deletes_the_output(self):
        out = os.path.join(scratch("sigint"), "long.mkv")

        def interrupt_once_output_exists():
            deadline = time.monotonic() + WAIT_S
            while not os.path.exists(out) and time.monotonic() < deadline:
                time.sleep(0.002)
            os.kill(os.getpid(), signal.SIGINT)

        interrupter = threading.Thread(target=interrupt_once_output_exists)
        interrupter.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                vc.cut(long_input(), out, 0, poll_interval=0.01)
        finally:
            interrupter.join(WAIT_S)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)

    def test_a_raising_callback_cancels(self):
        out = os.path.join(scratch("callback"), "long.mkv")

        def stop(report):
            if report["packets"] > 0:
                raise RuntimeError("enough")

        with self.assertRaises(RuntimeError):
            vc.cut(long_input(), out, 0, progress=stop, poll_interval=0.01)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)

    def test_leaving_the_loop_early_cancels(self):
        out = os.path.join(scratch("break"), "long.mkv")
        job = vc.start_cut(long_input(), out, 0, poll_interval=0.01)
        for report in job:
            if report["packets"] > 0:
                break
        with self.assertRaises(vc.CutError) as caught:
            job.result()
        self.assertEqual(caught.exception.state, vc.CANCELLED)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)


class Loading(unittest.TestCase):
    def test_a_missing_explicit_path_is_a_cut_error(self):
        with self.assertRaises(vc.CutError):
            vc.Library(os.path.join(scratch("loading"), "libnothing.so"))

    def test_finds_the_library_next_to_the_package(self):
        directory = scratch("next-to-package")
        package = os.path.join(directory, "quillfen_videocut")
        shutil.copytree(PACKAGE_DIR, package, ignore=shutil.ignore_patterns("__pycache__"))
        os.symlink(os.path.realpath(LIBRARY), os.path.join(package, vc.SONAME))
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
        environment["PYTHONPATH"] = directory
        script = ("import quillfen_videocut as vc; print(vc.version()); "
                  "print(vc.load()._native._name)")
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             env=environment, timeout=WAIT_S)
        self.assertEqual(run.returncode, 0, run.stderr)
        version, loaded = run.stdout.splitlines()
        self.assertTrue(version.startswith("1.0.0 "))
        self.assertEqual(loaded, os.path.join(package, vc.SONAME))


if __name__ == "__main__":
    unittest.main()
