"""How packaging/link.py reads a link, on a small one made here: a
toolchain of a few objects and archives compiled in tmp_path, and a
linker map written by hand for it. Each object and member the map names
goes to the part its file name or its DWARF source tree gives, an import
stub to the part that takes them, the project's own (below the map's
folder) apart, and nothing after the map's section; what no part covers
stops the release; the graph has an edge for each undefined symbol that
another part's object defines, and none for what the exe gives (main);
the facts link.py writes come back as they were derived."""
import json
import os
import subprocess

import pytest

import link  # packaging/, on the path by conftest.py

CC = "x86_64-w64-mingw32-gcc"
AR = "x86_64-w64-mingw32-ar"

# Each source: (path under the toolchain's tree, what it holds).
SOURCES = {
    "rt/crt0.c": "int main(void);\nint rt_start(void) { return main(); }\n",
    "rt/helper.c": "int thr_lock(void);\nint rt_help(int x) { return thr_lock() + x; }\n",
    "thr/lock.c": "int gcc_div(int);\nint thr_lock(void) { return gcc_div(6); }\n",
    "other/stray.c": "int stray(void) { return 1; }\n",
    "gcc/div.c": "int gcc_div(int x) { return x / 3; }\n",
    "main.c": ("__declspec(dllimport) int K32Thing(void);\nint rt_help(int);\nint gcc_div(int);\n"
               "int main(void) { return rt_help(1) + gcc_div(2) + K32Thing(); }\n"),
}

PARTS = [
    link.Part("runtime", "the runtime", "fixture-dev", sources="rt/", import_stubs=True),
    link.Part("threads", "the threads", "fixture-dev", sources="thr/"),
    link.Part("gcclib", "the compiler's library", "fixture-gcc", files=("libgcclike.a",),
              licence="GPL-3.0-or-later WITH GCC-exception-3.1"),
]


