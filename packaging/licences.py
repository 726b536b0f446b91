#!/usr/bin/python3
"""The licences of what the link carries: the stanzas of each Debian
package's copyright file that a part's sources select, read with
python3-debian as Debian reads it (DEP-5), their licence lines as SPDX
expressions (python3-license-expression), and GCC's prose notice."""
import re
from collections import OrderedDict

from debian.copyright import Copyright
from license_expression import get_spdx_licensing

from link import fail

LICENSING = get_spdx_licensing()
COPYRIGHT = "/usr/share/doc/{}/copyright"


def spdx_name(token):
    """A Debian licence short name as SPDX has it (expat is MIT, GPL-2+ is
    GPL-2.0-or-later), or a LicenseRef of its own."""
    for guess in (token, "MIT" if token.lower() == "expat" else token,
                  re.sub(r"^([A-Za-z-]+-\d+)(\+?)$", r"\1.0\2", token)):
        if not LICENSING.unknown_license_keys(LICENSING.parse(guess)):
            return LICENSING.parse(guess).render()
    return "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", token)


def spdx(synopsis):
    """A DEP-5 licence line as an SPDX expression: "X with Y exception" is
    X WITH Y, and commas bind loosest ("A or B, and C" is (A OR B) AND C)."""
    clauses = re.sub(r"\bwith\s+(\S+)\s+exception\b", r"with \1", synopsis.strip()).split(",")
    text = clauses[0]
    for clause in clauses[1:]:
        op, rest = clause.strip().split(None, 1)
        text = f"({text}) {op} ({rest})"
    words = [w if w in "()" or w.lower() in ("and", "or", "with") else spdx_name(w)
             for w in re.findall(r"[()]|[^\s()]+", text)]
    return str(LICENSING.parse(" ".join(words)).simplify())


def dep5(part, sources):
    """[(sources, stanza, stand-alone licence paragraphs it needs, its SPDX
    expression)] for the stanzas the sources select (DEP-5's last match;
    "*" for the whole tree's), in the file's order; and {licence: text}."""
    path = COPYRIGHT.format(part.package)
    with open(path, encoding="utf-8") as f:
        doc = Copyright(f, strict=False)
    paragraphs = list(doc.all_files_paragraphs())
    standalone = {p.license.synopsis: p for p in doc.all_license_paragraphs()}
    chosen = {}
    for source in sorted(sources):
        stanza = (next((p for p in paragraphs if p.files == ("*",)), None) if source == "*"
                  else doc.find_files_paragraph(source))
        if stanza is None:
            fail(f"{path} has no stanza for {source}")
        chosen.setdefault(paragraphs.index(stanza), (stanza, []))[1].append(source)
    blocks, texts = [], OrderedDict()
    for _, (stanza, covered) in sorted(chosen.items()):
        synopsis = stanza.license.synopsis.strip()
        names = re.split(r"\s*,?\s+(?:and|or)\s+", re.sub(r"\s+with\s+\S+\s+exception\b", "", synopsis))
        if len(names) == 1 and stanza.license.text:
            texts[names[0]] = stanza.license.text
            names = []
        for name in names:
            if name not in standalone:
                fail(f"{path} gives no text for the licence {name}")
            texts[name] = standalone[name].license.text
        blocks.append((covered, stanza.dump().strip("\n"), [standalone[n].dump().strip("\n") for n in names],
                       spdx(synopsis)))
    return blocks, texts


def licence_of(part, sources, objects):
    """The part's SPDX expression, {DEP-5 licence name: its text}, and the
    stanzas it comes from (dep5's; none for a part with a licence of its
    own)."""
    if part.licence:
        return " AND ".join([part.licence, *sorted({part.members[m] for _, m in objects if m in part.members})]), {}, []
    blocks, texts = dep5(part, sources)
    return str(LICENSING.parse(" AND ".join(f"({b[3]})" for b in blocks)).simplify()), texts, blocks


def licences(expression, texts):
    """CycloneDX's licences: all of them, each by SPDX id or by name with its
    text (a LicenseRef has no text anywhere else), when all apply; else the
    one expression."""
    if re.search(r"[()]| OR | WITH ", expression):
        return [{"expression": expression}]
    named = {spdx_name(n): n for n in texts if spdx_name(n).startswith("LicenseRef-")}
    return [{"license": OrderedDict([("name", named[k]), ("text", {"content": texts[named[k]]})])}
            if k in named else {"license": {"id": k}} for k in expression.split(" AND ")]


def gcc_notice(package_name):
    """GCC's copyright statement, which libraries have the runtime library
    exception, and its text, from the package's (prose) copyright file."""
    with open(COPYRIGHT.format(package_name), encoding="utf-8") as f:
        text = f.read()
    pieces = []
    for start, end in ((r"^GCC is Copyright", r"^The libbacktrace library"),
                       (r"^GCC RUNTIME LIBRARY EXCEPTION", r"^libquadmath/")):
        m = re.search(rf"({start}.*?)(?={end})", text, re.S | re.M)
        if m is None:
            fail(f"{COPYRIGHT.format(package_name)} has no part from {start!r} to {end!r}")
        pieces.append(m.group(1).strip("\n"))
    return "\n\n".join(pieces)
