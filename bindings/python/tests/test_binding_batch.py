# SPDX-License-Identifier: LGPL-2.1-or-later
"""cut_many: a table of jobs in this process on the library's slots, and on
a local dask.distributed cluster of two worker processes; one outcome per
job in order, failures included, none stopping the others. Outputs are
checked with ffprobe."""

import os
import sys
import threading
import unittest

from ffprobe_reading import duration_s, ffprobe
from media_fixtures import scratch, ts_clock_1h02m07

import quillfen_videocut as vc

from binding_support import LIBRARY, WAIT_S, ClockFacts, free_slots, load_library

try:
    import distributed
except ImportError:
    distributed = None


def setUpModule():
    load_library()


class Near:
    """An expected number known within delta."""

    def __init__(self, value, delta):
        self.value, self.delta = value, delta


def job_table(directory):
    """(job, what its outcome must be): a dict of result keys, or an exception
    type and the text its message holds."""
    ts = ts_clock_1h02m07()
    facts = ClockFacts(ts)

    def out(name):
        return os.path.join(directory, name)

    return [
        ((ts, out("tuple.mp4"), 0, 10), {"actual_start_s": facts.cut_start_s(0), "end_s": 10.0}),
        ({"input": ts, "output": out("dict.mp4"), "start": 21, "end": 30},
         {"actual_start_s": facts.cut_start_s(21), "end_s": 30.0}),
        ((ts, out("input-clock.mp4"), facts.input_s(41), facts.input_s(50), {"clock": "input"}),
         {"actual_start_s": facts.input_s(facts.cut_start_s(41)), "clock": "input"}),
        ({"input": ts, "output": out("audio.mkv"), "start": 2, "options": {"streams": ["a"]}},
         {"streams": [1]}),
        ((os.path.join(directory, "missing.ts"), out("missing.mp4")),
         (vc.InputNotFoundError, "No such file")),
        ((ts, out("unknown.container"), 0, 5), (vc.CutError, "cannot create output context")),
        ((ts, out("bad-option.mp4"), 0, 5, {"streams": "some"}), (ValueError, '"some"')),
        ((ts, out("past-the-end.mp4"), 70), (ValueError, "past the end")),
        (("only-an-input",), (TypeError, "a job is")),
        ({"input": ts, "output": out("typo.mp4"), "stat": 3}, (ValueError, "stat")),
        ((ts, out("plan.mp4"), 31, 45, {"dry_run": True}),
         {"dry_run": True, "actual_start_s": facts.cut_start_s(31)}),
        # To the end: where the copied packets end, within a packet of the
        # container's stated end.
        ((ts, out("rest.mp4"), 51),
         {"actual_start_s": facts.cut_start_s(51), "end_s": Near(facts.end_s, 0.05)}),
    ]


class BatchChecks:
    def check_outcomes(self, table, outcomes, directory):
        self.assertEqual(len(outcomes), len(table))
        for index, ((job, expected), outcome) in enumerate(zip(table, outcomes)):
            with self.subTest(index=index):
                if isinstance(expected, dict):
                    self.assertIsInstance(outcome, dict, repr(outcome))
                    for key, value in expected.items():
                        if isinstance(value, Near):
                            self.assertAlmostEqual(outcome[key], value.value, delta=value.delta,
                                                   msg=key)
                        else:
                            self.assertEqual(outcome[key], value, key)
                    output = outcome["out_path"]
                    if outcome["dry_run"]:
                        self.assertFalse(os.path.exists(output))
                    else:
                        self.assertEqual(outcome["out_size_bytes"], os.path.getsize(output))
                        start_s = outcome["actual_start_s"]
                        if start_s is None:  # no video: the cut starts where asked
                            start_s = outcome["requested_start_s"]
                        length = outcome["end_s"] - start_s
                        self.assertAlmostEqual(duration_s(output), length, delta=0.25)
                else:
                    error_type, text = expected
                    self.assertIsInstance(outcome, error_type)
                    self.assertIn(text, str(outcome))
        audio = os.path.join(directory, "audio.mkv")
        self.assertEqual([s["codec_type"] for s in ffprobe(audio)["streams"]], ["audio"])


