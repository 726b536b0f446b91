"""Reading the docs as Markdown, through markdown-it's tokens (Debian's
python3-markdown-it, CommonMark with GitHub's tables): their fenced
blocks, their tables, their headings' anchors, and the links between
them (inline and reference links alike), which must resolve and stay
within what the release zip carries."""
import functools
import glob
import os
import re
from typing import NamedTuple

from markdown_it import MarkdownIt

SHIPPED = ("README.md", "CHANGELOG.md", "LICENSE", "docs/", "deploy/")


def doc_files(top):
    files = [os.path.join(top, n) for n in ("README.md", "CHANGELOG.md")]
    files += sorted(glob.glob(os.path.join(top, "docs", "*.md")))
    return [f for f in files if os.path.exists(f)]


@functools.lru_cache(maxsize=None)
def tokens(path):
    with open(path, encoding="utf-8") as f:
        return tuple(MarkdownIt("commonmark").enable("table").parse(f.read()))


class Block(NamedTuple):
    """A fenced block of a Markdown file, as its list leaves it (the
    indentation of the fence taken off)."""
    lang: str     # the info string's first word
    marks: str    # the rest of it: "not-run-here" keeps a bat block from being run
    lines: list
    number: int   # the line of its opening fence


def blocks(path):
    out = []
    for t in tokens(path):
        if t.type == "fence":
            lang, _, marks = t.info.strip().partition(" ")
            out.append(Block(lang, marks.strip(), t.content.splitlines(), t.map[0] + 1))
    return out


def text_of(inline):
    """An inline token's text as a reader sees it: code spans' text kept,
    their backticks and every other mark dropped."""
    return "".join(c.content for c in inline.children or [] if c.type in ("text", "code_inline"))


def tables(path):
    """Each table of the file, as (the heading it stands under, the
    header's cells, and each row's cells), the cells' text as text_of
    gives it."""
    out, heading, rows, row = [], None, None, None
    seq = tokens(path)
    for i, t in enumerate(seq):
        if t.type == "heading_open":
            heading = text_of(seq[i + 1])
        elif t.type == "table_open":
            rows = []
        elif t.type == "tr_open":
            row = []
        elif t.type in ("th_open", "td_open"):
            row.append(text_of(seq[i + 1]).strip())
        elif t.type == "tr_close":
            rows.append(row)
        elif t.type == "table_close":
            out.append((heading, rows[0], rows[1:]))
    return out


def slug(heading):
    """GitHub's anchor for a heading's text."""
    s = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return s.replace(" ", "-")


@functools.lru_cache(maxsize=None)
def anchors(path):
    """Every heading's anchor; a heading's second and later namesakes get
    -1, -2, ... as GitHub gives them."""
    seen, out = {}, set()
    seq = tokens(path)
    for i, t in enumerate(seq):
        if t.type == "heading_open":
            base = slug(text_of(seq[i + 1]))
            n = seen.get(base, 0)
            seen[base] = n + 1
            out.add(base if n == 0 else f"{base}-{n}")
    return out


def targets(path):
    """Every link's target, inline or by reference."""
    for t in tokens(path):
        for c in t.children or []:
            if c.type == "link_open":
                yield c.attrs["href"]


# A byte that no page or recipe means: what an escape such as "\v" in a
# script that wrote the text turns into, unseen in a rendered page.
CONTROL = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")


def version_problems(name, text, version):
    """Where text names a release of another version than the project's:
    a release file name, or a version of four parts (a detection rule's
    file version, which is the release's with .0)."""
    found = set(re.findall(r"vnc-restart-(\d+\.\d+\.\d+)-win64", text))
    found |= {v[:-2] if v.endswith(".0") else v for v in re.findall(r"\b\d+\.\d+\.\d+\.\d+\b", text)}
    return [f"{name}: names release {other}, not {version}" for other in sorted(found) if other != version]


def link_problems(top, version=None):
    """Every link that does not resolve, or leads outside what the zip
    carries; every control character in a page or a recipe of deploy/;
    with version, every release of another version named outside the
    changelog."""
    problems = []
    top = os.path.abspath(top)
    recipes = sorted(f for f in glob.glob(os.path.join(top, "deploy", "*")) if os.path.isfile(f))
    for path in doc_files(top) + recipes:
        name = os.path.relpath(path, top)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        # split, not splitlines(): that would take a vertical tab for a line end.
        for n, line in enumerate(text.split("\n"), 1):
            if CONTROL.search(line):
                problems.append(f"{name}:{n}: a control character ({CONTROL.search(line).group()!r})")
        if version and not name.startswith("CHANGELOG"):
            problems += version_problems(name, text, version)
    for path in doc_files(top):
        here = os.path.dirname(path)
        name = os.path.relpath(path, top)
        for target in targets(path):
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(here, file_part)) if file_part else path
            rel = os.path.relpath(dest, top)
            if not os.path.exists(dest):
                problems.append(f"{name}: link to {target}: no such file")
                continue
            if not any(rel == s or rel.startswith(s) for s in SHIPPED):
                problems.append(f"{name}: link to {target}: not in the release zip; name it as code")
            if anchor and (not dest.endswith(".md") or anchor not in anchors(dest)):
                problems.append(f"{name}: link to {target}: no such anchor")
    return problems
