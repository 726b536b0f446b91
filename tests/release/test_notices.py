"""How packaging/notices.py writes THIRD-PARTY-NOTICES.txt, from small
facts of a link made here and the copyright files they name: each part
under its package and version, with the files linked; a DEP-5 part's
stanzas its sources select quoted word for word, each with the
stand-alone licence paragraph it names; GCC's statement and runtime
exception quoted once from its prose file, and a member under an older
exception named where it is linked; line ends as Windows has them."""
import pytest

import link  # packaging/, on the path by conftest.py
import notices  # packaging/, on the path by conftest.py

# The copyright files are conftest.py's.
FIXTURE = link.Part("fixture", "a part of the fixture", "fixture-dev", sources="lib/")
GCC_A = link.Part("gcc-a", "one of the compiler's libraries", "fixture-gcc", files=("liba.a",),
                  licence="GPL-3.0-or-later WITH GCC-exception-3.1",
                  members={"old.o": "GPL-2.0-or-later WITH GCC-exception-2.0"})
GCC_B = link.Part("gcc-b", "another of them", "fixture-g++", files=("libb.a",),
                  licence="GPL-3.0-or-later WITH GCC-exception-3.1")


def package(name, version):
    return {"name": name, "version": version, "arch": "all", "source": name, "source_version": version,
            "built_using": []}


FACTS = link.Facts(
    found=[(FIXTURE, {"/t/libf.a": ["a.o", "p.o"], "/t/crt.o": []}, {"lib/a.c", "lib/pformat.c"},
            [("/t/libf.a", "a.o"), ("/t/libf.a", "p.o"), ("/t/crt.o", None)]),
           (GCC_A, {"/t/liba.a": ["old.o", "new.o"]}, set(), [("/t/liba.a", "old.o"), ("/t/liba.a", "new.o")]),
           (GCC_B, {"/t/libb.a": ["x.o"]}, set(), [("/t/libb.a", "x.o")])],
    own=[], graph={},
    packages={"fixture-dev": package("fixture-dev", "2.0-1"), "fixture-gcc": package("fixture-gcc", "12-1"),
              "fixture-g++": package("fixture-g++", "12-1")})


@pytest.fixture
def text(copyrights):
    """The notices for FACTS, their line ends as written, and by part."""
    written = notices.notices(FACTS)
    rule = "=" * 72
    body = written.replace("\r\n", "\n")
    chunks = body.split(rule + "\n")
    sections = {head.split(":", 1)[0]: head + text for head, text in zip(chunks[1::2], chunks[2::2])}
    return written, sections


def test_every_line_ends_as_windows_has_it(text):
    written, _ = text
    assert written.count("\n") == written.count("\r\n") > 0


def test_each_part_under_its_package_and_version_with_the_files_linked(text):
    _, sections = text
    assert "From the Debian package fixture-dev 2.0-1.\nLinked: libf.a (2 members); crt.o." in sections["fixture"]
    assert "From the Debian package fixture-gcc 12-1.\nLinked: liba.a (2 members)." in sections["gcc-a"]


def test_a_dep5_part_quotes_each_stanza_its_sources_select_with_its_licence_paragraph(text):
    _, sections = text
    part = sections["fixture"]
    quoted = ["Files: lib/*\nCopyright: 2021 Lib authors\nLicense: expat\n\nLicense: expat\n The expat text.",
              "Files: lib/pformat.c\nCopyright: 2024 Keith\nLicense: Keith-Marshall\n Keith's text."]
    missing = [q.split("\n")[0] for q in quoted if q not in part]
    assert not missing, part
    assert "Files: *\n" not in part, "a stanza no source selects"


def test_gccs_statement_and_exception_quoted_once_and_the_older_exception_named(text):
    _, sections = text
    assert "GCC is Copyright (C) 1986" in sections["gcc-a"] and "GCC RUNTIME LIBRARY EXCEPTION" in sections["gcc-a"]
    assert "libbacktrace" not in sections["gcc-a"] and "libquadmath" not in sections["gcc-a"]
    assert "old.o is libiberty's demangler, under GPL-2.0-or-later WITH GCC-exception-2.0" in \
        " ".join(sections["gcc-a"].split()), "(wrapped at 72)"
    assert "(The same text as for gcc-a above.)" in sections["gcc-b"] and "GCC is" not in sections["gcc-b"]
