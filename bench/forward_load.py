#!/usr/bin/env python3
"""`mw forward` under load, through the local service (relay over wss): two builds of mw (the
old one, then the new one) alternated in one run, medians of several rounds, and their ratio.

Load: N clients at once. All N connect to the forwarded port together; each sends 8 bytes as
soon as it is connected, waits for their echo from a device-side echo server and then holds its
connection open. Reported: connections set up per second (N over the time from the first
connect to the last echo), the p50 and p99 of one client's set-up (connect to echo), failures
(refused, reset, or ended before the echo, or no echo within the time limit), mw's resident set
with all N open, and the CPU seconds that mw, the local service (relay and API, one thread) and
this driver spent on the burst: on 2 cores the three share the machine, and a service near one
core's worth of CPU is the bottleneck, not mw.

Bulk: 16 connections at once, each sending SIZE bytes through the echo server and reading them
back: MB/s is the bytes moved in both directions, all streams together, over the wall time.

The echo server for the load is a process of its own (epoll), so that neither the local
service nor this driver holds its sockets: at 9000 clients the local service then holds 18000
descriptors, mw 18000, this driver 9000 and the echo server 9000, within a limit of 20000 each.

    MW_BIN=build/release/cli/cmd/mw/mw MW_OLD_BIN=/work/baseline/mw \\
    MW_LOCAL_SERVICE=build/release/tools/local-service/marrowick-local \\
        bench/forward_load.py [rounds, default 3] [N,... default 1000,5000,9000] [MiB per bulk
        stream, default 64]
"""
import os
import resource
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "cli", "tests", "e2e"))
from localservice import LocalService  # noqa: E402
from pumps import MIB, free_port  # noqa: E402

STREAMS = 16
LIMIT = 300  # seconds a burst may take before the clients left waiting count as failed
BUILDS = {"old": os.environ.get("MW_OLD_BIN", "/work/baseline/mw"),
          "new": os.environ.get("MW_BIN", "build/release/cli/cmd/mw/mw")}
MESSAGE = b"mw-load!"

