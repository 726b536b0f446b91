#!/usr/bin/python3
"""THIRD-PARTY-NOTICES.txt: each part the link carries, the Debian package
it came from, and the stanzas of that package's copyright file that its
sources select, quoted; rendered from the link's facts (link.py's file)
and licences.py's stanzas.

  notices.py --link JSON --out TXT
"""
import argparse
import os
import textwrap

import link
from licences import gcc_notice, licence_of


def wrap(text):
    return textwrap.wrap(text, 72, break_on_hyphens=False, break_long_words=False)


def notices(facts):
    """The notices' text, for the link's facts (link.load()'s)."""
    rule = "=" * 72
    out = ["vnc-restart.exe: third-party notices", "",
           *wrap("vnc-restart.exe is linked statically with the parts of the MinGW-w64 toolchain listed "
                 "below, as the Debian packages named there ship them. Their licences ask that these notices "
                 "go with every copy of the program; they are copied from each package's copyright file "
                 "(/usr/share/doc/<package>/copyright). vnc-restart itself is under the MIT licence (LICENSE)."),
           ""]
    gcc_shown = None
    for part, files, sources, objects in facts.found:
        listed = "; ".join(os.path.basename(f) + (f" ({len(m)} members)" if m else "") for f, m in files.items())
        out += [rule, *wrap(f"{part.name}: {part.description}."),
                f"From the Debian package {part.package} {facts.packages[part.package]['version']}.",
                *wrap(f"Linked: {listed}."), rule, ""]
        expression, _, blocks = licence_of(part, sources, objects)
        if not part.licence:
            out += [*wrap(f"Licence: {expression}"), ""]
            for covered, stanza, extra, _ in blocks:
                shown = [s for s in covered if s != "*"] + (["the import libraries"] if "*" in covered else [])
                out += [*wrap("Used here: " + ", ".join(shown) + "."), "", stanza, ""]
                out += [p for e in extra for p in (e, "")]
            continue
        out += [*wrap(f"Licence: {expression}. The GCC Runtime Library Exception lets a program compiled "
                      "with GCC be conveyed under terms of its own choice; it asks for no notice. It is "
                      "stated here for completeness:"), ""]
        for member, licence in part.members.items():
            if any(m == member for _, m in objects):
                out += [*wrap(f"{member} is libiberty's demangler, under {licence}: its exception lets it "
                              "be linked into any program without restriction."), ""]
        out += [f"(The same text as for {gcc_shown} above.)" if gcc_shown else gcc_notice(part.package), ""]
        gcc_shown = gcc_shown or part.name
    return "\r\n".join(line.rstrip() for line in "\n".join(out).split("\n")) + "\r\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--link", required=True, help="the link's facts, as link.py wrote them")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    with open(a.out, "w", encoding="utf-8", newline="") as f:
        f.write(notices(link.load(a.link)))


if __name__ == "__main__":
    main()
