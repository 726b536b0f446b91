#!/usr/bin/python3
"""What vnc-restart.exe carries besides its own code, from the linker's map
of the exe (-Wl,-Map), and what the release says about it:

  third_party.py notices --map MAP --out TXT
  third_party.py sbom --map MAP --exe EXE --version X.Y.Z --commit SHA
                      --epoch SECONDS --supplier NAME [--source-url URL] --out JSON

Each object the link loaded and each archive member it took, less the
project's own, is traced to the Debian package that owns it and to one
part of that package (PARTS), by the source tree its DWARF names or by its
file's name. The sources select the stanzas of the package's copyright
file, read with python3-debian as Debian reads it; the notices quote them.
The SBOM (CycloneDX 1.6) has each package, its parts with their licences
and where they were found, and which part needs which, from the symbols.
Anything linked that no part or stanza accounts for stops the release.
"""
import argparse
import functools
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
from collections import OrderedDict, namedtuple

from debian.copyright import Copyright
from license_expression import get_spdx_licensing

LICENSING = get_spdx_licensing()
COPYRIGHT = "/usr/share/doc/{}/copyright"
GCC_RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"
DEBIAN = OrderedDict([("name", "Debian"), ("url", ["https://www.debian.org/"])])
TRIVY = "aquasecurity:trivy:"

# A part of a Debian package: its files, by the source tree they were
# compiled from or by name; import_stubs takes the import libraries' stubs
# (dlltool's, with no source); licence, where the copyright file is prose
# rather than DEP-5; members whose licence adds to the rest's.
Part = namedtuple("Part", "name description package sources files import_stubs licence members",
                  defaults=(None, (), False, None, {}))
PARTS = [
    Part("mingw-w64-crt", "the MinGW-w64 C runtime: start-up code, helpers and the import libraries "
         "of the system DLLs", "mingw-w64-x86-64-dev", sources="mingw-w64-crt/", import_stubs=True),
    Part("winpthreads", "the MinGW-w64 POSIX threads library, which libstdc++ is built on",
         "mingw-w64-x86-64-dev", sources="mingw-w64-libraries/winpthreads/"),
    Part("libgcc", "GCC's low-level runtime library: stack probes, constructors, unwinding and "
         "thread-local storage", "gcc-mingw-w64-x86-64-posix",
         files=("libgcc.a", "libgcc_eh.a", "crtbegin.o", "crtend.o"), licence=GCC_RUNTIME),
    # Its demangler is libiberty's cp-demangle.c, under the older exception.
    Part("libstdc++", "GCC's C++ standard library", "g++-mingw-w64-x86-64-posix", files=("libstdc++.a",),
         licence=GCC_RUNTIME, members={"cp-demangle.o": "GPL-2.0-or-later WITH GCC-exception-2.0"}),
]
# The upstream projects' CPE names, by Debian source package: GCC's as
# NVD's dictionary has it, MinGW-w64's in NVD's form for a project.
CPE = {"mingw-w64": "mingw-w64_project:mingw-w64", "gcc-12": "gnu:gcc"}


def fail(message):
    sys.exit(f"third_party.py: {message}")


def run(*argv, cwd=None):
    return subprocess.run(argv, cwd=cwd, capture_output=True, text=True, check=True).stdout


# ---- the link


def linked(map_path):
    """{path: [members]}: the archives the link took members from, and the
    objects it loaded; and the map's folder, below which all is ours."""
    base = os.path.dirname(os.path.abspath(map_path))
    with open(map_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    head = "Archive member included to satisfy reference by file (symbol)"
    if head not in text:
        fail(f"{map_path} is no linker map")
    section = re.split(r"^(?:Discarded input sections|Memory Configuration|Allocating common symbols)",
                       text.split(head, 1)[1], maxsplit=1, flags=re.M)[0]
    used = OrderedDict()
    for m in re.finditer(r"^(\S[^(\s]*\.a)\(([^)]+)\)", section, re.M):
        used.setdefault(os.path.normpath(os.path.join(base, m.group(1))), []).append(m.group(2))
    for m in re.finditer(r"^LOAD (\S+\.(?:o|obj))$", text, re.M):
        used.setdefault(os.path.normpath(os.path.join(base, m.group(1))), [])
    return used, base


def sources_of(objects):
    """{object: (its compilation unit, the tree's files its line table
    names, whether it is an import stub: .idata$ sections, no lines)}."""
    out = run("x86_64-w64-mingw32-objdump", "-h", "--dwarf=rawline", *objects)
    found = {}
    chunks = re.split(r"^(\S.*?):\s+file format \S+$", out, flags=re.M)
    for path, body in zip(chunks[1::2], chunks[2::2]):
        files = []
        for table in re.finditer(r"The Directory Table.*?\n(.*?)\n\n The File Name Table.*?\n(.*?)\n\n", body, re.S):
            dirs = dict(re.findall(r"^\s+(\d+)\s+\(.*?\):\s*(\S+)$", table.group(1), re.M))
            files += [os.path.normpath(os.path.join(dirs.get(i, ""), name)) for i, name in
                      re.findall(r"^\s+\d+\s+(\d+)\s+\(.*?\):\s*(\S+)$", table.group(2), re.M)]
        tree = sorted({f for f in files if not f.startswith("/")})
        unit = next((f for f in tree if f.endswith((".c", ".cc", ".cpp", ".S", ".s"))), None)
        found[path] = (unit, tree, re.search(r"^\s*\d+ \.idata\$", body, re.M) is not None)
    return found


def owner(path):
    for candidate in (path, os.path.realpath(path)):
        r = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True, check=False)
        if r.returncode == 0:
            return r.stdout.split(":", 1)[0].strip()
    return fail(f"the link used {path}, which no Debian package owns: no notice can be derived for it")


