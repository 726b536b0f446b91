#!/usr/bin/env python3
"""The release's account of what vnc-restart.exe is made of, against the
linker's own map of the exe:

- every toolchain file the link used (an object it loaded, an archive it
  took members from) is listed under one SBOM component, and every file a
  component lists was used: nothing linked goes unnamed, nothing named
  was not linked;
- each component is the Debian package that owns those files: its package
  URL names that package at the version dpkg-query gives, and so does its
  version; it carries a licence expression;
- the SBOM names vnc-restart at the project's version, the SHA-256 of the
  exe as shipped (signed, when the release is), the commit, and
  SOURCE_DATE_EPOCH as its time;
- the notices file has one section per component, for that package at
  that version, naming exactly the files used, and each paragraph of its
  licence texts stands word for word in that package's copyright file.

The map is read here on its own terms, not through packaging/third_party.py.

Usage: bom_check.py --map MAP --sbom JSON --notices TXT --exe EXE
                    --version X.Y.Z --commit SHA --epoch SECONDS
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import time
from urllib.parse import unquote

from tally import Tally


def used_files(map_path):
    """The toolchain files the link used: archives it took members from,
    and objects it loaded, outside the map's own build folder."""
    base = os.path.dirname(os.path.abspath(map_path))
    with open(map_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    files = set(re.findall(r"^(/\S[^(\s]*\.a)\(", text, re.M))
    files |= {p for p in re.findall(r"^LOAD (/\S+)$", text, re.M) if not p.endswith(".a")}
    files = {os.path.normpath(f) for f in files}
    return {f for f in files if os.path.commonpath([base, f]) != base}


def owner(path):
    r = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, check=False)
    return r.stdout.split(":", 1)[0].strip() if r.returncode == 0 else None


def deb_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                          text=True, check=True).stdout


def sections(notices):
    """The notices file's sections: {name: text}, each from its heading."""
    parts = re.split(r"^={72}\r?\n(\S+): .*?\r?\n", notices, flags=re.M | re.S)
    return {name: body for name, body in zip(parts[1::2], parts[2::2])}


def main():
    ap = argparse.ArgumentParser()
    for option in ("--map", "--sbom", "--notices", "--exe", "--version", "--commit"):
        ap.add_argument(option, required=True)
    ap.add_argument("--epoch", type=int, required=True)
    a = ap.parse_args()
    tally = Tally()
    check = tally.check

    used = used_files(a.map)
    check("the map names the toolchain files the link used", bool(used), a.map)
    with open(a.sbom, encoding="utf-8") as f:
        bom = json.load(f)
    with open(a.notices, encoding="utf-8", newline="") as f:
        notices = f.read()

    listed = {}
    for c in bom.get("components", []):
        for p in c.get("properties", []):
            if p.get("name") == "vnc-restart:linked":
                listed.setdefault(p["value"], []).append(c["name"])
    check("every file the link used is listed under a component",
          used <= set(listed), sorted(used - set(listed)))
    check("every file a component lists was used by the link",
          set(listed) <= used, sorted(set(listed) - used))
    check("no file is listed twice", all(len(v) == 1 for v in listed.values()),
          {k: v for k, v in listed.items() if len(v) > 1})

    found = sections(notices)
    check("the notices have a section for each component, and no other",
          sorted(found) == sorted(c["name"] for c in bom.get("components", [])),
          (sorted(found), [c["name"] for c in bom.get("components", [])]))
    for c in bom.get("components", []):
        name = c["name"]
        files = [p["value"] for p in c.get("properties", []) if p.get("name") == "vnc-restart:linked"]
        packages = {owner(f) for f in files}
        m = re.match(r"^pkg:deb/debian/([^@]+)@([^?#]+)", c.get("purl", ""))
        package = m.group(1) if m else None
        check(f"{name}: its package URL names the Debian package that owns its files",
              packages == {package}, (c.get("purl"), packages))
        version = deb_version(package) if package else None
        check(f"{name}: its version and its package URL's are that package's ({version})",
              c.get("version") == version and m is not None and unquote(m.group(2)) == version,
              (c.get("version"), c.get("purl")))
        check(f"{name}: it carries a licence expression",
              any(lic.get("expression") for lic in c.get("licenses", [])), c.get("licenses"))
        body = found.get(name, "")
        linked = re.search(r"^Linked: (.*?)\.\r?\n=+\r?\n", body, re.M | re.S)
        named = sorted(re.sub(r" \(\d+ members\)", "", f).strip()
                       for f in re.split(r";", linked.group(1).replace("\r\n", " "))) if linked else None
        check(f"{name}: its notice is for {package} {version}, and names exactly the files used",
              f"From the Debian package {package} {version}." in body
              and named == sorted(os.path.basename(f) for f in files), (named, files))
        # What the notice quotes stands in the package's copyright file; a
        # part under the same licence as one before it refers to that.
        with open(f"/usr/share/doc/{package}/copyright", encoding="utf-8") as f:
            source = f.read()
        same = re.search(r"^\(The same text as for (\S+) above\.\)", body, re.M)
        text = found.get(same.group(1), "") if same else body
        quoted = [p.strip("\r\n") for p in re.split(r"\r?\n\r?\n", text.split("=" * 72, 1)[-1])]
        quoted = [p.replace("\r\n", "\n") for p in quoted
                  if p and not p.startswith(("Used here:", "Licence:", "(The same text"))]
        missing = [p[:80] for p in quoted if p not in source]
        check(f"{name}: every paragraph its notice quotes is word for word in {package}'s copyright file",
              quoted and not missing, missing)

    meta = bom.get("metadata", {})
    top = meta.get("component", {})
    with open(a.exe, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    check(f"the SBOM names vnc-restart {a.version}",
          (top.get("name"), top.get("version")) == ("vnc-restart", a.version), top.get("version"))
    check("the SBOM names the SHA-256 of the exe as shipped",
          {"alg": "SHA-256", "content": digest} in top.get("hashes", []), top.get("hashes"))
    check("the SBOM names the commit it was built from",
          {"name": "vnc-restart:commit", "value": a.commit} in top.get("properties", []), top.get("properties"))
    check("the SBOM's time is SOURCE_DATE_EPOCH",
          meta.get("timestamp") == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(a.epoch)),
          meta.get("timestamp"))
    return tally.summary()


if __name__ == "__main__":
    sys.exit(main())
