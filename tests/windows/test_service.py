"""vnc-restart.exe end to end against a real service control manager, with
tests/fixtures/fixture_service.exe registered as uvnc_service; the service
logs its own start and stop times. Under Wine in a prefix of this suite's
own, or natively on Windows (VNC_NATIVE=1), where it refuses to touch a
uvnc_service it did not create."""
import contextlib
import os
import shutil
import time

import pytest

from e2e import visible
from wine_host import SERVICE, contents, read_log, screen, until

if os.name != "posix":
    import winreg

GAP = 2.0  # the least time between stop and start


@pytest.fixture(scope="module")
def log(host):
    return os.path.join(host.work, "service.log")


@pytest.fixture(scope="module")
def service(host, a, log):
    host.install(a.service, log)
    return host


def recover(host):
    """Brings the service back to running, letting a stop still under way
    end first: each case starts from it, whatever the one before left."""
    if not host.installed or host.state() == "RUNNING":
        return
    until(lambda: host.state() in ("STOPPED", "RUNNING"), step=0.2)
    if host.state() != "RUNNING":
        host.sc("start", SERVICE)
    host.settle("RUNNING")


@pytest.fixture
def running(service, log):
    recover(service)
    if os.path.exists(log):
        os.remove(log)
    return service


def restarted(expect, may_retry, host, status, events, out=b"", err=b""):
    screen(may_retry, host, status, out, err, events)
    expect(status == 0, "exit status 0", status)
    expect([w for w, _ in events] == ["stop", "start"], "stopped, then started", events)
    if len(events) == 2:
        gap = events[1][1] - events[0][1]
        print(f"gap between stop and start: {gap:.3f} s")
        expect(gap >= GAP, "start at least 2 s after stop", f"{gap:.3f} s")
    expect(host.reaches("RUNNING"), "the service is running afterwards", host.state())


@pytest.mark.parametrize("pty", [False, True], ids=["to files", "on a console"])
def test_running(running, a, log, expect, may_retry, pty):
    host = running
    if pty and not host.wine:
        pytest.skip("a console whose screen is read: Wine's pseudo-terminal only")
    status, out, err = host.run(a.exe, pty=pty)
    restarted(expect, may_retry, host, status, read_log(log), out, err)
    shown = visible(out) if pty else out
    # Windows' sc returns while the service is still STOP_PENDING or
    # START_PENDING; what it printed is judged by its blocks only, the
    # service's state by polling the query.
    expect(shown.count(b"SERVICE_NAME") >= 2, "sc's stop and start output reach our output", shown)
    if not pty:
        expect(err == b"", "nothing on stderr", err)


@pytest.mark.parametrize("delay", [0.0, 0.7, 1.6])
def test_interrupted_after_the_stop(running, a, log, expect, may_retry, delay):
    """Ctrl+C (Ctrl+Break natively) delay seconds after the stop: the start
    still follows."""
    host = running
    proc = host.start(a.exe)
    until(lambda: read_log(log), step=0.02)
    time.sleep(delay)
    host.interrupt(proc)
    status = proc.wait(timeout=60)
    restarted(expect, may_retry, host, status, read_log(log), contents(host.out), contents(host.err))


