#!/usr/bin/env python3
"""Shows vnc-restart.exe at work on a real service control manager (Wine's):
a test service installed as uvnc_service in a throwaway prefix, which logs
its own start and stop times. First with the service running, then
stopped. Usage: wine_demo.py VNC-RESTART.EXE FIXTURE_SERVICE.EXE"""
import datetime
import os
import shutil
import sys
import tempfile

# tests/harness/, on PYTHONPATH (scripts/demo sets it).
from wine_host import Host, default_wine, read_log


def clock(t):
    # The service logs Windows FILETIME seconds (since 1601).
    epoch = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
    return (epoch + datetime.timedelta(seconds=t)).strftime("%H:%M:%S.%f")[:-3]


def branch(wine, exe, log, title):
    print(f"=== {title}")
    print(f"state before: {wine.state()}")
    if os.path.exists(log):
        os.remove(log)
    print("> vnc-restart.exe")
    status, out, err = wine.run(exe)
    for line in (out + err).decode(errors="replace").splitlines():
        print(f"  | {line}")
    print(f"exit status: {status}")
    events = read_log(log)
    print("the service's own log:")
    for what, t in events:
        print(f"  {'stopped' if what == 'stop' else 'started'} at {clock(t)}")
    if [w for w, _ in events] == ["stop", "start"]:
        print(f"  gap between stop and start: {events[1][1] - events[0][1]:.3f} s")
    print(f"state after: {wine.state()}")
    print()


def main():
    exe, service = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="vnc-demo-")
    wine = Host([default_wine()], work, shutil.which("wineserver"))
    log = os.path.join(work, "service.log")
    try:
        print("setting up a Wine prefix with uvnc_service installed ...")
        wine.boot()
        wine.install(service, log)
        branch(wine, exe, log, "the service is running")
        assert wine.run("sc", "stop", "uvnc_service")[0] == 0
        wine.settle("STOPPED")
        branch(wine, exe, log, "the service is stopped")
    finally:
        wine.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