# The echo server: a process of its own, one thread, epoll.
ECHO = r"""
import os, select, socket, sys
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", 0)); ls.listen(65535); ls.setblocking(False)
print(ls.getsockname()[1], flush=True)
ep = select.epoll(); ep.register(ls, select.EPOLLIN); conns = {}
while True:
    for fd, ev in ep.poll():
        if fd == ls.fileno():
            while True:
                try: c, _ = ls.accept()
                except BlockingIOError: break
                c.setblocking(False); conns[c.fileno()] = c; ep.register(c, select.EPOLLIN)
            continue
        c = conns[fd]
        try: data = c.recv(65536)
        except ConnectionError: data = b""
        if not data:
            ep.unregister(fd); c.close(); del conns[fd]; continue
        c.setblocking(True); c.sendall(data); c.setblocking(False)
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def self_cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


class Forward:
    def __init__(self, binary, svc, home, target):
        self.port = free_port()
        self.proc = subprocess.Popen([binary, "forward", "build-01", f"{self.port}:{target}"],
                                     env=svc.env(home), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        banner = self.proc.stderr.readline()
        if not banner.startswith(b"Forwarding"):
            sys.exit(f"{binary} forward did not start: {banner!r}")
        self.errors = []
        threading.Thread(target=lambda: self.errors.extend(self.proc.stderr), daemon=True).start()

    def stop(self):
        # SIGTERM, not SIGINT: a shell without job control starts a job in the background
        # with SIGINT ignored, and mw with it.
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)


def burst(port, count):
    """Connects `count` clients at once; returns (set-up times of those served, failures,
    seconds from the first connect to the last echo, the open sockets)."""
    ep = select.epoll()
    socks, started, done, got = {}, {}, {}, {}
    failures = 0
    first = time.perf_counter()
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        started[s.fileno()] = time.perf_counter()
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, 115):  # EINPROGRESS
            failures += 1
            s.close()
            continue
        socks[s.fileno()] = s
        got[s.fileno()] = b""
        ep.register(s, select.EPOLLOUT)
    pending = len(socks)
    deadline = time.monotonic() + LIMIT
    while pending and time.monotonic() < deadline:
        for fd, ev in ep.poll(1):
            s = socks[fd]
            if fd in done:
                continue
            if ev & select.EPOLLOUT:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    s.send(MESSAGE)
                    ep.modify(s, select.EPOLLIN)
                    continue
            try:
                data = s.recv(64) if ev & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR) \
                    else b""
            except (ConnectionError, OSError):
                data = b""
            if data:
                got[fd] += data
                if len(got[fd]) < len(MESSAGE):
                    continue
            done[fd] = time.perf_counter()
            pending -= 1
            if got[fd] != MESSAGE:
                failures += 1
            ep.unregister(fd)
    last = max(done.values()) if done else first
    failures += pending  # never echoed within the limit
    times = [done[fd] - started[fd] for fd in done if got[fd] == MESSAGE]
    ep.close()
    return times, failures, last - first, list(socks.values())


def load_round(binary, svc, home, echo_port, count, echo_pid):
    fwd = Forward(binary, svc, home, echo_port)
    cpu0 = (cpu_seconds(fwd.proc.pid), cpu_seconds(svc.proc.pid), self_cpu(),
            cpu_seconds(echo_pid))
    times, failures, span, socks = burst(fwd.port, count)
    cpu1 = (cpu_seconds(fwd.proc.pid), cpu_seconds(svc.proc.pid), self_cpu(),
            cpu_seconds(echo_pid))
    rss = rss_mib(fwd.proc.pid)
    for s in socks:
        s.close()
    fwd.stop()
    times.sort()
    pct = (lambda q: times[min(len(times) - 1, int(q * len(times)))]) if times else (lambda q: 0)
    return {"rate": len(times) / span if span else 0, "p50": pct(0.5), "p99": pct(0.99),
            "failures": failures, "rss": rss, "mw_cpu": cpu1[0] - cpu0[0],
            "svc_cpu": cpu1[1] - cpu0[1], "driver_cpu": cpu1[2] - cpu0[2],
            "echo_cpu": cpu1[3] - cpu0[3], "span": span, "errors": len(fwd.errors),
            "first_error": fwd.errors[0].decode(errors="replace").strip() if fwd.errors else ""}


def bulk_round(binary, svc, home, bulk):
    fwd = Forward(binary, svc, home, svc.echo[1])
    conns = [socket.create_connection(("127.0.0.1", fwd.port), timeout=60)
             for _ in range(STREAMS)]
    block = os.urandom(MIB)
    received = [0] * STREAMS

    def send(c):
        for _ in range(bulk // MIB):
            c.sendall(block)

    def receive(k):
        buf = bytearray(MIB)
        while received[k] < bulk:
            n = conns[k].recv_into(buf)
            if n == 0:
                break
            received[k] += n

    start = time.perf_counter()
    threads = [threading.Thread(target=send, args=(c,)) for c in conns]
    threads += [threading.Thread(target=receive, args=(k,)) for k in range(STREAMS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    for c in conns:
        c.close()
    fwd.stop()
    if received != [bulk] * STREAMS:
        sys.exit(f"bulk: short echo {received}")
    return 2 * STREAMS * bulk / wall / 1e6


def start_echo():
    """The echo server (a process of its own, as many descriptors as the system allows) and
    its port; this process may hold as many too."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    echo = subprocess.Popen([sys.executable, "-c", ECHO], stdout=subprocess.PIPE,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                  (hard, hard)))
    return echo, int(echo.stdout.readline())


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    counts = [int(n) for n in sys.argv[2].split(",")] if len(sys.argv) > 2 else [1000, 5000, 9000]
    bulk = (int(sys.argv[3]) if len(sys.argv) > 3 else 64) * MIB
    home = tempfile.mkdtemp(prefix="mw-load-")
    echo, echo_port = start_echo()
    results = {}
    try:
        with LocalService() as svc:
            for r in range(rounds):
                order = list(BUILDS) if r % 2 == 0 else list(reversed(BUILDS))
                for count in counts:
                    for build in order:
                        res = load_round(BUILDS[build], svc, home, echo_port, count, echo.pid)
                        results.setdefault((build, count), []).append(res)
                        print(f"round {r + 1} {build} {count}: " + " ".join(
                            f"{k}={v:.3f}" if isinstance(v, float) else f"{k}={v!r}"
                            for k, v in res.items()), file=sys.stderr, flush=True)
                        svc.reset()  # the record of thousands of requests is not needed
                for build in order:
                    mbs = bulk_round(BUILDS[build], svc, home, bulk)
                    results.setdefault((build, "bulk"), []).append(mbs)
                    print(f"round {r + 1} {build} bulk: {mbs:.0f} MB/s", file=sys.stderr,
                          flush=True)
                    svc.reset()
    finally:
        echo.kill()
        echo.wait()

    med = statistics.median
    print(f"mw forward over wss, N clients at once, medians of {rounds} rounds, old and new "
          f"alternated")
    for count in counts:
        rows = {b: results[(b, count)] for b in BUILDS}
        for b, rs in rows.items():
            print(f"  {count:5d} {b}  {med(r['rate'] for r in rs):7.0f} conn/s  "
                  f"p50 {med(r['p50'] for r in rs) * 1000:7.1f} ms  "
                  f"p99 {med(r['p99'] for r in rs) * 1000:7.1f} ms  "
                  f"failed {max(r['failures'] for r in rs):4d} (worst round)  "
                  f"rss {med(r['rss'] for r in rs):6.1f} MiB  "
                  f"cpu mw {med(r['mw_cpu'] for r in rs):5.2f} s  "
                  f"service {med(r['svc_cpu'] for r in rs):5.2f} s  "
                  f"driver {med(r['driver_cpu'] for r in rs):5.2f} s  "
                  f"echo {med(r['echo_cpu'] for r in rs):5.2f} s  "
                  f"over {med(r['span'] for r in rs):5.2f} s")
        ratio = med(r["rate"] for r in rows["new"]) / med(r["rate"] for r in rows["old"])
        print(f"  {count:5d} new/old set-up rate {ratio:.2f}x")
    old, new = med(results[("old", "bulk")]), med(results[("new", "bulk")])
    print(f"{STREAMS} bulk streams through one mw forward, {bulk // MIB} MiB each way each: "
          f"old {old:.0f} MB/s, new {new:.0f} MB/s, {new / old:.2f}x")


if __name__ == "__main__":
    main()
