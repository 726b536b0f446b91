"""How packaging/sbom.py renders the SBOM, from small facts of a link
made here: its serial number names the whole document, so that the same
inputs give the same number and a change anywhere in it (a component's
licence, a dependency, where a part was found, a package's version, the
time, the exe, the source address) gives another; the dependency graph
is the link's, edge for edge; each part's evidence names the files and
members it was found in; a vcs address only when the build was given
one, never made up."""
import json
from types import SimpleNamespace

import pytest

import link  # packaging/, on the path by conftest.py
import sbom  # packaging/, on the path by conftest.py

RUNTIME = link.Part("gcc-a", "one of the compiler's libraries", "fixture-gcc", files=("liba.a",),
                    licence="GPL-3.0-or-later WITH GCC-exception-3.1")
CXX = link.Part("gcc-b", "another of them", "fixture-g++", files=("libb.a",),
                licence="GPL-3.0-or-later WITH GCC-exception-3.1")


def package(name, version, built_using=()):
    return {"name": name, "version": version, "arch": "all", "source": "fixture", "source_version": version,
            "built_using": [list(b) for b in built_using]}


FACTS = link.Facts(
    found=[(RUNTIME, {"/t/liba.a": ["x.o", "y.o"], "/t/crt.o": []}, set(),
            [("/t/liba.a", "x.o"), ("/t/liba.a", "y.o"), ("/t/crt.o", None)]),
           (CXX, {"/t/libb.a": ["z.o"]}, set(), [("/t/libb.a", "z.o")])],
    own=[("/b/main.o", None)],
    graph={None: ["gcc-a", "gcc-b"], "gcc-b": ["gcc-a"], "gcc-a": []},
    packages={"fixture-gcc": package("fixture-gcc", "12-1", [("gcc-12", "12.2.0-14")]),
              "fixture-g++": package("fixture-g++", "12-1")})


@pytest.fixture
def inputs(tmp_path):
    exe = tmp_path / "vnc-restart.exe"
    exe.write_bytes(b"MZ the exe")
    other = tmp_path / "other.exe"
    other.write_bytes(b"MZ another exe")
    return SimpleNamespace(exe=str(exe), other=str(other), version="1.2.3", commit="c0ffee", epoch=1700000000,
                           supplier="The vnc-restart authors", source_url="")


def rendered(a, facts=FACTS, **changed):
    return json.loads(sbom.sbom(SimpleNamespace(**dict(vars(a), **changed)), facts))


def with_part(index, **changed):
    found = list(FACTS.found)
    part, files, sources, objects = found[index]
    found[index] = (part._replace(**changed.pop("part", {})), changed.pop("files", files), sources, objects)
    return FACTS._replace(found=found)


# (what changes, the facts, the inputs changed)
CHANGES = [
    ("a component's licence", with_part(0, part={"licence": "MIT"}), {}),
    ("a dependency", FACTS._replace(graph=dict(FACTS.graph, **{"gcc-b": []})), {}),
    ("where a part was found", with_part(1, files={"/t/libc.a": ["z.o"]}), {}),
    ("a package's version", FACTS._replace(packages=dict(FACTS.packages, **{
        "fixture-g++": package("fixture-g++", "12-2")})), {}),
    ("the time", FACTS, {"epoch": 1700000001}),
    ("the exe", FACTS, {"exe": "other"}),
    ("the source address", FACTS, {"source_url": "https://example.invalid/src"}),
]


def test_the_same_inputs_give_the_same_serial_number(inputs):
    assert rendered(inputs) == rendered(inputs)


@pytest.mark.parametrize("what,facts,changed", CHANGES, ids=[c[0] for c in CHANGES])
def test_a_change_anywhere_gives_another_serial_number(inputs, what, facts, changed):
    changed = {k: getattr(inputs, v) if k == "exe" else v for k, v in changed.items()}
    one, other = rendered(inputs), rendered(inputs, facts, **changed)
    assert one != other, f"{what}: the same document"
    assert one["serialNumber"] != other["serialNumber"], what


def test_the_serial_number_is_no_input_of_its_own(inputs):
    bom = rendered(inputs)
    assert sbom.serial(dict(bom, serialNumber="urn:uuid:anything")) == bom["serialNumber"]


def test_the_dependency_graph_is_the_links_edge_for_edge(inputs):
    bom = rendered(inputs)
    exe = bom["metadata"]["component"]["bom-ref"]
    refs = {c["name"]: c["bom-ref"] for top in bom["components"] for c in top.get("components", [])}
    got = {d["ref"]: sorted(d["dependsOn"]) for d in bom["dependencies"]}
    want = {exe if k is None else refs[k]: sorted(exe if d is None else refs[d] for d in v)
            for k, v in FACTS.graph.items()}
    assert got == want and len(bom["dependencies"]) == len(want)


def test_each_part_names_the_files_and_members_it_was_found_in(inputs):
    bom = rendered(inputs)
    parts = {c["name"]: c for top in bom["components"] for c in top.get("components", [])}
    assert parts["gcc-a"]["evidence"]["occurrences"] == [
        {"location": "/t/liba.a", "additionalContext": "members: x.o y.o"}, {"location": "/t/crt.o"}]
    assert parts["gcc-b"]["evidence"]["occurrences"] == [{"location": "/t/libb.a", "additionalContext": "members: z.o"}]


@pytest.mark.parametrize("given", ["", "https://example.invalid/src"], ids=["none given", "one given"])
def test_a_vcs_address_only_when_the_build_was_given_one(inputs, given):
    exe = rendered(inputs, source_url=given)["metadata"]["component"]
    assert [r["url"] for r in exe.get("externalReferences", []) if r["type"] == "vcs"] == ([given] if given else [])
