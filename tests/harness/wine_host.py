"""Windows programs under Wine (or natively, on Windows), for the suites
that run them (tests/windows, tests/docs, tests/release),
bench/run_bench_windows.py and scripts/wine_demo.py.

A Host starts every Windows program through a launcher prefix: the Wine
loader in a throwaway prefix of its own, or nothing at all on Windows
itself.

Wine facts that shape it:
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
import os
import re
import shutil
import signal
import subprocess
import threading
import time

if os.name == "posix":
    import fcntl
    import pty
    import struct
    import termios

SERVICE = "uvnc_service"
# ERROR_INTERNAL_ERROR: what Wine's CreateProcess fails with, now and then,
# under load. It is also vnc-restart's own status for an internal error.
INTERNAL_ERROR = 1359


# No Mono or Gecko: nothing here needs them, and a new prefix would try to
# install them. No winemenubuilder: it writes menus and file associations
# into HOME (~/.config/menus, ~/.local/share) at each boot and install.
OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"


class NoExitCode(Exception):
    """The cmd.exe that run_for_code starts ended before it wrote the exit
    code: it never got to the end of its line, whatever the command in it
    did. Seen under Wine on two loaded cores, once in many runs."""

    def __init__(self, status, out, err):
        super().__init__(f"cmd.exe ended with {status} before writing the exit code "
                         f"({(out + err).strip()[-200:]!r})")
        self.status = status


class SetupFailed(Exception):
    """The harness could not bring the service where a case needs it
    (registered, running, stopped, removed): the program has not run for
    that, so the failure is the harness's or its environment's, never the
    program's. It says what was asked and everything seen meanwhile; with
    no evidence of whose it is, it is final, never tried again."""


class Environmental(Exception):
    """A case's failure that is its environment's, not the program's, on
    the exact evidence of it: reason names the kind, evidence what was
    seen. Raised only while the case has a try left (the may_retry
    fixture); tests/pytest.ini runs such a case once more."""

    def __init__(self, reason, evidence=""):
        super().__init__(f"{reason}: {evidence}" if evidence else reason)
        self.reason = reason
        self.evidence = evidence


def wine_could_not_start(status, err):
    """vnc-restart faithfully reporting that Wine could not start cmd.exe
    (1359, of which a Unix status keeps 79). Wine's NtCreateUserProcess
    returns STATUS_INTERNAL_ERROR when the new process dies before its
    start is done, whatever the caller asked for. The report must name the
    start: 1359 alone could be the program's own internal error."""
    return (status in (INTERNAL_ERROR, INTERNAL_ERROR & 0xFF)
            and re.search(rb"vnc-restart: cannot start [^\r\n]*cmd\.exe for '", err) is not None)


def lost_a_program(printed):
    """Wine's cmd.exe's own words for a program it did not find, or None.
    Seen under load for programs that are there, that the same line finds
    at other times: msiexec (msi_check), a stand-in in system32
    (docs_check)."""
    text = printed.decode("utf-8", errors="replace") if isinstance(printed, bytes) else printed
    said = re.search(r"Can't recognize '[^'\r\n]*'[^\r\n]*", text)
    return said.group(0) if said else None


def screen_lost_program(may_retry, printed):
    """On a case's first try, raises Environmental where Wine's cmd.exe
    says it did not find a program (see lost_a_program)."""
    said = lost_a_program(printed)
    if said and may_retry:
        raise Environmental("Wine's cmd.exe did not find a program that is there", said)


def start_refused_while_stopping(out, err):
    """sc start's own words for a start refused because the service was
    still stopping after the fixed 2 s (1056: an instance is already
    running), the limit the docs describe: Windows' sc says so on standard
    output, Wine's on standard error (its err+sc channel)."""
    return b"StartService FAILED 1056" in out or b"failed to start service 1056" in err


