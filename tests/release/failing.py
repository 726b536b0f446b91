"""Packages that fail on purpose, made from the release's own, for the
cases that show what each failure leaves (test_msi_rollback.py) and for
the Windows deploy job (windows_release.sh):

- a task definition Task Scheduler refuses: the shipped one with a
  Priority of 11 (its schema allows 0 to 10; Wine's schtasks takes it)
  and a WakeToRun of "no" (its schema's boolean is true, false, 1 or 0;
  Wine's schtasks refuses it), so that a real schtasks /Create /XML
  refuses it on Windows and under Wine alike;
- a copy of a package with one deferred action more, after the task's
  registration and its deletion, that fails (cmd.exe /c exit 1603) when
  the command line gives VNC_TEST_FAIL=1: an install, repair or removal
  that fails after the task was changed, whose rollback the case then
  sees. Without the property the copy installs and removes as the
  release does, so that a machine never keeps a product it cannot
  remove.

  failing.py refused-definition IN OUT
  failing.py failing-copy MSI OUT

Needs Debian's python3 (libmsi's bindings, through packaging/msi.py)."""
import hashlib
import os
import shutil
import sys
import uuid

# libmsi, as packaging/msi.py reaches it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "packaging"))
from msi import Libmsi, execute, rows  # noqa: E402  pylint: disable=wrong-import-position

# The property that arms the copy's failing action.
ARMED = "VNC_TEST_FAIL"
FAILING_ACTION = "FailOnPurpose"


def refused_definition(text):
    """The shipped definition's text, made one schtasks refuses."""
    out = text.replace("<Priority>7</Priority>", "<Priority>11</Priority>").replace(
        "<WakeToRun>false</WakeToRun>", "<WakeToRun>no</WakeToRun>")
    if out.count("<Priority>11<") != 1 or out.count("<WakeToRun>no<") != 1:
        raise ValueError("the definition no longer has the Priority and WakeToRun this changes")
    return out


def failing_copy(msi, out):
    """A copy of msi whose install, repair and removal fail, with
    VNC_TEST_FAIL=1, after every change to the task and before
    InstallFinalize. Its own PackageCode: Windows Installer must not take
    it for the package it was copied from."""
    shutil.copyfile(msi, out)
    db = Libmsi.Database.new(out, Libmsi.DbFlags.TRANSACT, None)
    at = int(rows(db, "SELECT `Sequence` FROM `InstallExecuteSequence` WHERE `Action` = 'InstallFinalize'")[0][0]) - 1
    # An exe run from the 64-bit system folder (Type 34), deferred and not
    # impersonated (0x400, 0x800), its exit code checked.
    execute(db, "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES (?, ?, ?, ?)",
            FAILING_ACTION, 34 | 0x400 | 0x800, "System64Folder", '"[System64Folder]cmd.exe" /d /c exit 1603')
    execute(db, "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES (?, ?, ?)",
            FAILING_ACTION, f"{ARMED} = 1", at)
    db.commit()
    del db
    with open(out, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    db = Libmsi.Database.new(out, Libmsi.DbFlags.TRANSACT, None)
    info = Libmsi.SummaryInfo.new(db, 1)
    info.set_string(Libmsi.Property.UUID, "{" + str(uuid.uuid5(uuid.NAMESPACE_URL, digest)).upper() + "}")
    info.persist()
    db.commit()
    return out


if __name__ == "__main__":
    what, source, target = sys.argv[1:4]
    if what == "refused-definition":
        with open(source, encoding="ascii") as f, open(target, "w", encoding="ascii", newline="") as g:
            g.write(refused_definition(f.read()))
    elif what == "failing-copy":
        failing_copy(source, target)
    else:
        sys.exit(f"failing.py: no such thing to make: {what}")
