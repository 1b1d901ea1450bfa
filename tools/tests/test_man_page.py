# SPDX-License-Identifier: LGPL-2.1-or-later
"""The manual page made at build time from the tool's help."""

import os
import shutil
import subprocess
import unittest

MAN_PAGE = os.environ["VIDEOCUT_MAN_PAGE"]


class ManPage(unittest.TestCase):
    def test_names_every_command_and_the_file_rules(self):
        with open(MAN_PAGE) as page:
            text = page.read()
        self.assertIn(".TH VIDEOCUT", text)
        for word in ("probe FILE", "keyframes FILE", "cut IN OUT", "\\-\\-join", "\\-y",
                     "\\-\\-input\\-clock", "\\-\\-dry\\-run", "\\-\\-overwrite", "EXAMPLES", "videocut\\-partial", "exit codes",
                     "batch JOBS", "\\-progress", "\\-nostats", "\\-\\-streams", "\\-map",
                     "\\-loglevel"):
            self.assertIn(word, text)

    def test_renders(self):
        if shutil.which("groff") is None:
            self.skipTest("no groff")
        run = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", MAN_PAGE], capture_output=True,
                             text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("EXAMPLES", run.stdout)


if __name__ == "__main__":
    unittest.main()
