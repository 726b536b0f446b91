#!/usr/bin/python3
"""The release's SBOM (CycloneDX 1.6), rendered from the link's facts
(link.py's file) and licences.py's licences: each Debian package with its
parts, their licences and where they were found, the build system, the
exe, and which part needs which; its serial number names the whole
document.

  sbom.py --link JSON --exe EXE --version X.Y.Z --commit SHA
          --epoch SECONDS --supplier NAME [--source-url URL] --out JSON
"""
import argparse
import hashlib
import json
import os
import re
import time
import uuid
from collections import OrderedDict

import link
from licences import licence_of, licences

DEBIAN = OrderedDict([("name", "Debian"), ("url", ["https://www.debian.org/"])])
TRIVY = "aquasecurity:trivy:"
# The upstream projects' CPE names, by Debian source package: GCC's as
# NVD's dictionary has it, MinGW-w64's in NVD's form for a project.
CPE = {"mingw-w64": "mingw-w64_project:mingw-w64", "gcc-12": "gnu:gcc"}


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


def serial(bom):
    """The serial number that names this content: a UUID from the digest
    of the whole document, its own serial number left out. The same BOM
    has the same number; a change anywhere in it, a component's licence
    as much as the time, gives another."""
    content = json.dumps(dict(bom, serialNumber=None), sort_keys=True)
    return "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL, "vnc-restart sbom " + hashlib.sha256(
        content.encode()).hexdigest()))


def sbom(a, facts):
    """The SBOM's text, for the link's facts (link.load()'s) and the exe,
    version, commit, epoch, supplier and source address in a."""
    found = facts.found
    with open("/etc/os-release", encoding="utf-8") as f:
        release = {k: v.strip('"') for k, _, v in (line.strip().partition("=") for line in f if "=" in line)}
    distro = release["ID"] + ("-" + release["VERSION_ID"] if release.get("VERSION_ID") else "")
    with open(a.exe, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    ref = {p.name: f"{p.package}/{p.name}" for p, *_ in found}
    ref[None] = f"vnc-restart@{a.version}"
    packages, built_from = OrderedDict(), OrderedDict()
    for part, files, sources, objects in found:
        pkg = facts.packages[part.package]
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
            ("tools", {"components": [{"type": "application", "name": "packaging/sbom.py",
                                       "version": a.version}]}),
            ("authors", [{"name": a.supplier}]), ("component", exe)])),
        ("components", [system, *packages.values(), *sources]),
        # The link's graph, between the exe and the parts that own linked files.
        ("dependencies", [{"ref": ref[k], "dependsOn": [ref[d] for d in v]}
                          for k, v in sorted(facts.graph.items(), key=lambda kv: (kv[0] is not None, kv[0] or ""))]),
    ])
    bom["serialNumber"] = serial(bom)
    return json.dumps(bom, indent=2, ensure_ascii=False) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--link", required=True, help="the link's facts, as link.py wrote them")
    for option in ("--exe", "--version", "--commit", "--supplier", "--out"):
        ap.add_argument(option, required=True)
    ap.add_argument("--epoch", type=int, required=True)
    ap.add_argument("--source-url", default="", help="where the source is published, if it is")
    a = ap.parse_args()
    with open(a.out, "w", encoding="utf-8", newline="") as f:
        f.write(sbom(a, link.load(a.link)))


if __name__ == "__main__":
    main()
