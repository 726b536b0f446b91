#!/usr/bin/env python3
"""vnc-restart.exe end to end against a real service control manager, with
tests/fixture_service.exe registered as uvnc_service. The service logs its
own start and stop times.

One code path for two hosts. Every Windows program is started through a
launcher prefix: the Wine loader here (a throwaway prefix, built first),
and nothing at all on Windows itself (--native). What only Wine can do is
marked so and left out natively: a pseudo-terminal for a real console, a
stand-in sc.exe in system32, and a locale generated for the test.

Wine facts that shape this harness:
- its services end when the last client process exits, unless the
  wineserver is kept alive (wineserver -p);
- its background processes inherit and keep open any pipe handed to
  wine, so every wine output goes to a file, never to a pipe;
- a Unix exit status holds only the low 8 bits of a Windows exit code,
  so full codes are read back through cmd.exe's %ERRORLEVEL%;
- SIGINT to a Wine process arrives as CTRL_C_EVENT;
- a program on a pseudo-terminal gets a real console, and when that
  terminal is its controlling one, ^C written to the master reaches every
  program on it as CTRL_C_EVENT, as a keystroke at a console does;
- its cmd.exe ignores AutoRun and NoDefaultCurrentDirectoryInExePath, so
  what those change is checked in the native mode only.
"""
import argparse
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

if os.name == "posix":
    import fcntl
    import pty
    import struct
    import termios
else:
    import winreg

SERVICE = "uvnc_service"
GAP = 2.0  # the least time between stop and start
# ERROR_INTERNAL_ERROR: what Wine's CreateProcess fails with, now and then,
# under load. It is also vnc-restart's own status for an internal error.
INTERNAL_ERROR = 1359


class Environmental(Exception):
    """A case that failed for its environment's reason, on the exact
    evidence of it: neither a pass nor the program's fault."""


def wine_could_not_start(status, err):
    """vnc-restart faithfully reporting that Wine could not start cmd.exe
    (1359, of which a Unix status keeps 79). Wine's NtCreateUserProcess
    returns STATUS_INTERNAL_ERROR when the new process dies before its
    start is done, whatever the caller asked for. The report must name the
    start: 1359 alone could be the program's own internal error."""
    return (status in (INTERNAL_ERROR, INTERNAL_ERROR & 0xFF)
            and re.search(rb"vnc-restart: cannot start [^\r\n]*cmd\.exe for '", err) is not None)


def start_refused_while_stopping(out, err):
    """sc start's own words for a start refused because the service was
    still stopping after the fixed 2 s (1056: an instance is already
    running), the limit the docs describe: Windows' sc says so on standard
    output, Wine's on standard error (its err+sc channel)."""
    return b"StartService FAILED 1056" in out or b"failed to start service 1056" in err


def contents(path):
    """A file's bytes; none where there is no file."""
    if not os.path.exists(path):
        return b""
    with open(path, "rb") as f:
        return f.read()


def default_wine():
    # Debian's wine64 loader directly: its `wine` wrapper complains about a
    # missing 32-bit half on every start.
    for loader in ("/usr/lib/wine/wine64", shutil.which("wine64"), shutil.which("wine")):
        if loader and os.access(loader, os.X_OK):
            return loader
    return "wine"


def until(condition, within=30, step=0.05):
    """Polls condition until it holds or within seconds have passed;
    returns whether it held."""
    deadline = time.monotonic() + within
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


class Terminal:
    """A Wine program on a pseudo-terminal that is its controlling
    terminal: it gets a real console, and type() reaches every program on
    that console as keystrokes do."""

    def __init__(self, argv, env):
        master, slave = pty.openpty()
        # Wide enough that the console never wraps a report line.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))

        def controlling():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.master = master
        self.proc = subprocess.Popen(argv, env=env, stdin=slave, stdout=slave, stderr=slave,
                                     preexec_fn=controlling)  # pylint: disable=subprocess-popen-preexec-fn
        os.close(slave)
        self.shown = bytearray()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO once every program has left the terminal
                return
            if not chunk:
                return
            self.shown += chunk

    def type(self, keys):
        os.write(self.master, keys)

    def close(self):
        """Everything the terminal showed."""
        self.reader.join(timeout=30)
        os.close(self.master)
        return bytes(self.shown)


