#!/usr/bin/env python3
"""The benchmarks behind docs/figures.md's Linux tables; see scripts/bench.

Usage: run_bench.py BUILD_DIR [--quick]

1. Overhead: vnc-restart in the not-running branch (query, then start)
   against the least C program that starts the same processes, the same
   two commands in one sh, each in its own sh, and the job in Python.
2. The pause: the gap between the end of the stop command and the start
   of the start command, over 10 runs.

Each table compares commands measured side by side in this one run, in
turns, with the same cheap stand-in sc (bench/sc_stub.cpp) first on PATH.
(The large-output tables of 1.2.0 and before had no goal left, and their
code is gone; their last figures stay in docs/figures.md.)
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

PY = "/usr/bin/python3"  # Debian's, not a version manager's shim


def timed(commands, runs, warmup, env):
    """Median wall time of each command (an argv list). Each round runs
    every command once, in a fresh order, so that neither a machine that
    speeds up or slows down over the run nor the command that ran just
    before favours any of them."""
    times = [[] for _ in commands]
    devnull = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    order = list(range(len(commands)))
    shuffle = random.Random(20261220).shuffle
    for round_ in range(warmup + runs):
        shuffle(order)
        for i in order:
            argv = commands[i]
            begin = time.perf_counter()
            pid = os.posix_spawnp(argv[0], argv, env, file_actions=devnull)
            _, status = os.waitpid(pid, 0)
            elapsed = time.perf_counter() - begin
            if os.waitstatus_to_exitcode(status) != 0:
                raise SystemExit(f"failed: {argv}")
            if round_ >= warmup:
                times[i].append(elapsed)
    return [statistics.median(t) for t in times]


def table(title, header, rows):
    print(f"\n{title}\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def sh(line):
    return ["sh", "-c", line]


def overhead(build, env, quick):
    exe = os.path.join(build, "vnc-restart")
    python = (PY, "-c", "import subprocess; "
              "out = subprocess.run('sc query uvnc_service', shell=True, check=True, "
              "stdout=subprocess.PIPE).stdout; "
              "'RUNNING' in out.decode('utf-8', 'ignore') and "
              "subprocess.run('sc stop uvnc_service', shell=True); "
              "subprocess.run('sc start uvnc_service', shell=True)")
    rows = [
        ("vnc-restart", [exe]),
        ("floor: a C program, sh -c per command (bench/floor.cpp)",
         [os.path.join(build, "bench", "floor")]),
        ("floor: both commands in one sh",
         sh("sc query uvnc_service >/dev/null; sc start uvnc_service")),
        ("floor: each command in its own sh",
         sh("sh -c 'sc query uvnc_service' >/dev/null; exec sh -c 'sc start uvnc_service'")),
        ("Python 3, subprocess", list(python)),
    ]
    medians = timed([c for _, c in rows], runs=50 if quick else 500, warmup=20, env=env)
    base = medians[1]
    table("Overhead: not-running branch (query, then start), median wall time",
          ["command", "median", "ratio to the C floor"],
          [[n, f"{m * 1000:.2f} ms", f"{m / base:.3f}"] for (n, _), m in zip(rows, medians)])
    print("\ngoal: vnc-restart within 5 % of the C floor (ratio at most 1.05)")


def pause(build, env, quick):
    exe = os.path.join(build, "vnc-restart")
    gaps = []
    for _ in range(3 if quick else 10):
        with tempfile.NamedTemporaryFile(mode="r") as log:
            subprocess.run([exe], env=dict(env, VNC_BENCH_STATE="RUNNING",
                                           VNC_BENCH_LOG=log.name),
                           check=True, stdout=subprocess.DEVNULL)
            calls = {verb: (float(b), float(e)) for verb, b, e in
                     (line.split() for line in log.read().splitlines())}
        gaps.append(calls["start"][0] - calls["stop"][1])
    rows = [["min", f"{min(gaps):.4f} s"], ["median", f"{statistics.median(gaps):.4f} s"],
            ["max", f"{max(gaps):.4f} s"]]
    table(f"The pause: end of stop to start of start, {len(gaps)} runs",
          ["statistic", "gap"], rows)
    print("\ngoal: never under 2.000 s, median under 2.010 s")


def main():
    build = os.path.abspath(sys.argv[1])
    quick = "--quick" in sys.argv
    env = dict(os.environ)
    env["PATH"] = os.path.join(build, "bench", "stub") + os.pathsep + env["PATH"]
    print(f"machine: {os.cpu_count()} cores; {os.uname().sysname} {os.uname().release}")
    overhead(build, env, quick)
    pause(build, env, quick)


if __name__ == "__main__":
    main()
