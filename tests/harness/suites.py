#!/usr/bin/env python3
"""Runs every suite of a configured build through CTest, and then says
only what CTest does not: the suites left out on request, by name; a
suite asked for that CTest never started; the cases that ran twice, each
on its evidence; and one line, the last, that says whether the run
passed. CTest itself lists the suites that failed or did not run (a
fixture they need failed), and fails a run that selects no suite
(--no-tests=error).

The run passes only when CTest ended with 0 (which it does not where
nothing ran) and every suite ran that was asked for: every one, less
those of the labels left out; or, where the caller selects suites
(ctest's -L, -R, ...), those CTest selected. Its exit status is 0 then,
1 otherwise.

  suites.py BUILD_DIR [--without LABEL]... [-- CTEST_ARGUMENT...]
"""
import argparse
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET


def labels_of(build):
    """{suite: [labels]} of every test CTest knows in build."""
    shown = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True,
                           check=True).stdout
    found = {}
    for test in json.loads(shown)["tests"]:
        labels = [p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"]
        found[test["name"]] = labels[0] if labels else []
    return found


def outcomes(junit):
    """{suite: "passed", "failed" or "not run"}, from CTest's JUnit report."""
    found = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        found[case.get("name")] = {"run": "passed", "fail": "failed"}.get(case.get("status"), "not run")
    return found


SELECTING = ("-L", "-LE", "-R", "-E", "--label-regex", "--label-exclude", "--tests-regex", "--exclude-regex")


def report(known, ran, without, ctest_status, retries, selected=False):
    """The end of the run: its lines, and its exit status. known: {suite:
    [labels]}; ran: outcomes(), or None where CTest wrote no report;
    selected: the caller chose suites, so that those it did not choose are
    not asked for."""
    lines = []
    if retries:
        lines.append("== cases run twice, each on the evidence named:")
        lines += [f"   {line}" for line in retries]
    if ran is None:
        lines.append(f"== the run FAILED: CTest wrote no report of its suites (it ended with {ctest_status})")
        return lines, 1
    dropped = {n: sorted(set(known[n]) & set(without)) for n in known if set(known[n]) & set(without)}
    for label in sorted({label for labels in dropped.values() for label in labels}):
        names = sorted(n for n, labels in dropped.items() if label in labels and n not in ran)
        if names:
            lines.append(f"== left out, as asked (--without {label}): {', '.join(names)}")
    ran_anyway = sorted(n for n in dropped if n in ran)
    if ran_anyway:
        lines.append(f"== RAN, though its label was left out: {', '.join(ran_anyway)}")
    never = [] if selected or not ran else sorted(n for n in known if n not in ran and n not in dropped)
    if never:
        lines.append(f"== NEVER STARTED, though asked for: {', '.join(never)}")
    failed = sum(1 for s in ran.values() if s == "failed")
    not_run = sum(1 for s in ran.values() if s == "not run")
    if not ran and ctest_status != 0:
        lines.append(f"== the run FAILED: no suite ran (ctest ended with {ctest_status})")
    elif failed or not_run or never or ran_anyway or ctest_status != 0:
        said = [f"{failed} failed" if failed else "", f"{not_run} not run" if not_run else "",
                f"{len(never)} never started" if never else "",
                f"{len(ran_anyway)} ran though left out" if ran_anyway else ""]
        said = ", ".join(s for s in said if s) or f"ctest ended with {ctest_status}"
        lines.append(f"== the run FAILED: {said}, of {len(ran) + len(never)} suites")
    elif selected:
        lines.append(f"== passed: the {len(ran)} suites selected ran")
    elif dropped:
        lines.append(f"== passed: every suite ran but the {len(dropped)} left out ({len(ran)} suites)")
    else:
        lines.append(f"== passed: every suite ran ({len(ran)} suites)")
    return lines, 0 if lines[-1].startswith("== passed") else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--without", action="append", default=[], metavar="LABEL")
    argv = sys.argv[1:]
    rest = argv.index("--") if "--" in argv else len(argv)
    a = ap.parse_args(argv[:rest])
    a.ctest = argv[rest + 1:]
    known = labels_of(a.build)
    junit = os.path.join(os.path.abspath(a.build), "suites.xml")
    if os.path.exists(junit):
        os.remove(junit)
    excluded = ["-LE", "^(" + "|".join(a.without) + ")$"] if a.without else []
    status = subprocess.run(["ctest", "--test-dir", a.build, "--output-on-failure", "--no-tests=error",
                             "--output-junit", junit, *excluded, *a.ctest],
                            stdin=subprocess.DEVNULL, check=False).returncode
    ran = outcomes(junit) if os.path.exists(junit) else None
    log = os.environ.get("VNC_RETRY_LOG")
    retries = []
    if log and os.path.exists(log):
        with open(log, encoding="utf-8") as f:
            retries = [line.rstrip("\n") for line in f if line.strip()]
    selected = any(arg.split("=")[0] in SELECTING for arg in a.ctest)
    lines, code = report(known, ran, a.without, status, retries, selected)
    print("\n".join(lines), flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
