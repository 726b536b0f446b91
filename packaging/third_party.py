#!/usr/bin/python3
"""What vnc-restart.exe carries besides its own code, derived from the
linker's map of the exe (-Wl,-Map), and what the release says about it.

  third_party.py notices --map MAP --out TXT
      THIRD-PARTY-NOTICES.txt: for each statically linked part, the
      copyright statements and licence texts that its licence asks to go
      with every binary copy, copied from the copyright file of the Debian
      package it came from, never retyped.
  third_party.py sbom --map MAP --exe EXE --version X.Y.Z --commit SHA
                      --epoch SECONDS --homepage URL --out JSON
      A CycloneDX 1.6 SBOM: vnc-restart, with the SHA-256 of the exe as
      shipped and the commit it was built from, and each part with the
      version of its Debian package, its licence as an SPDX expression and
      its package URL. Its time is SOURCE_DATE_EPOCH and its serial number
      derived from its content, so two builds of one commit give the same
      bytes.
  third_party.py parts --map MAP
      The parts and the files of each that the link used, one per line.

The parts come from the map alone: every object the linker loaded and
every archive member it took, less the project's own (below the map's
folder). Each is traced to the Debian package that owns it (dpkg-query)
and, for the MinGW-w64 runtime and winpthreads, to the source files it was
compiled from (its DWARF line table), which select the stanzas of the
package's machine-readable copyright file that apply. A file that belongs
to no part below, or a source file that no stanza covers, fails the
build: nothing is shipped without its notice.
"""
import argparse
import fnmatch
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid
from collections import OrderedDict

OBJDUMP = "x86_64-w64-mingw32-objdump"
AR = "x86_64-w64-mingw32-ar"
# The MinGW-w64 packages' sources, as their DWARF names them (relative to
# the source tree they were built from).
MINGW_DEV = "mingw-w64-x86-64-dev"
GCC_NOTICE = "gcc"
# How an import library stands among the sources: the copyright file's
# stanza for the whole tree ("Files: *") covers it.
IMPORT_LIBRARY = "import library "

# Each part: its name, what it is, the Debian package it comes from, and
# which of that package's linked files are it: by the source tree their
# code was compiled from, or (where the package keeps no such record) by
# the file's name. notice is where its licence text comes from: a DEP-5
# copyright file whose stanzas the sources select, or GCC's.
PARTS = [
    {"name": "mingw-w64-crt", "description": "the MinGW-w64 C runtime: start-up code, "
     "helpers and the import libraries of the system DLLs",
     "package": MINGW_DEV, "sources": "./mingw-w64-crt/", "import_stubs": True},
    {"name": "winpthreads", "description": "the MinGW-w64 POSIX threads library, "
     "which libstdc++ is built on",
     "package": MINGW_DEV, "sources": "./mingw-w64-libraries/winpthreads/"},
    {"name": "libgcc", "description": "GCC's low-level runtime library: stack probes, "
     "constructors, unwinding and thread-local storage",
     "package": "gcc-mingw-w64-x86-64-posix", "files": ["libgcc.a", "libgcc_eh.a", "crtbegin.o", "crtend.o"],
     "notice": GCC_NOTICE, "license": "GPL-3.0-or-later WITH GCC-exception-3.1"},
    {"name": "libstdc++", "description": "GCC's C++ standard library",
     "package": "g++-mingw-w64-x86-64-posix", "files": ["libstdc++.a"],
     "notice": GCC_NOTICE, "license": "GPL-3.0-or-later WITH GCC-exception-3.1"},
]

# DEP-5 licence names as SPDX has them; a name missing here becomes a
# LicenseRef- of its own.
SPDX = {"ZPL-2.1": "ZPL-2.1", "expat": "MIT", "BSD-3-clause": "BSD-3-Clause",
        "BSD-3-clause-Lockless": "BSD-3-Clause", "BSD-2-clause-NetBSD": "BSD-2-Clause-NetBSD",
        "ISC": "ISC", "public-domain": "LicenseRef-public-domain", "GPL-2+": "GPL-2.0-or-later",
        "GPL-3+": "GPL-3.0-or-later", "LGPL-2+": "LGPL-2.0-or-later", "LGPL-2.1+": "LGPL-2.1-or-later"}


