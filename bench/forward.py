#!/usr/bin/env python3
"""`mw forward` through the local service (relay over wss) beside a plain TCP port forwarder
(socat -b 32768 TCP-LISTEN:PORT,fork TCP:127.0.0.1:SERVER) to the same servers, in the same run,
runs alternated.

Throughput: SIZE bytes from a client of the forwarded port to a discard server, from a source
server to the client, and both at once; with the forwarder's CPU seconds (user + system) per GB.
Connections: one at a time, each opened, one byte sent and echoed, and closed (per second, and
the p50 and p99 of one such round).
Memory: N connections held open at once (each with its byte echoed, so its tunnel is up): the
forwarder's memory per connection (mw: the growth of its resident set; socat: the proportional
set size of the process it forks for each).

    MW_BIN=build/release/cli/cmd/mw/mw MW_LOCAL_SERVICE=build/release/tools/local-service/marrowick-local \
        bench/forward.py [MiB per run, default 1024] [rounds, default 3] [connections, default 200]

With MW_OLD_BIN set to another build of mw, "mw forward old" runs it beside the others (the old
build for comparisons). MW_BENCH_PARTS picks the parts, comma-separated (throughput,
connections, memory; all by default). With MW_BENCH_BURST=N, the memory part also holds the
connections open after N bytes have gone each way through each (a busy tunnel gone quiet).
"""
import os
import shutil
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
from pumps import MIB, Server, free_port, in_order, pour, wait_listening  # noqa: E402

SIZE = int(sys.argv[1]) * MIB if len(sys.argv) > 1 else 1024 * MIB
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CONNECTIONS = int(sys.argv[3]) if len(sys.argv) > 3 else 200
MW = os.environ.get("MW_BIN", "build/release/cli/cmd/mw/mw")
MW_OLD = os.environ.get("MW_OLD_BIN")
PARTS = os.environ.get("MW_BENCH_PARTS", "throughput,connections,memory").split(",")
BURST = int(os.environ.get("MW_BENCH_BURST", "0"))
KINDS = ["mw forward"] + (["mw forward old"] if MW_OLD else []) + ["socat"]


