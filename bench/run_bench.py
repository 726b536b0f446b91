#!/usr/bin/env python3
"""The three benchmarks behind the README's figures; see scripts/bench.

Usage: run_bench.py BUILD_DIR [--quick]

1. Overhead: vnc-restart in the not-running branch (query, then start)
   against the same two commands in one sh, the same commands each in its
   own sh (as vnc-restart runs them), and the job in Python.
2. Capture: 256 MiB through capture, against the producer piped into cat
   (the pipe's own speed) and against Python's subprocess.check_output;
   with peak memory from /usr/bin/time.
3. The pause: the gap between the end of the stop command and the start
   of the start command, over 10 runs.

Each table compares commands measured side by side in this one run, with
the same cheap stand-in sc (bench/sc_stub.cpp) first on PATH.
"""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile

MIB = 1024 * 1024
PY = "/usr/bin/python3"  # Debian's, not a version manager's shim


def hyperfine(commands, runs, warmup, env):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(
            ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup),
             "--runs", str(runs), "--export-json", out.name, *commands],
            env=env, check=True, stdout=subprocess.DEVNULL)
        return [r["median"] for r in json.load(open(out.name))["results"]]


def peak_kib(command, env):
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", command],
                       env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    return int(r.stderr.strip().splitlines()[-1])


def table(title, header, rows):
    print(f"\n{title}\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def overhead(build, env, quick):
    exe = os.path.join(build, "vnc-restart")
    one_sh = "sh -c 'sc query uvnc_service >/dev/null; sc start uvnc_service'"
    own_sh = ("sh -c 'sh -c \"sc query uvnc_service\" >/dev/null; "
              "exec sh -c \"sc start uvnc_service\"'")
    python = (PY + " -c 'import subprocess; "
              "out = subprocess.run(\"sc query uvnc_service\", shell=True, check=True, "
              "stdout=subprocess.PIPE).stdout; "
              "\"RUNNING\" in out.decode(\"utf-8\", \"ignore\") and "
              "subprocess.run(\"sc stop uvnc_service\", shell=True); "
              "subprocess.run(\"sc start uvnc_service\", shell=True)'")
    names = ["vnc-restart", "floor: both commands in one sh",
             "floor: each command in its own sh", "Python 3, subprocess"]
    medians = hyperfine([exe, one_sh, own_sh, python],
                        runs=50 if quick else 500, warmup=20, env=env)
    base = medians[1]
    rows = [[n, f"{m * 1000:.2f} ms", f"{m / base:.2f}"] for n, m in zip(names, medians)]
    table("Overhead: not-running branch (query, then start), median wall time",
          ["command", "median", "ratio to one-sh floor"], rows)
    print(f"\nvnc-restart / each-in-its-own-sh floor: {medians[0] / medians[2]:.3f}")


def capture(build, env, quick):
    size = (64 if quick else 256) * MIB
    produce = shlex.quote(os.path.join(build, "bench", "produce")) + f" {size}"
    ours = f"{shlex.quote(os.path.join(build, 'bench', 'capture_bench'))} {shlex.quote(produce)} {size}"
    pipe = f"sh -c {shlex.quote(produce + ' | cat > /dev/null')}"
    python = (f"{PY} -c 'import subprocess, sys; "
              f"assert len(subprocess.check_output(sys.argv[1], shell=True)) == {size}' "
              f"{shlex.quote(produce)}")
    names = ["capture (vnc-restart's runner)", "pipe into cat > /dev/null",
             "Python 3, subprocess.check_output"]
    commands = [ours, pipe, python]
    medians = hyperfine(commands, runs=5 if quick else 15, warmup=2, env=env)
    peaks = [peak_kib(ours, env), None, peak_kib(python, env)]
    pipe_rate = size / medians[1]
    rows = []
    for n, m, p in zip(names, medians, peaks):
        rate = size / m
        rows.append([n, f"{m * 1000:.0f} ms", f"{rate / MIB:.0f} MiB/s",
                     f"{rate / pipe_rate:.2f}",
                     "" if p is None else f"{p / 1024:.0f} MiB"])
    table(f"Capture: {size // MIB} MiB from a producer, median of runs",
          ["command", "median", "throughput", "of pipe's", "peak RSS"], rows)
    print(f"\npeak memory goal: at most {2 * size // MIB + 8} MiB")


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
    capture(build, env, quick)
    pause(build, env, quick)


if __name__ == "__main__":
    main()
