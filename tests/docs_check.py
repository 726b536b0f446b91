#!/usr/bin/env python3
"""What administrators read and paste, checked from the docs themselves.

Links (always): every relative link and #anchor in README.md,
CHANGELOG.md and docs/*.md resolves, and points only to what the
release zip carries (the docs, deploy/, the changelog, the licence);
every release file name outside the changelog carries the project's
version. With --links-only DIR, just that, over an unpacked release.

Command lines (with --exe): every fenced `bat` block is fed, line by
line as typed at a prompt, to Wine's cmd.exe in a throwaway prefix, from
a folder that holds the release's deploy/ and an MSI, as the unpacked
zip does. schtasks, icacls, msiexec, sc, timeout, powershell and
wevtutil are tests/recorder.cpp there, which records the arguments each
call received, one by one; the built vnc-restart.exe is installed where
the MSI puts it. expected() below holds, for each line, what each tool
must receive; a line it has no entry for fails, and so does an entry for
a line the docs no longer give. A task that a schtasks line creates or
changes is then started as Task Scheduler starts an action: its /TR, or
the Command of the task definition it was given. A block whose paragraph
says "not run here" is skipped; every `powershell` block must say so.

deploy/install.cmd (with --exe) is run as Intune and Configuration
Manager run an install command, with msiexec and powershell answering
each exit status that matters: it must wait, pass msiexec's status on,
register the task only after a sound install, and say when the task
could not be registered or there is no MSI.

Usage: docs_check.py --top SOURCE [--exe EXE --recorder EXE --child EXE
                     --wine LOADER --wineserver SERVER]
       docs_check.py --links-only UNPACKED_RELEASE
"""
import argparse
import functools
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from typing import NamedTuple

import project
from tally import Tally
from wine_host import OVERRIDES, Host, attempt, contents, screen_lost_program

TOOLS = ("schtasks", "icacls", "msiexec", "sc", "timeout", "powershell", "wevtutil")
PF = r"C:\Program Files"
PD = r"C:\ProgramData"
SHIPPED = ("README.md", "CHANGELOG.md", "LICENSE", "docs/", "deploy/")


class Expect(NamedTuple):
    """What one command line of the docs must do."""
    calls: list                  # (tool, argv) of each call it makes
    task: list = None            # the calls the task it creates or changes makes when started
    leaves: object = None        # a check of what it leaves: a function of the run


