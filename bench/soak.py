#!/usr/bin/env python3
"""A soak of `mw forward`: COUNT forwarded connections (relay over wss, to the local service's
echo server), WORKERS at a time, each opened, used (SIZE bytes there and back) and closed. mw's
resident memory (VmRSS) and its open descriptors are taken once the first thousand have ended,
at every tenth of the way, and at the end, each time with no connection open and mw given a
moment to let go of the last ones. What the end shows beside the first thousand is what the
soak is for: memory or descriptors that a connection leaves behind would pile up by then.

    MW_BIN=build/release/cli/cmd/mw/mw MW_LOCAL_SERVICE=build/release/tools/local-service/marrowick-local \
        bench/soak.py [connections, default 100000] [workers, default 16] [bytes each, default 1024]
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "cli", "tests", "e2e"))
from localservice import LocalService  # noqa: E402
from pumps import free_port  # noqa: E402

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
WORKERS = int(sys.argv[2]) if len(sys.argv) > 2 else 16
SIZE = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
MW = os.environ.get("MW_BIN", "build/release/cli/cmd/mw/mw")
FIRST = 1000
SETTLE = 2.0  # seconds for mw to close the last tunnels before a measurement


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Soak:
    def __init__(self, svc, port):
        self.svc = svc
        self.port = port
        self.lock = threading.Lock()
        self.next = 0  # connections handed out
        self.failures = []

    def take(self, limit):
        with self.lock:
            if self.next >= limit:
                return False
            self.next += 1
            clear = self.next % 1000 == 0
        if clear:
            self.svc.clear_log()  # the service's own record would grow without end
        return True

    def worker(self, limit, payload):
        while self.take(limit):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
                    s.sendall(payload)
                    got = b""
                    while len(got) < len(payload):
                        chunk = s.recv(len(payload) - len(got))
                        if not chunk:
                            break
                        got += chunk
                    if got != payload:
                        raise RuntimeError(f"echo gave {len(got)} of {len(payload)} bytes")
            except Exception as e:  # noqa: BLE001 - counted and shown, the soak goes on
                with self.lock:
                    self.failures.append(repr(e))

    def run_to(self, limit):
        payload = os.urandom(SIZE)
        threads = [threading.Thread(target=self.worker, args=(limit, payload))
                   for _ in range(WORKERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


def main():
    home = tempfile.mkdtemp(prefix="mw-soak-")
    with LocalService() as svc:
        port = free_port()
        mw = subprocess.Popen([MW, "forward", "build-01", f"{port}:{svc.echo[1]}"],
                              env=svc.env(home), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        banner = mw.stderr.readline()
        if not banner.startswith(b"Forwarding"):
            sys.exit(f"mw forward did not start: {banner!r}")
        errors = []
        threading.Thread(target=lambda: errors.extend(mw.stderr), daemon=True).start()
        soak = Soak(svc, port)
        print(f"mw forward over wss, {COUNT} connections, {WORKERS} at a time, "
              f"{SIZE} bytes echoed on each")
        print(f"  {'connections':>11s} {'seconds':>8s} {'per s':>6s} {'RSS KiB':>8s} "
              f"{'fds':>4s} {'failed':>6s}")
        start = time.monotonic()
        marks = [FIRST] + [COUNT * i // 10 for i in range(1, 11) if COUNT * i // 10 > FIRST]
        first = None
        for mark in marks:
            soak.run_to(mark)
            elapsed = time.monotonic() - start
            time.sleep(SETTLE)
            rss, fds = status_kib(mw.pid, "VmRSS"), open_files(mw.pid)
            first = first or (rss, fds)
            print(f"  {mark:11d} {elapsed:8.1f} {mark / elapsed:6.0f} {rss:8d} {fds:4d} "
                  f"{len(soak.failures):6d}", flush=True)
        peak = status_kib(mw.pid, "VmHWM")
        alive = mw.poll() is None
        # SIGTERM, not SIGINT: a shell that starts this in the background has mw ignore SIGINT.
        mw.send_signal(signal.SIGTERM)
        mw.wait(10)
    print(f"end beside the first {FIRST}: RSS {rss / first[0]:.3f}x "
          f"({rss - first[0]:+d} KiB), open files {fds - first[1]:+d}; peak RSS {peak} KiB")
    print(f"failed connections: {len(soak.failures)}; mw error lines: {len(errors)}; "
          f"mw still running at the end: {alive}")
    for f in soak.failures[:5]:
        print("  ", f)
    for line in errors[:5]:
        print("  ", line.decode(errors="replace").rstrip())


if __name__ == "__main__":
    main()
