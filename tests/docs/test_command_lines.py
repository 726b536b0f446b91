"""Every command line the docs give an administrator, typed at Wine's
cmd.exe. Every fenced `bat` block of the README and docs/ is fed, line by
line as typed at a prompt, to cmd.exe in a prefix of this suite's own,
from a folder that holds the release's deploy/ and an MSI, as the
unpacked zip does. schtasks, icacls, msiexec, sc, timeout, powershell and
wevtutil are tests/fixtures/recorder.cpp there, which records the
arguments each call received, one by one; the built vnc-restart.exe is
installed where the MSI puts it. expected() below holds, for each line,
what each tool must receive; a line it has no entry for fails, and so
does an entry for a line the docs no longer give. A task that a schtasks
line creates or changes is then started as Task Scheduler starts an
action: its /TR, or the Command of the task definition it was given
(%ProgramFiles% as SYSTEM has it), and the logging task's log must hold
both output streams. A block whose fence's info string says
"not-run-here" is not run.

deploy/install.cmd is run as Intune and Configuration Manager run an
install command, with msiexec answering each exit status that matters
(0, 3010, 1603, 1618), schtasks failing, no MSI beside it or two, from a
mapped drive and from a folder named with blanks, parentheses and an
ampersand: it must wait, pass msiexec's status on, and say when there
is no one MSI beside it. Wine cannot start a batch file from a UNC path,
so the share is left to the Windows deploy job.

The programs come from the environment CTest gives: VNC_EXE, VNC_RECORDER,
VNC_CHILD (and VNC_WINE, VNC_WINESERVER)."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import xml.etree.ElementTree as ET
from types import SimpleNamespace
from typing import NamedTuple

import pytest

import links
import project
from wine_host import OVERRIDES, Host, contents, default_wine, screen_lost_program

TOOLS = ("schtasks", "icacls", "msiexec", "sc", "timeout", "powershell", "wevtutil")
PF = r"C:\Program Files"
PD = r"C:\ProgramData"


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
              "while ($s.Status -like '*Pending' -and (Get-Date) -lt $end) { Start-Sleep -Seconds 1; $s = Get-Service uvnc_service }; "
              "'uvnc_service is ' + $s.Status\"")
    return {
        r'"%ProgramFiles%\vnc-restart\vnc-restart.exe"': Expect(exe_calls),
        # The stand-in sc writes no state, so the program just starts it.
        "echo %ERRORLEVEL%": Expect([], leaves=lambda run: run.printed(r">0\s*$")),
        f"start /wait msiexec /i {msi} /qn /norestart /l*v install.log":
            Expect([("msiexec", ["/i", msi, "/qn", "/norestart", "/l*v", "install.log"])]),
        r"powershell -NoProfile -ExecutionPolicy Bypass -File deploy\Uninstall-VncRestart.ps1":
            Expect([uninstall], leaves=lambda run: run.exists(r"deploy\Uninstall-VncRestart.ps1")),
        r'rmdir /s /q "%ProgramData%\vnc-restart"':
            Expect([], leaves=lambda run: (not os.path.exists(run.drive_c("ProgramData", "vnc-restart")),
                                           "C:\\ProgramData\\vnc-restart is still there")),
        rf'schtasks /Create /F /TN "Restart VNC server" /XML {definition}':
            Expect([("schtasks", ["/Create", "/F", *task, "/XML", definition])], task=exe_calls,
                   leaves=lambda run: run.exists(definition)),
        'schtasks /Run /TN "Restart VNC server"': Expect([("schtasks", ["/Run", *task])]),
        'schtasks /Delete /TN "Restart VNC server" /F': Expect([("schtasks", ["/Delete", *task, "/F"])]),
        'schtasks /Query /TN "Restart VNC server" /V /FO LIST':
            Expect([("schtasks", ["/Query", *task, "/V", "/FO", "LIST"])]),
        "sc query uvnc_service": Expect([("sc", ["query", "uvnc_service"])]),
        # Its script is run against stand-ins by tests/powershell/Docs.Tests.ps1.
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
    on the MSI beside it, which registers the task itself."""
    return [("msiexec", ["/i", rf"{folder}\{msi}", "/qn", "/norestart", "/l*v",
                         r"C:\windows\Temp\vnc-restart-install.log"])]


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
    Install("installed", "", 1, 1, 0),
    Install("installed, a restart pending", "msiexec=3010", 1, 1, 3010),
    Install("the install failed", "msiexec=1603", 1, 1, 1603),
    Install("another installation under way", "msiexec=1618", 1, 1, 1618),
    Install("no MSI beside it", "", 0, 0, 2),
    # Which one was meant, nothing can tell: it installs none.
    Install("two MSIs beside it", "", 2, 0, 3),
    # A share mapped to a letter; Wine's cmd.exe cannot start a batch file
    # from a UNC path, so that form is left to the Windows CI job.
    Install("started from a mapped drive", "", 1, 1, 0, drive="y:"),
    Install("from a folder with blanks, parentheses and an ampersand", "", 1, 1, 0, folder="Deploy (x64) & co"),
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


