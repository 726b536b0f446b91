"""The release's account of what vnc-restart.exe is made of, checked
against the link itself, the packages' copyright files and dpkg, each
read here on its own terms (not through packaging/link.py, licences.py or sbom.py):

- files: every toolchain file and archive member the link map names is
  listed in exactly one part's evidence.occurrences, and nothing else is;
- packages: each part sits under the component of the Debian package that
  owns its files; every package URL, parsed by the purl project's own
  library (scripts/sbom/purls.mjs), is in canonical form and names that
  package, its version, architecture, source package and distribution as
  dpkg-query and os-release have them; each package's Built-Using source
  is a component too; the operating system is one, with trivy's source
  properties on every package; GCC and MinGW-w64 carry CPE names;
- licences: the DEP-5 stanzas that each part's sources need, chosen here
  with a glob matcher of this file's own and DEP-5's last-match rule from
  the sources the DWARF line tables name, stand word for word in the
  notices with the stand-alone licence paragraphs they name, and each of
  their licences is on the part in the SBOM (an SPDX id, or its name
  with its text), no more and no fewer; GCC's parts carry the runtime
  exception, and libstdc++ the demangler's older one when it is linked;
- the dependency graph: derived here from every linked object's
  undefined symbols and the toolchain objects that define them, it is
  the SBOM's, edge for edge;
- NTIA's minimum elements: supplier, name, version and an identifier for
  every component, the document's author and time; the exe's hash, purl,
  CPE and commit; a vcs address only when the build was given one.

One case per check, for the unsigned release and the signed one that
tests/release/build.sh made (VNC_RELEASE_WORK).
"""
import hashlib
import json
import os
import re
import subprocess
import tempfile
import time
from types import SimpleNamespace

import pytest
from license_expression import get_spdx_licensing

import project
from built import release

TOP = project.TOP
TOOL = "x86_64-w64-mingw32-"
LICENSING = get_spdx_licensing()
# GCC's copyright file is prose: its libraries' licence is stated here.
GCC_PARTS = {"libgcc", "libstdc++"}
GCC_RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"
# libstdc++.a's demangler is libiberty's cp-demangle.c.
DEMANGLER = ("libstdc++", "cp-demangle.o", "GPL-2.0-or-later WITH GCC-exception-2.0")
CPES = {"gcc": "gcc", "mingw-w64": "mingw-w64"}


