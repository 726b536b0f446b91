"""How tests/harness/links.py reads a page, as GitHub renders it, on
small pages made here: a heading's namesakes get -1, -2; reference links
are links too; a code span in a heading keeps its text; a link in a
fenced block is none. (The docs themselves are tests/docs/test_pages.py's.)"""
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