def screen(may_retry, host, status, out, err, events=None):
    """While the case has a try left, raises Environmental where a run of
    the program carries every sign of a failure that is its environment's:
    Wine failing to start cmd.exe (its status and its report, see
    wine_could_not_start), or its cmd.exe failing to find a program it has
    (its words); a start refused while the service was still stopping (a
    service log of the stop alone, and sc start's words for the refusal).
    On the last try the case's own checks judge it."""
    if not may_retry:
        return
    if host.wine:
        screen_lost_program(may_retry, out + err)
    if host.wine and wine_could_not_start(status, out + err):
        raise Environmental("Wine could not start cmd.exe (1359)", repr((out + err).strip()[-200:]))
    if events is not None and [w for w, _ in events] == ["stop"] and start_refused_while_stopping(out, err):
        raise Environmental("sc start was refused (1056), the service still stopping after 2 s", repr(events))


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
            self.prefix = os.path.join(work, "prefix")
            # err+sc: Wine's sc says why a start failed only there.
            self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all,err+sc", WINEDLLOVERRIDES=OVERRIDES)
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
        status, out, err = self.run("cmd", "/d", "/v:on", "/c", line, env=env, pty=pty)
        if not os.path.exists(self.code):
            raise NoExitCode(status, out, err)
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

    def boot(self, template=None):
        """Under Wine, builds the prefix, or copies template (by default
        VNC_WINE_TEMPLATE), a prefix booted already whose server has ended:
        under a second, where booting takes 20 to 40. Then starts a
        persistent wineserver."""
        if not self.wine:
            return
        template = template or os.environ.get("VNC_WINE_TEMPLATE")
        if template and os.path.isfile(os.path.join(template, "system.reg")):
            shutil.copytree(template, self.prefix, symlinks=True)
        else:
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
        """uvnc_service's state as sc query gives it, None when the query
        fails (no such service), "?" when it names none."""
        return self.query()[0]

    def query(self):
        """(state, what sc query printed): as state() has it."""
        status, out, err = self.sc("query", SERVICE)
        said = (out + err).decode(errors="replace").strip()
        if status != 0:
            return None, f"sc query ended with {status}: {said[-200:]!r}"
        for line in out.decode(errors="replace").splitlines():
            if "STATE" in line:
                return line.split()[-1], said
        return "?", said

    def reaches(self, want):
        return until(lambda: self.state() == want, step=0.2)

    def settle(self, want, after="", within=30):
        """Waits until uvnc_service is in state want (None: gone); raises
        SetupFailed, saying each state it went through and when, and the
        last query's words, when it is not within the time."""
        begin = time.monotonic()
        seen = []

        def there():
            state, said = self.query()
            if not seen or seen[-1][1] != state:
                seen.append((time.monotonic() - begin, state, said))
            return state == want

        if not until(there, within=within, step=0.2):
            states = ", ".join(f"{state} at {t:.1f} s" for t, state, _ in seen)
            raise SetupFailed(f"{SERVICE} never reached {want}{' ' + after if after else ''} within "
                              f"{within} s: seen {states}; the last query: {seen[-1][2] if seen else 'none'}")

    def must(self, *args):
        """Runs sc with args for the harness's own set-up; raises
        SetupFailed with sc's words when it fails."""
        status, out, err = self.sc(*args)
        if status != 0:
            raise SetupFailed(f"sc {' '.join(args)} ended with {status}: {(out + err).strip()[-300:]!r}")
        return out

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
        self.must("create", SERVICE, "binPath=", f"{self.path(service)} {self.path(log)}")
        self.installed = True
        self.must("start", SERVICE)
        self.settle("RUNNING", "after sc start")

    def remove(self):
        """Stops and deletes uvnc_service, and waits until the service
        control manager no longer knows it."""
        if self.state() not in (None, "STOPPED"):
            self.sc("stop", SERVICE)
            self.settle("STOPPED", "after sc stop")
        self.must("delete", SERVICE)
        self.installed = False
        self.settle(None, "after sc delete, which ended with 0")


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [(w, float(t)) for w, t in (line.split() for line in f)]


