# SPDX-License-Identifier: LGPL-2.1-or-later
"""Tests of the quillfen_videocut Python binding, run from CTest: its basic
calls, failures, interruptions and loading. Outputs are checked with ffprobe.
"""

import datetime
import errno
import os
import shutil
import signal
import subprocess
import sys
import re
import threading
import time
import unittest

from ffprobe_reading import duration_s
from media_fixtures import h264_aac_10s, long_input, scratch

import quillfen_videocut as vc

from binding_support import LIBRARY, WAIT_S, free_slots, load_library

PACKAGE_DIR = os.path.dirname(os.path.abspath(vc.__file__))


def setUpModule():
    load_library()


class Basics(unittest.TestCase):
    def test_version_names_libavformat(self):
        self.assertRegex(vc.__version__, r"^\d+\.\d+\.\d+$")
        self.assertRegex(vc.version(),
                         r"^%s \(libavformat \d+\.\d+\.\d+\)$" % re.escape(vc.__version__))
        self.assertEqual(vc.DEFAULT_CLOCK, "file")

    def test_probe_gives_a_dict(self):
        described = vc.probe(h264_aac_10s())
        self.assertTrue(described["ok"])
        self.assertEqual([s["codec"] for s in described["streams"]], ["h264", "aac"])
        self.assertEqual(described["keyframes_ms"], [0, 2000, 4000, 6000, 8000])

    def test_probe_failures(self):
        directory = scratch("probe")
        notes = os.path.join(directory, "notes.txt")
        with open(notes, "w") as text:
            text.write("not media")
        with self.assertRaises(vc.CutError) as caught:
            vc.probe(notes)
        self.assertIn("open: Invalid data", caught.exception.text)
        missing = os.path.join(directory, "missing.mp4")
        for error in (FileNotFoundError, vc.CutError, vc.InputNotFoundError):
            with self.assertRaises(error) as caught:
                vc.probe(missing)
            self.assertEqual(caught.exception.text, "open: No such file or directory")
        with self.assertRaises(ValueError):
            vc.probe("")

    @unittest.skipIf(os.environ.get("VIDEOCUT_FFMPEG") == "bundled",
                     "a library with its own FFmpeg never logs")
    def test_ffmpeg_log_level_can_be_set(self):
        script = ("import sys, quillfen_videocut as vc\n"
                  "vc.load(sys.argv[1])\n"
                  "vc.set_ffmpeg_log_level(sys.argv[2])\n"
                  "try:\n"
                  "    vc.probe(sys.argv[3])\n"
                  "except vc.CutError:\n"
                  "    pass\n")
        broken = os.path.join(scratch("log-level"), "broken.mp4")
        with open(h264_aac_10s(), "rb") as good, open(broken, "wb") as cut_short:
            cut_short.write(good.read()[:20000])
        quiet = subprocess.run([sys.executable, "-c", script, LIBRARY, "quiet", broken],
                               capture_output=True, text=True, timeout=WAIT_S)
        chatty = subprocess.run([sys.executable, "-c", script, LIBRARY, "debug", broken],
                                capture_output=True, text=True, timeout=WAIT_S)
        self.assertEqual(quiet.stderr, "")
        self.assertIn("[", chatty.stderr)
        with self.assertRaises(ValueError):
            vc.set_ffmpeg_log_level("loud")


class Documentation(unittest.TestCase):
    def test_every_public_name_has_a_docstring_and_type_hints(self):
        import inspect
        for name in vc.__all__:
            value = getattr(vc, name)
            if not (inspect.isfunction(value) or inspect.isclass(value)):
                continue
            with self.subTest(name=name):
                self.assertTrue(inspect.getdoc(value), name)
            members = inspect.getmembers(value, inspect.isfunction) if inspect.isclass(value) \
                else [(name, value)]
            for member_name, member in members:
                if member_name.startswith("_") and member_name != "__init__":
                    continue
                if inspect.isclass(value) and issubclass(value, BaseException):
                    continue
                with self.subTest(name="%s.%s" % (name, member_name)):
                    self.assertTrue(member.__doc__, member_name)
                    self.assertIn("return", member.__annotations__, member_name)