def fail(message):
    sys.exit(f"third_party.py: {message}")


# ---- the map


def linked_files(map_path):
    """The inputs the link used that are not the project's own: {path:
    [members]} for archives (the members it took), {path: []} for objects."""
    base = os.path.dirname(os.path.abspath(map_path))
    with open(map_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if "Archive member included to satisfy reference by file" not in text:
        fail(f"{map_path} is no linker map")
    used = OrderedDict()

    def ours(path):
        return os.path.commonpath([base, path]) == base

    section = text.split("Archive member included to satisfy reference by file (symbol)", 1)[1]
    section = re.split(r"^(?:Discarded input sections|Memory Configuration|Allocating common symbols)",
                       section, maxsplit=1, flags=re.M)[0]
    for line in section.splitlines():
        m = re.match(r"^(\S[^(]*\.a)\(([^)]+)\)", line)
        if m:
            path = os.path.normpath(os.path.join(base, m.group(1)))
            if not ours(path):
                used.setdefault(path, []).append(m.group(2))
    for m in re.finditer(r"^LOAD (.+)$", text, re.M):
        path = m.group(1).strip()
        if path.endswith(".a") or " " in path:  # archives above; "dll stuff", "linker stubs"
            continue
        path = os.path.normpath(os.path.join(base, path))
        if not ours(path):
            used.setdefault(path, [])
    return used


def owners(paths):
    """The Debian package that owns each path."""
    found = {}
    for path in paths:
        for candidate in (path, os.path.realpath(path)):
            r = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True, check=False)
            if r.returncode == 0:
                found[path] = r.stdout.split(":", 1)[0].strip()
                break
        else:
            fail(f"the link used {path}, which no Debian package owns: no notice can be derived for it")
    return found


def package_version(package):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}\t${Architecture}", package],
                       capture_output=True, text=True, check=True)
    version, arch = r.stdout.split("\t")
    return version, arch


def sources_of(objects):
    """For each object file: (the source file it was compiled from, all
    source-tree files its line table names, whether it is an import stub),
    from one objdump of its section headers and its DWARF; (None, [], ...)
    for one without DWARF. Paths as the package's build recorded them. An
    import stub, made by dlltool, holds import data (.idata$ sections) and
    a jump, no code compiled from a source file."""
    out = subprocess.run([OBJDUMP, "-h", "--dwarf=rawline", *objects], capture_output=True,
                         text=True, check=True).stdout
    found = {o: (None, [], False) for o in objects}
    # objdump starts each file with "PATH:     file format pe-x86-64".
    chunks = re.split(r"^(\S.*?):\s+file format \S+$", out, flags=re.M)
    for path, body in zip(chunks[1::2], chunks[2::2]):
        dirs, files = {}, []
        for table in re.finditer(r"The Directory Table.*?\n(.*?)\n\n The File Name Table.*?\n(.*?)\n\n",
                                 body, re.S):
            dirs = {int(i): d for i, d in re.findall(r"^\s+(\d+)\s+\(.*?\):\s*(\S+)$", table.group(1), re.M)}
            for i, name in re.findall(r"^\s+\d+\s+(\d+)\s+\(.*?\):\s*(\S+)$", table.group(2), re.M):
                files.append(os.path.normpath(os.path.join(dirs.get(int(i), ""), name)))
        tree = sorted({"./" + f for f in files if not f.startswith("/")})
        unit = next((f for f in tree if f.endswith((".c", ".cc", ".cpp", ".S", ".s"))), None)
        found[path] = (unit, tree, re.search(r"^\s*\d+ \.idata\$", body, re.M) is not None)
    return found


