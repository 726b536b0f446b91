#!/usr/bin/python3
"""How packaging/third_party.py reads a machine-readable copyright file,
on a small one made here: the stanza each source gets (DEP-5's last
match; a pattern's "[" is literal), the stand-alone licence paragraph a
stanza without text brings along, and DEP-5 licence lines as SPDX
expressions (commas bind loosest; Debian's short names; "with ...
exception"). The release's own files are checked whole by bom_check.py.
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "packaging"))
import third_party  # noqa: E402  pylint: disable=wrong-import-position
from tally import Tally  # noqa: E402  pylint: disable=wrong-import-position

COPYRIGHT = """\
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
]


def main():
    tally = Tally()
    with tempfile.TemporaryDirectory(prefix="vnc-dep5-") as work:
        with open(os.path.join(work, "copyright"), "w", encoding="utf-8") as f:
            f.write(COPYRIGHT)
        third_party.COPYRIGHT = os.path.join(work, "copyright")
        part = third_party.Part("fixture", "a fixture", "fixture", sources="lib/")
        for name, sources, want in STANZAS:
            blocks, _ = third_party.dep5(part, sources)
            got = [(stanza.split("\n")[0], sorted(covered), [e.split("\n")[0] for e in extra])
                   for covered, stanza, extra, _ in blocks]
            tally.check(f"stanzas: {name}", got == [(s, sorted(c), e) for s, c, e in want], got)
        _, texts = third_party.dep5(part, ["lib/a.c", "lib/pformat.c"])
        tally.check("stanzas: each licence's text, its own or its paragraph's",
                    texts == {"expat": "The expat text.", "Keith-Marshall": "Keith's text."}, texts)
    for line, want in EXPRESSIONS:
        got = third_party.spdx(line)
        tally.check(f"licence line {line!r} is {want}", third_party.LICENSING.is_equivalent(got, want), got)
    return tally.summary()


if __name__ == "__main__":
    sys.exit(main())
