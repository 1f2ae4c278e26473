#!/usr/bin/env python3
"""`mw proxy` through the local service (relay over wss, and over ws) beside the same byte pump over plain loopback TCP
(socat -b 32768 - TCP:127.0.0.1:PORT) to the same server, in the same run, runs alternated. A
third reference, "socat tls", takes mw's path without WebSocket: socat over TLS to a socat relay
that ends TLS (the same cipher mw negotiates) and goes on over plain TCP to the same server.

Throughput: SIZE bytes from standard input to a discard server, from a source server to
standard output, and both at once; with the pump's CPU seconds (user + system) per GB, and for
mw the relay's (the local service's, which shares this machine's cores; for socat tls, its
relay's).
Round trip: 1-byte and 1-KiB messages to an echo server, one at a time (p50, p99).

    MW_BIN=build/release/cli/cmd/mw/mw MW_LOCAL_SERVICE=build/release/tools/local-service/marrowick-local \
        bench/proxy.py [MiB per run, default 1024] [rounds, default 3] [round trips, default 2000]

With MW_OLD_BIN set to another build of mw, "mw wss old" runs it beside the others, through the
same service (the old build for comparisons), and the ratio of their CPU seconds is shown as the
median of each round's ratio. MW_BENCH_KINDS picks the paths, comma-separated
(default: mw wss, mw ws, socat tls, plain TCP; the last one is the reference for the ratios).
For mw the peak resident set (VmHWM, read just before standard input closes) is shown too.

With MW_BENCH_RELAY_CPU=N the relays (the local services, socat's TLS relay) run on CPU N
alone, and everything else (this script, its servers, mw and socat) on the other CPUs: the relay
then stands for a service on another machine instead of taking CPU time from the pumps it is
compared with.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "cli", "tests", "e2e"))
from localservice import LocalService  # noqa: E402
from pumps import BLOCK, MIB, Server, free_port, in_order, pour, wait_listening  # noqa: E402

SIZE = int(sys.argv[1]) * MIB if len(sys.argv) > 1 else 1024 * MIB
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
TRIPS = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
MW = os.environ.get("MW_BIN", "build/release/cli/cmd/mw/mw")
MW_OLD = os.environ.get("MW_OLD_BIN")
RELAY_AFFINITY = None  # what the socat TLS relay runs before it starts: its CPU, if pinned


def drain(read_fd, total):
    buf = bytearray(MIB)
    got = 0
    while got < total:
        n = os.readv(read_fd, [buf])
        if n == 0:
            break
        got += n
    return got


class TlsRelay:
    """socat as a relay that ends TLS, for one connection: TLS from the pump, plain TCP on to
    127.0.0.1:target. The same path as mw's through the local service, without WebSocket."""

    cert_dir = None

    def __init__(self, target):
        if TlsRelay.cert_dir is None:
            TlsRelay.cert_dir = tempfile.mkdtemp(prefix="mw-bench-tls-")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                            "/CN=localhost", "-keyout", f"{TlsRelay.cert_dir}/key.pem",
                            "-out", f"{TlsRelay.cert_dir}/cert.pem"],
                           check=True, capture_output=True)
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["socat", "-b", "32768",
             f"OPENSSL-LISTEN:{self.port},bind=127.0.0.1,reuseaddr,verify=0,"
             f"cert={TlsRelay.cert_dir}/cert.pem,key={TlsRelay.cert_dir}/key.pem",
             f"TCP:127.0.0.1:{target}"], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=RELAY_AFFINITY)
        wait_listening(self.port, "the socat TLS relay")

    def finish(self):
        """Waits for it to end with its connection (killing it after 10 s); its CPU seconds."""
        deadline = time.monotonic() + 10
        while True:
            pid, _, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                self.proc.kill()
                _, _, usage = os.wait4(self.proc.pid, 0)
                break
            time.sleep(0.01)
        self.proc.returncode = 0
        return usage.ru_utime + usage.ru_stime


def pump(kind, services, port):
    """The command and environment of one pump to 127.0.0.1:port, and the socat TLS relay it
    goes through, if any."""
    if kind in services:
        svc = services[kind]
        svc.clear_rules()
        svc.add_rule({"match": {"path": "/relay"}, "websocket": {"connect": f"127.0.0.1:{port}"}})
        mw = MW_OLD if kind.endswith(" old") else MW
        return [mw, "proxy", "build-01"], svc.env(os.environ.get("TMPDIR", "/tmp")), None
    if kind == "socat tls":
        relay = TlsRelay(port)
        return (["socat", "-b", "32768", "-", f"OPENSSL:127.0.0.1:{relay.port},verify=0"], None,
                relay)
    return ["socat", "-b", "32768", "-", f"TCP:127.0.0.1:{port}"], None, None


