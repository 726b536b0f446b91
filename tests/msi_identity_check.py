#!/usr/bin/env python3
"""The MSI's identity, from packaging/msi.py as the release runs it (no
installer needed):

- the ProductCode is the same for the same inputs, and another one when
  any single input changes: the exe, the version, the WiX source, the
  publisher, the help link, the notices file, or msi.py itself, since a
  package that differs in any of them is another package;
- the summary information's Created and Last Saved times are the epoch
  given (SOURCE_DATE_EPOCH), not 1601 or the build's time;
- the UpgradeCode is the one docs/building.md states, which detection
  rules and upgrade paths rely on.

Needs Debian's python3 for msi.py (libmsi's bindings), and msiinfo.

Usage: msi_identity_check.py --exe EXE --notices TXT
"""
import argparse
import calendar
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import project
from tally import Tally

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(TOP, "packaging", "msi.py")
WXS = os.path.join(TOP, "packaging", "vnc-restart.wxs")
EPOCH = 1766300000  # 2025-12-21 06:53:20 UTC


def with_bytes_added(work, path, added):
    """A copy of path with added at its end."""
    copy = os.path.join(work, "changed-" + os.path.basename(path))
    shutil.copyfile(path, copy)
    with open(copy, "ab") as f:
        f.write(added)
    return copy


def build(work, name, inputs):
    out = os.path.join(work, name + ".msi")
    subprocess.run(["/usr/bin/python3", inputs["script"], "--exe", inputs["exe"],
                    "--notices", inputs["notices"], "--version", inputs["version"],
                    "--manufacturer", inputs["manufacturer"], "--help-link", inputs["help_link"],
                    "--epoch", str(EPOCH), "--wxs", inputs["wxs"], "--out", out],
                   check=True, stdin=subprocess.DEVNULL)
    return out


def properties(msi):
    out = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True, text=True,
                         check=True).stdout
    return dict(line.split("\t", 1) for line in out.splitlines()[3:] if "\t" in line)


def summary_times(msi):
    """Created and Last Saved, as seconds since 1970 (msiinfo prints them
    in local time; here that is UTC)."""
    out = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True, check=True,
                         env=dict(os.environ, TZ="UTC")).stdout
    times = {}
    for key in ("Created", "Last saved"):
        m = re.search(rf"^{key}: (.+)$", out, re.M)
        times[key] = calendar.timegm(time.strptime(m.group(1).strip(), "%a %b %d %H:%M:%S %Y")) if m else None
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--notices", required=True)
    a = ap.parse_args()
    tally = Tally()
    work = tempfile.mkdtemp(prefix="vnc-msi-identity-")
    try:
        base = {"exe": a.exe, "notices": a.notices, "version": "1.2.3", "wxs": WXS,
                "manufacturer": "vnc-restart authors", "help_link": "https://example.invalid/vnc-restart",
                "script": SCRIPT}
        first = build(work, "base", base)
        code = properties(first)["ProductCode"]
        again = properties(build(work, "again", base))["ProductCode"]
        tally.check("the same inputs give the same ProductCode", again == code, (again, code))

        # Each input changed alone, in a way that leaves a valid package.
        changes = [
            ("the exe", {"exe": with_bytes_added(work, a.exe, b"\0")}),
            ("the version", {"version": "1.2.4"}),
            ("the WiX source", {"wxs": with_bytes_added(work, WXS, b"<!-- changed -->\n")}),
            ("the publisher", {"manufacturer": "vnc-restart authors and others"}),
            ("the help link", {"help_link": "https://example.invalid/vnc-restart/help"}),
            ("no help link", {"help_link": ""}),
            ("the notices file", {"notices": with_bytes_added(work, a.notices, b"\r\n")}),
            ("msi.py itself", {"script": with_bytes_added(work, SCRIPT, b"# changed\n")}),
        ]
        for what, change in changes:
            props = properties(build(work, re.sub(r"\W+", "-", what), dict(base, **change)))
            other = props["ProductCode"]
            tally.check(f"{what}, changed alone, gives another ProductCode", other != code, other)
            # A build given no address has no help link, not an empty or made-up one.
            link = dict(base, **change)["help_link"]
            tally.check(f"{what}: the help link is the one given, or none", props.get("ARPHELPLINK") == (link or None),
                        props.get("ARPHELPLINK"))

        times = summary_times(first)
        tally.check("the summary's Created and Last Saved times are the epoch given",
                    times == {"Created": EPOCH, "Last saved": EPOCH}, times)

        stated = project.stated_upgrade_code(TOP)
        upgrade = properties(first)["UpgradeCode"]
        tally.check("the UpgradeCode is the one docs/building.md states", stated == upgrade, (stated, upgrade))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tally.summary()


if __name__ == "__main__":
    sys.exit(main())
