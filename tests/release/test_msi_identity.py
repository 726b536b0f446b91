"""The MSI's identity, from packaging/msi.py as the release runs it (no
installer needed):

- the ProductCode is the same for the same inputs, and another one when
  any single input changes: the exe, the version, the WiX source, the
  publisher, the help link, the notices file, the task definition, the
  custom actions' DLL, identity.json (what it shares with the recipes), or
  msi.py itself, since a package that differs in any of them is another
  package;
- the summary information's Created and Last Saved times are the epoch
  given (SOURCE_DATE_EPOCH), not 1601 or the build's time;
- the UpgradeCode is the project's (packaging/identity.json), which detection
  rules and upgrade paths rely on.

Needs Debian's python3 for msi.py (libmsi's bindings), and msiinfo; the
exe and notices are the release's (tests/release/build.sh)."""
import calendar
import os
import re
import shutil
import subprocess
import time
from types import SimpleNamespace

import pytest

import project

TOP = project.TOP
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
                    "--notices", inputs["notices"], "--task", inputs["task"], "--actions", inputs["actions"],
                    "--version", inputs["version"],
                    "--manufacturer", inputs["manufacturer"], "--help-link", inputs["help_link"],
                    "--epoch", str(EPOCH), "--wxs", inputs["wxs"], "--identity", inputs["identity"], "--out", out],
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


@pytest.fixture(scope="module")
def base(built, tmp_path_factory):
    work = str(tmp_path_factory.mktemp("msi-identity"))
    inputs = {"exe": os.path.join(built.unsigned, "vnc-restart.exe"),
              "notices": os.path.join(built.unsigned, "THIRD-PARTY-NOTICES.txt"), "version": "1.2.3", "wxs": WXS,
              "task": os.path.join(TOP, "deploy", "vnc-restart-task.xml"), "actions": built.actions,
              "manufacturer": "vnc-restart authors", "help_link": "https://example.invalid/vnc-restart",
              "identity": os.path.join(TOP, "packaging", "identity.json"), "script": SCRIPT}
    return SimpleNamespace(work=work, inputs=inputs, msi=build(work, "base", inputs))


def test_the_same_inputs_give_the_same_product_code(base):
    again = properties(build(base.work, "again", base.inputs))["ProductCode"]
    assert again == properties(base.msi)["ProductCode"]


# Each input changed alone, in a way that leaves a valid package: a name,
# and the change (a value, or bytes added to the input's file).
CHANGES = [
    ("the exe", "exe", b"\0"),
    ("the version", "version", "1.2.4"),
    ("the WiX source", "wxs", b"<!-- changed -->\n"),
    ("the publisher", "manufacturer", "vnc-restart authors and others"),
    ("the help link", "help_link", "https://example.invalid/vnc-restart/help"),
    ("no help link", "help_link", ""),
    ("the notices file", "notices", b"\r\n"),
    ("the task definition", "task", b"\r\n"),
    ("the custom actions", "actions", b"\0"),
    ("what it shares with the recipes", "identity", b"\n"),
    ("msi.py itself", "script", b"# changed\n"),
]


@pytest.mark.parametrize("what,key,change", CHANGES, ids=[c[0] for c in CHANGES])
def test_each_input_changed_alone_gives_another_product_code(base, what, key, change):
    value = with_bytes_added(base.work, base.inputs[key], change) if isinstance(change, bytes) else change
    inputs = dict(base.inputs, **{key: value})
    props = properties(build(base.work, re.sub(r"\W+", "-", what), inputs))
    assert props["ProductCode"] != properties(base.msi)["ProductCode"]
    # A build given no address has no help link, not an empty or made-up one.
    assert props.get("ARPHELPLINK") == (inputs["help_link"] or None)


def test_the_summarys_created_and_last_saved_times_are_the_epoch_given(base):
    assert summary_times(base.msi) == {"Created": EPOCH, "Last saved": EPOCH}


def test_the_upgrade_code_is_the_projects(base):
    assert project.upgrade_code() == properties(base.msi)["UpgradeCode"]
