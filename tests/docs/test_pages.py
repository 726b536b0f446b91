"""The docs as pages, with no Wine: every relative link and #anchor in
README.md, CHANGELOG.md and docs/*.md resolves and points only to what the
release zip carries; every release file name outside the changelog
carries the project's version; the troubleshooting table's decimal forms
are its hex. VNC_DOCS_TOP names another tree to read (the unpacked
release), for its links alone."""
import os
import re

import pytest

import links
import project

TOP = os.environ.get("VNC_DOCS_TOP") or project.TOP


def test_every_link_resolves_within_what_the_zip_carries():
    version = project.version(TOP) if os.path.exists(os.path.join(TOP, "CMakeLists.txt")) else None
    problems = links.link_problems(TOP, version)
    assert not problems, "\n".join(problems)


def test_each_last_run_results_decimal_forms_are_its_hex():
    """As schtasks shows it (signed 32 bits) and as Get-ScheduledTaskInfo
    does (unsigned)."""
    path = os.path.join(TOP, "docs", "troubleshooting.md")
    if not os.path.exists(path):
        pytest.skip("no docs/troubleshooting.md in this tree")
    rows = [row for _, header, body in links.tables(path) if header[:3] == ["hex", "schtasks", "Get-ScheduledTaskInfo"]
            for row in body]
    assert rows, "no rows"
    wrong = []
    for hexes, signed, unsigned, *_ in rows:
        values = [int(h, 16) for h in hexes.split(", ")]
        want = (", ".join(str(v - (1 << 32) if v >= 1 << 31 else v) for v in values),
                ", ".join(str(v) for v in values))
        if (signed, unsigned) != want:
            wrong.append(f"{hexes}: {signed} and {unsigned}, where {want[0]} and {want[1]}")
    assert not wrong, "\n".join(wrong)
