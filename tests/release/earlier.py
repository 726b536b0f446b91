"""Packages of the releases whose MSI left the nightly task to the
recipes, to upgrade from: each built by that release's own packaging
(packaging/msi.py and its WiX source, as that release's commit holds
them) from a given exe, and the files its recipes registered the task
with. The history is part of the source: a shallow clone fetches it
(git fetch --unshallow) before it gives up.

  earlier.py DIR EXE NOTICES MANUFACTURER    # DIR/<version>/...
"""
import os
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RELEASES = {"1.2.0": "0c43aa96bcdcb885e46421ec64f03bc62a3a8de1", "1.3.0": "17f507c931382f59aff82da3145e1c3d2f2bb1d8"}
# What their recipes registered the task from: the definition (schtasks
# /XML), and the PowerShell recipe (1.2.0's built the task in code, its
# trigger carrying the day's UTC offset).
RECIPES = ["deploy/vnc-restart-task.xml", "deploy/Register-VncRestartTask.ps1"]


def show(version, path):
    return subprocess.run(["git", "-C", TOP, "show", f"{RELEASES[version]}:{path}"], capture_output=True, check=False)


def from_history(version, path):
    """A file as that release had it. A shallow clone fetches the history
    it lacks, once."""
    shown = show(version, path)
    if shown.returncode != 0 and subprocess.run(
            ["git", "-C", TOP, "rev-parse", "--is-shallow-repository"], capture_output=True, text=True,
            check=False).stdout.strip() == "true":
        subprocess.run(["git", "-C", TOP, "fetch", "--quiet", "--unshallow"], check=False)
        shown = show(version, path)
    if shown.returncode != 0:
        raise RuntimeError(f"{version}'s {path} is not in this clone's history (git fetch --unshallow): "
                           + shown.stderr.decode(errors="replace").strip())
    return shown.stdout


def package(version, exe, notices, manufacturer, out):
    """That release's MSI of this exe, at OUT."""
    with tempfile.TemporaryDirectory() as work:
        for name in ("msi.py", "vnc-restart.wxs"):
            history_file(version, "packaging/" + name, work)
        # 1.2.0's packaging asks for a help link; a made-up one is no one's.
        subprocess.run(["/usr/bin/python3", os.path.join(work, "msi.py"), "--exe", exe, "--notices", notices,
                        "--version", version, "--manufacturer", manufacturer,
                        "--help-link", "https://example.invalid/", "--epoch", "0", "--out", out], check=True)
    return out


def history_file(version, path, into):
    """A file as that release had it (its packaging, or one its recipes
    registered the task from), written into the folder INTO."""
    out = os.path.join(into, os.path.basename(path))
    with open(out, "wb") as f:
        f.write(from_history(version, path))
    return out


if __name__ == "__main__":
    into, exe, notices, manufacturer = sys.argv[1:5]
    for v in RELEASES:
        os.makedirs(os.path.join(into, v), exist_ok=True)
        package(v, exe, notices, manufacturer, os.path.join(into, v, f"vnc-restart-{v}-win64.msi"))
        for p in RECIPES:
            history_file(v, p, os.path.join(into, v))