def out(*argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout


# ---- the link


def link(map_path):
    """(the toolchain's linked objects as {(file, member or None)}, the
    project's own the same way), from the map alone."""
    base = os.path.dirname(os.path.abspath(map_path))
    with open(map_path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    objects = set()
    section = False
    for line in lines:
        if line.startswith("Archive member included"):
            section = True
        elif section and re.match(r"^(Discarded input sections|Memory Configuration)", line):
            section = False
        elif section and not line.startswith(" ") and "(" in line:
            archive, member = re.match(r"^(.*?\.a)\((.*?)\)", line).groups()
            objects.add((os.path.normpath(os.path.join(base, archive)), member))
        elif line.startswith("LOAD ") and not line.endswith(".a") and line.endswith(("o", ".obj")):
            objects.add((os.path.normpath(os.path.join(base, line[5:].strip())), None))
    own = {o for o in objects if os.path.commonpath([base, o[0]]) == base}
    return objects - own, own


def nm(objects):
    """{object: (defined, undefined)}, from nm's POSIX format:
    "FILE[MEMBER]: NAME TYPE ..." or "FILE: NAME TYPE ..."."""
    found = {o: (set(), set()) for o in objects}
    for path in sorted({p for p, _ in objects}):
        for line in out(TOOL + "nm", "-A", "-P", path).splitlines():
            where, _, rest = line.partition(": ")
            m = re.match(r"^(.*)\[(.*)\]$", where)
            key = (m.group(1), m.group(2)) if m else (where, None)
            fields = rest.split()
            if key in found and len(fields) >= 2:
                name, kind = fields[0], fields[1]
                if kind in ("U", "w"):
                    found[key][1].add(name)
                elif kind.isupper():
                    found[key][0].add(name)
    return found


def needs(node_of, table):
    """{node: set of nodes}: an object needs the toolchain part that defines
    what it leaves undefined and does not define itself."""
    definers = {}
    for obj, (defined, _) in table.items():
        if node_of[obj] is not None:
            for name in defined:
                definers.setdefault(name, set()).add(node_of[obj])
    graph = {n: set() for n in node_of.values()}
    for obj, (defined, undefined) in table.items():
        for name in undefined - defined:
            graph[node_of[obj]] |= definers.get(name, set()) - {node_of[obj]}
    return graph


def tree_sources(objects, work):
    """{object: the source-tree files (./...) it was compiled from: its
    compilation unit, and each file whose lines its code has}, from
    objdump's debug information and decoded line tables."""
    files = {}
    for n, path in enumerate(sorted({p for p, _ in objects})):
        members = sorted(m for p, m in objects if p == path and m)
        where = os.path.join(work, str(n))
        os.makedirs(where)
        if members:
            subprocess.run([TOOL + "ar", "x", path, *members], cwd=where, check=True)
        files.update({os.path.join(where, m): (path, m) for m in members})
        if (path, None) in objects:
            files[path] = (path, None)
    text = out(TOOL + "objdump", "--dwarf=info", "--dwarf=decodedline", *files)
    found = {o: set() for o in objects}
    current, unit = None, False
    for line in text.splitlines():
        m = re.match(r"^(\S+):\s+file format \S+$", line)
        if m:
            current = found[files[m.group(1)]]
        elif "(DW_TAG_compile_unit)" in line:
            unit = True
        elif unit and re.match(r"^\s+<\w+>\s+DW_AT_name\s", line):
            if not line.split()[-1].startswith("/"):
                current.add(os.path.normpath(line.split()[-1]))
            unit = False
        elif re.match(r"^\./\S+:$", line):
            current.add(os.path.normpath(line[:-1]))
    return found


# ---- the copyright files


def paragraphs(path):
    """A DEP-5 file's paragraphs: (fields {name: first line}, the licence
    text below a License field, the paragraph as written)."""
    with open(path, encoding="utf-8") as f:
        raw = re.split(r"\n[ \t]*\n", f.read().strip("\n"))
    result = []
    for text in raw:
        fields, current, body = {}, None, []
        for line in text.split("\n"):
            m = re.match(r"^([A-Za-z][A-Za-z0-9-]*):[ \t]*(.*)$", line)
            if m:
                current = m.group(1)
                fields[current] = [m.group(2)]
            elif current:
                fields[current].append(line)
        licence = fields.get("License", [""])
        body = "\n".join("" if l.strip() == "." else l[1:] if l.startswith(" ") else l for l in licence[1:])
        result.append(({k: " ".join(v) if k == "Files" else v[0] for k, v in fields.items()},
                       body.strip("\n"), text))
    return result


def glob(pattern):
    """DEP-5's Files patterns: * is any run of characters, / included; ? is
    one; a backslash escapes *, ? or itself; all else is literal."""
    out_ = ""
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern):
            out_ += re.escape(pattern[i + 1])
            i += 1
        else:
            out_ += ".*" if c == "*" else "." if c == "?" else re.escape(c)
        i += 1
    return re.compile(out_ + r"\Z", re.S)


def stanza(doc, source):
    """The last Files paragraph that matches source; for a file with no
    source (an import stub), the whole tree's."""
    chosen = None
    for p in doc:
        patterns = p[0].get("Files", "").split()
        if source is None and patterns == ["*"] or source and any(glob(x).match(source) for x in patterns):
            chosen = p
    return chosen


def spdx_id(name):
    """The SPDX id a Debian licence short name stands for, or None."""
    for guess in (name, "MIT" if name.lower() == "expat" else name, re.sub(r"-(\d+)(\+?)$", r"-\1.0\2", name)):
        try:
            parsed = LICENSING.parse(guess)
        except Exception:  # pylint: disable=broad-except
            continue
        if not LICENSING.unknown_license_keys(parsed):
            return parsed.render()
    return None


def flat(components):
    for c in components:
        yield c
        yield from flat(c.get("components", []))


def checks(a):
    """Every check of one release's SBOM and notices against its link:
    [(name, ok, detail)]. a names the map, sbom, notices, exe, version,
    commit, epoch and source_url."""
    results = []

    def check(name, ok, detail=""):
        results.append((name, bool(ok), detail))

    with open(a.sbom, encoding="utf-8") as f:
        bom = json.load(f)
    with open(a.notices, encoding="utf-8", newline="") as f:
        notices = f.read().replace("\r\n", "\n")
    toolchain, own = link(a.map)
    check("the map names the toolchain's objects and the project's", toolchain and own, a.map)

    # Files: where each part was found.
    top = bom.get("components", [])
    every = list(flat(top))
    part_of, parent = {}, {}
    for c in top:
        for sub in c.get("components", []):
            parent[sub["name"]] = c
    for c in every:
        for o in c.get("evidence", {}).get("occurrences", []):
            members = o.get("additionalContext", "").removeprefix("members: ").split() or [None]
            for m in members:
                part_of.setdefault((o["location"], m), []).append(c["name"])
    check("every object the link took from the toolchain is in one part's evidence",
          all(len(part_of.get(o, [])) == 1 for o in toolchain),
          sorted(str(o) for o in toolchain if len(part_of.get(o, [])) != 1)[:10])
    check("the evidence names nothing the link did not take", set(part_of) <= toolchain,
          sorted(str(o) for o in set(part_of) - toolchain)[:10])
    parts = sorted({names[0] for names in part_of.values()})

    # Packages, by dpkg and the purl library.
    release = dict(re.findall(r'^(\w+)="?(.*?)"?$', open("/etc/os-release", encoding="utf-8").read(), re.M))
    distro = release["ID"] + (f"-{release['VERSION_ID']}" if release.get("VERSION_ID") else "")
    owners = {}
    for path in {p for p, _ in toolchain}:
        owners[path] = out("dpkg-query", "-S", os.path.realpath(path)).split(":")[0]
    fields = {}
    for name in set(owners.values()):
        v, arch, source, built = out("dpkg-query", "-W", "-f=${Version}\t${Architecture}\t${Source}\t${Built-Using}",
                                     name).split("\t")
        src, _, src_version = source.partition(" (")
        fields[name] = {"version": v, "arch": arch, "source": src or name, "source_version": src_version.rstrip(")") or v,
                        "built_using": re.findall(r"(\S+) \(= ([^)]+)\)", built)}
    wanted = dict(fields)
    for f in fields.values():
        for src, v in f["built_using"]:
            wanted[src] = {"version": v, "arch": "source", "source": src, "source_version": v, "built_using": []}
    purls = [c["purl"] for c in top if c.get("purl")]
    parsed = {p["text"]: p for p in map(json.loads, out(
        "node", os.path.join(TOP, "scripts", "sbom", "purls.mjs"), *purls).splitlines())}
    debs = {parsed[c["purl"]].get("name"): c for c in top if c.get("purl") and parsed[c["purl"]].get("type") == "deb"}
    check("the Debian components are the packages the link used and their Built-Using sources, each once",
          sorted(debs) == sorted(wanted) and len(debs) == len([c for c in top if "pkg:deb/" in c.get("purl", "")]),
          (sorted(debs), sorted(wanted)))
    for name, want in sorted(wanted.items()):
        c = debs.get(name, {})
        p = parsed.get(c.get("purl"), {})
        upstream = None
        if want["source"] != name or want["source_version"] != want["version"]:
            upstream = want["source"] + ("" if want["source_version"] == want["version"] else "@" + want["source_version"])
        check(f"{name}: its package URL is canonical, and names the package, version, architecture, "
              "distribution and source as dpkg has them",
              p.get("canonical") == c.get("purl") and p.get("namespace") == "debian"
              and p.get("version") == want["version"] == c.get("version") and c.get("name") == name
              and p.get("qualifiers") == dict({"arch": want["arch"], "distro": distro},
                                              **({"upstream": upstream} if upstream else {})),
              (c.get("purl"), p))
        props = {x["name"].removeprefix("aquasecurity:trivy:"): x["value"] for x in c.get("properties", [])}
        rebuilt = (props.get("SrcEpoch", "") + ":" if props.get("SrcEpoch") else "") + props.get("SrcVersion", "") + (
            "-" + props["SrcRelease"] if props.get("SrcRelease") else "")
        check(f"{name}: trivy's source properties name its source package",
              props.get("SrcName") == want["source"] and rebuilt == want["source_version"], props)
        family = "gcc" if re.match(r"^gcc-\d+$", want["source"]) else want["source"]
        if family in CPES:
            upstream_version = re.sub(r"-[^-]*$", "", want["source_version"].split(":")[-1])
            check(f"{name}: its CPE names {family} {upstream_version}",
                  re.match(rf"^cpe:2\.3:a:[^:]+:{CPES[family]}:{re.escape(upstream_version)}(:\*){{7}}$",
                           c.get("cpe", "")) is not None, c.get("cpe"))
    for part in parts:
        files = {o[0] for o, names in part_of.items() if names == [part]}
        owner = {owners[f] for f in files}
        check(f"{part}: it sits under the package that owns its files",
              owner == {parent.get(part, {}).get("name")}, (owner, parent.get(part, {}).get("name")))
    system = [c for c in top if c.get("type") == "operating-system"]
    check("the operating system the packages are from is one component",
          [(c.get("name"), c.get("version")) for c in system]
          == [(release["ID"], release.get("VERSION_ID", release.get("VERSION_CODENAME")))], system)

    # Licences.
    objects_of = {p: {o for o, names in part_of.items() if names == [p]} for p in parts}
    found_sections = re.findall(r"^={72}\n((\S+): .*?\n)={72}\n(.*?)(?=^={72}\n|\Z)", notices, re.M | re.S)
    sections = {name: body for _, name, body in found_sections}
    heads = {name: head for head, name, _ in found_sections}
    check("the notices have a section for each part, and no other", sorted(sections) == parts,
          (sorted(sections), parts))
    with tempfile.TemporaryDirectory(prefix="vnc-bom-") as work:
        sources = tree_sources(set().union(*(objects_of[p] for p in parts if p not in GCC_PARTS)), work)
    for part in parts:
        c = next(x for x in every if x["name"] == part)
        found = c.get("licenses", [])
        package = parent.get(part, {})
        head = re.search(r"^From the Debian package (\S+) (\S+)\.\nLinked: (.*?)\.\n", heads.get(part, ""), re.M | re.S)
        named = sorted(re.sub(r" \(\d+ members\)$", "", f.strip()) for f in head.group(3).replace("\n", " ").split(";")) \
            if head else None
        check(f"{part}: its notice names its package, that package's version and the files linked",
              head is not None and head.groups()[:2] == (package.get("name"), package.get("version"))
              and named == sorted({os.path.basename(o[0]) for o in objects_of[part]}), head and head.groups())
        if part in GCC_PARTS:
            want = GCC_RUNTIME
            if part == DEMANGLER[0] and any(m == DEMANGLER[1] for _, m in objects_of[part]):
                want += " AND " + DEMANGLER[2]
            got = found[0].get("expression", "") if len(found) == 1 else ""
            check(f"{part}: its licence is {want}", got and LICENSING.is_equivalent(got, want), found)
            continue
        path = f"/usr/share/doc/{owners[next(iter(objects_of[part]))[0]]}/copyright"
        doc = paragraphs(path)
        standalone = {p[0]["License"].strip(): p for p in doc if "License" in p[0] and "Files" not in p[0]}
        need, missing, licences = [], [], {}
        for obj in sorted(objects_of[part], key=str):
            for source in sorted(sources[obj]) or [None]:
                s = stanza(doc, source)
                if s is None:
                    missing.append(source)
                elif s not in need:
                    need.append(s)
        check(f"{part}: a stanza covers each of its sources", not missing, missing)
        body = sections.get(part, "")
        absent = []
        for s in need:
            names = [n for n in re.split(r"\s*,?\s+(?:and|or)\s+", s[0]["License"].strip()) if n]
            texts = [s[2]] if s[1] else []
            for n in names:
                if s[1] and len(names) == 1:
                    licences[n] = s[1]
                elif n in standalone:
                    licences[n] = standalone[n][1]
                    texts.append(standalone[n][2])
                else:
                    absent.append(f"no text for {n}")
            texts = texts or [s[2]]
            absent += [t.split("\n")[0][:70] for t in texts if t not in body]
        check(f"{part}: its notice quotes, word for word, each stanza its sources need and the licence "
              "texts those name", need and not absent, absent)
        with open(path, encoding="utf-8") as f:
            whole = f.read()
        quoted = [q.strip("\n") for q in body.split("\n\n")]
        quoted = [q for q in quoted if q and not q.startswith(("Used here:", "Licence:"))]
        check(f"{part}: all else its notice quotes stands word for word in the copyright file",
              quoted and all(q in whole for q in quoted), [q[:70] for q in quoted if q not in whole])

        def normal(text):
            return "\n".join(line.strip() for line in text.strip().splitlines())
        def entry(name, text):
            return (spdx_id(name), None) if spdx_id(name) else (name, normal(text))
        expected = {entry(n, t) for n, t in licences.items()}
        known = {entry(p[0]["License"].strip(), p[1]) for p in doc if "License" in p[0] and (
            p[1] or "Files" not in p[0])}
        got = {(x["license"].get("id"), None) if "id" in x.get("license", {}) else
               (x.get("license", {}).get("name"), normal(x.get("license", {}).get("text", {}).get("content", "")))
               for x in found}
        check(f"{part}: the SBOM gives each licence its sources need, by SPDX id or by name with its text",
              expected <= got, sorted(e[0] for e in expected - got))
        check(f"{part}: and no licence the copyright file does not give", got <= known,
              sorted(str(g[0]) for g in got - known))

    # The dependency graph.
    node_of = {o: part_of[o][0] for o in toolchain if o in part_of}
    node_of.update({o: None for o in own})
    graph = needs(node_of, nm(node_of))
    refs = {c["name"]: c.get("bom-ref") for c in every}
    meta = bom.get("metadata", {})
    exe_ref = meta.get("component", {}).get("bom-ref")
    derived = {exe_ref if k is None else refs[k]: sorted(exe_ref if d is None else refs[d] for d in v)
               for k, v in graph.items()}
    stated = {}
    for d in bom.get("dependencies", []):
        stated.setdefault(d["ref"], []).append(sorted(d.get("dependsOn", [])))
    stated = {k: v[0] if len(v) == 1 else v for k, v in stated.items()}
    check("the dependency graph is the link's, edge for edge", stated == derived,
          {k: (stated.get(k), derived.get(k)) for k in set(stated) | set(derived) if stated.get(k) != derived.get(k)})

    # NTIA's minimum elements, and the exe.
    holder = re.search(r"^Copyright \(c\) \d+ (.+)$", open(os.path.join(TOP, "LICENSE"), encoding="utf-8").read(),
                       re.M).group(1)
    check("every component has a supplier, a name and a version",
          all(c.get("supplier", {}).get("name") and c.get("name") and c.get("version") for c in every),
          [c.get("name") for c in every if not (c.get("supplier", {}).get("name") and c.get("version"))])
    check("every top-level component has a package URL or a CPE; no two share a package URL",
          all(c.get("purl") or c.get("cpe") for c in top if c.get("type") != "operating-system")
          and len(purls) == len(set(purls)), [c.get("name") for c in top if not c.get("purl")])
    check("the document's author is the licence's holder", meta.get("authors") == [{"name": holder}], meta.get("authors"))
    main_c = meta.get("component", {})
    with open(a.exe, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    check(f"the SBOM names vnc-restart {a.version}, its supplier, purl and CPE",
          (main_c.get("name"), main_c.get("version"), main_c.get("supplier", {}).get("name"), main_c.get("purl"))
          == ("vnc-restart", a.version, holder, f"pkg:generic/vnc-restart@{a.version}")
          and re.match(rf"^cpe:2\.3:a:[^:]+:vnc-restart:{re.escape(a.version)}(:\*){{7}}$", main_c.get("cpe", "")),
          {k: main_c.get(k) for k in ("name", "version", "supplier", "purl", "cpe")})
    check("the SBOM names the SHA-256 of the exe as shipped",
          {"alg": "SHA-256", "content": digest} in main_c.get("hashes", []), main_c.get("hashes"))
    check("the SBOM names the commit it was built from",
          {"name": "vnc-restart:commit", "value": a.commit} in main_c.get("properties", []), main_c.get("properties"))
    vcs = [r for r in main_c.get("externalReferences", []) if r.get("type") == "vcs"]
    check("a vcs address only when the build was given one",
          [r.get("url") for r in vcs] == ([a.source_url] if a.source_url else []), vcs)
    check("the SBOM's time is SOURCE_DATE_EPOCH",
          meta.get("timestamp") == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(a.epoch)), meta.get("timestamp"))
    return results


def cases():
    """Every check of the unsigned and the signed release, as cases."""
    found = release()
    if found is None:
        return [("the release", "VNC_RELEASE_WORK names a built release (tests/release/build.sh)", False, "")]
    every = []
    for kind, inputs in found.bom.items():
        every += [(kind, name, ok, detail) for name, ok, detail in checks(SimpleNamespace(**inputs))]
    return every


CASES = cases()


@pytest.mark.parametrize("kind,name,ok,detail", CASES, ids=[f"{k}: {n}" for k, n, _, _ in CASES])
def test_bom(kind, name, ok, detail):
    assert ok, f"{kind}: {name}: {detail!r}"
