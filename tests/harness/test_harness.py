"""The harness held to its own rules.

- Retries (tests/pytest.ini, tests/conftest.py): a case runs once more
  only when it failed with Environmental (or NoExitCode), said in the
  retry log; its second try is judged by its own checks and is never set
  aside; any other failure is final at once.
- The end of the run (suites.py): a suite that fails, wherever it stands
  among the others, fails the run and is named; so is one that did not
  run; "passed" only when every suite ran and passed."""
import os
import shutil
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import pytest

import suites

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))

CASES = '''
import os
from wine_host import Environmental, NoExitCode

def tries(name):
    path = os.path.join(os.environ["TRIES"], name)
    n = int(open(path).read()) + 1 if os.path.exists(path) else 1
    open(path, "w").write(str(n))
    return n

def test_a_plain_failure():
    tries("plain")
    assert False, "the program's fault"

def test_wines_once(may_retry):
    if tries("once") == 1:
        raise Environmental("Wine's, once", "seen")

def test_wines_every_time():
    tries("always")
    raise Environmental("Wine's, every time", "seen")

def test_no_exit_code_once():
    if tries("noexit") == 1:
        raise NoExitCode(1, b"", b"")

def test_screened_but_the_programs_fault(may_retry):
    tries("screened")
    if may_retry:
        raise Environmental("looks like Wine's", "seen")
    assert False, "judged by its own check"
'''


@pytest.fixture(scope="module")
def rerun(tmp_path_factory):
    """The cases above, run with the suites' own configuration: {case:
    (outcome, tries)}, and the retry log."""
    work = tmp_path_factory.mktemp("harness")
    for name in ("pytest.ini", "conftest.py"):
        shutil.copyfile(os.path.join(TESTS, name), work / name)
    os.makedirs(work / "harness")
    shutil.copyfile(os.path.join(HERE, "wine_host.py"), work / "harness" / "wine_host.py")
    (work / "test_cases.py").write_text(textwrap.dedent(CASES), encoding="utf-8")
    (work / "tries").mkdir()
    log = work / "retries.txt"
    junit = work / "cases.xml"
    r = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", f"--junitxml={junit}",
                        "test_cases.py"], cwd=work, capture_output=True, text=True, check=False,
                       env=dict(os.environ, TRIES=str(work / "tries"), VNC_RETRY_LOG=str(log)))
    outcomes = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        failure = case.find("failure")
        outcomes[case.get("name")] = ("PASSED", "") if failure is None else ("FAILED", failure.get("message", ""))
    tries = {p.name: int(p.read_text()) for p in (work / "tries").iterdir()}
    return outcomes, tries, log.read_text() if log.exists() else "", r.stdout


# (case, its outcome, its tries' file, how many tries, named in the retry log)
RULES = [
    ("test_a_plain_failure", "FAILED", "plain", 1, False),
    ("test_wines_once", "PASSED", "once", 2, True),
    ("test_wines_every_time", "FAILED", "always", 2, True),
    ("test_no_exit_code_once", "PASSED", "noexit", 2, True),
    ("test_screened_but_the_programs_fault", "FAILED", "screened", 2, True),
]


@pytest.mark.parametrize("case,outcome,counter,runs,logged", RULES, ids=[r[0] for r in RULES])
def test_the_retry_rule(rerun, case, outcome, counter, runs, logged):
    outcomes, tries, log, out = rerun
    assert outcomes.get(case, ("?",))[0] == outcome, out
    assert tries.get(counter) == runs, (tries, out)
    assert (case in log) == logged, log


def test_a_second_try_is_judged_by_its_own_check(rerun):
    outcomes, _, _, out = rerun
    assert outcomes["test_screened_but_the_programs_fault"][1].startswith("AssertionError: judged by its own check"), \
        out


def outcome(status, why=""):
    return (status, why)


KNOWN = {"native": ["unit"], "windows_e2e_service": ["windows"], "pester": ["powershell"],
         "pwsh": ["powershell"], "lint": ["workflow"]}
PASSED = {name: outcome("passed") for name in KNOWN}

# (name, what ran, --without, selected, exit status, words that must be there, words that must not)
ENDS = [
    ("all passed", PASSED, [], False, 0, ["every suite ran and passed (5 suites)"], ["FAILED", "NOT RUN"]),
    ("a suite failing among the others", dict(PASSED, windows_e2e_service=outcome("failed")), [], False, 1,
     ["FAILED: windows_e2e_service [windows]", "the run failed"], ["passed"]),
    ("a fixture failing, its suite not run", dict(PASSED, pwsh=outcome("failed"),
                                                  pester=outcome("not run", "Fixture dependency failed")),
     [], False, 1, ["FAILED: pwsh", "NOT RUN: pester [powershell]: Fixture dependency failed"], ["passed"]),
    ("a suite missing from the run", {k: v for k, v in PASSED.items() if k != "lint"}, [], False, 1,
     ["NOT RUN: lint [workflow]"], ["passed"]),
    ("a label left out by name", {k: v for k, v in PASSED.items() if k not in ("pester", "pwsh")},
     ["powershell"], False, 0, ["not run, as asked (--without powershell): pester", "left out as asked"],
     ["every suite"]),
    ("suites chosen", {"lint": outcome("passed")}, [], True, 0, ["asked for ran and passed"], ["every suite"]),
]


@pytest.mark.parametrize("name,ran,without,selected,status,said,unsaid", ENDS, ids=[e[0] for e in ENDS])
def test_the_end_of_the_run(name, ran, without, selected, status, said, unsaid):
    lines, code = suites.report(KNOWN, ran, without, 0, [], selected)
    text = "\n".join(lines)
    assert code == status, text
    for words in said:
        assert words in text, text
    for words in unsaid:
        assert words not in text, text


def test_a_failing_suite_among_others_fails_a_real_ctest_run(tmp_path):
    """Through CTest itself and its JUnit report: the suite in the middle
    fails, the suites around it pass, and one needs a fixture that
    fails."""
    (tmp_path / "CMakeLists.txt").write_text(textwrap.dedent("""\
        cmake_minimum_required(VERSION 3.25)
        project(fixture NONE)
        enable_testing()
        add_test(NAME first COMMAND true)
        add_test(NAME middle COMMAND sh -c "false; true; exit 3")
        add_test(NAME last COMMAND true)
        add_test(NAME setup COMMAND false)
        set_tests_properties(setup PROPERTIES FIXTURES_SETUP tool)
        add_test(NAME needs_it COMMAND true)
        set_tests_properties(needs_it PROPERTIES FIXTURES_REQUIRED tool LABELS tools)
        """), encoding="utf-8")
    build = tmp_path / "build"
    subprocess.run(["cmake", "-G", "Ninja", "-S", str(tmp_path), "-B", str(build)], check=True, capture_output=True)
    r = subprocess.run([sys.executable, os.path.join(HERE, "suites.py"), str(build)], capture_output=True,
                       text=True, check=False)
    assert r.returncode == 1, r.stdout
    for words in ("FAILED: middle", "FAILED: setup", "NOT RUN: needs_it [tools]: Fixture dependency failed"):
        assert words in r.stdout, r.stdout
    assert "passed (" not in r.stdout, r.stdout