class Run:
    """One block fed to cmd.exe: what it printed, and where to look."""

    def __init__(self, host, status, out):
        self.host = host
        self.status = status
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


VERSION = project.version()
TABLE = expected(VERSION, "")


def bat_blocks():
    """(where, lines) of every bat block to run, and the lines given."""
    todo = []
    for path in links.doc_files(project.TOP):
        name = os.path.relpath(path, project.TOP)
        for block in links.blocks(path):
            if block.lang == "bat" and "not-run-here" not in block.marks:
                todo.append((f"{name}:{block.number}", [line for line in block.lines if line.strip()]))
    return todo


BLOCKS = bat_blocks()


@pytest.mark.parametrize("where,lines", BLOCKS, ids=[w for w, _ in BLOCKS])
def test_every_line_has_an_expectation(where, lines):
    unknown = [line for line in lines if line not in TABLE]
    assert not unknown, f"{where}: no expectation for {unknown}"


def test_every_expectation_is_for_a_line_the_docs_still_give():
    given = {line for _, lines in BLOCKS for line in lines}
    stale = sorted(set(TABLE) - given)
    assert not stale, stale


class Prompt:
    """Wine's cmd.exe in a prefix of its own, the tools stand-ins that
    record their calls, and a folder laid out as the unpacked release."""

    def __init__(self, a, work):
        self.a = a
        self.work = work
        self.host = Host([a.wine], work, a.wineserver)
        self.host.boot()
        system32 = os.path.join(self.host.prefix, "drive_c", "windows", "system32")
        for tool in TOOLS:
            shutil.copyfile(a.recorder, os.path.join(system32, tool + ".exe"))
        folder = os.path.join(self.host.prefix, "drive_c", "Program Files", "vnc-restart")
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(a.exe, os.path.join(folder, "vnc-restart.exe"))
        shutil.copytree(os.path.join(project.TOP, "deploy"), os.path.join(work, "deploy"))
        with open(os.path.join(work, f"vnc-restart-{VERSION}-win64.msi"), "wb") as f:
            f.write(b"stands in for the MSI")
        self.table = expected(VERSION, self.host.path(work))
        self.record = os.path.join(work, "calls.jsonl")
        self.env = dict(self.host.env, VNC_RECORD=self.host.path(self.record),
                        WINEDLLOVERRIDES=OVERRIDES + ";" + ",".join(t + ".exe" for t in TOOLS) + "=n")

    def calls(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            got = [json.loads(line) for line in f]
        os.remove(self.record)
        return [(c["tool"], c["argv"]) for c in got]

    def typed(self, lines):
        host = self.host
        path = os.path.join(self.work, "typed.txt")
        with open(path, "w", newline="\r\n") as f:
            f.write("\n".join(lines + ["exit"]) + "\n")
        with open(path, "rb") as stdin, open(host.out, "wb") as out:
            status = subprocess.run(host.launcher + ["cmd", "/d"], env=self.env, stdin=stdin, stdout=out,
                                    stderr=subprocess.STDOUT, cwd=self.work, timeout=120, check=False).returncode
        with open(host.out, "rb") as f:
            return Run(host, status, f.read().decode("utf-8", errors="replace")), self.calls()

    def started(self, call):
        """The calls a task that call made makes, started as Task Scheduler
        starts an action: the program and its arguments, as one command
        line."""
        action = task_action(call, self.work)
        with open(os.path.join(self.work, "action.txt"), "w", encoding="utf-8") as f:
            f.write(action)
        subprocess.run(self.host.launcher + [os.path.abspath(self.a.child), "launch",
                                             self.host.path(os.path.join(self.work, "action.txt"))],
                       env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, cwd=self.work, timeout=120, check=False)
        return action, self.calls()


@pytest.fixture(scope="module")
def prompt():
    env = os.environ
    missing = [v for v in ("VNC_EXE", "VNC_RECORDER", "VNC_CHILD") if not env.get(v)]
    if missing:
        pytest.fail(f"not set: {', '.join(missing)} (run this suite through ctest)")
    a = SimpleNamespace(exe=env["VNC_EXE"], recorder=env["VNC_RECORDER"], child=env["VNC_CHILD"],
                        wine=env.get("VNC_WINE") or default_wine(),
                        wineserver=env.get("VNC_WINESERVER") or shutil.which("wineserver"))
    work = tempfile.mkdtemp(prefix="vnc-docs-")
    p = Prompt(a, work)
    try:
        yield p
    finally:
        p.host.close()
        shutil.rmtree(work, ignore_errors=True)


RUNNABLE = [(w, lines) for w, lines in BLOCKS if all(line in TABLE for line in lines)]


@pytest.mark.parametrize("where,lines", RUNNABLE, ids=[w for w, _ in RUNNABLE])
def test_block(prompt, expect, may_retry, where, lines):
    prompt.calls()
    want = [call for line in lines for call in prompt.table[line].calls]
    run, got = prompt.typed(lines)
    if got != want:
        screen_lost_program(may_retry, run.out)
    # All that was seen, so that one log tells Wine's failure from ours.
    expect(got == want, "each tool received what the docs say",
           {"got": got, "want": want, "cmd.exe's status": run.status, "printed": run.out})
    made = 0
    for line in lines:
        own, task_calls, after = prompt.table[line]
        mine, made = got[made:made + len(own)], made + len(own)
        if task_calls is not None and got == want:
            action, started = prompt.started(mine[0])
            expect(started == task_calls, f"the task it makes, started, runs vnc-restart ({line[:40]}...)",
                   {"action": action, "got": started})
        if after is not None:
            ok, detail = after(run)
            expect(ok, f"{line[:60]}: what it leaves", detail)


@pytest.mark.parametrize("case", INSTALL_CASES, ids=[c.name for c in INSTALL_CASES])
def test_install_cmd(prompt, expect, may_retry, case):
    """install.cmd as a deployment tool runs it, in a folder of its own,
    started by a batch file that hands over to it. (Not with call: Wine's
    cmd.exe then loses the status of its exit /b.)"""
    host, work = prompt.host, prompt.work
    base = os.path.join(work, "package-" + re.sub(r"\W+", "-", case.name).strip("-"))
    package = os.path.join(base, case.folder or "deploy")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(package)
    for f in ("install.cmd", "vnc-restart-task.xml"):
        shutil.copyfile(os.path.join(project.TOP, "deploy", f), os.path.join(package, f))
    msis = [f"vnc-restart-{VERSION}-win64.msi", f"vnc-restart-{VERSION}.1-win64.msi"][:case.msis]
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
    prompt.calls()
    code, out, err = host.run_for_code(host.path(start), env=dict(prompt.env, VNC_RECORD_EXIT=case.exits))
    got = prompt.calls()
    want = installed(folder, msis[0])[:case.calls] if msis else []
    if got != want:
        screen_lost_program(may_retry, out + err)
    said = (out + err).decode("utf-8", errors="replace")
    expect(got == want and code == case.status,
           f"makes {case.calls} of its calls, as they must be, and ends with {case.status}",
           {"got": got, "want": want, "status": code, "out": said})
    if case.msis > 1:
        expect(all(m in said for m in msis), "says why, naming them", said)
