"""Reading the docs as Markdown files: their fenced blocks, their prose,
their headings' anchors, and the links between them, which must resolve
and stay within what the release zip carries."""
import functools
import glob
import os
import re
from typing import NamedTuple

SHIPPED = ("README.md", "CHANGELOG.md", "LICENSE", "docs/", "deploy/")


def doc_files(top):
    files = [os.path.join(top, n) for n in ("README.md", "CHANGELOG.md")]
    files += sorted(glob.glob(os.path.join(top, "docs", "*.md")))
    return [f for f in files if os.path.exists(f)]


class Block(NamedTuple):
    """A fenced block of a Markdown file, indentation of the fence taken
    off."""
    lang: str     # the info string's first word
    marks: str    # the rest of it: "not-run-here" keeps a bat block from being run
    lines: list
    number: int   # the line of its opening fence


def blocks(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    out = []
    i = 0
    while i < len(lines):
        m = re.match(r"^(\s*)```(\w*)(.*)$", lines[i])
        if not m:
            i += 1
            continue
        indent, start = len(m.group(1)), i
        body = []
        i += 1
        while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
            body.append(lines[i][indent:])
            i += 1
        out.append(Block(m.group(2), m.group(3).strip(), body, start + 1))
        i += 1
    return out


def prose(path):
    """The file's text outside fenced blocks, with inline code taken out."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"^\s*```.*?^\s*```", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def slug(heading):
    """GitHub's anchor for a heading."""
    s = re.sub(r"`", "", heading.strip().lower())
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


@functools.lru_cache(maxsize=None)
def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"^\s*```.*?^\s*```", "", f.read(), flags=re.S | re.M)
    return {slug(m.group(1)) for m in re.finditer(r"^#{1,6}\s+(.*)$", text, re.M)}


def link_problems(top, version=None):
    """Every link that does not resolve, or leads outside what the zip
    carries; with version, every release file name of another version."""
    problems = []
    top = os.path.abspath(top)
    for path in doc_files(top):
        here = os.path.dirname(path)
        name = os.path.relpath(path, top)
        for m in re.finditer(r"\[[^\]]*\]\(([^)\s]+)\)", prose(path)):
            target = m.group(1)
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
        if version and not name.startswith("CHANGELOG"):
            with open(path, encoding="utf-8") as f:
                for other in sorted(set(re.findall(r"vnc-restart-(\d+\.\d+\.\d+)-win64", f.read()))):
                    if other != version:
                        problems.append(f"{name}: names release {other}, not {version}")
    return problems
