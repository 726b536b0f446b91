"""The harness held to its own rules, each planted fault of it failing
a case here as a fault of the program fails a suite.

- Soft checks and retries (tests/conftest.py, tests/pytest.ini), on small
  cases run under the suites' own configuration: a missed `expect` fails
  its case and the run; a case runs once more only when it failed with
  Environmental (or NoExitCode), said in the retry log, and its second
  try is judged by its own checks; any other failure, a failed set-up
  included, is final at once.
- The screens (tests/harness/wine_host.py) grant a second try only on
  every sign they name, each sign alone granting none; a set-up that
  fails says each state it saw.
- The end of the run (suites.py), on its own and through real CTest
  runs: it passes only when something ran and every suite asked for ran
  and passed; --without leaves out exactly its label's suites; a
  selection that selects nothing fails; it names no suite that CTest's
  own list names."""
import os
import shutil
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET
from types import SimpleNamespace

import pytest

import suites
import wine_host
from wine_host import Environmental, SetupFailed

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))

CASES = '''
import os
import pytest
from wine_host import Environmental, NoExitCode, SetupFailed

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

def test_an_expectation_missed(expect):
    tries("missed")
    expect(True, "kept")
    expect(1 == 2, "one is two", 1)
    expect(False, "and another")

def test_every_expectation_met(expect):
    tries("met")
    expect(True, "kept")

@pytest.fixture
def service():
    tries("setup")
    raise SetupFailed("uvnc_service never reached None")

def test_its_set_up_fails(service):
    tries("body")
'''

ONLY_A_MISSED_EXPECTATION = '''
def test_an_expectation_missed(expect):
    expect(False, "missed")
'''


def run_cases(work, source):
    """source's cases, run by pytest with the suites' own configuration in
    work: {case: (outcome, message)}, {counter: tries}, the retry log,
    what pytest printed, and its exit status."""
    for name in ("pytest.ini", "conftest.py"):
        shutil.copyfile(os.path.join(TESTS, name), work / name)
    os.makedirs(work / "harness")
    shutil.copyfile(os.path.join(HERE, "wine_host.py"), work / "harness" / "wine_host.py")
    (work / "test_cases.py").write_text(textwrap.dedent(source), encoding="utf-8")
    (work / "tries").mkdir()
    log = work / "retries.txt"
    junit = work / "cases.xml"
    r = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", f"--junitxml={junit}",
                        "test_cases.py"], cwd=work, capture_output=True, text=True, check=False,
                       env=dict(os.environ, TRIES=str(work / "tries"), VNC_RETRY_LOG=str(log)))
    outcomes = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        failure, error = case.find("failure"), case.find("error")
        outcomes[case.get("name")] = (("FAILED", failure.get("message", "")) if failure is not None else
                                      ("ERROR", error.get("message", "")) if error is not None else ("PASSED", ""))
    tries = {p.name: int(p.read_text()) for p in (work / "tries").iterdir()}
    return outcomes, tries, log.read_text() if log.exists() else "", r.stdout, r.returncode


@pytest.fixture(scope="module")
def rerun(tmp_path_factory):
    return run_cases(tmp_path_factory.mktemp("harness"), CASES)


# (case, its outcome, its tries' file, how many tries, named in the retry log)
RULES = [
    ("test_a_plain_failure", "FAILED", "plain", 1, False),
    ("test_wines_once", "PASSED", "once", 2, True),
    ("test_wines_every_time", "FAILED", "always", 2, True),
    ("test_no_exit_code_once", "PASSED", "noexit", 2, True),
    ("test_screened_but_the_programs_fault", "FAILED", "screened", 2, True),
    ("test_an_expectation_missed", "FAILED", "missed", 1, False),
    ("test_every_expectation_met", "PASSED", "met", 1, False),
    # An error of the set-up, not a failed check, and final.
    ("test_its_set_up_fails", "ERROR", "setup", 1, False),
]


@pytest.mark.parametrize("case,outcome,counter,runs,logged", RULES, ids=[r[0] for r in RULES])
def test_the_retry_rule(rerun, case, outcome, counter, runs, logged):
    outcomes, tries, log, out, _ = rerun
    assert outcomes.get(case, ("?",))[0] == outcome, out
    assert tries.get(counter) == runs, (tries, out)
    assert (case in log) == logged, log


def test_a_second_try_is_judged_by_its_own_check(rerun):
    outcomes, _, _, out, _ = rerun
    assert outcomes["test_screened_but_the_programs_fault"][1].startswith("AssertionError: judged by its own check"), \
        out


def test_a_missed_expectation_is_said_with_every_other_one_missed(rerun):
    outcomes, _, _, out, _ = rerun
    message = outcomes["test_an_expectation_missed"][1]
    assert "one is two: 1" in message and "and another" in message and "kept" not in message, out


def test_a_set_up_that_fails_is_never_run_as_the_case(rerun):
    _, tries, _, out, _ = rerun
    assert "body" not in tries and "SetupFailed: uvnc_service never reached None" in out, out


