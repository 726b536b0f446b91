"""The release's notices and SBOM as tests/release/build.sh built them,
unsigned and signed (VNC_RELEASE_WORK), held to what needs no second
derivation of the link: how packaging/ derives them is held on small
inputs by test_link.py, test_licences.py, test_notices.py and
test_sbom.py.

- The SBOM is valid CycloneDX 1.6, by the CycloneDX library's own schema
  and validator (scripts/sbom, pinned).
- Each archive member and object the link map names, the project's own
  aside, is in exactly one part's evidence, and nothing else is.
- Each Debian package's component is as dpkg-query and os-release have
  it: its package URL, parsed by the purl project's own library
  (scripts/sbom/purls.mjs), canonical and naming the package, version,
  architecture, distribution and source; trivy's source properties; the
  upstream version in a CPE name; each Built-Using source a component;
  the operating system one.
- The notices have a section for each part of the SBOM and no other, and
  what each quotes stands word for word in the copyright file of the
  package its heading names.
- The exe's SHA-256, the commit and SOURCE_DATE_EPOCH's time; every
  component with a supplier, a name and a version.
"""
import hashlib
import json
import os
import re
import subprocess
import time
from types import SimpleNamespace

import pytest

import project

import link  # packaging/, on the path by conftest.py

CPES = {"gcc": "gcc", "mingw-w64": "mingw-w64"}


