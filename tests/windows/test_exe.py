"""The built vnc-restart.exe as shipped (tests/harness/exe_check.py): VNC_EXE, the
project's version VNC_VERSION, and VNC_RELEASE=1 for a release build.
One case per check."""
import os

import pytest

import exe_check


def found():
    exe = os.environ.get("VNC_EXE")
    if not exe:
        return {"VNC_EXE is set (run this suite through ctest)": (False, "")}
    with open(exe, "rb") as f:
        data = f.read()
    return exe_check.checks(data, os.environ.get("VNC_VERSION") or None, os.environ.get("VNC_RELEASE") == "1")


FOUND = found()


@pytest.mark.parametrize("name", list(FOUND))
def test_exe(name):
    ok, detail = FOUND[name]
    assert ok, f"{name}: {detail!r}"
