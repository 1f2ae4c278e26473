#!/usr/bin/env python3
"""What `mw proxy` spends per byte over wss, counted rather than timed: the instructions it runs
in user space (callgrind) and the system calls it makes (strace -c), for SIZE MiB from standard
input to a discard server, from a source server to standard output, and both at once, through
the local service. Counts do not move with the load on the machine, where CPU seconds on this
2-core VM swing by a fifth from run to run; they leave out the time the kernel spends in each
call, which `bench/proxy.py` shows as CPU seconds.

    MW_BIN=build/release/cli/cmd/mw/mw MW_LOCAL_SERVICE=build/release/tools/local-service/marrowick-local \\
        [MW_OLD_BIN=/path/to/old/mw] bench/proxy_cost.py [MiB per run, default 64]
"""
import os
import re
import shutil
import sys
import tempfile

sys.argv[1:] = (sys.argv[1:2] or ["64"]) + ["1", "1"]  # proxy.py reads SIZE from here
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxy  # noqa: E402

MIB = proxy.MIB


def main():
    for tool in ("valgrind", "strace", "socat"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    kinds = ["mw wss"] + (["mw wss old"] if proxy.MW_OLD else [])
    work = tempfile.mkdtemp(prefix="mw-bench-cost-")
    directions = {"stdin -> discard": (proxy.SIZE, 0), "source -> stdout": (0, proxy.SIZE),
                  "both at once": (proxy.SIZE, proxy.SIZE)}
    wrap = {"prefix": []}
    plain_pump = proxy.pump

    def counted_pump(kind, services, port):
        cmd, env, relay = plain_pump(kind, services, port)
        return wrap["prefix"] + cmd, env, relay

    proxy.pump = counted_pump
    try:
        with proxy.LocalService() as wss:
            services = {"mw wss": wss, "mw wss old": wss}
            print(f"mw proxy over wss, {proxy.SIZE // MIB} MiB each way per run: user-space "
                  "instructions and system calls per MiB moved")
            for d, (up, down) in directions.items():
                moved = (up + down) / MIB
                for k in kinds:
                    out = os.path.join(work, "out")
                    wrap["prefix"] = ["valgrind", "--tool=callgrind", "--log-file=/dev/null",
                                      f"--callgrind-out-file={out}.cg"]
                    proxy.throughput(k, services, up, down)
                    with open(f"{out}.cg") as f:
                        instructions = int(re.search(r"^summary: (\d+)", f.read(), re.M)[1])
                    wrap["prefix"] = ["strace", "-f", "-c", "-o", f"{out}.st"]
                    proxy.throughput(k, services, up, down)
                    with open(f"{out}.st") as f:
                        calls = int(re.search(r"^100\.00\s+\S+\s+\S+\s+(\d+)", f.read(), re.M)[1])
                    print(f"  {d:18s} {k:10s} {instructions / moved / 1e6:8.2f} M instructions"
                          f"  {calls / moved:8.1f} system calls")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
