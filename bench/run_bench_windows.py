#!/usr/bin/env python3
"""The Windows figures behind docs/figures.md; see scripts/bench-windows.

Usage: run_bench_windows.py BUILD_DIR [--quick] [--exe OTHER_EXE]

vnc-restart.exe from the cross build runs under Wine, in a throwaway
prefix, with the stand-in sc.exe (tests/fixtures/sc_standin.cpp) in system32 in
place of the built-in one. Beside it runs the least Windows program that
starts the same processes (bench/floor_windows.cpp: the query captured,
then the start). Under Wine, a Windows process's private writable memory
(VmData in /proc/PID/status) is what Windows charges against the commit
limit. /proc keeps no peak of it, so it is sampled every few milliseconds
while the program runs; the peak resident set is the kernel's own
(VmHWM).

1. Overhead: the whole run's wall time when the service is not running
   (query, then start), against the floor: the twin of the Linux
   overhead figure.
2. An ordinary query: a few hundred bytes, after 3 s, as a slow sc gives
   them; the service counts as stopped, so a start follows.
3. 256 MiB of query output (VNC_SC_BYTES) before the state line.

--exe measures another build of vnc-restart.exe in the same way, beside
this one (an older release, say).
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from run_bench import table
# tests/harness/, on PYTHONPATH (scripts/bench-windows sets it).
from wine_host import OVERRIDES, Host, default_wine

MIB = 1024 * 1024


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def measure(host, exe, env):
    """Peak committed (sampled VmData) and peak resident (VmHWM), in KiB,
    of one run of exe, and its wall time."""
    begin = time.monotonic()
    proc = subprocess.Popen(host.launcher + [exe], env=dict(host.env, **env),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    data = hwm = 0
    while proc.poll() is None:
        d = status_kib(proc.pid, "VmData")
        h = status_kib(proc.pid, "VmHWM")
        data = max(data, d or 0)
        hwm = max(hwm, h or 0)
        time.sleep(0.003)
    if proc.returncode != 0:
        raise SystemExit(f"failed ({proc.returncode}): {exe}")
    return data, hwm, time.monotonic() - begin


def scenario(host, programs, env, runs, title, goal):
    """Each program runs runs times, in turns; the median of its peaks."""
    peaks = {name: [] for name, _ in programs}
    for _ in range(runs):
        for name, exe in programs:
            peaks[name].append(measure(host, exe, env))
    floor = None
    rows = []
    for name, _ in programs:
        got = sorted(peaks[name])
        data, hwm, took = got[len(got) // 2]
        if floor is None:
            floor = (data, hwm)
        rows.append([name, f"{data / 1024:.1f} MiB", f"{(data - floor[0]) / 1024:+.1f} MiB",
                     f"{hwm / 1024:.1f} MiB", f"{(hwm - floor[1]) / 1024:+.1f} MiB", f"{took:.1f} s"])
    table(title, ["program", "peak committed", "above the floor", "peak resident",
                  "above the floor", "wall time"], rows)
    print("\n" + goal)


def overhead(host, programs, env, runs):
    """Median wall time of each program over runs rounds, each round in a
    fresh order, so that neither drift nor the program run just before
    favours one; the first program is the floor."""
    times = {name: [] for name, _ in programs}
    order = list(programs)
    shuffle = random.Random(20261221).shuffle
    for round_ in range(runs + 3):
        shuffle(order)
        for name, exe in order:
            begin = time.perf_counter()
            status = subprocess.run(host.launcher + [exe], env=dict(host.env, **env),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, check=False).returncode
            took = time.perf_counter() - begin
            if status != 0:
                raise SystemExit(f"failed ({status}): {exe}")
            if round_ >= 3:  # the first rounds warm Wine's caches
                times[name].append(took)
    medians = [statistics.median(times[name]) for name, _ in programs]
    table(f"Overhead: not-running branch (query, then start), median wall time of {runs} runs",
          ["program", "median", "ratio to the floor"],
          [[name, f"{m * 1000:.0f} ms", f"{m / medians[0]:.3f}"]
           for (name, _), m in zip(programs, medians)])
    print("\ngoal: vnc-restart.exe within 5 % of the floor (ratio at most 1.05)")


def main():
    build = os.path.abspath(sys.argv[1])
    quick = "--quick" in sys.argv
    others = [sys.argv[i + 1] for i, a in enumerate(sys.argv) if a == "--exe"]
    work = tempfile.mkdtemp(prefix="vnc-bench-win-")
    host = Host([default_wine()], work, shutil.which("wineserver"))
    try:
        host.boot()
        system32 = os.path.join(host.prefix, "drive_c", "windows", "system32")
        shutil.copyfile(os.path.join(build, "tests", "sc_standin.exe"),
                        os.path.join(system32, "sc.exe"))
        programs = [("floor: the least program that starts the same processes (bench/floor_windows.cpp)",
                     os.path.join(build, "bench", "floor_windows.exe")),
                    ("vnc-restart.exe", os.path.join(build, "vnc-restart.exe"))]
        programs += [(f"vnc-restart.exe, {other}", os.path.abspath(other)) for other in others]
        base = {"WINEDLLOVERRIDES": OVERRIDES + ";sc.exe=n", "VNC_SC_STATUS": "0",
                "VNC_SC_STATE": "STOPPED"}
        print(f"machine: {os.cpu_count()} cores; {os.uname().sysname} {os.uname().release}; "
              f"{subprocess.run([host.launcher[0], '--version'], capture_output=True, text=True).stdout.strip()}")
        overhead(host, programs, base, 10 if quick else 100)
        scenario(host, programs, dict(base, VNC_SC_SLEEP="3000", VNC_SC_SLOW="query"),
                 1 if quick else 5,
                 "An ordinary query (a few hundred bytes after 3 s), median of runs",
                 "goal: vnc-restart.exe commits at most 16 MiB above the floor")
        size = (16 if quick else 256) * MIB
        scenario(host, programs, dict(base, VNC_SC_BYTES=str(size)), 1 if quick else 3,
                 f"{size // MIB} MiB of query output, median of runs",
                 f"goals: above the floor, peak committed at most {3 * size // MIB + 32} MiB "
                 f"(3 times the output plus 32 MiB), peak resident at most "
                 f"{9 * size // 4 // MIB + 32} MiB (2.25 times plus 32 MiB)")
    finally:
        host.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