def cpu_seconds(pid):
    """User + system CPU seconds that process `pid` has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    """The peak resident set of a running process (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def throughput(kind, services, up, down):
    """Seconds for `up` bytes in and `down` bytes out, the pump's CPU seconds, the relay's
    (the local service's) CPU seconds, 0 for the plain pump, and the pump's peak resident set
    in KiB."""
    svc = services.get(kind)
    relay_before = cpu_seconds(svc.proc.pid) if svc else 0
    server = Server(send=down, receive=up)
    cmd, env, tls_relay = pump(kind, services, server.port)
    start = time.perf_counter()
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    writer = threading.Thread(target=pour, args=(p.stdin.write, up))
    writer.start()
    got = drain(p.stdout.fileno(), down)
    writer.join()
    server.thread.join()
    end = max(time.perf_counter() if down else 0, server.finished)
    peak = peak_rss_kib(p.pid)
    p.stdin.close()  # the stdin copy ends; the tunnel has already ended
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = status
    assert got == down, (kind, got, down)
    relay = cpu_seconds(svc.proc.pid) - relay_before if svc else 0
    if tls_relay:
        relay = tls_relay.finish()
    return end - start, usage.ru_utime + usage.ru_stime, relay, peak


def round_trips(kind, services, echo_port, size):
    cmd, env, tls_relay = pump(kind, services, echo_port)
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, bufsize=0)
    msg = BLOCK[:size]
    out = p.stdout.fileno()
    samples = []
    # A few warm-up trips: the tunnel opens on the first.
    for i in range(TRIPS + 20):
        t = time.perf_counter()
        p.stdin.write(msg)
        got = 0
        while got < size:
            got += len(os.read(out, size - got))
        if i >= 20:
            samples.append(time.perf_counter() - t)
    p.kill()
    p.wait()
    if tls_relay:
        tls_relay.finish()
    return samples


def isolate(cpu, pids):
    """Moves every thread of `pids` onto `cpu`, and this process (and what it starts later) off
    it."""
    for pid in pids:
        for tid in os.listdir(f"/proc/{pid}/task"):
            os.sched_setaffinity(int(tid), {cpu})
    others = os.sched_getaffinity(0) - {cpu}
    if not others:
        sys.exit(f"MW_BENCH_RELAY_CPU={cpu} leaves no CPU for the pumps")
    for tid in os.listdir("/proc/self/task"):
        os.sched_setaffinity(int(tid), others)
    print(f"relays (the local services, socat's TLS relay) on CPU {cpu}; pumps, servers and "
          f"this script on CPUs "
          f"{','.join(map(str, sorted(others)))}")


def main():
    if not shutil.which("socat"):
        sys.exit("socat is needed for the plain TCP pump")
    global RELAY_AFFINITY
    kinds = os.environ.get("MW_BENCH_KINDS", "mw wss,mw ws,socat tls,plain TCP").split(",")
    if MW_OLD and "mw wss old" not in kinds:
        kinds.insert(1, "mw wss old")
    directions = {"stdin -> discard": (SIZE, 0), "source -> stdout": (0, SIZE),
                  "both at once": (SIZE, SIZE)}
    relay_cpu = os.environ.get("MW_BENCH_RELAY_CPU")
    with LocalService() as wss, LocalService(relay_scheme="ws") as ws:
        services = {"mw wss": wss, "mw wss old": wss, "mw ws": ws}
        if relay_cpu is not None:
            isolate(int(relay_cpu), [wss.proc.pid, ws.proc.pid])
            RELAY_AFFINITY = lambda: os.sched_setaffinity(0, {int(relay_cpu)})  # noqa: E731
        results = {(k, d): [] for k in kinds for d in directions}
        for r in range(ROUNDS):
            for d, (up, down) in directions.items():
                for k in in_order(kinds, r):
                    results[(k, d)].append(throughput(k, services, up, down))
        print(f"throughput, {SIZE // MIB} MiB per run, median of {ROUNDS} runs")
        for d, (up, down) in directions.items():
            plain = statistics.median(r[0] for r in results[(kinds[-1], d)])
            for k in kinds:
                secs = statistics.median(r[0] for r in results[(k, d)])
                cpu = statistics.median(r[1] for r in results[(k, d)])
                relay = statistics.median(r[2] for r in results[(k, d)])
                rate = (up + down) / secs / MIB
                gb = (up + down) / 1e9
                relay_text = (f"  relay cpu {relay / gb:5.2f} s/GB"
                              if k in services or k == "socat tls" else "")
                if k in services:
                    peak = statistics.median(r[3] for r in results[(k, d)]) / 1024
                    relay_text += f"  peak RSS {peak:5.1f} MiB"
                print(f"  {d:18s} {k:10s} {rate:8.0f} MiB/s  cpu {cpu / gb:5.2f} s/GB"
                      f"   {plain / secs:.2f}x plain{relay_text}")
            if "mw wss old" in kinds:
                # The VM slows down and speeds up as a whole for minutes at a time, so a run's
                # new build is compared with the old one of the same round.
                ratio = statistics.median(n[1] / o[1] for n, o in
                                          zip(results[("mw wss", d)], results[("mw wss old", d)]))
                print(f"  {d:18s} mw wss CPU per GB against old, median of each round's ratio: "
                      f"{ratio:.2f}")
        # Each relay's own service's echo server, so that no path crosses a third process; the
        # plain pump uses the wss service's.
        echo_ports = {"mw wss": wss.echo[1], "mw wss old": wss.echo[1], "mw ws": ws.echo[1],
                      "socat tls": wss.echo[1], "plain TCP": wss.echo[1]}
        print(f"round trip through the echo server, {TRIPS} messages, runs alternated")
        for size in (1, 1024):
            samples = {k: [] for k in kinds}
            for r in range(len(kinds)):
                for k in in_order(kinds, r):
                    samples[k] += round_trips(k, services, echo_ports[k], size)
            p50 = {k: statistics.median(s) * 1e6 for k, s in samples.items()}
            for k, s in samples.items():
                p99 = sorted(s)[int(len(s) * 0.99) - 1] * 1e6
                print(f"  {size:5d} B {k:10s} p50 {p50[k]:7.1f} us  p99 {p99:7.1f} us"
                      f"   p50 {p50[k] / p50[kinds[-1]]:.2f}x plain")


if __name__ == "__main__":
    try:
        main()
    finally:
        if TlsRelay.cert_dir:
            shutil.rmtree(TlsRelay.cert_dir, ignore_errors=True)
