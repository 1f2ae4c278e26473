#!/usr/bin/env python3
"""Tunnel set-up over a delayed link, counted in round trips.

Two network namespaces, the client's and the service's, joined through vde_switch and wirefilter
(this kernel has no netem), which delays every frame by DELAY ms each way (RTT = 2 x DELAY),
with optional jitter and loss. The local service runs in the service's namespace, on loopback
as always; nftables carries the client's connections to 127.0.0.1:PORT across the link, so the
API, the relay on the API's own host and port, and the certificate for 127.0.0.1 stay as they
are. A server on the device side sends a greeting at once on every connection.

In rounds, alternating the builds (MW_BIN, and MW_OLD_BIN when set), it measures in the client's
namespace:
  devices   mw devices, start to exit
  proxy     mw proxy to the greeting server, start to the greeting's first byte on stdout
  forward1  mw forward: the first forwarded connection, a second after the banner, connect to
            the greeting's first byte
  forward   the same for each later connection, one at a time, 0.3 s apart
and prints medians in ms and in round trips, and the 90th percentile (where loss shows).

Needs root (namespaces, nftables) and Debian's vde2 and nftables (bench/delayed_link_deps.sh).

    MW_BIN=build/release/cli/cmd/mw/mw MW_OLD_BIN=/path/to/old/mw \\
    MW_LOCAL_SERVICE=build/release/tools/local-service/marrowick-local \\
        bench/delayed_link.py 50 12            # delay ms each way, rounds, [jitter ms, loss %]

With MW_BENCH_SYSTEM_OPENSSL=1 mw reads the system's OpenSSL configuration instead of a neutral
one.
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CLIENT, SERVICE, LINK = "mwbc", "mwbs", "mwbl"
CLIENT_IP, SERVICE_IP = "10.77.0.1", "10.77.0.2"
TOKEN = "bench-token"
DEVICE = '{"id":"dev-1","name":"build-01","status":"online","tags":[]}'
GREETING = b"hello from the device\n"


def sh(*args, check=True, **kw):
    return subprocess.run(args, check=check, **kw)


def netns(name, *args, **kw):
    return sh("ip", "netns", "exec", name, *args, **kw)


class Link:
    """The two namespaces and the delaying link between them."""

    def __init__(self, delay_ms, jitter_ms=0, loss=0.0):
        self.dir = tempfile.mkdtemp(prefix="mw-delayed-link-")
        self.procs = []
        for ns in (CLIENT, SERVICE, LINK):
            sh("ip", "netns", "add", ns)
        sock = os.path.join(self.dir, "switch")
        log = open(os.path.join(self.dir, "link.log"), "w")
        # The hub and the filter run in the link's own namespace, where they make the two taps;
        # each tap then moves to its side.
        self.switch_pid = os.path.join(self.dir, "switch.pid")
        sh("ip", "netns", "exec", LINK, "vde_switch", "--daemon", "--pidfile", self.switch_pid,
           "--hub", "--tap", "tapc", "--sock", sock, stdin=subprocess.DEVNULL, stdout=log,
           stderr=log)
        self.wait_for(lambda: os.path.exists(os.path.join(sock, "ctl")), "the switch")
        delay = f"{delay_ms}+{jitter_ms}" if jitter_ms else str(delay_ms)
        wf = ["wirefilter", "-v", f"{sock}:tap://taps", "-d", delay]
        if loss:
            wf += ["-l", str(loss)]
        # wirefilter reads commands from its standard input and ends at its end: a pipe from a
        # sleep that never ends keeps it running.
        self.sleeper = subprocess.Popen(["sleep", "infinity"], stdout=subprocess.PIPE,
                                        start_new_session=True)
        self.procs.append(self.sleeper)
        self.procs.append(subprocess.Popen(["ip", "netns", "exec", LINK, *wf],
                                           stdin=self.sleeper.stdout, stdout=log, stderr=log,
                                           start_new_session=True))
        self.wait_for(lambda: b"taps" in sh("ip", "-n", LINK, "link", capture_output=True).stdout,
                      "the filter's tap")
        for tap, ns, ip in (("tapc", CLIENT, CLIENT_IP), ("taps", SERVICE, SERVICE_IP)):
            sh("ip", "-n", LINK, "link", "set", tap, "netns", ns)
            sh("ip", "-n", ns, "addr", "add", f"{ip}/24", "dev", tap)
            sh("ip", "-n", ns, "link", "set", tap, "up")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            # Loopback addresses may be routed to and from the tap (the redirects below).
            netns(ns, "sysctl", "-q", "-w", "net.ipv4.conf.all.route_localnet=1")
        # No neighbour discovery in the middle of a measurement.
        macs = {}
        for tap, ns in (("tapc", CLIENT), ("taps", SERVICE)):
            out = json.loads(sh("ip", "-j", "-n", ns, "link", "show", tap,
                                capture_output=True).stdout)
            macs[tap] = out[0]["address"]
        sh("ip", "-n", CLIENT, "neigh", "replace", SERVICE_IP, "lladdr", macs["taps"], "dev",
           "tapc", "nud", "permanent")
        sh("ip", "-n", SERVICE, "neigh", "replace", CLIENT_IP, "lladdr", macs["tapc"], "dev",
           "taps", "nud", "permanent")

    def redirect(self, ports):
        """The client's connections to 127.0.0.1 at `ports` go across the link to the service's
        loopback."""
        ports = ", ".join(str(p) for p in ports)
        client = f"""table ip mwbench {{
  chain out {{
    type nat hook output priority -100;
    ip daddr 127.0.0.1 tcp dport {{ {ports} }} dnat to {SERVICE_IP}
  }}
  chain post {{
    type nat hook postrouting priority 100;
    oifname "tapc" masquerade
  }}
}}
"""
        service = f"""table ip mwbench {{
  chain pre {{
    type nat hook prerouting priority -100;
    iifname "taps" tcp dport {{ {ports} }} dnat to 127.0.0.1
  }}
}}
"""
        netns(CLIENT, "nft", "-f", "-", input=client.encode())
        netns(SERVICE, "nft", "-f", "-", input=service.encode())

    @staticmethod
    def wait_for(pred, what, timeout=10):
        end = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > end:
                raise RuntimeError(f"gave up waiting for {what}")
            time.sleep(0.05)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        try:
            with open(self.switch_pid) as f:
                os.kill(int(f.read()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        for ns in (CLIENT, SERVICE, LINK):
            sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


GREETER = r"""
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(128)
print(s.getsockname()[1], flush=True)
def serve(c):
    c.sendall(%r)
    while c.recv(65536): pass
    c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