def run(*argv, cwd):
    subprocess.run(argv, cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def toolchain(tmp_path_factory):
    """tool/: crt0.o (loaded whole), libcore.a (helper.o from rt/, lock.o
    from thr/, stray.o from other/), libgcclike.a (div.o, no debug
    information: its part goes by the file's name), libk32.a (dlltool's
    import library for k32.dll); build/: the project's main.o, and the
    map's folder."""
    top = tmp_path_factory.mktemp("link")
    tool, build = top / "tool", top / "build"
    for path, text in SOURCES.items():
        where = top / "src" / path
        where.parent.mkdir(parents=True, exist_ok=True)
        where.write_text(text, encoding="utf-8")
    tool.mkdir()
    build.mkdir()
    for path in ("rt/crt0.c", "rt/helper.c", "thr/lock.c", "other/stray.c"):
        # As Debian builds its libraries: relative sources under /build.
        run(CC, "-g", "-O1", "-c", "./" + path, "-o", str(tool / (os.path.basename(path)[:-2] + ".o")),
            f"-fdebug-prefix-map={top / 'src'}=/build", cwd=top / "src")
    run(CC, "-O1", "-c", str(top / "src" / "gcc" / "div.c"), "-o", str(tool / "div.o"), cwd=top)
    run(CC, "-O1", "-c", str(top / "src" / "main.c"), "-o", str(build / "main.o"), cwd=top)
    run(AR, "rcs", "libcore.a", "helper.o", "lock.o", "stray.o", cwd=tool)
    run(AR, "rcs", "libgcclike.a", "div.o", cwd=tool)
    (tool / "k32.def").write_text("LIBRARY k32.dll\nEXPORTS\nK32Thing\n", encoding="utf-8")
    run("x86_64-w64-mingw32-dlltool", "-d", "k32.def", "-l", "libk32.a", cwd=tool)
    return tool, build


def write_map(build, tool, members, extra=""):
    """A map as ld writes it: the archive members it took, each with what
    it was taken for, the discarded sections, then the loaded files."""
    taken = "".join(f"{tool}/{archive}({member})\n                              main.o (symbol)\n"
                    for archive, member in members)
    text = (f"Archive member included to satisfy reference by file (symbol)\n\n{taken}\n"
            f"Discarded input sections\n\n .text          0x0        0x0 {tool}/libcore.a(stray.o)\n{extra}\n"
            f"Memory Configuration\n\nName             Origin             Length\n{extra}\n"
            f"LOAD {tool}/crt0.o\nLOAD main.o\nLOAD {tool}/libcore.a\nLOAD {tool}/libgcclike.a\n"
            f"LOAD {tool}/libk32.a\n")
    path = build / "exe.map"
    path.write_text(text, encoding="utf-8")
    return str(path)


TAKEN = [("libcore.a", "helper.o"), ("libcore.a", "lock.o"), ("libgcclike.a", "div.o"),
         ("libk32.a", "libk32_a_s00000.o")]


@pytest.fixture
def fixture_link(toolchain, monkeypatch):
    """The link of main.o against the toolchain, with the fixture's parts
    and its packages: what dpkg would say, for the files made here."""
    tool, build = toolchain
    monkeypatch.setattr(link, "PARTS", PARTS)
    owners = {"libgcclike.a": "fixture-gcc"}
    monkeypatch.setattr(link, "owner", lambda path: owners.get(os.path.basename(path), "fixture-dev"))
    monkeypatch.setattr(link, "package", lambda name: {"name": name, "version": "1.0-1", "arch": "all",
                                                       "source": name, "source_version": "1.0-1",
                                                       "built_using": []})
    return tool, build


def test_the_map_gives_the_members_taken_and_the_files_loaded_and_nothing_after_its_section(fixture_link):
    tool, build = fixture_link
    path = write_map(build, tool, TAKEN, extra=f"{tool}/libcore.a(stray.o)\n")
    used, base = link.linked(path)
    assert base == str(build)
    assert used == {f"{tool}/libcore.a": ["helper.o", "lock.o"], f"{tool}/libgcclike.a": ["div.o"],
                    f"{tool}/libk32.a": ["libk32_a_s00000.o"], f"{tool}/crt0.o": [], f"{build}/main.o": []}


def test_a_file_that_is_no_linker_map_stops_it(fixture_link, tmp_path):
    (tmp_path / "no.map").write_text("LOAD main.o\n", encoding="utf-8")
    with pytest.raises(SystemExit, match="is no linker map"):
        link.linked(str(tmp_path / "no.map"))


def test_each_object_goes_to_its_part_by_its_tree_or_its_name(fixture_link):
    tool, build = fixture_link
    found, own = link.parts(write_map(build, tool, TAKEN))
    got = {p.name: (dict(files), sorted(sources), sorted(objects, key=str)) for p, files, sources, objects in found}
    assert got == {
        "runtime": ({f"{tool}/libcore.a": ["helper.o"], f"{tool}/libk32.a": ["libk32_a_s00000.o"],
                     f"{tool}/crt0.o": []},
                    # The import stub has no source: the whole tree's stanza covers it.
                    ["*", "rt/crt0.c", "rt/helper.c"],
                    sorted([(f"{tool}/libcore.a", "helper.o"), (f"{tool}/libk32.a", "libk32_a_s00000.o"),
                            (f"{tool}/crt0.o", None)], key=str)),
        "threads": ({f"{tool}/libcore.a": ["lock.o"]}, ["thr/lock.c"], [(f"{tool}/libcore.a", "lock.o")]),
        "gcclib": ({f"{tool}/libgcclike.a": ["div.o"]}, [], [(f"{tool}/libgcclike.a", "div.o")]),
    }
    assert [p.name for p, *_ in found] == ["runtime", "threads", "gcclib"], "in PARTS's order"
    assert own == [(f"{build}/main.o", None)]


# What no part accounts for: (name, the members taken, dpkg's owner for a
# file, the message)
UNCOVERED = [
    ("a member from a tree no part covers", TAKEN + [("libcore.a", "stray.o")], {},
     r"libcore\.a\(stray\.o\) \(other/stray\.c\), which no part covers"),
    ("a file from a package no part names", TAKEN, {"libgcclike.a": "fixture-other"},
     r"libgcclike\.a from fixture-other, which no part names"),
]


@pytest.mark.parametrize("name,taken,owners,message", UNCOVERED, ids=[u[0] for u in UNCOVERED])
def test_what_no_part_covers_stops_the_release(fixture_link, monkeypatch, name, taken, owners, message):
    tool, build = fixture_link
    owned = dict({"libgcclike.a": "fixture-gcc"}, **owners)
    monkeypatch.setattr(link, "owner", lambda path: owned.get(os.path.basename(path), "fixture-dev"))
    with pytest.raises(SystemExit, match=message):
        link.parts(write_map(build, tool, taken))


def test_a_file_no_package_owns_stops_the_release(toolchain):
    tool, _ = toolchain
    with pytest.raises(SystemExit, match="which no Debian package owns"):
        link.owner(str(tool / "libcore.a"))


def test_the_graph_has_an_edge_for_each_symbol_another_part_defines(fixture_link):
    """main.o (the exe) calls the runtime's rt_help and K32Thing's import
    and the compiler library's gcc_div; helper.o calls thr_lock, lock.o
    gcc_div; crt0.o calls main, which the exe gives: no edge."""
    tool, build = fixture_link
    found, own = link.parts(write_map(build, tool, TAKEN))
    assert link.graph(found, own) == {None: ["gcclib", "runtime"], "runtime": ["threads"], "threads": ["gcclib"],
                                      "gcclib": []}


def test_the_facts_written_come_back_as_derived(fixture_link, tmp_path):
    tool, build = fixture_link
    path = write_map(build, tool, TAKEN)
    found, own = link.parts(path)
    out = tmp_path / "link.json"
    out.write_text(json.dumps(link.facts(path)), encoding="utf-8")
    back = link.load(str(out))
    assert [(p, dict(f), s, sorted(o, key=str)) for p, f, s, o in back.found] == \
        [(p, dict(f), s, sorted(o, key=str)) for p, f, s, o in found]
    assert back.own == own and back.graph == link.graph(found, own)
    assert list(back.packages) == ["fixture-dev", "fixture-gcc"]
