"""How tests/harness/links.py reads a page, as GitHub renders it, on
small pages made here: a heading's namesakes get -1, -2; reference links
are links too; a code span in a heading keeps its text; a link in a
fenced block is none; a release named by another version than the
project's, in a page or a recipe, and a control character, are found.
(The docs themselves are tests/docs/test_pages.py's.)"""
import pytest

import links

PAGES = [
    ("a second heading of one name", "## Same\n\n## Same\n\n[b](#same-1)\n", []),
    ("a third namesake that is not there", "## Same\n\n## Same\n\n[c](#same-2)\n",
     ["README.md: link to #same-2: no such anchor"]),
    ("a reference link to a missing page", "[r][x]\n\n[x]: docs/missing.md\n",
     ["README.md: link to docs/missing.md: no such file"]),
    ("a code span in a heading", "## The `sc` query\n\n[q](#the-sc-query)\n", []),
    ("a link inside a fenced block is no link", "```text\n[n](#nowhere)\n```\n", []),
]


@pytest.mark.parametrize("page,want", [p[1:] for p in PAGES], ids=[p[0] for p in PAGES])
def test_a_page_is_read_as_github_renders_it(tmp_path, page, want):
    (tmp_path / "README.md").write_text(page, encoding="utf-8")
    assert links.link_problems(str(tmp_path)) == want


# (what, {file: text}, the project's version, the problems found)
TREES = [
    ("a release file of this version", {"README.md": "vnc-restart-1.4.0-win64.msi\n"}, "1.4.0", []),
    ("a release file of another", {"docs/a.md": "`vnc-restart-1.3.0-win64.msi`\n"}, "1.4.0",
     ["docs/a.md: names release 1.3.0, not 1.4.0"]),
    ("a detection rule's file version of another", {"README.md": "greater than or equal to 1.3.0.0\n"}, "1.4.0",
     ["README.md: names release 1.3.0, not 1.4.0"]),
    ("a detection rule's file version of this one", {"README.md": "greater than or equal to 1.4.0.0\n"}, "1.4.0", []),
    ("a recipe's example of another", {"deploy/Deploy.ps1": "-Msi .\\vnc-restart-1.3.0-win64.msi\n"}, "1.4.0",
     ["deploy/Deploy.ps1: names release 1.3.0, not 1.4.0"]),
    ("the changelog's releases", {"CHANGELOG.md": "## 1.3.0\n`vnc-restart-1.3.0-win64.msi`, 1.3.0.0\n"}, "1.4.0", []),
    ("a backslash escape turned into a vertical tab", {"docs/a.md": "Get-FileHash .\x0bnc-restart.msi\n"}, None,
     ["docs/a.md:1: a control character ('\\x0b')"]),
    ("a tab and a line end of CR LF are no control characters", {"deploy/install.cmd": "@echo off\r\n\tset a=1\r\n"},
     None, []),
]


@pytest.mark.parametrize("files,version,want", [t[1:] for t in TREES], ids=[t[0] for t in TREES])
def test_a_tree_is_held_to_its_version_and_to_plain_text(tmp_path, files, version, want):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(text.encode("utf-8"))
    assert links.link_problems(str(tmp_path), version) == want