@functools.lru_cache(maxsize=None)
def package(name):
    """A Debian package as dpkg-query has it: version, architecture, source
    package and version, and Built-Using [(source, version)]."""
    v, arch, source, built = run("dpkg-query", "-W", "-f=${Version}\t${Architecture}\t${Source}\t${Built-Using}",
                                 name).split("\t")
    src, _, src_version = source.partition(" ")
    return {"name": name, "version": v, "arch": arch, "source": src or name,
            "source_version": src_version.strip("()") or v,
            "built_using": re.findall(r"([^\s,(]+) \(= ([^)]+)\)", built)}


def parts(map_path):
    """[(part, {file: [members]}, {source files}, [objects])] for the parts
    the link used, in PARTS's order; and the project's own objects. An
    object is (file, member or None)."""
    used, base = linked(map_path)
    taken = OrderedDict((p.name, (OrderedDict(), set(), [])) for p in PARTS)
    own = []
    with tempfile.TemporaryDirectory(prefix="vnc-parts-") as work:
        for n, (path, members) in enumerate(used.items()):
            keys = [(path, m) for m in members] or [(path, None)]
            if os.path.commonpath([base, path]) == base:
                own += keys
                continue
            name = owner(path)
            candidates = [p for p in PARTS if p.package == name]
            by_name = [p for p in candidates if os.path.basename(path) in p.files]
            if by_name:
                taken[by_name[0].name][0][path] = members
                taken[by_name[0].name][2].extend(keys)
                continue
            if not any(p.sources for p in candidates):
                fail(f"the link used {path} from {name}, which no part names")
            where = os.path.join(work, str(n))
            os.makedirs(where)
            if members:
                run("x86_64-w64-mingw32-ar", "x", path, *members, cwd=where)
            extracted = {os.path.join(where, k[1]) if k[1] else path: k for k in keys}
            for obj, (unit, tree, stub) in sources_of(list(extracted)).items():
                part = next((p for p in candidates if unit and p.sources and unit.startswith(p.sources)),
                            None if unit or not stub else next((p for p in candidates if p.import_stubs), None))
                if part is None:
                    fail(f"the link used {extracted[obj]} ({unit or 'no source recorded'}), which no part covers")
                files, sources, objects = taken[part.name]
                files.setdefault(path, []).extend([extracted[obj][1]] if extracted[obj][1] else [])
                objects.append(extracted[obj])
                # An import library is made from the runtime's lists of each
                # DLL's exports: the whole tree's stanza covers it.
                sources.update([f for f in tree if f.startswith(part.sources)] if unit else ["*"])
    return [(p, *taken[p.name]) for p in PARTS if taken[p.name][0]], own


