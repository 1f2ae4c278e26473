#!/usr/bin/env python3
"""Whole-process start-up time of `mw version` (and of `mw devices` against the local service
when MW_LOCAL_SERVICE is set), beside /bin/true as the floor, runs alternated.

    MW_BIN=build/release/cli/cmd/mw/mw [MW_LOCAL_SERVICE=...] bench/startup.py [RUNS]
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "cli", "tests", "e2e"))

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 200
MW = os.environ.get("MW_BIN", "build/release/cli/cmd/mw/mw")


def timed(cmd, env=None):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    return time.perf_counter() - t


def report(name, samples, floor):
    p50 = statistics.median(samples) * 1000
    p99 = sorted(samples)[int(len(samples) * 0.99) - 1] * 1000
    print(f"{name:28s} p50 {p50:7.2f} ms  p99 {p99:7.2f} ms  ({p50 / floor:4.1f}x /bin/true)")


def main():
    cases = {"/bin/true": (["/bin/true"], None), "mw version": ([MW, "version"], None)}
    svc = None
    if os.environ.get("MW_LOCAL_SERVICE"):
        from localservice import LocalService
        svc = LocalService().start()
        env = svc.env(os.environ.get("TMPDIR", "/tmp"))
        cases["mw devices (3 devices)"] = ([MW, "devices"], env)
    try:
        samples = {name: [] for name in cases}
        for _ in range(RUNS):
            for name, (cmd, env) in cases.items():
                samples[name].append(timed(cmd, env))
        floor = statistics.median(samples["/bin/true"]) * 1000
        for name, s in samples.items():
            report(name, s, floor)
    finally:
        if svc:
            svc.stop()


if __name__ == "__main__":
    main()
