# SPDX-License-Identifier: LGPL-2.1-or-later
"""The package's version, the project's version (the build checks that they agree)."""

__version__ = "1.1.0"