""" % GREETING

# Runs in the client's namespace: one measurement, printed as JSON (milliseconds).
INSIDE = r"""
import json, os, select, socket, subprocess, sys, time
mode, mw, port, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
env = json.loads(os.environ["MW_BENCH_ENV"])
out = []
if mode == "devices":
    for _ in range(count):
        t = time.monotonic()
        subprocess.run([mw, "devices"], env=env, stdout=subprocess.DEVNULL, check=True)
        out.append((time.monotonic() - t) * 1e3)
elif mode == "proxy":
    for _ in range(count):
        t = time.monotonic()
        p = subprocess.Popen([mw, "proxy", "build-01", port], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
        os.read(p.stdout.fileno(), 1)
        out.append((time.monotonic() - t) * 1e3)
        p.stdin.close(); p.kill(); p.wait()
else:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); local = s.getsockname()[1]; s.close()
    p = subprocess.Popen([mw, "forward", "build-01", f"{local}:{port}"], env=env,
                         stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    p.stderr.readline()
    time.sleep(1)
    for _ in range(count):
        t = time.monotonic()
        c = socket.create_connection(("127.0.0.1", local))
        c.recv(1)
        out.append((time.monotonic() - t) * 1e3)
        c.close()
        time.sleep(0.3)
    p.send_signal(2); p.wait()
print(json.dumps(out))
"""


def main():
    delay = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    jitter = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    loss = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    rtt = 2 * delay
    builds = [("new", os.path.abspath(os.environ["MW_BIN"]))]
    if os.environ.get("MW_OLD_BIN"):
        builds.insert(0, ("old", os.path.abspath(os.environ["MW_OLD_BIN"])))
    service_bin = os.path.abspath(os.environ["MW_LOCAL_SERVICE"])
    link = Link(delay, jitter, loss)
    state = tempfile.mkdtemp(prefix="mw-delayed-state-")
    service = greeter = None
    try:
        service = subprocess.Popen(
            ["ip", "netns", "exec", SERVICE, service_bin, "--state", state, "--token", TOKEN,
             "--device", DEVICE, "--exit-on-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready = json.loads(service.stdout.readline())
        api_port = int(ready["api"].rsplit(":", 1)[1])
        greeter = subprocess.Popen(["ip", "netns", "exec", SERVICE, sys.executable, "-c", GREETER],
                                   stdout=subprocess.PIPE)
        greet_port = greeter.stdout.readline().decode().strip()
        link.redirect([api_port])
        neutral = os.path.join(state, "openssl-neutral.cnf")
        with open(neutral, "w") as f:
            f.write("openssl_conf = x\n[x]\n")
        home = os.path.join(state, "home")
        os.makedirs(home)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "XDG_CONFIG_HOME": os.path.join(home, ".config"),
               "MARROWICK_API": ready["api"], "MARROWICK_TOKEN": TOKEN,
               "SSL_CERT_FILE": ready["ca"]}
        # The system's OpenSSL configuration only with MW_BENCH_SYSTEM_OPENSSL=1 (see
        # DESIGN.md: this machine's prefers P-384 key shares).
        if os.environ.get("MW_BENCH_SYSTEM_OPENSSL") != "1":
            env["OPENSSL_CONF"] = neutral
        results = {(b, m): [] for b, _ in builds for m in ("devices", "proxy", "forward1",
                                                            "forward")}
        for r in range(rounds):
            order = builds if r % 2 == 0 else list(reversed(builds))
            for name, mw in order:
                def inside(mode, count):
                    p = netns(CLIENT, sys.executable, "-c", INSIDE, mode, mw, greet_port,
                              str(count), capture_output=True,
                              env=dict(os.environ, MW_BENCH_ENV=json.dumps(env)))
                    return json.loads(p.stdout)
                results[(name, "devices")] += inside("devices", 1)
                results[(name, "proxy")] += inside("proxy", 1)
                fwd = inside("forward", 5)
                results[(name, "forward1")].append(fwd[0])
                results[(name, "forward")] += fwd[1:]
        print(f"RTT {rtt} ms (delay {delay} ms each way"
              f"{f', jitter {jitter} ms' if jitter else ''}{f', loss {loss} %' if loss else ''}),"
              f" {rounds} rounds, {'the system' if 'OPENSSL_CONF' not in env else 'a neutral'}"
              " OpenSSL configuration; medians")
        print(f"{'':10}" + "".join(f"{name + ' p50':>22}{name + ' p90':>12}" for name, _ in builds))
        for mode in ("devices", "proxy", "forward1", "forward"):
            cells = []
            for name, _ in builds:
                got = sorted(results[(name, mode)])
                m, p90 = statistics.median(got), got[min(len(got) - 1, int(len(got) * 0.9))]
                cells.append(f"{m:9.0f} ms {m / rtt:5.2f} RTT{p90:9.0f} ms")
            print(f"{mode:10}" + "".join(f"{c:>34}" for c in cells))
    finally:
        for p in (greeter, service):
            if p and p.poll() is None:
                if p is service:
                    p.stdin.close()
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=10)
        link.close()
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    main()