def graph(found, own):
    """{part name, or None for the exe: [the parts it needs]}: an object
    needs the part whose object defines a symbol it leaves undefined and
    does not define itself. What the runtime calls back (main) is the
    exe's to give, not a need."""
    node = {k: p.name for p, _, _, objects in found for k in objects}
    node.update({k: None for k in own})
    table = {k: (set(), set()) for k in node}
    for path in OrderedDict.fromkeys(p for p, _ in node):
        archive = any(m for p, m in node if p == path)
        for line in run("x86_64-w64-mingw32-nm", "-A", path).splitlines():  # PATH:[MEMBER:]VALUE TYPE NAME
            member, rest = line[len(path) + 1:].split(":", 1) if archive else (None, line[len(path) + 1:])
            fields = rest.split()
            if (path, member) in table and len(fields) >= 2 and len(fields[-2]) == 1:
                if fields[-2] in "Uw" or fields[-2].isupper():
                    table[(path, member)][fields[-2] in "Uw"].add(fields[-1])
    definers = {}
    for key, (defined, _) in table.items():
        for name in defined if node[key] else ():
            definers.setdefault(name, set()).add(node[key])
    needs = {n: set() for n in node.values()}
    for key, (defined, undefined) in table.items():
        for name in undefined - defined:
            needs[node[key]] |= definers.get(name, set()) - {node[key]}
    return {k: sorted(v) for k, v in needs.items()}


# ---- licences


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


# ---- the outputs


def wrap(text):
    return textwrap.wrap(text, 72, break_on_hyphens=False, break_long_words=False)