class InThisProcess(BatchChecks, unittest.TestCase):
    def test_a_table_of_jobs_with_failures_in_it(self):
        directory = scratch("batch-here")
        table = job_table(directory)
        reports = {}

        def progress(index, report):
            reports.setdefault(index, []).append(report)

        outcomes = vc.cut_many([job for job, _ in table], parallel=3, progress=progress)
        self.check_outcomes(table, outcomes, directory)
        for index, outcome in enumerate(outcomes):
            if isinstance(outcome, dict):
                self.assertEqual(reports[index][-1]["state"], vc.DONE, index)
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)

    def test_a_raising_progress_callback_fails_its_job_only(self):
        directory = scratch("batch-callback")
        jobs = [(ts_clock_1h02m07(), os.path.join(directory, "%d.mp4" % n), 0) for n in range(3)]

        def progress(index, report):
            if index == 1:
                raise RuntimeError("not this one")

        outcomes = vc.cut_many(jobs, progress=progress)
        self.assertIsInstance(outcomes[1], RuntimeError)
        self.assertFalse(os.path.exists(jobs[1][1]))
        for index in (0, 2):
            self.assertEqual(outcomes[index]["state"], vc.DONE)
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)

    def test_parallel_is_a_count(self):
        for parallel in (0, -1, 1.5, True):
            with self.assertRaises(ValueError):
                vc.cut_many([], parallel=parallel)
        self.assertEqual(vc.cut_many([]), [])


@unittest.skipIf(distributed is None,
                 "dask.distributed cannot be imported (Debian: python3-distributed), "
                 "so cut_many(client=...) is not tested")
class OnACluster(BatchChecks, unittest.TestCase):
    def test_a_table_of_jobs_on_two_worker_processes(self):
        directory = scratch("batch-cluster")
        table = job_table(directory)
        ran = {}

        def run():
            try:
                cluster = distributed.LocalCluster(n_workers=2, processes=True,
                                                   threads_per_worker=1, host="127.0.0.1",
                                                   dashboard_address=None)
                with cluster, distributed.Client(cluster, timeout=WAIT_S) as client:
                    reports = {}
                    ran["outcomes"] = vc.cut_many(
                        [job for job, _ in table], parallel=3, client=client,
                        progress=lambda index, report: reports.setdefault(index, report))
                    ran["reports"] = reports
                    # A lambda travels by value; this module need not import there.
                    ran["loaded"] = client.run(lambda: sorted(getattr(
                        sys.modules.get("quillfen_videocut._batch"), "_worker_libraries", {})))
                    ran["pids"] = client.run(os.getpid)
            except BaseException as error:
                ran["error"] = error

        runner = threading.Thread(target=run, daemon=True)
        runner.start()
        runner.join(WAIT_S * 3)
        self.assertFalse(runner.is_alive(), "the cluster's jobs did not end in time")
        self.assertNotIn("error", ran, repr(ran.get("error")))
        self.check_outcomes(table, ran["outcomes"], directory)
        # The jobs ran in the workers, each loading the library by this path.
        self.assertEqual(len(set(ran["pids"].values())), 2)
        self.assertNotIn(os.getpid(), ran["pids"].values())
        loaded = [paths for paths in ran["loaded"].values() if paths]
        self.assertGreaterEqual(len(loaded), 1)
        self.assertTrue(all(paths == [LIBRARY] for paths in loaded), ran["loaded"])
        self.assertEqual(loaded_on_worker(), [])
        submitted = [i for i, (job, _) in enumerate(table) if i not in (8, 9)]
        self.assertEqual(sorted(ran["reports"]), submitted)
        for index in submitted:
            state = vc.DONE if isinstance(table[index][1], dict) else vc.FAILED
            self.assertEqual(ran["reports"][index]["state"], state, index)
        # The missing input's error came back whole.
        self.assertEqual(ran["outcomes"][4].filename, table[4][0][0])


def loaded_on_worker():
    """The library paths this process's cluster jobs loaded."""
    batch = sys.modules.get("quillfen_videocut._batch")
    return sorted(batch._worker_libraries) if batch else []


if __name__ == "__main__":
    unittest.main()