def test_planted_sc_and_cmd(running, a, log, expect, may_retry):
    """What an elevated run must never start: an sc.bat planted in the
    folder it was started from, another in a folder first on PATH while
    NoDefaultCurrentDirectoryInExePath is set, and a command interpreter
    named by %ComSpec%. Each writes a marker of its own. (Wine's cmd.exe
    ignores that variable, so only the native mode shows what it
    changes.)"""
    host = running
    markers, dirs = {}, {}
    for name in ("cwd", "path", "comspec"):
        dirs[name] = os.path.join(host.work, "planted-" + name)
        os.makedirs(dirs[name], exist_ok=True)
        markers[name] = os.path.join(dirs[name], "ran.txt")
        if os.path.exists(markers[name]):
            os.remove(markers[name])
    for name in ("cwd", "path"):
        with open(os.path.join(dirs[name], "sc.bat"), "w", newline="\r\n") as f:
            f.write(f"@echo STATE : 4  RUNNING\n@echo %*>> {host.path(markers[name])}\n")
    comspec = os.path.join(dirs["comspec"], "cmd.exe")
    shutil.copyfile(a.standin, comspec)
    env = {"VNC_SC_LOG": host.path(markers["comspec"]), "NoDefaultCurrentDirectoryInExePath": "1"}
    if host.wine:
        env["WINEPATH"] = host.path(dirs["path"])
    else:
        env["PATH"] = dirs["path"] + os.pathsep + os.environ["PATH"]
    # ComSpec set by cmd.exe itself: Wine takes it from its registry, not
    # from the Unix environment.
    status, out, err = host.run("cmd", "/d", "/c", f"set ComSpec={host.path(comspec)}& {host.path(a.exe)}",
                                env=env, cwd=dirs["cwd"])
    restarted(expect, may_retry, host, status, read_log(log), out, err)
    for name, marker in markers.items():
        expect(not os.path.exists(marker), f"the one planted by {name} never ran", marker)


@contextlib.contextmanager
def autorun_says_running():
    """The user's AutoRun for cmd.exe set to print a RUNNING state line, and
    put back as it was afterwards."""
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


@pytest.mark.parametrize("autorun", [False, True], ids=["plain", "AutoRun says RUNNING"])
def test_stopped(running, a, log, expect, may_retry, autorun):
    """The service stopped: started, never stopped. AutoRun commands must
    not run before ours, where one could put RUNNING in the query's
    output (native only: Wine's cmd.exe ignores AutoRun)."""
    host = running
    if autorun and host.wine:
        pytest.skip("Wine's cmd.exe ignores AutoRun")
    host.sc("stop", SERVICE)
    host.settle("STOPPED")
    if os.path.exists(log):
        os.remove(log)
    with autorun_says_running() if autorun else contextlib.nullcontext():
        status, out, err = host.run(a.exe)
    screen(may_retry, host, status, out, err)
    expect(status == 0, "exit status 0", f"{status} {err!r}")
    expect([w for w, _ in read_log(log)] == ["start"], "started, never stopped", read_log(log))
    host.settle("RUNNING")


@pytest.fixture
def removed(running, log):
    """The service removed, as the case's set-up: a removal that fails is
    the harness's (SetupFailed), an error of the set-up, not a failed
    check of the program, which has not run yet."""
    running.remove()
    if os.path.exists(log):  # the removal's own stop
        os.remove(log)
    return running


def test_not_installed(removed, a, log, expect, may_retry):
    """Last: it removes the service."""
    host = removed
    # sc's own status for the query, which the program must end with.
    want, _, _ = host.run_for_code(f"sc query {SERVICE}")
    code, out, err = host.run_for_code(host.path(a.exe))
    screen(may_retry, host, code, out, err)
    expect(code == want != 0, "exit status is the query's own", (code, want))
    expect(b"vnc-restart: 'sc query uvnc_service'" in err, "the report names the query", err)
    expect(read_log(log) == [], "nothing started", read_log(log))
    # The report redirected from a console at UTF-8. Windows refuses
    # WC_NO_BEST_FIT_CHARS for UTF-8 (ERROR_INVALID_FLAGS), Wine accepts
    # it, so only the native run can fail here.
    report = os.path.join(host.work, "report-65001.txt")
    code, out, err = host.run_for_code(f"chcp 65001 >nul & {host.path(a.exe)} 2> {host.path(report)}", pty=True)
    written = contents(report)
    screen(may_retry, host, code, out, err + written)
    expect(b"vnc-restart: 'sc query uvnc_service' ended with exit status " in written,
           "console at 65001, report to a file: not empty", written)
