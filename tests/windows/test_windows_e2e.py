#!/usr/bin/env python3
"""vnc-restart.exe end to end against a real service control manager, with
tests/fixture_service.exe registered as uvnc_service. The service logs its
own start and stop times.

One code path for two hosts: tests/wine_host.py starts every Windows
program under the Wine loader here (a throwaway prefix, built first), or
directly on Windows itself (--native). What only Wine can do is marked so
and left out natively: a pseudo-terminal for a real console, a stand-in
sc.exe in system32, and a locale generated for the test.
"""
import argparse
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from typing import NamedTuple

from tally import Tally
from wine_host import (OVERRIDES, SERVICE, Environmental, Host, Terminal, attempt, contents, default_wine, read_log,
                       screen_lost_program, until, wine_could_not_start)

if os.name != "posix":
    import winreg

GAP = 2.0  # the least time between stop and start


def start_refused_while_stopping(out, err):
    """sc start's own words for a start refused because the service was
    still stopping after the fixed 2 s (1056: an instance is already
    running), the limit the docs describe: Windows' sc says so on standard
    output, Wine's on standard error (its err+sc channel)."""
    return b"StartService FAILED 1056" in out or b"failed to start service 1056" in err


def visible(pty_bytes):
    """What a terminal shows: the console's escape sequences taken out."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", pty_bytes)


class Locale(NamedTuple):
    """A locale for Wine, its language, and a pattern of letters of that
    language that the system's texts show in it."""
    env: dict
    language: str
    letters: str


class QueryFailure(NamedTuple):
    """A query that the stand-in sc makes fail, and where and how the
    report must then appear."""
    name: str
    status: int          # the query's exit status
    locale: Locale       # or None: the prefix's own
    on_console: bool     # run on a pseudo-terminal
    line: str            # the command line cmd.exe runs
    where: str           # the report: "shown" on the console, "stderr", or the "file"
    encoding: str        # the report's bytes
    why: str             # what it explains the status as; None: the system's text