class Forwarder:
    """A running forwarder from a free local port to 127.0.0.1:target."""

    def __init__(self, kind, svc, home, target):
        self.kind = kind
        self.port = free_port()
        if kind.startswith("mw forward"):
            mw = MW_OLD if kind.endswith(" old") else MW
            self.proc = subprocess.Popen([mw, "forward", "build-01", f"{self.port}:{target}"],
                                         env=svc.env(home), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            banner = self.proc.stderr.readline()
            if not banner.startswith(b"Forwarding"):
                sys.exit(f"mw forward did not start: {banner!r}")
        else:
            self.proc = subprocess.Popen(
                ["socat", "-b", "32768", f"TCP-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,fork",
                 f"TCP:127.0.0.1:{target}"], stdin=subprocess.DEVNULL)
            wait_listening(self.port, "socat")

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def memory_per_connection(self, baseline, count):
        """KiB per connection: mw's resident set growth over `baseline`; for socat, the mean
        proportional set size of its children."""
        if self.kind.startswith("mw forward"):
            return (rss_kib(self.proc.pid) - baseline) / count
        children = children_of(self.proc.pid)
        return sum(pss_kib(c) for c in children) / max(len(children), 1)

    def stop(self):
        """Stops it; returns its CPU seconds, its children's included: socat's children end
        with their connections, and are let end (and reaped by socat) first."""
        deadline = time.monotonic() + 10
        while self.kind == "socat" and children_of(self.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.proc.send_signal(signal.SIGINT if self.kind.startswith("mw") else signal.SIGTERM)
        _, _, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = 0
        return usage.ru_utime + usage.ru_stime


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(c) for c in f.read().split()]


def throughput(kind, svc, home, up, down):
    """Seconds for `up` bytes to the server and `down` bytes from it over one forwarded
    connection, and the forwarder's CPU seconds."""
    server = Server(send=down, receive=up)
    fwd = Forwarder(kind, svc, home, server.port)
    start = time.perf_counter()
    conn = fwd.connect()
    writer = threading.Thread(target=pour, args=(conn.sendall, up))
    writer.start()
    buf = bytearray(MIB)
    got = 0
    while got < down:
        n = conn.recv_into(buf)
        if n == 0:
            break
        got += n
    writer.join()
    server.thread.join()
    end = max(time.perf_counter() if down else 0, server.finished)
    conn.close()
    cpu = fwd.stop()
    assert got == down, (kind, got, down)
    return end - start, cpu


def echo_once(fwd, size=1):
    s = fwd.connect()
    data = os.urandom(size)
    writer = threading.Thread(target=s.sendall, args=(data,))
    writer.start()
    got = bytearray()
    while len(got) < size:
        chunk = s.recv(size - len(got))
        if not chunk:
            break
        got += chunk
    writer.join()
    if got != data:
        sys.exit(f"{fwd.kind}: no echo")
    return s


def connection_rounds(kind, svc, home, count):
    """Seconds of each of `count` rounds: connect, one byte there and back, close."""
    fwd = Forwarder(kind, svc, home, svc.echo[1])
    echo_once(fwd).close()  # warm-up
    samples = []
    for _ in range(count):
        t = time.perf_counter()
        echo_once(fwd).close()
        samples.append(time.perf_counter() - t)
    fwd.stop()
    return samples


def memory(kind, svc, home, count, size=1):
    fwd = Forwarder(kind, svc, home, svc.echo[1])
    echo_once(fwd).close()  # warm-up: the device list, TLS and the first buffers are in place
    time.sleep(0.2)
    baseline = rss_kib(fwd.proc.pid)
    held = [echo_once(fwd, size) for _ in range(count)]
    time.sleep(0.2)
    per = fwd.memory_per_connection(baseline, count)
    for s in held:
        s.close()
    fwd.stop()
    return per


def main():
    if not shutil.which("socat"):
        sys.exit("socat is needed for the plain TCP forwarder")
    directions = {"client -> discard": (SIZE, 0), "source -> client": (0, SIZE),
                  "both at once": (SIZE, SIZE)}
    home = tempfile.mkdtemp(prefix="mw-bench-")
    with LocalService() as svc:
        results = {(k, d): [] for k in KINDS for d in directions}
        for r in range(ROUNDS if "throughput" in PARTS else 0):
            for d, (up, down) in directions.items():
                for k in in_order(KINDS, r):
                    results[(k, d)].append(throughput(k, svc, home, up, down))
        if "throughput" in PARTS:
            print(f"throughput through one forwarded connection, {SIZE // MIB} MiB per run, "
                  f"median of {ROUNDS} runs")
        for d, (up, down) in directions.items() if "throughput" in PARTS else ():
            plain = statistics.median(r[0] for r in results[(KINDS[-1], d)])
            for k in KINDS:
                secs = statistics.median(r[0] for r in results[(k, d)])
                cpu = statistics.median(r[1] for r in results[(k, d)])
                gb = (up + down) / 1e9
                print(f"  {d:18s} {k:14s} {(up + down) / secs / MIB:8.0f} MiB/s  "
                      f"cpu {cpu / gb:5.2f} s/GB   {plain / secs:.2f}x socat")

        if "connections" in PARTS:
            rounds = {k: [] for k in KINDS}
            for r in range(ROUNDS):
                for k in in_order(KINDS, r):
                    rounds[k] += connection_rounds(k, svc, home, CONNECTIONS)
            print(f"connections one at a time (open, 1 byte echoed, close), {CONNECTIONS} per run")
            plain = statistics.median(rounds[KINDS[-1]])
            for k, s in rounds.items():
                p50 = statistics.median(s)
                p99 = sorted(s)[int(len(s) * 0.99) - 1]
                print(f"  {k:14s} {1 / p50:7.0f} per second  p50 {p50 * 1e3:6.2f} ms  "
                      f"p99 {p99 * 1e3:6.2f} ms   p50 {p50 / plain:.1f}x socat")

        for size in ([1, BURST] if BURST else [1]) if "memory" in PARTS else []:
            what = "1 byte" if size == 1 else f"{size} bytes"
            print(f"memory with {CONNECTIONS} connections open at once, {what} echoed through each")
            mem = {k: [] for k in KINDS}
            for r in range(ROUNDS):
                for k in in_order(KINDS, r):
                    mem[k].append(memory(k, svc, home, CONNECTIONS, size))
            for k in KINDS:
                how = ("resident set growth" if k.startswith("mw")
                       else "proportional set of a child")
                print(f"  {k:14s} {statistics.median(mem[k]):7.1f} KiB per connection ({how})")
    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