def test_a_missed_expectation_fails_the_run(tmp_path):
    outcomes, _, _, out, status = run_cases(tmp_path, ONLY_A_MISSED_EXPECTATION)
    assert outcomes["test_an_expectation_missed"][0] == "FAILED" and status == 1, (status, out)


# ---- the screens: a second try only on every sign named


def wine():
    return SimpleNamespace(wine=True)


REPORT = b"vnc-restart: cannot start C:\\windows\\system32\\cmd.exe for 'sc query uvnc_service': internal error"
REFUSED = b"[SC] StartService FAILED 1056:\r\n\r\nAn instance of the service is already running."
# (name, may_retry, host, status, out, err, events, whether a second try is granted)
SCREENS = [
    ("1359 and the report of the start", True, wine(), 1359, b"", REPORT, None, True),
    ("79, 1359's low byte, and the report", True, wine(), 79, b"", REPORT, None, True),
    ("1359 alone", True, wine(), 1359, b"", b"vnc-restart: internal error", None, False),
    ("the report with another status", True, wine(), 1060, b"", REPORT, None, False),
    ("1359 and the report, on the last try", False, wine(), 1359, b"", REPORT, None, False),
    ("1359 and the report, natively", True, SimpleNamespace(wine=False), 1359, b"", REPORT, None, False),
    ("cmd.exe's words for a program it lost", True, wine(), 1, b"Can't recognize 'sc' as an internal command", b"",
     None, True),
    ("refused 1056 after a stop and no start", True, wine(), 0, REFUSED, b"", [("stop", 1.0)], True),
    ("Wine's words for 1056 after a stop and no start", True, wine(), 0, b"",
     b"failed to start service 1056", [("stop", 1.0)], True),
    ("refused 1056 with no service log", True, wine(), 0, REFUSED, b"", None, False),
    ("refused 1056, yet the service started", True, wine(), 0, REFUSED, b"", [("stop", 1.0), ("start", 3.0)],
     False),
    ("a stop and no start, with no refusal", True, wine(), 0, b"", b"", [("stop", 1.0)], False),
]


@pytest.mark.parametrize("name,may_retry,host,status,out,err,events,granted", SCREENS, ids=[s[0] for s in SCREENS])
def test_a_screen_needs_every_sign_it_names(name, may_retry, host, status, out, err, events, granted):
    try:
        wine_host.screen(may_retry, host, status, out, err, events)
        raised = False
    except Environmental:
        raised = True
    assert raised == granted, name


class Answers(wine_host.Host):
    """A Host whose sc query answers from a list, the last answer kept."""

    def __init__(self, tmp_path, answers):
        super().__init__(["wine"], str(tmp_path))
        self.answers = list(answers)

    def sc(self, *args):
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


STOPPED = (0, b"SERVICE_NAME: uvnc_service\r\n        STATE              : 1  STOPPED\r\n", b"")
RUNNING = (0, b"SERVICE_NAME: uvnc_service\r\n        STATE              : 4  RUNNING\r\n", b"")


def test_a_set_up_that_fails_says_each_state_it_saw(tmp_path):
    host = Answers(tmp_path, [RUNNING, STOPPED])
    with pytest.raises(SetupFailed) as failed:
        host.settle(None, "after sc delete", within=0.5)
    said = str(failed.value)
    assert "never reached None after sc delete within 0.5 s" in said and "RUNNING at 0.0 s" in said \
        and "STOPPED at" in said and "STATE              : 1  STOPPED" in said, said


def test_a_removal_sc_refuses_says_sc_s_words(tmp_path):
    host = Answers(tmp_path, [STOPPED, (1072, b"", b"marked for deletion"), STOPPED])
    with pytest.raises(SetupFailed, match="sc delete uvnc_service ended with 1072: b'marked for deletion'"):
        host.remove()


# ---- the end of the run


KNOWN = {"native": ["unit"], "windows_e2e_service": ["windows"], "pester": ["powershell"],
         "powershell_tools": ["powershell"], "lint": ["workflow"]}
PASSED = {name: "passed" for name in KNOWN}