class Suite(Tally):
    def __init__(self, host, a):
        super().__init__()
        self.host = host
        self.a = a
        self.log = os.path.join(host.work, "service.log")

    def fresh_log(self):
        if os.path.exists(self.log):
            os.remove(self.log)

    def screen(self, status, out, err, events=None):
        """On a case's first try, raises Environmental where a run carries
        the evidence of one of the failures that are the environment's, not
        the program's (Wine failing to start cmd.exe, or its cmd.exe
        failing to find a program it has; a start refused while the service
        was still stopping); on its last, the case's own checks judge it."""
        if not self.may_retry:
            return
        if self.host.wine:
            screen_lost_program(self, out + err)
        if self.host.wine and wine_could_not_start(status, out + err):
            raise Environmental("Wine could not start cmd.exe (1359)", repr((out + err).strip()[-200:]))
        if events is not None and [w for w, _ in events] == ["stop"] and start_refused_while_stopping(out, err):
            raise Environmental("sc start was refused (1056), the service still stopping after 2 s",
                                repr(events))

    def attempt(self, case, run, *args):
        """The case named case: run(*args), once more on the evidence of a
        failure that is the environment's (wine_host.attempt)."""
        return attempt(self, case, lambda: run(*args), self.recover)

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
        self.screen(status, out, err, events)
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
        self.screen(status, out, err)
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
        self.screen(code, out, err)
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
        self.screen(code, out, err + written)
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

    # ---- Wine only: a stand-in sc.exe in system32 scripts the query and
    # shows what each command was given.

    def install_standin(self):
        host = self.host
        system32 = os.path.join(host.prefix, "drive_c", "windows", "system32")
        shutil.copyfile(self.a.standin, os.path.join(system32, "sc.exe"))
        self.calls = os.path.join(host.work, "sc-calls.txt")
        self.console = os.path.join(host.work, "sc-console.txt")
        self.report_file = os.path.join(host.work, "report.txt")
        self.env_file = os.path.join(host.work, "sc-env.txt")
        self.base = {"WINEDLLOVERRIDES": OVERRIDES + ";sc.exe=n", "VNC_SC_LOG": host.path(self.calls),
                     "VNC_SC_CONSOLE": host.path(self.console)}
        # Stop and start as a running service's, each taking a while.
        self.slow = dict(self.base, VNC_SC_STATUS="0", VNC_SC_STATE="RUNNING", VNC_SC_SLEEP="1500")
        self.exe = host.path(self.a.exe)

    def fresh(self):
        for f in (self.calls, self.console, self.report_file, self.env_file):
            if os.path.exists(f):
                os.remove(f)

    def issued(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def text_of(self, code, lang):
        status, out, err = self.host.run(self.a.child, "message", str(code), env=dict(self.base, **lang))
        # Once, under load, this came back empty: the status and stderr
        # now say why, should it happen again.
        self.check(f"the system's text for {code}", status == 0 and out.strip() != b"", (status, out, err))
        return out.decode("utf-8").strip()

    def query_failures(self):
        to_file = f"{self.exe} 2> {self.host.path(self.report_file)}"
        russian = Locale(generated_locale(self.host.work, "ru_RU"), "Russian", "[\u0400-\u04ff]")
        # Polish letters that cp437 lacks, though best fit would give them
        # look-alikes (ł as l): Wine applies best fit unless told not to.
        polish = Locale(generated_locale(self.host.work, "pl_PL"), "Polish", "[ąćęłńśźżĄĆĘŁŃŚŹŻ]")
        return [
            QueryFailure("1060 in Russian, on a console", 1060, russian, True, self.exe, "shown", "utf-8", None),
            QueryFailure("1060 in Russian, no console", 1060, russian, False, self.exe, "stderr", "cp866", None),
            # The console's code page, not a fixed one: chcp sets it.
            QueryFailure("1060 in Russian, console at 65001, to a file", 1060, russian, True,
                         f"chcp 65001 >nul & {to_file}", "file", "utf-8", None),
            QueryFailure("1060 in Russian, console at 866, to a file", 1060, russian, True,
                         f"chcp 866 >nul & {to_file}", "file", "cp866", None),
            QueryFailure("1060 in Polish, console at 437, to a file", 1060, polish, True,
                         f"chcp 437 >nul & {to_file}", "file", "cp437", None),
            QueryFailure("access denied", 5, None, False, self.exe, "stderr", "cp437", None),
            QueryFailure("interpreter found no program", 9009, None, False, self.exe, "stderr", "cp437",
                         "the command interpreter could not find the program"),
            QueryFailure("crashed sc", 0xC0000005, None, False, self.exe, "stderr", "cp437", ""),
        ]

    def query_fails(self, c):
        lang = c.locale.env if c.locale else {}
        env = dict(self.base, VNC_SC_STATUS=str(c.status), **lang)
        why = self.text_of(c.status, lang) if c.why is None else c.why
        if c.locale:
            self.check(f"{c.name}: the locale gives the system's text in {c.locale.language}",
                       re.search(c.locale.letters, why) is not None, why)
        self.fresh()
        code, out, err = self.host.run_for_code(c.line, env=env, pty=c.on_console)
        if c.where == "file":
            shown = contents(self.report_file)
        else:
            shown = visible(out) if c.where == "shown" else err
        self.screen(code, out, err + shown)
        number = f"0x{c.status:08X}" if c.status >= 0x80000000 else str(c.status)
        report = f"vnc-restart: 'sc query uvnc_service' ended with exit status {number}"
        report += f" ({why})" if why else "\r\n"
        want = report.encode(c.encoding, errors="replace")
        self.check(f"{c.name}: the report is intact, in {c.encoding}", want in shown, (want, shown))
        self.check(f"{c.name}: exit status is the query's, {number}", code & 0xFFFFFFFF == c.status, code)
        self.check(f"{c.name}: only the query was issued",
                   self.issued() == [f"query {SERVICE}", "done query"], self.issued())
        if not c.on_console:
            # Started with no console, the commands must get one of
            # their own with no window, not a console window that
            # flashes up (Windows) or no console at all (Wine).
            seen = contents(self.console).decode(errors="replace").split()
            self.check(f"{c.name}: the query had a console, and no window",
                       len(seen) == 4 and int(seen[1]) > 0 and seen[3] == "0", seen)

    # Windows heeds NoDefaultCurrentDirectoryInExePath when it exists at
    # all, whatever its value and however its name is spelt; any such
    # entry must stay out of the commands' environment.
    HARDENING = [("NoDefaultCurrentDirectoryInExePath", "1"),
                 ("NoDefaultCurrentDirectoryInExePath", ""),
                 ("nodefaultcurrentdirectoryinexepath", "1"),
                 ("NODEFAULTCURRENTDIRECTORYINEXEPATH", "0")]

    def environment(self, name, value):
        """The commands get our environment less that variable, every other
        variable intact and as UTF-16. Wine's own variables (PATH,
        SystemRoot) follow ours in the block, so a copy that stopped at
        that one would lose them."""
        case = f"environment with {name}={value!r}"
        self.fresh()
        code, out, err = self.host.run_for_code(self.exe, env=dict(
            self.base, **{name: value}, VNC_SC_ENV=self.host.path(self.env_file), VNC_SC_AFTER="après"))
        self.screen(code, out, err)
        seen = contents(self.env_file).decode("utf-8", errors="replace").splitlines()
        names = {line.split("=", 1)[0].lower() for line in seen if not line.startswith("=")}
        kept = [line for line in seen if line.lower().startswith(("nodefault", "vnc_sc_after", "path=",
                                                                  "systemroot="))]
        self.check(f"{case}: the query gets ours, less that variable",
                   bool(seen) and "nodefaultcurrentdirectoryinexepath" not in names
                   and "VNC_SC_AFTER=après" in seen and {"path", "systemroot"} <= names, kept)

    def slow_start(self):
        """No time limit: sc start may block for up to the service control
        manager's own 30 s, and is waited for to its end."""
        self.fresh()
        seconds = 12
        code, out, err = self.host.run_for_code(self.exe, env=dict(
            self.base, VNC_SC_STATUS="0", VNC_SC_STATE="RUNNING", VNC_SC_SLEEP=str(seconds * 1000),
            VNC_SC_SLOW="start"))
        self.screen(code, out, err)
        done = self.issued()[-1:] == ["done start"]
        self.check(f"a start that takes {seconds} s: waited for, exit status 0", code == 0 and done,
                   (code, self.issued()))
        if not done:
            time.sleep(seconds)  # so that the orphaned sc writes into no later case

    def ctrl_c_typed(self, verb):
        """^C typed at the console during the restart must not end the stop
        or the start (nor vnc-restart)."""
        name = f"^C typed while sc {verb} runs"
        self.fresh()
        term = Terminal(self.host.launcher + [self.a.exe], dict(self.host.env, **self.slow, VNC_SC_SLOW=verb))
        until(lambda: f"{verb} {SERVICE}" in self.issued(), step=0.02)
        time.sleep(0.5)
        term.type(b"\x03")
        status = term.proc.wait(timeout=60)
        self.screen(status, term.close(), b"")
        restart = [f"query {SERVICE}", "done query", f"stop {SERVICE}", "done stop",
                   f"start {SERVICE}", "done start"]
        self.check(f"{name}: every command ran to its end", self.issued() == restart, self.issued())

    def hung_query(self):
        """Before the restart, ^C ends a hung query and the sc under it at
        once. The terminal's leader is a shell that survives ^C and outlives
        vnc-restart, as a user's own shell does: the terminal stays, so an
        sc that ^C did not reach (a query in a group of its own) would go on
        to its end, instead of being hung up with the terminal."""
        self.fresh()
        hang = 6
        leader = ["sh", "-c", 'trap : INT; "$@"; echo vnc-restart-ended $?; sleep 30', "sh"]
        term = Terminal(leader + self.host.launcher + [self.a.exe],
                        dict(self.host.env, **dict(self.slow, VNC_SC_SLOW="query", VNC_SC_SLEEP=str(hang * 1000))))
        try:
            until(self.issued, step=0.02)
            time.sleep(0.3)
            term.type(b"\x03")
            begin = time.monotonic()
            until(lambda: b"vnc-restart-ended" in term.shown, within=hang + 30, step=0.02)
            took = time.monotonic() - begin
            shown = visible(bytes(term.shown))
            ended = re.search(rb"vnc-restart-ended (\d+)", shown)
            self.screen(int(ended.group(1)) if ended else None, shown, b"")
            self.check("hung query: ^C ends the program at once", took < hang / 2, f"{took:.1f} s")
            time.sleep(max(0.0, hang - took + 1))
            self.check("hung query: its sc was ended too, and nothing else was issued",
                       self.issued() == [f"query {SERVICE}"], self.issued())
        finally:
            term.proc.kill()
            term.proc.wait()
            term.close()

    def standin_queries(self):
        self.install_standin()
        for case in self.query_failures():
            self.attempt(f"a query that fails: {case.name}", self.query_fails, case)
        for name, value in self.HARDENING:
            self.attempt(f"environment with {name}={value!r}", self.environment, name, value)

    def standin_timing(self):
        self.install_standin()
        self.attempt("slow start", self.slow_start)
        for verb in ("stop", "start"):
            self.attempt(f"^C typed while sc {verb} runs", self.ctrl_c_typed, verb)
        self.attempt("hung query", self.hung_query)

    def service(self):
        self.host.install(self.a.service, self.log)
        self.attempt("running", self.running, False)
        if self.host.wine:
            self.attempt("running, on a console", self.running, True)
        for delay in (0.0, 0.7, 1.6):
            self.attempt(f"interrupted {delay:.1f} s after the stop", self.interrupted, delay)
        self.attempt("planted sc and cmd", self.planted)
        if not self.host.wine:
            # AutoRun commands must not run before ours, where one could
            # put RUNNING in the query's output.
            self.attempt("AutoRun says RUNNING", self.stopped, "AutoRun says RUNNING", autorun_says_running())
        self.attempt("stopped", self.stopped)
        self.attempt("not installed", self.not_installed)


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
    # Under Wine the parts can run side by side, each in a prefix of its
    # own. The stand-in's parts replace system32's sc.exe, so natively only
    # the service's runs.
    parts = ("service", "queries", "timing")
    ap.add_argument("--part", choices=parts + ("all",), default="all",
                    help="the cases against the service; with the stand-in sc.exe (Wine only), the failed "
                         "queries and the environment, or the slow start, ^C and the hung query; or all")
    a = ap.parse_args()
    if a.native and a.part in parts[1:]:
        ap.error("the stand-in's cases replace system32's sc.exe: Wine only")

    work = tempfile.mkdtemp(prefix="vnc-e2e-")
    host = Host([] if a.native else [a.wine], work, None if a.native else a.wineserver)
    suite = Suite(host, a)
    try:
        host.boot()
        if a.part in ("service", "all"):
            suite.service()
        if a.part in ("queries", "all") and host.wine:
            suite.standin_queries()
        if a.part in ("timing", "all") and host.wine:
            suite.standin_timing()
    finally:
        try:
            if a.native and host.installed:
                host.remove()
        finally:
            host.close()
            shutil.rmtree(work, ignore_errors=True)
    return suite.summary()


if __name__ == "__main__":
    sys.exit(main())