def parts(map_path):
    """[(part, version, arch, {file: [members]}, [source files])] for the
    parts the link used, in the order of PARTS."""
    used = linked_files(map_path)
    owner = owners(list(used))
    taken = {p["name"]: (OrderedDict(), set()) for p in PARTS}
    with tempfile.TemporaryDirectory(prefix="vnc-parts-") as work:
        for n, (path, members) in enumerate(used.items()):
            package = owner[path]
            candidates = [p for p in PARTS if p["package"] == package]
            if not candidates:
                fail(f"the link used {path} from {package}, which has no notice and no SBOM entry")
            by_name = [p for p in candidates if os.path.basename(path) in p.get("files", [])]
            if by_name:
                files, _ = taken[by_name[0]["name"]]
                files.setdefault(path, []).extend(members)
                continue
            if not any("sources" in p for p in candidates):
                fail(f"the link used {path} from {package}, which no part names")
            # Objects with their sources recorded: traced one by one.
            if members:
                where = os.path.join(work, str(n))
                os.makedirs(where)
                subprocess.run([AR, "x", path, *members], cwd=where, check=True)
                objects = {os.path.join(where, m): m for m in members}
            else:
                objects = {path: None}
            recorded = sources_of(list(objects))
            for obj, member in objects.items():
                unit, tree, stub = recorded[obj]
                part = None
                if unit is not None:
                    part = next((p for p in candidates if unit.startswith(p.get("sources", "\0"))), None)
                elif stub:
                    part = next((p for p in candidates if p.get("import_stubs")), None)
                if part is None:
                    fail(f"the link used {member or path} ({unit or 'no source recorded'}) "
                         f"from {package}, which no part covers")
                files, sources = taken[part["name"]]
                files.setdefault(path, [])
                if member is not None:
                    files[path].append(member)
                sources.update(f for f in tree if f.startswith(part["sources"]))
                if unit is None:
                    # Made by dlltool from the runtime's lists of each
                    # DLL's exports, which no stanza names on their own.
                    sources.add(IMPORT_LIBRARY + os.path.basename(path))
    result = []
    for p in PARTS:
        files, sources = taken[p["name"]]
        if files:
            version, arch = package_version(p["package"])
            result.append((p, version, arch, files, sorted(sources)))
    return result


# ---- the packages' copyright files


def copyright_file(package):
    return f"/usr/share/doc/{package}/copyright"


def dep5(path):
    """The paragraphs of a machine-readable copyright file, each as
    {"fields": {field: [its lines]}, "text": the paragraph as written}."""
    with open(path, encoding="utf-8") as f:
        paragraphs = [p for p in re.split(r"\n\s*\n", f.read()) if p.strip()]
    out = []
    for text in paragraphs:
        fields = {}
        current = None
        for line in text.splitlines():
            m = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
            if m and not line[0].isspace():
                current = m.group(1)
                fields[current] = [m.group(2)]
            elif current is not None:
                fields[current].append(line.strip())
        out.append({"fields": fields, "text": text.strip("\n")})
    if not out or "Format" not in out[0]["fields"]:
        fail(f"{path} is not a machine-readable copyright file")
    return out


def stanza_for(paragraphs, source):
    """The last Files paragraph whose patterns match source, as DEP-5 says;
    for an import library, the paragraph for the whole tree."""
    if source.startswith(IMPORT_LIBRARY):
        return next((p for p in paragraphs if p["fields"].get("Files") == ["*"]), None)
    source = source[2:] if source.startswith("./") else source
    match = None
    for p in paragraphs:
        patterns = " ".join(p["fields"].get("Files", [])).split()
        if any(fnmatch.fnmatchcase(source, pattern) for pattern in patterns):
            match = p
    return match


def licence_names(stanza):
    first = stanza["fields"]["License"][0].strip()
    return first, [n for n in re.split(r"\s+(?:and|or)\s+", first) if n]