def out(*argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout


def flat(components):
    for c in components:
        yield c
        yield from flat(c.get("components", []))


@pytest.fixture(scope="module", params=["unsigned", "signed"])
def bom(request, built):
    """One release's SBOM, its notices and what built them."""
    a = SimpleNamespace(**built.bom[request.param])
    with open(a.sbom, encoding="utf-8") as f:
        a.doc = json.load(f)
    with open(a.notices, encoding="utf-8", newline="") as f:
        a.text = f.read().replace("\r\n", "\n")
    a.top = a.doc.get("components", [])
    a.every = list(flat(a.top))
    a.debs = [c for c in a.top if c.get("purl", "").startswith("pkg:deb/")]
    return a


def test_the_sbom_is_valid_cyclonedx(bom):
    r = subprocess.run(["node", os.path.join(project.TOP, "scripts", "sbom", "validate.mjs"), bom.sbom],
                       capture_output=True, text=True, check=False)
    assert r.returncode == 0, r.stdout + r.stderr


def test_each_object_the_map_names_is_in_exactly_one_parts_evidence(bom):
    used, base = link.linked(bom.map)
    linked = {(path, m) for path, members in used.items() if os.path.commonpath([base, path]) != base
              for m in members or [None]}
    named = {}
    for c in bom.every:
        for o in c.get("evidence", {}).get("occurrences", []):
            for m in o.get("additionalContext", "").removeprefix("members: ").split() or [None]:
                named.setdefault((o["location"], m), []).append(c["name"])
    assert linked, bom.map
    assert {o: named.get(o) for o in linked if len(named.get(o, [])) != 1} == {}
    assert sorted(str(o) for o in set(named) - linked) == []


def dpkg(name):
    version, arch, source, built = out("dpkg-query", "-W", "-f=${Version}\t${Architecture}\t${Source}\t${Built-Using}",
                                       name).split("\t")
    src, _, src_version = source.partition(" (")
    return SimpleNamespace(version=version, arch=arch, source=src or name, source_version=src_version.rstrip(")")
                           or version, built_using=re.findall(r"(\S+) \(= ([^)]+)\)", built))


def os_release():
    with open("/etc/os-release", encoding="utf-8") as f:
        return dict(re.findall(r'^(\w+)="?(.*?)"?$', f.read(), re.M))


def test_each_debian_component_is_its_package_as_dpkg_has_it(bom, expect):
    system = os_release()
    distro = system["ID"] + (f"-{system['VERSION_ID']}" if system.get("VERSION_ID") else "")
    parsed = {p["text"]: p for p in map(json.loads, out(
        "node", os.path.join(project.TOP, "scripts", "sbom", "purls.mjs"), *[c["purl"] for c in bom.debs]).splitlines())}
    for c in bom.debs:
        p = parsed[c["purl"]]
        if p.get("qualifiers", {}).get("arch") == "source":  # a Built-Using source, installed nowhere
            continue
        want = dpkg(p["name"])
        upstream = None
        if (want.source, want.source_version) != (p["name"], want.version):
            upstream = want.source + ("" if want.source_version == want.version else "@" + want.source_version)
        expect(p.get("canonical") == c["purl"], f"{c['name']}: its package URL is canonical", p)
        expect((p.get("namespace"), p.get("version"), c.get("name"), c.get("version")) ==
               ("debian", want.version, p["name"], want.version), f"{c['name']}: dpkg's name and version", p)
        expect(p.get("qualifiers") == dict({"arch": want.arch, "distro": distro},
                                           **({"upstream": upstream} if upstream else {})),
               f"{c['name']}: dpkg's architecture and source, and the distribution", p.get("qualifiers"))
        props = {x["name"].removeprefix("aquasecurity:trivy:"): x["value"] for x in c.get("properties", [])}
        rebuilt = (props.get("SrcEpoch", "") + ":" if props.get("SrcEpoch") else "") + props.get("SrcVersion", "") + (
            "-" + props["SrcRelease"] if props.get("SrcRelease") else "")
        expect((props.get("SrcName"), rebuilt) == (want.source, want.source_version),
               f"{c['name']}: trivy's source properties", props)
        family = "gcc" if re.match(r"^gcc-\d+$", want.source) else want.source
        if family in CPES:
            upstream_version = re.sub(r"-[^-]*$", "", want.source_version.split(":")[-1])
            expect(re.match(rf"^cpe:2\.3:a:[^:]+:{CPES[family]}:{re.escape(upstream_version)}(:\*){{7}}$",
                            c.get("cpe", "")), f"{c['name']}: its CPE names {family} {upstream_version}", c.get("cpe"))
        for src, version in want.built_using:
            expect(any((parsed[d["purl"]]["name"], parsed[d["purl"]].get("version")) == (src, version) for d in bom.debs),
                   f"{c['name']}: its Built-Using {src} {version} is a component")
    system_components = [(c.get("name"), c.get("version")) for c in bom.top if c.get("type") == "operating-system"]
    expect(system_components == [(system["ID"], system.get("VERSION_ID", system.get("VERSION_CODENAME")))],
           "the operating system is one component", system_components)


def sections(text):
    """{part: (its heading, its body)} of the notices."""
    found = re.findall(r"^={72}\n((\S+): .*?\n)={72}\n(.*?)(?=^={72}\n|\Z)", text, re.M | re.S)
    return {name: (head, body) for head, name, body in found}


def test_the_notices_have_a_section_for_each_part_of_the_sbom(bom):
    parts = sorted(c["name"] for top in bom.debs for c in top.get("components", []))
    assert sorted(sections(bom.text)) == parts


def test_what_each_notice_quotes_stands_in_its_packages_copyright_file(bom, expect):
    for part, (head, body) in sections(bom.text).items():
        package = re.search(r"^From the Debian package (\S+) ", head, re.M)
        if not expect(package, f"{part}: its heading names its package", head):
            continue
        with open(f"/usr/share/doc/{package.group(1)}/copyright", encoding="utf-8") as f:
            whole = f.read()
        quoted = [q.strip("\n") for q in body.split("\n\n")]
        # Its own words: the licence line, what the stanza is used for, and
        # GCC's prose about the exception; everything else is quoted.
        quoted = [q for q in quoted if q and not q.startswith(("Used here:", "Licence:", "(The same text as for"))
                  and "libiberty's demangler" not in q]
        expect(quoted or "(The same text as for" in body, f"{part}: it quotes something, or names the part "
               "whose text is its own")
        expect(all(q in whole for q in quoted), f"{part}: all it quotes stands word for word in its copyright file",
               [q[:70] for q in quoted if q not in whole])


def test_the_exe_by_its_hash_the_commit_and_the_time(bom):
    exe = bom.doc.get("metadata", {}).get("component", {})
    with open(bom.exe, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    assert {"alg": "SHA-256", "content": digest} in exe.get("hashes", []), exe.get("hashes")
    assert {"name": "vnc-restart:commit", "value": bom.commit} in exe.get("properties", []), exe.get("properties")
    assert (exe.get("name"), exe.get("version")) == ("vnc-restart", bom.version)
    assert bom.doc["metadata"].get("timestamp") == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(bom.epoch))


def test_every_component_has_a_supplier_a_name_and_a_version(bom):
    lacking = [c.get("name") for c in bom.every + [bom.doc["metadata"]["component"]]
               if not (c.get("supplier", {}).get("name") and c.get("name") and c.get("version"))]
    assert not lacking
