"""How packaging/licences.py reads a machine-readable copyright file,
on a small one (conftest.py's): the stanza each source gets (DEP-5's last
match; a pattern's "[" is literal), the stand-alone licence paragraph a
stanza without text brings along; DEP-5 licence lines as SPDX
expressions (commas bind loosest; Debian's short names; "with ...
exception"); a part's licences joined, all of them applying; and those
licences as the SBOM gives them (by SPDX id, or by name with the text).
"""
import json

import pytest

import licences  # packaging/, on the path by conftest.py
import link  # packaging/, on the path by conftest.py

# The copyright file is conftest.py's DEP5.


# (sources, [(stanza's first Files line, its sources, stand-alone paragraphs' first lines)])
STANZAS = [
    ("the last of two matching stanzas", ["lib/pformat.c"],
     [("Files: lib/pformat.c", ["lib/pformat.c"], [])]),
    ("a stanza without text brings its licence paragraph", ["lib/a.c"],
     [("Files: lib/*", ["lib/a.c"], ["License: expat"])]),
    ("'[' in a pattern is literal", ["lib/x.c", "lib/[x].c"],
     [("Files: lib/*", ["lib/x.c"], ["License: expat"]),
      ("Files: lib/[x].c", ["lib/[x].c"], [])]),
    ("'*' crosses '/', and the whole tree covers an import stub", ["lib/gdtoa/deep/g.c", "*", "top.c"],
     [("Files: *", ["*", "top.c"], []), ("Files: lib/gdtoa/*", ["lib/gdtoa/deep/g.c"], [])]),
]

EXPRESSIONS = [
    ("GPL-2+ or Artistic-2.0, and BSD-3-clause", "BSD-3-Clause AND (Artistic-2.0 OR GPL-2.0-or-later)"),
    ("GPL-2+ or Artistic-2.0 and BSD-3-clause", "(Artistic-2.0 AND BSD-3-Clause) OR GPL-2.0-or-later"),
    ("expat", "MIT"),
    ("GPL-2", "GPL-2.0-only"),
    ("LGPL-2.1+ and ISC", "ISC AND LGPL-2.1-or-later"),
    ("public-domain", "LicenseRef-public-domain"),
    ("BSD-3-clause-Lockless", "LicenseRef-BSD-3-clause-Lockless"),
    ("GPL-3+ with GCC-exception-3.1 exception", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    ("ZPL-2.1", "ZPL-2.1"),
]


@pytest.fixture
def fixture_part(copyrights):
    """A part of the package whose copyright file is conftest.py's DEP5."""
    return link.Part("fixture", "a fixture", "fixture-dev", sources="lib/")


@pytest.mark.parametrize("name,sources,want", STANZAS, ids=[s[0] for s in STANZAS])
def test_stanzas(fixture_part, name, sources, want):
    blocks, _ = licences.dep5(fixture_part, sources)
    got = [(stanza.split("\n")[0], sorted(covered), [e.split("\n")[0] for e in extra])
           for covered, stanza, extra, _ in blocks]
    assert got == [(s, sorted(c), e) for s, c, e in want]


def test_each_licences_text_its_own_or_its_paragraphs(fixture_part):
    _, texts = licences.dep5(fixture_part, ["lib/a.c", "lib/pformat.c"])
    assert texts == {"expat": "The expat text.", "Keith-Marshall": "Keith's text."}


@pytest.mark.parametrize("line,want", EXPRESSIONS, ids=[e[0] for e in EXPRESSIONS])
def test_a_licence_line_as_spdx(line, want):
    got = licences.spdx(line)
    assert licences.LICENSING.is_equivalent(got, want), got


def test_a_parts_licences_all_apply(fixture_part):
    """Each stanza its sources select adds its licence: AND, never OR."""
    expression, texts, _ = licences.licence_of(fixture_part, ["lib/a.c", "lib/pformat.c"], [])
    assert licences.LICENSING.is_equivalent(expression, "MIT AND LicenseRef-Keith-Marshall"), expression
    assert texts == {"expat": "The expat text.", "Keith-Marshall": "Keith's text."}


OWN = link.Part("gcclike", "a runtime", "fixture-gcc", files=("libg.a",), licence="GPL-3.0-or-later WITH "
                "GCC-exception-3.1", members={"old.o": "GPL-2.0-or-later WITH GCC-exception-2.0"})


@pytest.mark.parametrize("members,want", [
    (["new.o"], "GPL-3.0-or-later WITH GCC-exception-3.1"),
    (["new.o", "old.o"], "GPL-3.0-or-later WITH GCC-exception-3.1 AND GPL-2.0-or-later WITH GCC-exception-2.0"),
], ids=["its own licence", "a member's older one added when it is linked"])
def test_a_part_with_a_licence_of_its_own(members, want):
    expression, texts, stanzas = licences.licence_of(OWN, [], [("libg.a", m) for m in members])
    assert (expression, texts, stanzas) == (want, {}, [])


# (expression, the texts of its DEP-5 names, what the SBOM gives)
IN_THE_SBOM = [
    ("MIT AND LicenseRef-Keith-Marshall", {"expat": "The expat text.", "Keith-Marshall": "Keith's text."},
     [{"license": {"id": "MIT"}}, {"license": {"name": "Keith-Marshall", "text": {"content": "Keith's text."}}}]),
    ("ZPL-2.1", {}, [{"license": {"id": "ZPL-2.1"}}]),
    ("GPL-3.0-or-later WITH GCC-exception-3.1", {}, [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}]),
    ("MIT OR ISC", {}, [{"expression": "MIT OR ISC"}]),
]


@pytest.mark.parametrize("expression,texts,want", IN_THE_SBOM, ids=[e[0] for e in IN_THE_SBOM])
def test_licences_as_the_sbom_gives_them(expression, texts, want):
    """All of them by SPDX id, or by name with the text where SPDX has
    none; one expression where not all apply, or an exception does."""
    assert [json.loads(json.dumps(x)) for x in licences.licences(expression, texts)] == want