def spdx(line):
    """A DEP-5 licence line ("BSD-2-clause-NetBSD and ISC") as an SPDX
    expression."""
    out = []
    for token in re.split(r"\s+(and|or)\s+", line.strip()):
        if token in ("and", "or"):
            out.append(token.upper())
        else:
            out.append(SPDX.get(token, "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", token)))
    return " ".join(out)


def dep5_notice(package, sources):
    """The stanzas the sources select, each with the text of its licence
    (its own, or the stand-alone licence paragraph it names), as the
    copyright file has them; and the licences as one SPDX expression."""
    paragraphs = dep5(copyright_file(package))
    standalone = {p["fields"]["License"][0].strip(): p["text"] for p in paragraphs
                  if "License" in p["fields"] and "Files" not in p["fields"]}
    chosen = OrderedDict()
    for source in sources:
        stanza = stanza_for(paragraphs, source)
        if stanza is None:
            fail(f"{copyright_file(package)} covers no stanza for {source}")
        chosen.setdefault(stanza["text"], (stanza, []))[1].append(
            source[2:] if source.startswith("./") else source)
    blocks, licences = [], []
    for stanza, files in chosen.values():
        line, names = licence_names(stanza)
        licences.append(spdx(line))
        block = stanza["text"]
        if len(stanza["fields"]["License"]) == 1:  # the text is in its own paragraph
            for name in names:
                if name not in standalone:
                    fail(f"{copyright_file(package)} gives no text for the licence {name}")
                block += "\n\n" + standalone[name]
        blocks.append((files, block))
    expression = " AND ".join(sorted(set(f"({e})" if " " in e else e for e in licences)))
    return blocks, expression


def gcc_notice(package):
    """GCC's copyright statement, which of its libraries are under the GCC
    Runtime Library Exception, and the exception's text, from the
    package's copyright file."""
    path = copyright_file(package)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    pieces = []
    for start, end in ((r"^GCC is Copyright", r"^The libbacktrace library"),
                       (r"^GCC RUNTIME LIBRARY EXCEPTION", r"^libquadmath/")):
        m = re.search(rf"({start}.*?)(?={end})", text, re.S | re.M)
        if m is None:
            fail(f"{path} has no part that starts {start!r} and ends before {end!r}")
        pieces.append(m.group(1).strip("\n"))
    return "\n\n".join(pieces)


# ---- the outputs

RULE = "=" * 72


def wrap(text):
    return textwrap.wrap(text, 72, break_on_hyphens=False, break_long_words=False)


def notices(map_path):
    used = parts(map_path)
    out = ["vnc-restart.exe: third-party notices", "",
           "vnc-restart.exe is linked statically with the parts of the MinGW-w64",
           "toolchain listed below, as the Debian packages named there ship them.",
           "Their licences ask that these notices go with every copy of the",
           "program; they are copied from each package's copyright file",
           "(/usr/share/doc/<package>/copyright). vnc-restart itself is under the",
           "MIT licence (LICENSE).", ""]
    gcc_shown = None  # the part whose notice holds GCC's text
    for part, version, _, files, sources in used:
        linked = "; ".join(os.path.basename(f) + (f" ({len(m)} members)" if m else "")
                           for f, m in files.items())
        out += [RULE, *wrap(f"{part['name']}: {part['description']}."),
                f"From the Debian package {part['package']} {version}.",
                *wrap(f"Linked: {linked}."), RULE, ""]
        if part.get("notice") == GCC_NOTICE:
            out += [*wrap(f"Licence: {part['license']}. The GCC Runtime Library Exception lets "
                          "a program compiled with GCC be conveyed under terms of its own choice; "
                          "it asks for no notice. It is stated here for completeness:"), ""]
            if gcc_shown:
                out += [f"(The same text as for {gcc_shown} above.)", ""]
            else:
                out += [gcc_notice(part["package"]), ""]
                gcc_shown = part["name"]
            continue
        blocks, expression = dep5_notice(part["package"], sources)
        out += [*wrap(f"Licence: {expression}"), ""]
        for covered, block in blocks:
            out += [*wrap("Used here: " + ", ".join(covered) + "."), "", block, ""]
    return "\r\n".join(line.rstrip() for line in "\n".join(out).split("\n")) + "\r\n"


