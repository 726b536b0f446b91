"""The release suites' fixtures: what tests/release/build.sh built
(VNC_RELEASE_WORK), and the small copyright files the packaging's cases
read instead of the system's."""
import os
import sys

import pytest

import project
from built import release

sys.path.insert(0, os.path.join(project.TOP, "packaging"))
import licences  # noqa: E402  pylint: disable=wrong-import-position


@pytest.fixture(scope="session")
def built():
    found = release()
    if found is None:
        pytest.fail("VNC_RELEASE_WORK names no built release: run tests/release/build.sh (ctest does)")
    return found


# A machine-readable copyright file (DEP-5) with each case its reading has
# to get right: the last of two matching stanzas, a pattern's literal "[",
# "*" across "/", a stanza without text and the stand-alone paragraph
# that gives it.
DEP5 = """\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: fixture

Files: *
Copyright: 2020 Everyone
License: ZPL-2.1
 The whole tree's text.

Files: lib/*
Copyright: 2021 Lib authors
License: expat

Files: lib/[x].c
Copyright: 2022 Bracket authors
License: BSD-3-clause
 A text of its own.

Files: lib/gdtoa/*
       lib/pformat.c
Copyright: 2023 Lucent
License: Lucent
 Lucent's text.

Files: lib/pformat.c
Copyright: 2024 Keith
License: Keith-Marshall
 Keith's text.

License: expat
 The expat text.
"""

# GCC's prose copyright file, cut down to the parts the notices quote and
# the lines that end them.
GCC = """\
This is the Debian GNU/Linux prepackaged version of the GNU compiler.

GCC is Copyright (C) 1986 and later, the Free Software Foundation.

Its libraries are under the GPL with the runtime library exception.

The libbacktrace library is under a BSD licence.

GCC RUNTIME LIBRARY EXCEPTION

Version 3.1, 31 March 2009

libquadmath/*.[hc]: its own.
"""


@pytest.fixture
def copyrights(tmp_path, monkeypatch):
    """Each package's copyright file, as licences.py finds it, one of the
    two above: fixture-dev's DEP-5, GCC's prose for any package whose name
    starts with fixture-g."""
    for name, text in (("fixture-dev", DEP5), ("fixture-gcc", GCC), ("fixture-g++", GCC)):
        (tmp_path / f"{name}.copyright").write_text(text, encoding="utf-8")
    monkeypatch.setattr(licences, "COPYRIGHT", str(tmp_path / "{}.copyright"))