class Host:
    """Where the Windows programs run. launcher is [] on Windows itself, or
    [wine loader] with wineserver set, in a throwaway prefix under work."""

    def __init__(self, launcher, work, wineserver=None):
        self.launcher = list(launcher)
        self.wine = bool(self.launcher)
        self.work = work
        self.server = wineserver
        self.env = dict(os.environ)
        if self.wine:
            # No Mono or Gecko: nothing here needs them, and a new prefix
            # would otherwise try to install them.
            self.prefix = os.path.join(work, "prefix")
            # err+sc: Wine's sc says why a start failed only there.
            self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all,err+sc",
                            WINEDLLOVERRIDES="mscoree,mshtml=")
        self.installed = False
        self.out = os.path.join(work, "out.txt")
        self.err = os.path.join(work, "err.txt")
        self.code = os.path.join(work, "code.txt")

    def path(self, path):
        """path as a Windows program sees it; Wine maps the Unix root to Z:."""
        path = os.path.abspath(path)
        return "Z:" + path.replace("/", "\\") if self.wine else path

    def run(self, *args, env=None, pty=False, cwd=None, timeout=120):
        """Runs a Windows program; returns (status, stdout, stderr). With
        pty, it gets a console of its own: under Wine a pseudo-terminal,
        and everything it shows comes back as stdout; on Windows a new
        console, whose screen is not read."""
        if pty and self.wine:
            term = Terminal(self.launcher + list(args), dict(self.env, **(env or {})))
            status = term.proc.wait(timeout=timeout)
            return status, term.close(), b""
        argv = self.launcher + list(args)
        env = dict(self.env, **(env or {}))
        flags = {"creationflags": subprocess.CREATE_NEW_CONSOLE} if pty else {}
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            status = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, cwd=cwd,
                                    stdout=out, stderr=err, timeout=timeout, **flags).returncode
        with open(self.out, "rb") as out, open(self.err, "rb") as err:
            return status, out.read(), err.read()

    def run_for_code(self, line, env=None, pty=False):
        """Runs a command line under cmd.exe, which writes its full exit code
        to a file; returns (code, stdout, stderr). No quotes: the Wine loader
        would escape them as \\" for the command line, which cmd.exe does not
        undo, so paths here must have no blanks."""
        if os.path.exists(self.code):
            os.remove(self.code)
        line = f"{line} & echo !errorlevel!> {self.path(self.code)}"
        assert '"' not in line and " " not in self.path(self.code), line
        _, out, err = self.run("cmd", "/d", "/v:on", "/c", line, env=env, pty=pty)
        with open(self.code) as f:
            return int(f.read().strip()), out, err

    def start(self, *args, env=None):
        """Starts a Windows program that interrupt() can reach."""
        flags = {}
        if not self.wine:
            # Ctrl+Break, unlike Ctrl+C, can be sent to one process group.
            flags["creationflags"] = subprocess.CREATE_NEW_PROCESS_GROUP
        out = open(self.out, "wb")
        err = open(self.err, "wb")
        proc = subprocess.Popen(self.launcher + list(args), env=dict(self.env, **(env or {})),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err, **flags)
        out.close()
        err.close()
        return proc

    def interrupt(self, proc):
        """Ctrl+C under Wine; Ctrl+Break on Windows. The program treats both
        alike."""
        os.kill(proc.pid, signal.SIGINT if self.wine else signal.CTRL_BREAK_EVENT)

    def serve(self, *args):
        subprocess.run([self.server, *args], env=self.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

    def boot(self):
        """Under Wine, builds the prefix, then starts a persistent wineserver."""
        if not self.wine:
            return
        # Let the server that builds the prefix end first: a persistent
        # one started before the prefix was built loses what sc create
        # registers.
        self.run("wineboot", "-i", timeout=300)
        self.serve("-w")
        self.serve("-p")

    def close(self):
        """Under Wine, ends the prefix's wineserver and everything under it."""
        if not self.wine:
            return
        try:
            self.serve("-k")
        except subprocess.SubprocessError:
            pass

    def sc(self, *args):
        return self.run("sc", *args)

    def state(self):
        status, out, _ = self.sc("query", SERVICE)
        if status != 0:
            return None
        for line in out.decode(errors="replace").splitlines():
            if "STATE" in line:
                return line.split()[-1]
        return "?"

    def reaches(self, want):
        return until(lambda: self.state() == want, step=0.2)

    def settle(self, want):
        if not self.reaches(want):
            raise AssertionError(f"service never reached {want}")

    def install(self, service, log):
        """Registers service (logging to log) as uvnc_service, running. A
        service of that name that this harness did not make is never touched:
        the harness refuses to go on."""
        status, out, _ = self.sc("qc", SERVICE)
        if status == 0:
            if b"fixture_service" not in out:
                raise SystemExit(f"refusing to run: a service named {SERVICE} is already "
                                 "installed, and this harness did not create it")
            self.remove()  # left over from an earlier run of ours
        status, _, err = self.sc("create", SERVICE, "binPath=",
                                 f"{self.path(service)} {self.path(log)}")
        assert status == 0, f"sc create failed: {err!r}"
        self.installed = True
        status, out, err = self.sc("start", SERVICE)
        assert status == 0, f"sc start failed: {status} {out!r} {err!r}"
        self.settle("RUNNING")

    def remove(self):
        if self.state() not in (None, "STOPPED"):
            self.sc("stop", SERVICE)
            self.settle("STOPPED")
        self.sc("delete", SERVICE)
        self.settle(None)


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [(w, float(t)) for w, t in (line.split() for line in f)]


def visible(pty_bytes):
    """What a terminal shows: the console's escape sequences taken out."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", pty_bytes)


class Suite:
    def __init__(self, host, a):
        self.host = host
        self.a = a
        self.log = os.path.join(host.work, "service.log")
        self.results = []

    def check(self, name, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {name}" + (f": {detail!r}" if not ok and detail != "" else ""))
        self.results.append(bool(ok))

    def fresh_log(self):
        if os.path.exists(self.log):
            os.remove(self.log)

    def screen(self, name, status, out, err, events=None):
        """Raises Environmental where a run carries the evidence of one of
        the two failures that are the environment's, not the program's."""
        if self.host.wine and wine_could_not_start(status, out + err):
            raise Environmental(f"{name}: Wine could not start cmd.exe ({(out + err).strip()[-200:]!r})")
        if events is not None and [w for w, _ in events] == ["stop"] and start_refused_while_stopping(out, err):
            raise Environmental(f"{name}: sc start was refused, the service still stopping after 2 s")

    def attempt(self, case, *args):
        """Runs a case; on the evidence of Environmental, once more, and says
        so. Any other failure is the case's result."""
        for tries in (1, 2):
            mark = len(self.results)
            try:
                return case(*args)
            except Environmental as e:
                del self.results[mark:]
                if tries == 2:
                    self.check(f"{e}, twice", False)
                    return None
                print(f"note: {e}; not the program's fault, so the case runs once more")
                self.recover()
        return None

    def recover(self):
        """Brings the service back to running for the cases after this one,
        letting a stop still under way end first."""
        if not self.host.installed or self.host.state() == "RUNNING":
            return
        until(lambda: self.host.state() in ("STOPPED", "RUNNING"), step=0.2)
        if self.host.state() != "RUNNING":
            self.host.sc("start", SERVICE)
        self.host.settle("RUNNING")

    def restarted(self, name, status, events, out=b"", err=b""):
        self.screen(name, status, out, err, events)
        self.check(f"{name}: exit status 0", status == 0, status)
        self.check(f"{name}: stopped, then started", [w for w, _ in events] == ["stop", "start"], events)
        if len(events) == 2:
            gap = events[1][1] - events[0][1]
            print(f"     gap between stop and start: {gap:.3f} s")
            self.check(f"{name}: start at least 2 s after stop", gap >= GAP, f"{gap:.3f} s")
        up = self.host.reaches("RUNNING")
        self.check(f"{name}: the service is running afterwards", up, self.host.state())
        if not up:  # so that the cases after this one start from it
            self.recover()

    def running(self, pty):
        name = "running, on a console" if pty else "running"
        self.fresh_log()
        status, out, err = self.host.run(self.a.exe, pty=pty)
        self.restarted(name, status, read_log(self.log), out, err)
        shown = visible(out) if pty else out
        # Windows' sc returns while the service is still STOP_PENDING or
        # START_PENDING; what it printed is judged by its blocks only, the
        # service's state by polling the query.
        self.check(f"{name}: sc's stop and start output reach our output",
                   shown.count(b"SERVICE_NAME") >= 2, shown)
        if not pty:
            self.check(f"{name}: nothing on stderr", err == b"", err)

    def interrupted(self, delay):
        """Ctrl+C (Ctrl+Break natively) delay seconds after the stop."""
        name = f"interrupted {delay:.1f} s after the stop"
        self.fresh_log()
        proc = self.host.start(self.a.exe)
        until(lambda: read_log(self.log), step=0.02)
        time.sleep(delay)
        self.host.interrupt(proc)
        status = proc.wait(timeout=60)
        with open(self.host.out, "rb") as out, open(self.host.err, "rb") as err:
            self.restarted(name, status, read_log(self.log), out.read(), err.read())

    def stopped(self, name="stopped", during=None):
        """The service stopped: started, never stopped. during, a context
        manager, is entered around the run."""
        self.host.sc("stop", SERVICE)
        self.host.settle("STOPPED")
        self.fresh_log()
        with during or contextlib.nullcontext():
            status, out, err = self.host.run(self.a.exe)
        self.screen(name, status, out, err)
        self.check(f"{name}: exit status 0", status == 0, f"{status} {err!r}")
        self.check(f"{name}: started, never stopped",
                   [w for w, _ in read_log(self.log)] == ["start"], read_log(self.log))
        self.host.settle("RUNNING")

    def not_installed(self):
        self.host.remove()
        self.fresh_log()
        # sc's own status for the query, which the program must end with.
        want, _, _ = self.host.run_for_code(f"sc query {SERVICE}")
        code, out, err = self.host.run_for_code(self.host.path(self.a.exe))
        self.screen("not installed", code, out, err)
        self.check("not installed: exit status is the query's own", code == want != 0, (code, want))
        self.check("not installed: report names the query",
                   b"vnc-restart: 'sc query uvnc_service'" in err, err)
        self.check("not installed: nothing started", read_log(self.log) == [], read_log(self.log))
        # The report redirected from a console at UTF-8. Windows refuses
        # WC_NO_BEST_FIT_CHARS for UTF-8 (ERROR_INVALID_FLAGS), Wine
        # accepts it, so only the native run can fail here.
        report = os.path.join(self.host.work, "report-65001.txt")
        code, out, err = self.host.run_for_code(
            f"chcp 65001 >nul & {self.host.path(self.a.exe)} 2> {self.host.path(report)}", pty=True)
        written = contents(report)
        self.screen("not installed, at 65001", code, out, err + written)
        self.check("not installed, console at 65001, report to a file: not empty",
                   b"vnc-restart: 'sc query uvnc_service' ended with exit status " in written, written)

    def planted(self):
        """What an elevated run must never start: an sc.bat planted in the
        folder it was started from, another in a folder first on PATH while
        NoDefaultCurrentDirectoryInExePath is set, and a command
        interpreter named by %ComSpec%. Each writes a marker of its own.
        (Wine's cmd.exe ignores that variable, so only the native mode
        shows what it changes.)"""
        host = self.host
        markers = {}
        dirs = {}
        for name in ("cwd", "path", "comspec"):
            dirs[name] = os.path.join(host.work, "planted-" + name)
            os.makedirs(dirs[name], exist_ok=True)
            markers[name] = os.path.join(dirs[name], "ran.txt")
        for name in ("cwd", "path"):
            with open(os.path.join(dirs[name], "sc.bat"), "w", newline="\r\n") as f:
                f.write(f"@echo STATE : 4  RUNNING\n@echo %*>> {host.path(markers[name])}\n")
        comspec = os.path.join(dirs["comspec"], "cmd.exe")
        shutil.copyfile(self.a.standin, comspec)
        env = {"VNC_SC_LOG": host.path(markers["comspec"]), "NoDefaultCurrentDirectoryInExePath": "1"}
        if host.wine:
            env["WINEPATH"] = host.path(dirs["path"])
        else:
            env["PATH"] = dirs["path"] + os.pathsep + os.environ["PATH"]
        self.fresh_log()
        # ComSpec set by cmd.exe itself: Wine takes it from its registry,
        # not from the Unix environment.
        status, out, err = host.run("cmd", "/d", "/c", f"set ComSpec={host.path(comspec)}& {host.path(self.a.exe)}",
                                    env=env, cwd=dirs["cwd"])
        self.restarted("planted sc and cmd", status, read_log(self.log), out, err)
        for name, marker in markers.items():
            self.check(f"planted sc and cmd: the one planted by {name} never ran",
                       not os.path.exists(marker), marker)

    def standin(self):
        """Wine only: a stand-in sc.exe makes the query fail as told, and
        shows what each command was given."""
        host = self.host
        system32 = os.path.join(host.prefix, "drive_c", "windows", "system32")
        shutil.copyfile(self.a.standin, os.path.join(system32, "sc.exe"))
        calls = os.path.join(host.work, "sc-calls.txt")
        console = os.path.join(host.work, "sc-console.txt")
        report_file = os.path.join(host.work, "report.txt")
        # A locale, its language, and letters of that language that the
        # system's texts show in it.
        russian = (generated_locale(host.work, "ru_RU"), "Russian", "[\u0400-\u04ff]")
        # Polish letters that cp437 lacks, though best fit would give them
        # look-alikes (ł as l): Wine applies best fit unless told not to.
        polish = (generated_locale(host.work, "pl_PL"), "Polish", "[ąćęłńśźżĄĆĘŁŃŚŹŻ]")
        base = {"WINEDLLOVERRIDES": "mscoree,mshtml=;sc.exe=n", "VNC_SC_LOG": host.path(calls),
                "VNC_SC_CONSOLE": host.path(console)}

        def fresh():
            for f in (calls, console, report_file):
                if os.path.exists(f):
                    os.remove(f)

        def issued():
            if not os.path.exists(calls):
                return []
            with open(calls) as f:
                return f.read().splitlines()

        def text_of(code, lang):
            status, out, err = host.run(self.a.child, "message", str(code), env=dict(base, **lang))
            # Once, under load, this came back empty: the status and stderr
            # now say why, should it happen again.
            self.check(f"the system's text for {code}", status == 0 and out.strip() != b"", (status, out, err))
            return out.decode("utf-8").strip()

        exe = host.path(self.a.exe)
        to_file = f"{exe} 2> {host.path(report_file)}"
        cases = [
            # name, the query's status, locale, on a console, the command
            # line, where the report is, its encoding, and what the report
            # explains the status as (None: the system's text)
            ("1060 in Russian, on a console", 1060, russian, True, exe, "shown", "utf-8", None),
            ("1060 in Russian, no console", 1060, russian, False, exe, "stderr", "cp866", None),
            # The console's code page, not a fixed one: chcp sets it.
            ("1060 in Russian, console at 65001, to a file", 1060, russian, True,
             f"chcp 65001 >nul & {to_file}", "file", "utf-8", None),
            ("1060 in Russian, console at 866, to a file", 1060, russian, True,
             f"chcp 866 >nul & {to_file}", "file", "cp866", None),
            ("1060 in Polish, console at 437, to a file", 1060, polish, True,
             f"chcp 437 >nul & {to_file}", "file", "cp437", None),
            ("access denied", 5, None, False, exe, "stderr", "cp437", None),
            ("interpreter found no program", 9009, None, False, exe, "stderr", "cp437",
             "the command interpreter could not find the program"),
            ("crashed sc", 0xC0000005, None, False, exe, "stderr", "cp437", ""),
        ]
        def one(name, status, locale, on_console, line, where, encoding, why):
            lang = locale[0] if locale else {}
            env = dict(base, VNC_SC_STATUS=str(status), **lang)
            why = text_of(status, lang) if why is None else why
            if locale:
                self.check(f"{name}: the locale gives the system's text in {locale[1]}",
                           re.search(locale[2], why) is not None, why)
            fresh()
            code, out, err = host.run_for_code(line, env=env, pty=on_console)
            if where == "file":
                with open(report_file, "rb") as f:
                    shown = f.read()
            else:
                shown = visible(out) if where == "shown" else err
            self.screen(name, code, out, err + shown)
            number = f"0x{status:08X}" if status >= 0x80000000 else str(status)
            report = f"vnc-restart: 'sc query uvnc_service' ended with exit status {number}"
            report += f" ({why})" if why else "\r\n"
            want = report.encode(encoding, errors="replace")
            self.check(f"{name}: the report is intact, in {encoding}", want in shown, (want, shown))
            self.check(f"{name}: exit status is the query's, {number}",
                       code & 0xFFFFFFFF == status, code)
            self.check(f"{name}: only the query was issued",
                       issued() == [f"query {SERVICE}", "done query"], issued())
            if not on_console:
                # Started with no console, the commands must get one of
                # their own with no window, not a console window that
                # flashes up (Windows) or no console at all (Wine).
                with open(console) as f:
                    seen = f.read().split()
                self.check(f"{name}: the query had a console, and no window",
                           len(seen) == 4 and int(seen[1]) > 0 and seen[3] == "0", seen)

        for case in cases:
            self.attempt(one, *case)

        # The commands get our environment less
        # NoDefaultCurrentDirectoryInExePath, every other variable intact
        # and as UTF-16. Wine's own variables (PATH, SystemRoot) follow ours
        # in the block, so a copy that stopped at that one would lose them.
        env_file = os.path.join(host.work, "sc-env.txt")
        fresh()
        host.run_for_code(exe, env=dict(base, NoDefaultCurrentDirectoryInExePath="1",
                                        VNC_SC_ENV=host.path(env_file), VNC_SC_AFTER="après"))
        seen = contents(env_file).decode("utf-8", errors="replace").splitlines()
        names = {line.split("=", 1)[0].lower() for line in seen if not line.startswith("=")}
        self.check("environment: the query gets ours, less NoDefaultCurrentDirectoryInExePath",
                   bool(seen) and "nodefaultcurrentdirectoryinexepath" not in names
                   and "VNC_SC_AFTER=après" in seen and {"path", "systemroot"} <= names, seen)

        # No time limit: sc start may block for up to the service control
        # manager's own 30 s, and is waited for to its end.
        fresh()
        slow_start = 12
        code, _, _ = host.run_for_code(exe, env=dict(base, VNC_SC_STATUS="0", VNC_SC_STATE="RUNNING",
                                                     VNC_SC_SLEEP=str(slow_start * 1000),
                                                     VNC_SC_SLOW="start"))
        self.check(f"a start that takes {slow_start} s: waited for, exit status 0",
                   code == 0 and issued()[-1:] == ["done start"], (code, issued()))
        if issued()[-1:] != ["done start"]:
            time.sleep(slow_start)  # so that the orphaned sc writes into no later case

        # ^C typed at the console. During the restart it must not end the
        # stop or the start (nor vnc-restart); before it, it ends a hung
        # query and the sc under it at once.
        slow = dict(base, VNC_SC_STATUS="0", VNC_SC_STATE="RUNNING", VNC_SC_SLEEP="1500")
        restart = [f"query {SERVICE}", "done query", f"stop {SERVICE}", "done stop",
                   f"start {SERVICE}", "done start"]
        for verb in ("stop", "start"):
            name = f"^C typed while sc {verb} runs"
            fresh()
            term = Terminal(host.launcher + [self.a.exe], dict(host.env, **slow, VNC_SC_SLOW=verb))
            until(lambda: f"{verb} {SERVICE}" in issued(), step=0.02)
            time.sleep(0.5)
            term.type(b"\x03")
            term.proc.wait(timeout=60)
            term.close()
            self.check(f"{name}: every command ran to its end", issued() == restart, issued())

        # The terminal's leader is a shell that survives ^C and outlives
        # vnc-restart, as a user's own shell does: the terminal stays, so
        # an sc that ^C did not reach (a query in a group of its own) would
        # go on to its end, instead of being hung up with the terminal.
        fresh()
        hang = 6
        leader = ["sh", "-c", 'trap : INT; "$@"; echo vnc-restart-ended; sleep 30', "sh"]
        term = Terminal(leader + host.launcher + [self.a.exe],
                        dict(host.env, **dict(slow, VNC_SC_SLOW="query", VNC_SC_SLEEP=str(hang * 1000))))
        until(lambda: issued(), step=0.02)
        time.sleep(0.3)
        term.type(b"\x03")
        begin = time.monotonic()
        try:
            until(lambda: b"vnc-restart-ended" in term.shown, within=hang + 30, step=0.02)
            took = time.monotonic() - begin
            self.check("hung query: ^C ends the program at once", took < hang / 2, f"{took:.1f} s")
            time.sleep(max(0.0, hang - took + 1))
            self.check("hung query: its sc was ended too, and nothing else was issued",
                       issued() == [f"query {SERVICE}"], issued())
        finally:
            term.proc.kill()
            term.proc.wait()
            term.close()

    def all(self):
        self.host.boot()
        self.host.install(self.a.service, self.log)
        self.attempt(self.running, False)
        if self.host.wine:
            self.attempt(self.running, True)
        for delay in (0.0, 0.7, 1.6):
            self.attempt(self.interrupted, delay)
        self.attempt(self.planted)
        if not self.host.wine:
            # AutoRun commands must not run before ours, where one could
            # put RUNNING in the query's output.
            self.attempt(self.stopped, "AutoRun says RUNNING", autorun_says_running())
        self.attempt(self.stopped)
        self.attempt(self.not_installed)
        if self.host.wine:
            self.standin()


@contextlib.contextmanager
def autorun_says_running():
    """Native only: the user's AutoRun for cmd.exe set to print a RUNNING
    state line, and put back as it was afterwards."""
    key = winreg.CreateKeyEx(winreg.HKEY_CURRENT_USER, r"Software\Microsoft\Command Processor",
                             0, winreg.KEY_READ | winreg.KEY_WRITE)
    try:
        before = winreg.QueryValueEx(key, "AutoRun")
    except OSError:
        before = None
    winreg.SetValueEx(key, "AutoRun", 0, winreg.REG_SZ, "echo STATE : 4  RUNNING")
    try:
        yield
    finally:
        if before is None:
            winreg.DeleteValue(key, "AutoRun")
        else:
            winreg.SetValueEx(key, "AutoRun", 0, before[1], before[0])
        winreg.CloseKey(key)


def generated_locale(work, name):
    """LANG and LOCPATH for NAME.UTF-8 (ru_RU, say), generated into work (no
    root needed), for Wine to give the system's texts in that language."""
    where = os.path.join(work, "locales")
    os.makedirs(where, exist_ok=True)
    subprocess.run(["localedef", "-i", name, "-f", "UTF-8", os.path.join(where, name + ".UTF-8")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {"LANG": name + ".UTF-8", "LC_ALL": name + ".UTF-8", "LOCPATH": where}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True, help="vnc-restart.exe")
    ap.add_argument("--service", required=True, help="fixture_service.exe")
    ap.add_argument("--standin", required=True, help="sc_standin.exe")
    ap.add_argument("--child", required=True, help="vnc-child.exe")
    ap.add_argument("--native", action="store_true",
                    help="run the programs directly, on Windows, against its own service control manager")
    ap.add_argument("--wine", default=default_wine())
    ap.add_argument("--wineserver", default=shutil.which("wineserver"))
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="vnc-e2e-")
    host = Host([] if a.native else [a.wine], work, None if a.native else a.wineserver)
    suite = Suite(host, a)
    try:
        suite.all()
    finally:
        try:
            if a.native and host.installed:
                host.remove()
        finally:
            host.close()
            shutil.rmtree(work, ignore_errors=True)

    failed = suite.results.count(False)
    print(f"{len(suite.results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