def purl(package, version, arch):
    quoted = re.sub(r"[^A-Za-z0-9.~_-]", lambda m: "%{:02X}".format(ord(m.group(0))), version)
    release = {}
    with open("/etc/os-release") as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            release[k] = v.strip('"')
    return f"pkg:deb/debian/{package}@{quoted}?arch={arch}&distro=debian-{release.get('VERSION_ID', '')}"


def sbom(a):
    used = parts(a.map)
    with open(a.exe, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    components, refs = [], []
    for part, version, arch, files, sources in used:
        licence = part.get("license") or dep5_notice(part["package"], sources)[1]
        ref = f"{part['name']}@{version}"
        refs.append(ref)
        components.append(OrderedDict([
            ("type", "library"), ("bom-ref", ref), ("name", part["name"]), ("version", version),
            ("description", part["description"]),
            ("licenses", [{"expression": licence}]),
            ("purl", purl(part["package"], version, arch)),
            ("properties", [{"name": "vnc-restart:linked", "value": f} for f in files]),
        ]))
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(a.epoch))
    bom = OrderedDict([
        ("$schema", "http://cyclonedx.org/schema/bom-1.6.schema.json"),
        ("bomFormat", "CycloneDX"), ("specVersion", "1.6"),
        ("serialNumber", None), ("version", 1),
        ("metadata", OrderedDict([
            ("timestamp", stamp),
            ("tools", {"components": [{"type": "application", "name": "packaging/third_party.py",
                                       "version": a.version}]}),
            ("component", OrderedDict([
                ("type", "application"), ("bom-ref", f"vnc-restart@{a.version}"),
                ("name", "vnc-restart"), ("version", a.version),
                ("description", "Restarts the uvnc_service Windows service"),
                ("licenses", [{"license": {"id": "MIT"}}]),
                ("hashes", [{"alg": "SHA-256", "content": digest}]),
                ("externalReferences", [{"type": "vcs", "url": a.homepage, "comment": f"commit {a.commit}"}]),
                ("properties", [{"name": "vnc-restart:file", "value": os.path.basename(a.exe)},
                                {"name": "vnc-restart:commit", "value": a.commit}]),
            ])),
        ])),
        ("components", components),
        ("dependencies", [{"ref": f"vnc-restart@{a.version}", "dependsOn": refs}]
         + [{"ref": r, "dependsOn": []} for r in refs]),
    ])
    # The serial number names this content: the same BOM, the same number.
    bom["serialNumber"] = "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL, "vnc-restart sbom " + hashlib.sha256(
        json.dumps(bom, sort_keys=True).encode()).hexdigest()))
    return json.dumps(bom, indent=2, ensure_ascii=False) + "\n"


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    n = sub.add_parser("notices")
    n.add_argument("--map", required=True)
    n.add_argument("--out", required=True)
    s = sub.add_parser("sbom")
    for option in ("--map", "--exe", "--version", "--commit", "--homepage", "--out"):
        s.add_argument(option, required=True)
    s.add_argument("--epoch", type=int, required=True)
    p = sub.add_parser("parts")
    p.add_argument("--map", required=True)
    a = ap.parse_args()
    if a.what == "parts":
        for part, version, _, files, _ in parts(a.map):
            for f, members in files.items():
                print(f"{part['name']}\t{part['package']}\t{version}\t{f}\t{len(members)}")
        return
    text = notices(a.map) if a.what == "notices" else sbom(a)
    with open(a.out, "w", encoding="utf-8", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()