def notices(map_path):
    rule = "=" * 72
    out = ["vnc-restart.exe: third-party notices", "",
           *wrap("vnc-restart.exe is linked statically with the parts of the MinGW-w64 toolchain listed "
                 "below, as the Debian packages named there ship them. Their licences ask that these notices "
                 "go with every copy of the program; they are copied from each package's copyright file "
                 "(/usr/share/doc/<package>/copyright). vnc-restart itself is under the MIT licence (LICENSE)."),
           ""]
    gcc_shown = None
    for part, files, sources, objects in parts(map_path)[0]:
        listed = "; ".join(os.path.basename(f) + (f" ({len(m)} members)" if m else "") for f, m in files.items())
        out += [rule, *wrap(f"{part.name}: {part.description}."),
                f"From the Debian package {part.package} {package(part.package)['version']}.",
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


def purl(pkg, distro):
    """pkg:deb/debian/NAME@VERSION?arch=&distro=&upstream=SOURCE[@VERSION] in
    the purl library's canonical form: '+' is %2B in a name, '@' %40 in a
    qualifier; an epoch's ':' and a version's '+' stay."""
    def q(s, safe=""):
        return re.sub(rf"[^A-Za-z0-9.~_{safe}-]", lambda m: "%{:02X}".format(ord(m.group(0))), s)
    qualifiers = [("arch", pkg["arch"]), ("distro", distro)]
    if (pkg["source"], pkg["source_version"]) != (pkg["name"], pkg["version"]):
        qualifiers.append(("upstream", pkg["source"] + (
            "" if pkg["source_version"] == pkg["version"] else "@" + pkg["source_version"])))
    return f"pkg:deb/debian/{q(pkg['name'])}@{q(pkg['version'], ':+')}?" + "&".join(
        f"{k}={q(v, ':')}" for k, v in qualifiers)


def upstream_version(version):
    return re.sub(r"-[^-]*$", "", version.split(":", 1)[-1])


def deb(pkg, distro, description, **extra):
    """A Debian package's component. Trivy matches it to Debian's advisories
    by the source package it reads from its properties; grype by purl's
    upstream=; NVD by the CPE."""
    epoch, _, rest = pkg["source_version"].rpartition(":")
    version, _, release = rest.rpartition("-") if "-" in rest else (rest, "", "")
    props = [("SrcName", pkg["source"]), ("SrcVersion", version)] + [
        (k, v) for k, v in (("SrcRelease", release), ("SrcEpoch", epoch)) if v]
    c = OrderedDict([("type", "library"), ("bom-ref", purl(pkg, distro)), ("supplier", DEBIAN),
                     ("name", pkg["name"]), ("version", pkg["version"]), ("description", description)])
    if pkg["source"] in CPE:
        c["cpe"] = f"cpe:2.3:a:{CPE[pkg['source']]}:{upstream_version(pkg['source_version'])}:*:*:*:*:*:*:*"
    c["purl"] = c["bom-ref"]
    c["properties"] = [{"name": TRIVY + k, "value": v} for k, v in props] + [
        {"name": "vnc-restart:built-using", "value": f"{n} (= {v})"} for n, v in pkg["built_using"]]
    c.update(extra)
    return c


def sbom(a):
    found, own = parts(a.map)
    with open("/etc/os-release", encoding="utf-8") as f:
        release = {k: v.strip('"') for k, _, v in (line.strip().partition("=") for line in f if "=" in line)}
    distro = release["ID"] + ("-" + release["VERSION_ID"] if release.get("VERSION_ID") else "")
    with open(a.exe, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    ref = {p.name: f"{p.package}/{p.name}" for p, *_ in found}
    ref[None] = f"vnc-restart@{a.version}"
    packages, built_from = OrderedDict(), OrderedDict()
    for part, files, sources, objects in found:
        pkg = package(part.package)
        if part.package not in packages:
            packages[part.package] = deb(pkg, distro, f"The Debian package (source {pkg['source']} "
                                         f"{pkg['source_version']}) the parts below were linked from",
                                         components=[])
            for name, version in pkg["built_using"]:
                built_from.setdefault((name, version), []).append(pkg["name"])
        origin = (pkg["built_using"] or [(pkg["source"], pkg["source_version"])])[0]
        packages[part.package]["components"].append(OrderedDict([
            ("type", "library"), ("bom-ref", ref[part.name]), ("supplier", DEBIAN), ("name", part.name),
            ("version", upstream_version(origin[1])), ("description", part.description),
            ("licenses", licences(*licence_of(part, sources, objects)[:2])),
            ("evidence", {"occurrences": [OrderedDict(
                [("location", f)] + ([("additionalContext", "members: " + " ".join(m))] if m else []))
                for f, m in files.items()]})]))
    sources = [deb({"name": n, "version": v, "arch": "source", "source": n, "source_version": v, "built_using": []},
                   distro, f"The Debian source package {' and '.join(users)} were built with (their Built-Using): "
                   "the code of GCC in them") for (n, v), users in built_from.items()]
    system = OrderedDict([
        ("type", "operating-system"), ("bom-ref", f"os:{distro}"), ("supplier", DEBIAN), ("name", release["ID"]),
        ("version", release.get("VERSION_ID", release.get("VERSION_CODENAME", ""))),
        ("description", f"The system the release was built on ({release.get('PRETTY_NAME', distro)}), whose "
                        "packages the toolchain came from; vnc-restart.exe does not run on it")])
    exe = OrderedDict([
        ("type", "application"), ("bom-ref", ref[None]), ("supplier", {"name": a.supplier}),
        ("name", "vnc-restart"), ("version", a.version), ("description", "Restarts the uvnc_service Windows service"),
        ("licenses", [{"license": {"id": "MIT"}}]),
        # Names of its own: no public catalogue has vnc-restart.
        ("cpe", f"cpe:2.3:a:vnc-restart_project:vnc-restart:{a.version}:*:*:*:*:*:*:*"),
        ("purl", f"pkg:generic/vnc-restart@{a.version}"), ("hashes", [{"alg": "SHA-256", "content": digest}])])
    if a.source_url:
        exe["externalReferences"] = [{"type": "vcs", "url": a.source_url, "comment": f"commit {a.commit}"}]
    exe["properties"] = [{"name": "vnc-restart:file", "value": os.path.basename(a.exe)},
                         {"name": "vnc-restart:commit", "value": a.commit}]
    bom = OrderedDict([
        ("$schema", "http://cyclonedx.org/schema/bom-1.6.schema.json"),
        ("bomFormat", "CycloneDX"), ("specVersion", "1.6"), ("serialNumber", None), ("version", 1),
        ("metadata", OrderedDict([
            ("timestamp", time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(a.epoch))),
            ("tools", {"components": [{"type": "application", "name": "packaging/third_party.py",
                                       "version": a.version}]}),
            ("authors", [{"name": a.supplier}]), ("component", exe)])),
        ("components", [system, *packages.values(), *sources]),
        # The link's graph, between the exe and the parts that own linked files.
        ("dependencies", [{"ref": ref[k], "dependsOn": [ref[d] for d in v]}
                          for k, v in sorted(graph(found, own).items(), key=lambda kv: (kv[0] is not None, kv[0] or ""))]),
    ])
    # The serial number names this content: the same BOM, the same number.
    bom["serialNumber"] = "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL, "vnc-restart sbom " + hashlib.sha256(
        json.dumps(bom, sort_keys=True).encode()).hexdigest()))
    return json.dumps(bom, indent=2, ensure_ascii=False) + "\n"


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    for what in ("notices", "sbom"):
        sub.add_parser(what).add_argument("--map", required=True)
        sub.choices[what].add_argument("--out", required=True)
    for option in ("--exe", "--version", "--commit", "--supplier"):
        sub.choices["sbom"].add_argument(option, required=True)
    sub.choices["sbom"].add_argument("--epoch", type=int, required=True)
    sub.choices["sbom"].add_argument("--source-url", default="", help="where the source is published, if it is")
    a = ap.parse_args()
    text = notices(a.map) if a.what == "notices" else sbom(a)
    with open(a.out, "w", encoding="utf-8", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()