# (name, what ran (None: no report), --without, selected, ctest's status, exit status,
#  words that must be there, words that must not)
ENDS = [
    ("all passed", PASSED, [], False, 0, 0, ["== passed: every suite ran (5 suites)"], ["FAILED"]),
    ("a suite failing among the others", dict(PASSED, windows_e2e_service="failed"), [], False, 8, 1,
     ["the run FAILED: 1 failed, of 5 suites"], ["passed", "windows_e2e_service"]),
    ("a fixture failing, its suite not run", dict(PASSED, powershell_tools="failed", pester="not run"), [], False, 8,
     1, ["the run FAILED: 1 failed, 1 not run"], ["passed", "pester"]),
    ("ctest failing with every suite passed", PASSED, [], False, 8, 1, ["the run FAILED: ctest ended with 8"],
     ["passed"]),
    ("a suite asked for never started", {k: v for k, v in PASSED.items() if k != "lint"}, [], False, 0, 1,
     ["NEVER STARTED, though asked for: lint", "1 never started"], ["passed"]),
    ("a label left out by name", {k: v for k, v in PASSED.items() if k not in ("pester", "powershell_tools")},
     ["powershell"], False, 0, 0,
     ["left out, as asked (--without powershell): pester, powershell_tools", "every suite ran but the 2 left out"],
     ["FAILED"]),
    ("a label left out, yet its suites ran", PASSED, ["powershell"], False, 0, 1,
     ["RAN, though its label was left out: pester, powershell_tools"], ["passed"]),
    ("suites selected", {"lint": "passed"}, [], True, 0, 0, ["passed: the 1 suites selected ran"], ["FAILED"]),
    ("a selection that selects nothing", {}, [], True, 8, 1, ["the run FAILED: no suite ran"], ["passed"]),
    ("every label left out", {}, ["unit", "windows", "powershell", "workflow"], False, 8, 1,
     ["the run FAILED: no suite ran"], ["passed"]),
    ("no report from CTest", None, [], False, 8, 1, ["CTest wrote no report"], ["passed"]),
]


@pytest.mark.parametrize("name,ran,without,selected,ctest,status,said,unsaid", ENDS, ids=[e[0] for e in ENDS])
def test_the_end_of_the_run(name, ran, without, selected, ctest, status, said, unsaid):
    lines, code = suites.report(KNOWN, ran, without, ctest, [], selected)
    text = "\n".join(lines)
    assert code == status, text
    for words in said:
        assert words in text, text
    for words in unsaid:
        assert words not in text, text


def test_the_cases_run_twice_are_named_pass_or_fail():
    lines, _ = suites.report(KNOWN, PASSED, [], 0, ["test_x.py::test_y: Environmental: Wine's"])
    assert lines[:2] == ["== cases run twice, each on the evidence named:",
                         "   test_x.py::test_y: Environmental: Wine's"], lines


PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(fixture NONE)
enable_testing()
add_test(NAME first COMMAND touch ran-first)
add_test(NAME middle COMMAND sh -c "touch ran-middle; exit 3")
add_test(NAME last COMMAND touch ran-last)
set_tests_properties(first middle last PROPERTIES LABELS plain)
add_test(NAME setup COMMAND sh -c "touch ran-setup; false")
set_tests_properties(setup PROPERTIES FIXTURES_SETUP tool LABELS tools)
add_test(NAME needs_it COMMAND touch ran-needs_it)
set_tests_properties(needs_it PROPERTIES FIXTURES_REQUIRED tool LABELS "tools;plain")
"""


@pytest.fixture
def project(tmp_path):
    """A CTest project of five suites: first, middle (which fails) and last
    labelled plain; setup, a fixture that fails, and needs_it, which needs
    it, labelled tools (needs_it plain too). Each leaves ran-NAME."""
    (tmp_path / "CMakeLists.txt").write_text(PROJECT, encoding="utf-8")
    build = tmp_path / "build"
    subprocess.run(["cmake", "-G", "Ninja", "-S", str(tmp_path), "-B", str(build)], check=True, capture_output=True)
    return build


def end_of(build, *argv):
    """suites.py run on build: its exit status, everything printed, its own
    lines, and the suites that ran."""
    r = subprocess.run([sys.executable, os.path.join(HERE, "suites.py"), str(build), *argv], capture_output=True,
                       text=True, check=False, env={k: v for k, v in os.environ.items() if k != "VNC_RETRY_LOG"})
    ours = [line for line in r.stdout.splitlines() if line.startswith("== ")]
    ran = sorted(p.name[len("ran-"):] for p in build.iterdir() if p.name.startswith("ran-"))
    return r.returncode, r.stdout + r.stderr, ours, ran


def test_a_failing_suite_fails_a_real_ctest_run_named_once(project):
    """CTest's own list names middle, setup and needs_it; the end of the
    run names none of them again."""
    status, printed, ours, ran = end_of(project)
    assert status == 1 and ours[-1].startswith("== the run FAILED: 2 failed, 1 not run"), printed
    assert ran == ["first", "last", "middle", "setup"], printed
    for name in ("middle", "setup", "needs_it"):
        assert name in printed and not any(name in line for line in ours), printed


def test_without_leaves_out_exactly_its_labels_suites(project):
    status, printed, ours, ran = end_of(project, "--without", "tools", "--", "-E", "^middle$")
    assert ran == ["first", "last"], printed
    assert "== left out, as asked (--without tools): needs_it, setup" in ours and status == 0, printed


def test_a_selection_that_selects_no_suite_fails(project):
    status, printed, ours, ran = end_of(project, "--", "-L", "^no-such-label$")
    assert status == 1 and ran == [] and ours[-1].startswith("== the run FAILED: no suite ran"), printed


def test_a_real_ctest_run_that_passes(project):
    status, printed, ours, ran = end_of(project, "--", "-R", "^(first|last)$")
    assert status == 0 and ran == ["first", "last"] and ours == ["== passed: the 2 suites selected ran"], printed
