#!/usr/bin/env python3
"""What `mw forward` holds after a burst: two builds of mw (`MW_OLD_BIN`, then `MW_BIN`)
alternated, through the local service (relay over wss), each a forward of its own.

N clients connect at once, each sends 8 bytes, waits for their echo and holds its connection
(bench/forward_load.py's burst); then all close at once. mw's resident set (VmRSS) and the
connections it holds to the service's API port (where the relay is too) are read before the
burst, with all N open, and at times after the last client closed, up to WATCH seconds: what
a forward left running keeps of a burst. With IDLE_CLOSE_MS the service closes every
kept-alive connection that has been idle that long, as real servers do (a rule's
`idle_close_ms`); mw's end of such a connection stays half closed (CLOSE_WAIT) until mw closes
it.

    MW_BIN=build/release/cli/cmd/mw/mw MW_OLD_BIN=/path/to/old/mw \\
    MW_LOCAL_SERVICE=build/release/tools/local-service/marrowick-local \\
        bench/forward_after.py [N,... default 3600,6000] [WATCH seconds, default 100] \\
        [IDLE_CLOSE_MS, default none]
"""
import collections
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "cli", "tests", "e2e"))
from forward_load import BUILDS, Forward, burst, start_echo  # noqa: E402
from localservice import LocalService  # noqa: E402
from watch import connections_to, status_kib  # noqa: E402

COUNTS = [int(n) for n in sys.argv[1].split(",")] if len(sys.argv) > 1 else [3600, 6000]
WATCH = float(sys.argv[2]) if len(sys.argv) > 2 else 100
IDLE_CLOSE_MS = int(sys.argv[3]) if len(sys.argv) > 3 else None
TIMES = [t for t in (1, 2, 5, 10, 30, 60, 92, 100) if t <= WATCH]


def sample(pid, api_port):
    status = status_kib(pid)
    with open(f"/proc/{pid}/status") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return {"rss": status["VmRSS"] / 1024, "anon": status["RssAnon"] / 1024,
            "threads": threads, "api": collections.Counter(connections_to(pid, api_port))}


def api_text(counts):
    return " ".join(f"{n} {state}" for state, n in sorted(counts.items())) or "none"


def watch_round(binary, svc, home, echo_port, count):
    api_port = int(svc.api.rsplit(":", 1)[1])
    fwd = Forward(binary, svc, home, echo_port)
    pid = fwd.proc.pid
    time.sleep(1)  # the device lookup done, the loops started
    rows = [("start", sample(pid, api_port))]
    times, failures, _, socks = burst(fwd.port, count)
    rows.append((f"{len(times)} open", sample(pid, api_port)))
    for s in socks:
        s.close()
    closed = time.monotonic()
    for t in TIMES:
        time.sleep(max(0.0, closed + t - time.monotonic()))
        rows.append((f"+{t} s", sample(pid, api_port)))
    fwd.stop()
    return rows, failures, fwd.errors


def main():
    home = tempfile.mkdtemp(prefix="mw-after-")
    echo, echo_port = start_echo()
    try:
        with LocalService() as svc:
            print(f"mw forward over wss, N clients at once then all closed, {os.cpu_count()} "
                  f"cores" + (f", the service closing connections idle {IDLE_CLOSE_MS} ms"
                              if IDLE_CLOSE_MS is not None else ""))
            for count in COUNTS:
                for build, binary in BUILDS.items():
                    svc.reset()
                    if IDLE_CLOSE_MS is not None:
                        svc.add_rule({"match": {}, "times": 0, "idle_close_ms": IDLE_CLOSE_MS})
                    rows, failures, errors = watch_round(binary, svc, home, echo_port, count)
                    first = f": {errors[0].decode(errors='replace').strip()}" if errors else ""
                    print(f"  {count} clients, {build} ({failures} failed{first})")
                    for label, s in rows:
                        print(f"    {label:>10}  VmRSS {s['rss']:6.1f} MiB  anon {s['anon']:6.1f} "
                              f"MiB  threads {s['threads']:3d}  API port: {api_text(s['api'])}",
                              flush=True)
    finally:
        echo.kill()
        echo.wait()


if __name__ == "__main__":
    main()
