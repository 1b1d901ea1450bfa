# SPDX-License-Identifier: LGPL-2.1-or-later
"""The Python package as users install it, run from CTest: cmake --install
into a temporary prefix, and pip into a fresh virtual environment, each used
from outside the source tree against the installed library.

VIDEOCUT_BUILD_DIR names the build, VIDEOCUT_PYTHON_DIR and VIDEOCUT_LIBDIR
the package's and the library's directories under a prefix.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from ffprobe_reading import duration_s
from media_fixtures import h264_aac_10s

BUILD_DIR = os.environ["VIDEOCUT_BUILD_DIR"]
PYTHON_DIR = os.environ["VIDEOCUT_PYTHON_DIR"]
LIBDIR = os.environ["VIDEOCUT_LIBDIR"]
CMAKE = os.environ.get("VIDEOCUT_CMAKE", "cmake")
PROJECT_VERSION = os.environ["VIDEOCUT_PROJECT_VERSION"]
PACKAGE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
WAIT_S = 240

# Cuts 2 s to 6 s of the file given and prints what it learnt, as JSON.
SCRIPT = """
import json, sys
import quillfen_videocut as vc
library = vc.load()
result = vc.cut(sys.argv[1], sys.argv[2], 2.0, 6.0)
print(json.dumps({"version": vc.__version__, "text": vc.version(),
                  "loaded": library._native._name, "module": vc.__file__,
                  "actual_start_s": result["actual_start_s"], "size": result["out_size_bytes"]}))
"""


def clean_environment(**extra):
    """The test's environment without any path that leads to the source tree
    or the build's library; the sanitizer runtimes stay."""
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "LD_LIBRARY_PATH", "VIDEOCUT_LIBRARY")}
    environment.update(extra)
    return environment


def tree_listing(directory):
    """Every path under directory, relative to it, sorted; Python's own
    bytecode caches (which importing the build backend may write, as Python
    3.13 does) are not build output and are left out."""
    listing = []
    for root, directories, files in os.walk(directory):
        directories[:] = [name for name in directories if name != "__pycache__"]
        listing += [os.path.relpath(os.path.join(root, name), directory)
                    for name in directories + files]
    return sorted(listing)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="videocut-python-install-")
        cls.prefix = os.path.join(cls.work, "prefix")
        subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix],
                       check=True, capture_output=True, timeout=WAIT_S)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def run_script(self, python, environment):
        out = os.path.join(self.work, "cut-%d.mp4" % len(os.listdir(self.work)))
        run = subprocess.run([python, "-c", SCRIPT, h264_aac_10s(), out], cwd=self.work,
                             env=environment, capture_output=True, text=True, timeout=WAIT_S)
        self.assertEqual(run.returncode, 0, run.stderr)
        facts = json.loads(run.stdout.splitlines()[-1])
        self.assertEqual(facts["version"], PROJECT_VERSION)
        self.assertTrue(facts["text"].startswith(PROJECT_VERSION + " (libavformat "))
        self.assertEqual(facts["actual_start_s"], 2.0)
        self.assertEqual(facts["size"], os.path.getsize(out))
        self.assertAlmostEqual(duration_s(out), 4.0, delta=0.25)
        return facts

    def test_cmake_install_finds_the_library_in_its_prefix(self):
        packages = os.path.join(self.prefix, PYTHON_DIR)
        facts = self.run_script(sys.executable, clean_environment(PYTHONPATH=packages))
        self.assertEqual(facts["module"], os.path.join(packages, "quillfen_videocut", "__init__.py"))
        self.assertEqual(facts["loaded"],
                         os.path.join(self.prefix, LIBDIR, "libquillfen-videocut.so.1"))

    def test_pip_installs_into_a_fresh_venv(self):
        source = os.path.join(self.work, "source")
        shutil.copytree(PACKAGE_SOURCE, source,
                        ignore=shutil.ignore_patterns("__pycache__", "tests", "build",
                                                      "*.egg-info"))
        venv = os.path.join(self.work, "venv")
        # Debian's setuptools and wheel, reached through the system's packages,
        # build the package without the network.
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv],
                       check=True, timeout=WAIT_S)
        python = os.path.join(venv, "bin", "python")
        before = tree_listing(source)
        install = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation",
                                  "--no-index", source], capture_output=True, text=True,
                                 env=clean_environment(), timeout=WAIT_S)
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
        # pip builds a local directory in place; the package's backend builds
        # a copy, so no build/ or *.egg-info is left in the source.
        self.assertEqual(tree_listing(source), before)
        # A pip-installed package finds the library through the system's loader.
        library_dir = os.path.join(self.prefix, LIBDIR)
        facts = self.run_script(python, clean_environment(LD_LIBRARY_PATH=library_dir))
        self.assertTrue(facts["module"].startswith(venv), facts["module"])
        self.assertEqual(facts["loaded"], "libquillfen-videocut.so.1")


if __name__ == "__main__":
    unittest.main()
