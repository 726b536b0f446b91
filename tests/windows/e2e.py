"""What the Windows end-to-end suites share: reading what a console
showed, locales, and the stand-in sc.exe. (The screens for failures that
are Wine's are tests/harness/wine_host.py's, with the harness's own
cases.)"""
import os
import re
import shutil
import subprocess

from wine_host import OVERRIDES


def visible(pty_bytes):
    """What a terminal shows: the console's escape sequences taken out."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", pty_bytes)


def generated_locale(work, name):
    """LANG and LOCPATH for NAME.UTF-8 (ru_RU, say), generated into work (no
    root needed), for Wine to give the system's texts in that language."""
    where = os.path.join(work, "locales")
    os.makedirs(where, exist_ok=True)
    subprocess.run(["localedef", "-i", name, "-f", "UTF-8", os.path.join(where, name + ".UTF-8")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {"LANG": name + ".UTF-8", "LC_ALL": name + ".UTF-8", "LOCPATH": where}


class Standin:
    """A stand-in sc.exe in the prefix's system32 (Wine only), which
    scripts the query and records what each command was given."""

    def __init__(self, host, a):
        self.host = host
        self.a = a
        system32 = os.path.join(host.prefix, "drive_c", "windows", "system32")
        shutil.copyfile(a.standin, os.path.join(system32, "sc.exe"))
        self.calls = os.path.join(host.work, "sc-calls.txt")
        self.console = os.path.join(host.work, "sc-console.txt")
        self.report_file = os.path.join(host.work, "report.txt")
        self.env_file = os.path.join(host.work, "sc-env.txt")
        self.base = {"WINEDLLOVERRIDES": OVERRIDES + ";sc.exe=n", "VNC_SC_LOG": host.path(self.calls),
                     "VNC_SC_CONSOLE": host.path(self.console)}
        # Stop and start as a running service's, each taking a while.
        self.slow = dict(self.base, VNC_SC_STATUS="0", VNC_SC_STATE="RUNNING", VNC_SC_SLEEP="1500")
        self.exe = host.path(a.exe)

    def fresh(self):
        for f in (self.calls, self.console, self.report_file, self.env_file):
            if os.path.exists(f):
                os.remove(f)

    def issued(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()
