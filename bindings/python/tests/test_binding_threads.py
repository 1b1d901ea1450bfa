# SPDX-License-Identifier: LGPL-2.1-or-later
"""Many threads polling one Cut: the library rewrites a session's report
texts on every call, so the binding serialises them per session; every
thread sees whole reports and the same result."""

import os
import threading
import unittest

from ffprobe_reading import duration_s
from media_fixtures import scratch, ts_clock_1h02m07

import quillfen_videocut as vc

from binding_support import WAIT_S, free_slots, load_library

POLLERS = 8
CUTS = 20


def setUpModule():
    load_library()


class ManyPollers(unittest.TestCase):
    def test_eight_threads_poll_one_cut(self):
        directory = scratch("pollers")
        failures = []
        for number in range(CUTS):
            out = os.path.join(directory, "cut-%d.mp4" % number)
            job = vc.start_cut(ts_clock_1h02m07(), out, 0, poll_interval=0.001)
            results = []
            last_reports = []

            def poll():
                try:
                    while True:  # as fast as it goes, for the most overlap
                        report = job.progress()
                        job.status()
                        if report["state"] >= vc.DONE:
                            break
                    results.append(job.result())
                    last_reports.append(job.progress())  # the slot is freed by now
                except Exception as error:
                    failures.append("cut %d: %r" % (number, error))

            threads = [threading.Thread(target=poll) for _ in range(POLLERS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(WAIT_S)
                self.assertFalse(thread.is_alive())
            self.assertEqual(failures, [])
            self.assertEqual(len(results), POLLERS)
            self.assertTrue(all(result is results[0] for result in results))
            self.assertEqual(results[0]["out_path"], out)
            self.assertEqual([report["state"] for report in last_reports], [vc.DONE] * POLLERS)
            self.assertEqual(job.id, -1)
        self.assertAlmostEqual(duration_s(out), 60.0, delta=0.25)
        self.assertEqual(len(free_slots()), vc.SLOT_COUNT)


if __name__ == "__main__":
    unittest.main()
