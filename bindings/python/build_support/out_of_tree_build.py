# SPDX-License-Identifier: LGPL-2.1-or-later
"""setuptools' build backend, run on a copy of the package's source.

setuptools writes build/ and *.egg-info into the directory it builds in, and
pip builds a local directory in place; building a throwaway copy leaves the
source tree as it was, however the package is installed (pip install DIR,
python -m build). Editable installs build in place, as they must.
"""

import contextlib
import os
import shutil
import tempfile

from setuptools import build_meta as _setuptools

# What a build writes and the package does not ship.
_LEFT_OUT = shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__", "tests")

try:  # editable installs (setuptools 64 and later), as setuptools has them
    from setuptools.build_meta import (build_editable, get_requires_for_build_editable,  # noqa: F401
                                       prepare_metadata_for_build_editable)
except ImportError:
    pass


@contextlib.contextmanager
def _in_a_copy():
    source = os.getcwd()
    work = tempfile.mkdtemp(prefix="quillfen-videocut-build-")
    try:
        copy = os.path.join(work, "source")
        shutil.copytree(source, copy, ignore=_LEFT_OUT)
        os.chdir(copy)
        try:
            yield
        finally:
            os.chdir(source)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _absolute(directory):
    return None if directory is None else os.path.abspath(directory)


def get_requires_for_build_wheel(config_settings=None):
    with _in_a_copy():
        return _setuptools.get_requires_for_build_wheel(config_settings)


def get_requires_for_build_sdist(config_settings=None):
    with _in_a_copy():
        return _setuptools.get_requires_for_build_sdist(config_settings)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    metadata_directory = _absolute(metadata_directory)
    with _in_a_copy():
        return _setuptools.prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    wheel_directory, metadata_directory = _absolute(wheel_directory), _absolute(metadata_directory)
    with _in_a_copy():
        return _setuptools.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_sdist(sdist_directory, config_settings=None):
    sdist_directory = _absolute(sdist_directory)
    with _in_a_copy():
        return _setuptools.build_sdist(sdist_directory, config_settings)
