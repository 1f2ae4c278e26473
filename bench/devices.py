#!/usr/bin/env python3
"""Whole-process time of `mw devices` with a device list just under the 8 MiB answer cap,
beside curl fetching the same answer from the same local service (the transport floor), runs
alternated. Both verify the service's certificate against the per-run CA.

    MW_BIN=build/release/cli/cmd/mw/mw [MW_OLD_BIN=/path/to/old/mw] \
        MW_LOCAL_SERVICE=build/release/tools/local-service/marrowick-local bench/devices.py [RUNS]

With MW_OLD_BIN, that build runs too, alternated in the same rounds, for a ratio to the previous
build that the machine's noise does not skew. With MW_BENCH_ESCAPED=1 every name is non-ASCII
and the answer writes each such character as an escape (\\u00f4), as a service that encodes to
ASCII does.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "cli", "tests", "e2e"))
from localservice import LocalService  # noqa: E402

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
MW = os.environ.get("MW_BIN", "build/release/cli/cmd/mw/mw")
OLD_MW = os.environ.get("MW_OLD_BIN")
ESCAPED = os.environ.get("MW_BENCH_ESCAPED") == "1"
CAP = 8 << 20


def answer(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=ESCAPED)


def device_list():
    """Devices whose answer ({"devices":[...]}) stays just under the cap."""
    devices, size = [], len('{"devices":[]}')
    statuses = ["online", "offline", "sleeping"]
    i = 0
    while True:
        plain = i % 7 and not ESCAPED
        d = {"id": f"dev-{i:08x}", "name": f"host-{i}" if plain else f"h\u00f4te-\u00e9t\u00e9-{i}",
             "status": statuses[i % 3], "tags": ["ci", "linux", f"rack-{i % 40}"][: i % 4],
             "last_ip": f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}"}
        n = len(answer(d).encode()) + 1
        if size + n > CAP - 1024:
            return devices
        devices.append(d)
        size += n
        i += 1


def timed(cmd, env):
    """Wall time and CPU time (user + system) of one run."""
    t, c = time.perf_counter(), os.times()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    c2 = os.times()
    return (time.perf_counter() - t,
            c2.children_user - c.children_user + c2.children_system - c.children_system)


def main():
    devices = device_list()
    with tempfile.TemporaryDirectory() as home, LocalService(devices=devices) as svc:
        env = svc.env(home)
        if ESCAPED:
            svc.add_rule({"match": {"path": "/v1/devices"}, "status": 200, "times": 0,
                          "body": answer({"devices": devices})})
        body = subprocess.run(["curl", "-sS", "--cacert", svc.ca, "-H",
                               f"Authorization: Bearer {svc.token}", svc.api + "/v1/devices"],
                              capture_output=True, check=True).stdout
        table = subprocess.run([MW, "devices"], env=env, capture_output=True, check=True).stdout
        print(f"{len(devices)} devices, answer {len(body)} bytes, table {len(table)} bytes")
        cases = {
            "curl (fetch only)": ["curl", "-sS", "--cacert", svc.ca, "-H",
                                  f"Authorization: Bearer {svc.token}",
                                  "-H", "Content-Type: application/json",
                                  "-o", "/dev/null", svc.api + "/v1/devices"],
            "mw devices": [MW, "devices"],
        }
        if OLD_MW:
            cases["mw devices (old)"] = [OLD_MW, "devices"]
        samples = {name: [] for name in cases}
        for _ in range(RUNS):
            for name, cmd in cases.items():
                samples[name].append(timed(cmd, env))
        floor = statistics.median(w for w, _ in samples["curl (fetch only)"])
        for name, s in samples.items():
            wall = [w for w, _ in s]
            p50 = statistics.median(wall)
            cpu = statistics.median(c for _, c in s)
            print(f"{name:20s} wall p50 {p50 * 1000:7.1f} ms  min {min(wall) * 1000:7.1f} ms  "
                  f"cpu p50 {cpu * 1000:6.1f} ms  ({p50 / floor:4.2f}x curl)")


if __name__ == "__main__":
    main()
