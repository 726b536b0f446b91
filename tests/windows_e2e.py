#!/usr/bin/env python3
"""vnc-restart.exe end to end against a real service control manager:
Wine's, in a throwaway prefix, with tests/fixture_service.exe registered
as uvnc_service. The service logs its own start and stop times.

Wine facts that shape this harness:
- its services end when the last client process exits, unless the
  wineserver is kept alive (wineserver -p);
- its background processes inherit and keep open any pipe handed to
  wine, so every wine output goes to a file, never to a pipe.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

GAP = 2.0  # the least time between stop and start


def default_wine():
    # Debian's wine64 loader directly: its `wine` wrapper complains about a
    # missing 32-bit half on every start.
    for loader in ("/usr/lib/wine/wine64", shutil.which("wine64"), shutil.which("wine")):
        if loader and os.access(loader, os.X_OK):
            return loader
    return "wine"


def windows_path(path):
    # Wine maps the Unix root to drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    def __init__(self, loader, server, prefix):
        self.loader = loader
        self.server = server
        # No Mono or Gecko: nothing here needs them, and a new prefix
        # would otherwise try to install them.
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.out = os.path.join(prefix, "out.txt")
        self.err = os.path.join(prefix, "err.txt")

    def run(self, *args, timeout=120):
        """Runs a Windows program; returns (status, stdout, stderr)."""
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            status = subprocess.run(
                [self.loader, *args], env=self.env, stdin=subprocess.DEVNULL,
                stdout=out, stderr=err, timeout=timeout).returncode
        with open(self.out, "rb") as out, open(self.err, "rb") as err:
            return status, out.read(), err.read()

    def serve(self, *args):
        subprocess.run([self.server, *args], env=self.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

    def boot(self):
        """Builds the prefix, then starts a persistent wineserver for it."""
        # Let the server that builds the prefix end first: a persistent
        # one started before the prefix was built loses what sc create
        # registers.
        self.run("wineboot", "-i", timeout=300)
        self.serve("-w")
        self.serve("-p")

    def install(self, service, log):
        """Registers service (logging to log) as uvnc_service, running."""
        status, _, err = self.run(
            "sc", "create", "uvnc_service",
            "binPath=", f"{windows_path(service)} {windows_path(log)}")
        assert status == 0, f"sc create failed: {err!r}"
        status, out, err = self.run("sc", "start", "uvnc_service")
        assert status == 0, f"sc start failed: {status} {out!r} {err!r}"
        self.settle("RUNNING")

    def close(self):
        """Ends the prefix's wineserver and everything under it."""
        try:
            self.serve("-k")
        except subprocess.SubprocessError:
            pass

    def state(self):
        status, out, _ = self.run("sc", "query", "uvnc_service")
        if status != 0:
            return None
        for line in out.decode(errors="replace").splitlines():
            if "STATE" in line:
                return line.split()[-1]
        return "?"

    def settle(self, want):
        deadline = time.monotonic() + 30
        while self.state() != want:
            if time.monotonic() > deadline:
                raise AssertionError(f"service never reached {want}")
            time.sleep(0.2)


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [(w, float(t)) for w, t in (line.split() for line in f)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True, help="vnc-restart.exe")
    ap.add_argument("--service", required=True, help="fixture_service.exe")
    ap.add_argument("--wine", default=default_wine())
    ap.add_argument("--wineserver", default=shutil.which("wineserver"))
    a = ap.parse_args()

    prefix = tempfile.mkdtemp(prefix="vnc-wine-")
    wine = Wine(a.wine, a.wineserver, prefix)
    log = os.path.join(prefix, "service.log")
    results = []

    def check(name, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {name}" + (f": {detail}" if not ok and detail else ""))
        results.append(ok)

    try:
        wine.boot()
        wine.install(a.service, log)

        # Running: stop, at least 2 s, start; exit 0.
        os.remove(log)
        status, out, err = wine.run(a.exe)
        events = read_log(log)
        check("running: exit status 0", status == 0, f"{status} {err!r}")
        check("running: stopped, then started", [w for w, _ in events] == ["stop", "start"], events)
        if len(events) == 2:
            gap = events[1][1] - events[0][1]
            print(f"     gap between stop and start: {gap:.3f} s")
            check("running: start at least 2 s after stop", gap >= GAP, f"{gap:.3f} s")
        check("running: sc's stop and start output reach our stdout",
              out.count(b"SERVICE_NAME") >= 2 and b"RUNNING" in out, out)
        check("running: nothing on stderr", err == b"", err)
        wine.settle("RUNNING")

        # Stopped: a plain start, no stop; exit 0.
        assert wine.run("sc", "stop", "uvnc_service")[0] == 0
        wine.settle("STOPPED")
        os.remove(log)
        status, out, err = wine.run(a.exe)
        events = read_log(log)
        check("stopped: exit status 0", status == 0, f"{status} {err!r}")
        check("stopped: started, never stopped", [w for w, _ in events] == ["start"], events)
        wine.settle("RUNNING")

        # Not installed: the query fails, nothing is started; non-zero exit.
        assert wine.run("sc", "stop", "uvnc_service")[0] == 0
        wine.settle("STOPPED")
        assert wine.run("sc", "delete", "uvnc_service")[0] == 0
        wine.settle(None)
        os.remove(log)
        status, out, err = wine.run(a.exe)
        check("not installed: exit status 1", status == 1, f"{status} {err!r}")
        check("not installed: report names the query",
              b"vnc-restart: 'sc query uvnc_service'" in err, err)
        check("not installed: nothing started", read_log(log) == [], read_log(log))
    finally:
        wine.close()
        shutil.rmtree(prefix, ignore_errors=True)

    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