def expected(version, work):
    """Each command line the docs give, and what it must do. work is the
    folder the lines are typed in, as Windows names it."""
    msi = f"vnc-restart-{version}-win64.msi"
    exe_calls = [("sc", ["query", "uvnc_service"]), ("sc", ["start", "uvnc_service"])]
    log = PD + r"\vnc-restart\last-run.log"
    task = ["/TN", "Restart VNC server"]
    definition = r"deploy\vnc-restart-task.xml"
    uninstall = ("powershell", ["-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                r"deploy\Uninstall-VncRestart.ps1"])
    logging = f'cmd.exe /d /s /c ""{PF}\\vnc-restart\\vnc-restart.exe" > "{log}" 2>&1"'
    settle = ('powershell -NoProfile -Command "$s = Get-Service uvnc_service; $end = (Get-Date).AddSeconds(30); '
              "while ($s.Status -like '*Pending' -and (Get-Date) -lt $end) { Start-Sleep -Seconds 1; $s.Refresh() }; "
              "'uvnc_service is ' + $s.Status\"")
    return {
        r'"%ProgramFiles%\vnc-restart\vnc-restart.exe"': Expect(exe_calls),
        # The stand-in sc writes no state, so the program just starts it.
        "echo %ERRORLEVEL%": Expect([], leaves=lambda run: run.printed(r">0\s*$")),
        f"start /wait msiexec /i {msi} /qn /l*v install.log":
            Expect([("msiexec", ["/i", msi, "/qn", "/l*v", "install.log"])]),
        r"powershell -NoProfile -ExecutionPolicy Bypass -File deploy\Uninstall-VncRestart.ps1":
            Expect([uninstall], leaves=lambda run: run.exists(r"deploy\Uninstall-VncRestart.ps1")),
        'schtasks /Delete /TN "Restart VNC server" /F': Expect([("schtasks", ["/Delete", *task, "/F"])]),
        r'rmdir /s /q "%ProgramData%\vnc-restart"':
            Expect([], leaves=lambda run: (not os.path.exists(run.drive_c("ProgramData", "vnc-restart")),
                                           "C:\\ProgramData\\vnc-restart is still there")),
        rf'schtasks /Create /F /TN "Restart VNC server" /XML {definition}':
            Expect([("schtasks", ["/Create", "/F", *task, "/XML", definition])], task=exe_calls,
                   leaves=lambda run: run.exists(definition)),
        'schtasks /Run /TN "Restart VNC server"': Expect([("schtasks", ["/Run", *task])]),
        'schtasks /Query /TN "Restart VNC server" /V /FO LIST':
            Expect([("schtasks", ["/Query", *task, "/V", "/FO", "LIST"])]),
        "sc query uvnc_service": Expect([("sc", ["query", "uvnc_service"])]),
        # Its script is run against stand-ins by tests/pester/Docs.Tests.ps1.
        settle: Expect([("powershell", ["-NoProfile", "-Command", settle[len('powershell -NoProfile -Command "'):-1]])]),
        r'icacls C:\Tools /inheritance:r /grant:r "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-544:(OI)(CI)F" "*S-1-5-32-545:(OI)(CI)RX"':
            Expect([("icacls", ["C:\\Tools", "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                "*S-1-5-32-544:(OI)(CI)F", "*S-1-5-32-545:(OI)(CI)RX"])]),
        r'mkdir "%ProgramData%\vnc-restart"':
            Expect([], leaves=lambda run: (os.path.isdir(run.drive_c("ProgramData", "vnc-restart")),
                                           "no C:\\ProgramData\\vnc-restart")),
        r'icacls "%ProgramData%\vnc-restart" /inheritance:r /grant:r "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-544:(OI)(CI)F"':
            Expect([("icacls", [PD + "\\vnc-restart", "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                "*S-1-5-32-544:(OI)(CI)F"])]),
        r'schtasks /Change /TN "Restart VNC server" /TR "cmd.exe /d /s /c \"\"%ProgramFiles%\vnc-restart\vnc-restart.exe\" ^> \"%ProgramData%\vnc-restart\last-run.log\" 2^>^&1\""':
            Expect([("schtasks", ["/Change", *task, "/TR", logging])], task=exe_calls,
                   # Both of sc start's streams reach the log; the query's
                   # output never does.
                   leaves=lambda run: run.logged(log, ["sc start uvnc_service (stdout)", "sc (stderr)"],
                                                 ["sc query"])),
        "sc stop uvnc_service": Expect([("sc", ["stop", "uvnc_service"])]),
        "timeout /t 2 /nobreak >nul": Expect([("timeout", ["/t", "2", "/nobreak"])]),
        "sc start uvnc_service": Expect([("sc", ["start", "uvnc_service"])]),
        "wevtutil set-log Microsoft-Windows-TaskScheduler/Operational /enabled:true":
            Expect([("wevtutil", ["set-log", "Microsoft-Windows-TaskScheduler/Operational", "/enabled:true"])]),
        f"copy /y {msi} deploy\\": Expect([], leaves=lambda run: run.exists(f"deploy\\{msi}")),
        r"deploy\install.cmd": Expect(installed(rf"{work}\deploy", msi)),
    }


def installed(folder, msi):
    """What install.cmd in folder (as Windows names it) must call: msiexec
    on the MSI beside it, then schtasks on the definition beside it."""
    return [("msiexec", ["/i", rf"{folder}\{msi}", "/qn", "/norestart", "/l*v",
                         r"C:\windows\Temp\vnc-restart-install.log"]),
            ("schtasks", ["/Create", "/F", "/TN", "Restart VNC server", "/XML", rf"{folder}\vnc-restart-task.xml"])]


class Install(NamedTuple):
    """install.cmd run as a deployment tool runs it, from a folder of its
    own with the release's deploy/ in it."""
    name: str
    exits: str        # the exit statuses the stand-ins give (VNC_RECORD_EXIT)
    msis: int         # how many vnc-restart-*-win64.msi lie beside it
    calls: int        # how many of the calls installed() names it must make, in order
    status: int       # what it must end with
    folder: str = ""  # the folder's name, when it matters
    drive: str = ""   # a drive letter mapped to the folder, to start it from there


INSTALL_CASES = [
    Install("installed", "", 1, 2, 0),
    Install("installed, a restart pending", "msiexec=3010", 1, 2, 3010),
    Install("the install failed", "msiexec=1603", 1, 1, 1603),
    Install("another installation under way", "msiexec=1618", 1, 1, 1618),
    Install("the task could not be registered", "schtasks=1", 1, 2, 1),
    Install("no MSI beside it", "", 0, 0, 2),
    # Which one was meant, nothing can tell: it installs none.
    Install("two MSIs beside it", "", 2, 0, 3),
    # A share mapped to a letter; Wine's cmd.exe cannot start a batch file
    # from a UNC path, so that form is left to the Windows CI job.
    Install("started from a mapped drive", "", 1, 2, 0, drive="y:"),
    Install("from a folder with blanks, parentheses and an ampersand", "", 1, 2, 0, folder="Deploy (x64) & co"),
]


def task_action(call, work):
    """The command line Task Scheduler starts for a task that a schtasks
    call made or changed: its /TR, or its definition's Command (with the
    variables SYSTEM's environment gives) and Arguments."""
    argv = call[1]
    if "/TR" in argv:
        return argv[argv.index("/TR") + 1]
    path = os.path.join(work, *argv[argv.index("/XML") + 1].split("\\"))
    ns = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
    root = ET.parse(path).getroot()
    command = root.find(f"{ns}Actions/{ns}Exec/{ns}Command").text.strip()
    command = command.replace("%ProgramFiles%", PF)
    arguments = root.find(f"{ns}Actions/{ns}Exec/{ns}Arguments")
    line = f'"{command}"' if " " in command else command
    return line + (" " + arguments.text.strip() if arguments is not None else "")


# ---- reading the docs


def doc_files(top):
    files = [os.path.join(top, n) for n in ("README.md", "CHANGELOG.md")]
    files += sorted(glob.glob(os.path.join(top, "docs", "*.md")))
    return [f for f in files if os.path.exists(f)]


class Block(NamedTuple):
    """A fenced block of a Markdown file, indentation of the fence taken
    off."""
    lang: str     # the info string's first word
    marks: str    # the rest of it: "not-run-here" keeps a bat block from being run
    lines: list
    number: int   # the line of its opening fence


def blocks(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    out = []
    i = 0
    while i < len(lines):
        m = re.match(r"^(\s*)```(\w*)(.*)$", lines[i])
        if not m:
            i += 1
            continue
        indent, start = len(m.group(1)), i
        body = []
        i += 1
        while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
            body.append(lines[i][indent:])
            i += 1
        out.append(Block(m.group(2), m.group(3).strip(), body, start + 1))
        i += 1
    return out


def prose(path):
    """The file's text outside fenced blocks, with inline code taken out."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"^\s*```.*?^\s*```", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def slug(heading):
    """GitHub's anchor for a heading."""
    s = re.sub(r"`", "", heading.strip().lower())
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


@functools.lru_cache(maxsize=None)
def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"^\s*```.*?^\s*```", "", f.read(), flags=re.S | re.M)
    return {slug(m.group(1)) for m in re.finditer(r"^#{1,6}\s+(.*)$", text, re.M)}


def check_links(top, problems, version=None):
    top = os.path.abspath(top)
    for path in doc_files(top):
        here = os.path.dirname(path)
        name = os.path.relpath(path, top)
        for m in re.finditer(r"\[[^\]]*\]\(([^)\s]+)\)", prose(path)):
            target = m.group(1)
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(here, file_part)) if file_part else path
            rel = os.path.relpath(dest, top)
            if not os.path.exists(dest):
                problems.append(f"{name}: link to {target}: no such file")
                continue
            if not any(rel == s or rel.startswith(s) for s in SHIPPED):
                problems.append(f"{name}: link to {target}: not in the release zip; name it as code")
            if anchor and (not dest.endswith(".md") or anchor not in anchors(dest)):
                problems.append(f"{name}: link to {target}: no such anchor")
        if version and not name.startswith("CHANGELOG"):
            with open(path, encoding="utf-8") as f:
                for other in sorted(set(re.findall(r"vnc-restart-(\d+\.\d+\.\d+)-win64", f.read()))):
                    if other != version:
                        problems.append(f"{name}: names release {other}, not {version}")


def result_forms(top, check):
    """Each row of the troubleshooting page's table of Last Run Results:
    its decimal forms must be its hex, as schtasks shows it (signed 32
    bits) and as Get-ScheduledTaskInfo does (unsigned)."""
    with open(os.path.join(top, "docs", "troubleshooting.md"), encoding="utf-8") as f:
        rows = re.findall(r"^\| (0x[0-9A-Fa-f, x]+) \| ([-0-9, ]+) \| ([0-9, ]+) \|", f.read(), re.M)
    wrong = []
    for hexes, signed, unsigned in rows:
        values = [int(h, 16) for h in hexes.split(", ")]
        want = (", ".join(str(v - (1 << 32) if v >= 1 << 31 else v) for v in values),
                ", ".join(str(v) for v in values))
        if (signed.strip(), unsigned.strip()) != want:
            wrong.append(f"{hexes}: {signed.strip()} and {unsigned.strip()}, where {want[0]} and {want[1]}")
    check("docs/troubleshooting.md: each Last Run Result's decimal forms are its hex's", rows and not wrong,
          wrong or "no rows")


# ---- running the command lines


class Run:
    """One block fed to cmd.exe: what it printed, and where to look."""

    def __init__(self, host, out):
        self.host = host
        self.out = out

    def drive_c(self, *parts):
        return os.path.join(self.host.prefix, "drive_c", *parts)

    def printed(self, pattern):
        return re.search(pattern, self.out, re.M) is not None, self.out

    def exists(self, relative):
        path = os.path.join(self.host.work, *relative.split("\\"))
        return os.path.exists(path), f"no {relative} where the lines were typed"

    def logged(self, windows_path, want, never):
        path = self.drive_c(*windows_path.split("\\")[1:])
        text = contents(path).decode("utf-8", errors="replace") if os.path.exists(path) else None
        ok = text is not None and all(w in text for w in want) and not any(n in text for n in never)
        return ok, text


def run_blocks(a, work, todo, version, tally):
    check = tally.check
    host = Host([a.wine], work, a.wineserver)
    host.boot()
    try:
        system32 = os.path.join(host.prefix, "drive_c", "windows", "system32")
        for tool in TOOLS:
            shutil.copyfile(a.recorder, os.path.join(system32, tool + ".exe"))
        folder = os.path.join(host.prefix, "drive_c", "Program Files", "vnc-restart")
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(a.exe, os.path.join(folder, "vnc-restart.exe"))
        # Where the lines are typed: as the unpacked release, its deploy/
        # and an MSI beside it.
        shutil.copytree(os.path.join(a.top, "deploy"), os.path.join(work, "deploy"))
        with open(os.path.join(work, f"vnc-restart-{version}-win64.msi"), "wb") as f:
            f.write(b"stands in for the MSI")
        table = expected(version, host.path(work))
        record = os.path.join(work, "calls.jsonl")
        env = dict(host.env, VNC_RECORD=host.path(record),
                   WINEDLLOVERRIDES=OVERRIDES + ";" + ",".join(t + ".exe" for t in TOOLS) + "=n")

        def calls():
            if not os.path.exists(record):
                return []
            with open(record, encoding="utf-8") as f:
                got = [json.loads(line) for line in f]
            os.remove(record)
            return got

        def typed(lines):
            path = os.path.join(work, "typed.txt")
            with open(path, "w", newline="\r\n") as f:
                f.write("\n".join(lines + ["exit"]) + "\n")
            with open(path, "rb") as stdin, open(host.out, "wb") as out:
                subprocess.run(host.launcher + ["cmd", "/d"], env=env, stdin=stdin, stdout=out,
                               stderr=subprocess.STDOUT, cwd=work, timeout=120, check=False)
            with open(host.out, "rb") as f:
                return Run(host, f.read().decode("utf-8", errors="replace")), \
                    [(c["tool"], c["argv"]) for c in calls()]

        def block(where, lines):
            calls()
            want = [call for line in lines for call in table[line].calls]
            run, got = typed(lines)
            if got != want:
                screen_lost_program(tally, run.out)
            check(f"{where}: each tool received what the docs say", got == want,
                  {"got": got, "want": want, "printed": run.out})
            made = 0
            for line in lines:
                own, task_calls, after = table[line]
                mine, made = got[made:made + len(own)], made + len(own)
                if task_calls is not None and got == want:
                    # Started as Task Scheduler starts an action: the
                    # program and its arguments, as one command line.
                    action = task_action(mine[0], work)
                    with open(os.path.join(work, "action.txt"), "w", encoding="utf-8") as f:
                        f.write(action)
                    subprocess.run(host.launcher + [os.path.abspath(a.child), "launch", host.path(os.path.join(work, "action.txt"))],
                                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, cwd=work, timeout=120, check=False)
                    started = [(c["tool"], c["argv"]) for c in calls()]
                    check(f"{where}: the task it makes, started, runs vnc-restart ({line[:40]}...)",
                          started == task_calls, {"action": action, "got": started})
                if after is not None:
                    ok, detail = after(run)
                    check(f"{where}: {line[:60]}: what it leaves", ok, detail)

        for where, lines in todo:
            attempt(tally, where, lambda where=where, lines=lines: block(where, lines))

        # install.cmd as a deployment tool runs it, in a folder of its own,
        # started by a batch file that hands over to it. (Not with call:
        # Wine's cmd.exe then loses the status of its exit /b.)
        def install(case):
            base = os.path.join(work, "package-" + re.sub(r"\W+", "-", case.name).strip("-"))
            package = os.path.join(base, case.folder or "deploy")
            shutil.rmtree(base, ignore_errors=True)
            os.makedirs(package)
            for f in ("install.cmd", "vnc-restart-task.xml"):
                shutil.copyfile(os.path.join(a.top, "deploy", f), os.path.join(package, f))
            msis = [f"vnc-restart-{version}-win64.msi", f"vnc-restart-{version}.1-win64.msi"][:case.msis]
            for name in msis:
                with open(os.path.join(package, name), "wb") as f:
                    f.write(b"stands in for the MSI")
            folder = host.path(package)
            if case.drive:
                link = os.path.join(host.prefix, "dosdevices", case.drive)
                if os.path.lexists(link):
                    os.remove(link)
                os.symlink(package, link)
                folder = case.drive
            start = os.path.join(base, "start.cmd")
            with open(start, "w", newline="\r\n") as f:
                f.write(f'@"{folder}\\install.cmd"\n')
            calls()
            code, out, err = host.run_for_code(host.path(start), env=dict(env, VNC_RECORD_EXIT=case.exits))
            got = [(c["tool"], c["argv"]) for c in calls()]
            want = installed(folder, msis[0])[:case.calls] if msis else []
            if got != want:
                screen_lost_program(tally, out + err)
            said = (out + err).decode("utf-8", errors="replace")
            check(f"deploy/install.cmd, {case.name}: makes {case.calls} of its calls, as they must be, "
                  f"and ends with {case.status}",
                  got == want and code == case.status, {"got": got, "want": want, "status": code, "out": said})
            if case.msis > 1:
                check(f"deploy/install.cmd, {case.name}: says why, naming them", all(m in said for m in msis), said)

        for case in INSTALL_CASES:
            attempt(tally, f"deploy/install.cmd, {case.name}", lambda case=case: install(case))
    finally:
        host.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top")
    ap.add_argument("--links-only")
    ap.add_argument("--exe")
    ap.add_argument("--recorder")
    ap.add_argument("--child")
    ap.add_argument("--wine")
    ap.add_argument("--wineserver")
    a = ap.parse_args()

    tally = Tally()
    check = tally.check

    if a.links_only:
        problems = []
        check_links(a.links_only, problems)
        for p in problems:
            check(p, False)
        check("every relative link and anchor resolves", not problems)
    else:
        version = project.version(a.top)
        problems = []
        check_links(a.top, problems, version)
        for p in problems:
            check(p, False)
        check("every relative link and anchor resolves, within what the zip carries", not problems)
        result_forms(a.top, check)

        table = expected(version, "")
        todo = []
        given = set()
        for path in doc_files(a.top):
            name = os.path.relpath(path, a.top)
            for block in blocks(path):
                if block.lang != "bat" or "not-run-here" in block.marks:
                    continue
                lines = [line for line in block.lines if line.strip()]
                given.update(lines)
                unknown = [line for line in lines if line not in table]
                check(f"{name}:{block.number}: every line has an expectation", not unknown, unknown)
                if not unknown:
                    todo.append((f"{name}:{block.number}", lines))
        stale = sorted(set(table) - given)
        check("every expectation is for a line the docs still give", not stale, stale)
        if a.exe:
            work = tempfile.mkdtemp(prefix="vnc-docs-")
            try:
                run_blocks(a, work, todo, version, tally)
            finally:
                shutil.rmtree(work, ignore_errors=True)

    return tally.summary()


if __name__ == "__main__":
    sys.exit(main())