class Cutting(unittest.TestCase):
    def test_cut_reports_progress_and_returns_the_result(self):
        out = os.path.join(scratch("cut"), "cut.mkv")
        reports = []
        result = vc.cut(h264_aac_10s(), out, 4.0, 8.0, progress=reports.append)
        self.assertTrue(result["ok"])
        self.assertEqual(result["out_path"], out)
        self.assertEqual(result["out_size_bytes"], os.path.getsize(out))
        self.assertEqual((result["actual_start_s"], result["end_s"]), (4.0, 8.0))
        self.assertEqual(reports[-1]["state"], vc.DONE)
        self.assertEqual(reports[-1]["percent"], 100.0)
        # Every time in a report is on one clock: the clock of start and end.
        for report in reports:
            self.assertEqual(report["start_s"], 4.0)
            self.assertGreaterEqual(report["position_s"], 4.0)
            self.assertLessEqual(report["position_s"], 8.0)
        self.assertEqual(reports[-1]["end_s"], 8.0)
        self.assertAlmostEqual(duration_s(out), 4.0, delta=0.25)

    def test_times_are_seconds(self):
        directory = scratch("seconds")
        cases = [(5, 8, 4000, 5000, 8000), (5.5, 8.25, 4000, 5500, 8250),
                 (datetime.timedelta(seconds=2), datetime.timedelta(milliseconds=3500),
                  2000, 2000, 3500),
                 (2.0000001, None, 2000, 2000, 10000)]
        for start, end, actual_ms, requested_ms, end_ms in cases:
            with self.subTest(start=start, end=end):
                result = vc.cut(h264_aac_10s(), os.path.join(directory, "s.mp4"), start, end)
                self.assertEqual((result["actual_start_ms"], result["requested_start_ms"],
                                  result["end_ms"]), (actual_ms, requested_ms, end_ms))

    def test_bad_arguments_raise_value_error_saying_which(self):
        directory = scratch("bad-arguments")
        good = h264_aac_10s()
        out = os.path.join(directory, "o.mp4")
        cases = [((good, out, -1), "start"), ((good, out, 5, 5), "end"),
                 ((good, out, 5, 2), "end"), ((good, out, float("nan")), "start"),
                 ((good, out, 0, float("inf")), "end"), (("", out, 0), "in_path"),
                 ((good, "", 0), "out_path"), ((good, "x" * 1199 + ".mp4", 0), "out_path"),
                 ((good, out, 0, None, None, 0), "poll_interval")]
        for arguments, name in cases:
            with self.subTest(arguments=[str(a)[:20] for a in arguments]):
                with self.assertRaises(ValueError) as caught:
                    vc.cut(*arguments)
                self.assertIn(name, str(caught.exception))
        for arguments in ((good, out, "5"), (good, out, True), (good, 7, 0)):
            with self.assertRaises(TypeError):
                vc.cut(*arguments)
        self.assertEqual(os.listdir(directory), [])
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)

    def test_a_missing_input_is_file_not_found(self):
        directory = scratch("missing-input")
        missing = os.path.join(directory, "nothere.mp4")
        with self.assertRaises(FileNotFoundError) as caught:
            vc.cut(missing, os.path.join(directory, "o.mp4"), 0)
        self.assertIsInstance(caught.exception, vc.CutError)
        self.assertEqual(caught.exception.filename, missing)
        self.assertEqual(caught.exception.text, "cannot open input")
        self.assertEqual(os.listdir(directory), [])

    def test_an_output_name_that_is_not_utf8_comes_back_as_its_file(self):
        directory = scratch("not-utf8")
        out = os.path.join(os.fsencode(directory), b"caf\xe9.mp4")
        result = vc.cut(h264_aac_10s(), out, 2)
        self.assertEqual(os.fsencode(result["out_path"]), out)
        self.assertTrue(os.path.exists(result["out_path"]))

    def test_iterator_form(self):
        out = os.path.join(scratch("iterate"), "cut.mp4")
        with vc.start_cut(h264_aac_10s(), out, 2) as job:
            states = [report["state"] for report in job]
            result = job.result()
        self.assertEqual(states[-1], vc.DONE)
        self.assertEqual((result["actual_start_ms"], result["end_ms"]), (2000, 10000))
        self.assertAlmostEqual(duration_s(out), 8.0, delta=0.25)
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)

    def test_failures_raise_and_free_their_slots(self):
        directory = scratch("failures")
        good = h264_aac_10s()
        no_such_file = os.strerror(errno.ENOENT)
        cases = [
            (os.path.join(directory, "missing.mp4"), os.path.join(directory, "a.mp4"), 0, None,
             "cannot open input", no_such_file),
            (good, os.path.join(directory, "no", "dir", "b.mp4"), 0, None,
             "cannot open output file", no_such_file),
            (good, os.path.join(directory, "c.unknownformat"), 0, None,
             "cannot create output context", None),
        ]
        # More failures than slots: a leaked slot would show.
        for in_path, out_path, start, end, text, reason in cases * 2:
            with self.subTest(out=os.path.basename(out_path)):
                with self.assertRaises(vc.CutError) as caught:
                    vc.cut(in_path, out_path, start, end)
                self.assertEqual(caught.exception.text, text)
                if reason is not None:
                    self.assertEqual(caught.exception.reason, reason)
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)
        self.assertEqual(os.listdir(directory), [])

    def test_threads_may_cut_and_probe_at_once(self):
        directory = scratch("threads")
        good = h264_aac_10s()
        # Six, over four slots; every start before the input's end.
        ranges = [(n, n + 4) for n in (0, 1, 2, 4, 6, 8)]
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
            expected = min(outcome["end_s"], 10.0) - outcome["actual_start_s"]
            self.assertAlmostEqual(duration_s(out), expected, delta=0.25, msg=out)
        self.assertEqual(len(outcomes), len(ranges))
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)


class Interrupting(unittest.TestCase):
    def test_keyboard_interrupt_cancels_and_deletes_the_output(self):
        directory = scratch("sigint")
        out = os.path.join(directory, "long.mkv")

        # The cut writes a new file beside OUT, which takes OUT's name when done.
        def interrupt_once_output_exists():
            deadline = time.monotonic() + WAIT_S
            while not os.listdir(directory) and time.monotonic() < deadline:
                time.sleep(0.002)
            os.kill(os.getpid(), signal.SIGINT)

        interrupter = threading.Thread(target=interrupt_once_output_exists)
        interrupter.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                vc.cut(long_input(), out, 0, poll_interval=0.01)
        finally:
            interrupter.join(WAIT_S)
        self.assertEqual(os.listdir(directory), [])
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

    def test_a_failed_load_says_how_to_point_at_the_library(self):
        missing = os.path.join(scratch("loading-help"), "libnothing.so")
        with self.assertRaises(vc.CutError) as caught:
            vc.Library(missing)
        self.assertIn(missing + ": not found", caught.exception.text)
        self.assertIn("load(", caught.exception.text)
        self.assertIn("LD_LIBRARY_PATH", caught.exception.text)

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
        self.assertTrue(version.startswith(vc.__version__ + " "))
        self.assertEqual(loaded, os.path.join(package, vc.SONAME))


if __name__ == "__main__":
    unittest.main()
