#!/usr/bin/env python3
"""Runs every suite of a configured build through CTest, then says, from
CTest's own JUnit report, which suites failed and which did not run (a
fixture they need failed, or they were left out on request), and which
cases ran twice. It says "passed" only when every suite ran and passed;
its exit status is 0 then, or when the only suites not run are those the
caller named to leave out.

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
    """{suite: (status, why)}, status "passed", "failed" or "not run"."""
    found = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        status = case.get("status")
        if status == "run":
            found[case.get("name")] = ("passed", "")
        elif status == "fail":
            found[case.get("name")] = ("failed", "")
        else:
            skipped = case.find("skipped")
            why = skipped.get("message", "") if skipped is not None else status
            out = case.findtext("system-out") or ""
            found[case.get("name")] = ("not run", f"{why}{': ' + out.strip() if out.strip() else ''}")
    return found


SELECTING = ("-L", "-LE", "-R", "-E", "--label-regex", "--label-exclude", "--tests-regex", "--exclude-regex")


def report(known, ran, without, ctest_status, retries, selected=False):
    """The end of the run: its lines, and its exit status. selected: the
    caller chose suites (ctest's -L, -R, ...), and those it did not choose
    are not asked for; otherwise every suite not left out must run."""
    lines = []
    failed = sorted(n for n, (s, _) in ran.items() if s == "failed")
    not_run = sorted(n for n, (s, _) in ran.items() if s == "not run")
    left_out = sorted(n for n in known if n not in ran and set(known[n]) & set(without))
    unasked = sorted(n for n in known if n not in ran and n not in left_out) if selected else []
    missing = sorted(n for n in known if n not in ran and n not in left_out and n not in unasked)
    if retries:
        lines.append("== cases run twice, each on the evidence named:")
        lines += [f"   {line}" for line in retries]
    else:
        lines.append("== no case ran twice")
    for name in failed:
        lines.append(f"== FAILED: {name} [{', '.join(known.get(name, []))}]")
    for name in not_run:
        lines.append(f"== NOT RUN: {name} [{', '.join(known.get(name, []))}]: {ran[name][1]}")
    for name in missing:
        lines.append(f"== NOT RUN: {name} [{', '.join(known.get(name, []))}]: not selected")
    for name in left_out:
        lines.append(f"== not run, as asked (--without {', '.join(sorted(set(known[name]) & set(without)))}): {name}")
    if failed or not_run or missing or ctest_status != 0:
        lines.append(f"== the run failed: {len(failed)} suite(s) failed, {len(not_run) + len(missing)} did not run"
                     + ("" if failed or not_run or missing else f"; ctest ended with {ctest_status}"))
        return lines, 1
    if unasked:
        lines.append(f"== the {len(ran)} suite(s) asked for ran and passed; {len(unasked)} others not asked for")
    elif left_out:
        lines.append(f"== {len(ran)} suites ran and passed; {len(left_out)} left out as asked")
    else:
        lines.append(f"== every suite ran and passed ({len(ran)} suites)")
    return lines, 0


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
    status = subprocess.run(["ctest", "--test-dir", a.build, "--output-on-failure", "--output-junit", junit,
                             *excluded, *a.ctest], stdin=subprocess.DEVNULL, check=False).returncode
    ran = outcomes(junit) if os.path.exists(junit) else {}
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
