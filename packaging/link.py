#!/usr/bin/python3
"""The facts of vnc-restart.exe's link, from the linker's map of the exe
(-Wl,-Map): each object the link loaded and each archive member it took,
less the project's own, traced to the Debian package that owns it and to
one part of that package (PARTS), by the source tree its DWARF names or
by its file's name; and which part needs which, from the symbols.
Anything linked that no part accounts for stops the release.

They are derived once per release, into a file of their own, from which
the notices (notices.py) and the SBOM (sbom.py) are rendered:

  link.py --map MAP --out JSON
"""
import argparse
import functools
import json
import os
import re
import subprocess
import sys
import tempfile
from collections import OrderedDict, namedtuple

GCC_RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"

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


def fail(message):
    sys.exit(f"{os.path.basename(sys.argv[0])}: {message}")


def run(*argv, cwd=None):
    return subprocess.run(argv, cwd=cwd, capture_output=True, text=True, check=True).stdout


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
                    archive, member = extracted[obj]
                    fail(f"the link used {archive}{f'({member})' if member else ''} "
                         f"({unit or 'no source recorded'}), which no part covers")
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


def facts(map_path):
    """Everything the notices and the SBOM take from the link, as JSON
    can hold it: each part the link used with its package (dpkg's fields),
    files, sources and objects; the project's own objects; and the graph,
    the exe named null."""
    found, own = parts(map_path)
    return {
        "parts": [{"part": p.name, "package": package(p.package), "files": files, "sources": sorted(sources),
                   "objects": objects} for p, files, sources, objects in found],
        "own": own,
        "needs": [[k, v] for k, v in graph(found, own).items()],
    }


Facts = namedtuple("Facts", "found own graph packages")


def load(path):
    """The facts link.py wrote: found, [(part, {file: [members]}, {source
    files}, [objects])] as parts() has it; own; the graph as graph() has
    it; and {package name: dpkg's fields}. Each part is PARTS's of that
    name."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    by_name = {p.name: p for p in PARTS}
    unknown = [e["part"] for e in data["parts"] if e["part"] not in by_name]
    if unknown:
        fail(f"{path} names parts that PARTS does not: {', '.join(unknown)}")
    found = [(by_name[e["part"]], OrderedDict(e["files"]), set(e["sources"]), [tuple(o) for o in e["objects"]])
             for e in data["parts"]]
    packages = OrderedDict((e["package"]["name"], e["package"]) for e in data["parts"])
    return Facts(found, [tuple(o) for o in data["own"]], {k: v for k, v in data["needs"]}, packages)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--map", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    found = facts(a.map)
    with open(a.out, "w", encoding="utf-8") as f:
        json.dump(found, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
