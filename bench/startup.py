#!/usr/bin/env python3
"""Whole-process start-up time and peak resident set (the median of up to 20 runs under GNU
time) of `mw version` (and of `mw devices` and `mw proxy` against the local service when
MW_LOCAL_SERVICE is set), beside /bin/true and a static executable that prints a line (the same
job as `mw version`, built here with the C compiler) as floors, runs alternated.

`mw devices` runs twice: trusting the local CA through SSL_CERT_FILE, as the tests do, and
through SSL_CERT_DIR alone (a hashed directory holding it), as with the system's roots, where
OpenSSL's default file (every root the system trusts) is there to be read as well. `mw proxy`
sends one line through the relay to a server on the device side that sends it back and closes.

With MW_OLD_BIN set to another build of mw, each mw case runs with it too ("old").

    MW_BIN=build/release/cli/cmd/mw/mw [MW_OLD_BIN=...] [MW_LOCAL_SERVICE=...] bench/startup.py [RUNS]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "cli", "tests", "e2e"))

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 200
MW = os.environ.get("MW_BIN", "build/release/cli/cmd/mw/mw")
MW_OLD = os.environ.get("MW_OLD_BIN")


def timed(cmd, env=None, stdin=b""):
    t = time.perf_counter()
    subprocess.run(cmd, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=env, check=True)
    return time.perf_counter() - t


def peak_rss(cmd, env, stdin, work):
    """The peak resident set of one run, in KiB, as GNU time reports it: a child of a small
    process (a child of Python's would count Python's own memory, from before the exec)."""
    out = os.path.join(work, "rss")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out, *cmd], input=stdin,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    with open(out) as f:
        return int(f.read().split()[-1])


def report(name, samples, rss, floor):
    p50 = statistics.median(samples) * 1000
    p99 = sorted(samples)[int(len(samples) * 0.99) - 1] * 1000
    print(f"{name:36s} p50 {p50:7.2f} ms  p99 {p99:7.2f} ms  ({p50 / floor:4.1f}x /bin/true)"
          f"  rss {statistics.median(rss) / 1024:5.1f} MiB")


def static_printer(work):
    """A static executable that prints a line, or None without a C compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    src, exe = os.path.join(work, "print.c"), os.path.join(work, "print")
    with open(src, "w") as f:
        f.write('#include <stdio.h>\nint main(void) { puts("0.1.0"); return 0; }\n')
    built = subprocess.run([cc, "-O2", "-static", src, "-o", exe], capture_output=True)
    return exe if built.returncode == 0 else None


def line_echo():
    """A device-side server: on each connection, sends the first line back and closes."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        while True:
            conn, _ = listener.accept()
            with conn:
                data = b""
                while not data.endswith(b"\n"):
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                conn.sendall(data)

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def main():
    work = tempfile.mkdtemp(prefix="mw-bench-startup-")
    builds = [("mw", MW)] + ([("old", MW_OLD)] if MW_OLD else [])
    cases = {"/bin/true": (["/bin/true"], None, b"")}
    printer = static_printer(work)
    if printer:
        cases["static printf"] = ([printer], None, b"")
    for name, mw in builds:
        cases[f"{name} version"] = ([mw, "version"], None, b"")
    svc = None
    if os.environ.get("MW_LOCAL_SERVICE"):
        from localservice import LocalService
        svc = LocalService().start()
        env = svc.env(work)
        subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", svc.ca],
                                      capture_output=True, text=True, check=True).stdout.strip()
        roots = os.path.join(work, "roots")
        os.mkdir(roots)
        shutil.copy(svc.ca, os.path.join(roots, f"{subject_hash}.0"))
        dir_env = dict(env, SSL_CERT_DIR=roots)
        del dir_env["SSL_CERT_FILE"]
        svc.add_rule({"match": {"path": "/relay"},
                      "websocket": {"connect": f"127.0.0.1:{line_echo()}"}, "times": 0})
        for name, mw in builds:
            cases[f"{name} devices (3, SSL_CERT_FILE)"] = ([mw, "devices"], env, b"")
            cases[f"{name} devices (3, SSL_CERT_DIR)"] = ([mw, "devices"], dir_env, b"")
            cases[f"{name} proxy (a line echoed)"] = (
                [mw, "proxy", "build-01"], env, b"hello\n")
    try:
        samples = {name: [] for name in cases}
        for _ in range(RUNS):
            for name, (cmd, env, stdin) in cases.items():
                samples[name].append(timed(cmd, env, stdin))
        rss = {name: [] for name in cases}
        for _ in range(min(RUNS, 20)):
            for name, (cmd, env, stdin) in cases.items():
                rss[name].append(peak_rss(cmd, env, stdin, work))
        floor = statistics.median(samples["/bin/true"]) * 1000
        for name, s in samples.items():
            report(name, s, rss[name], floor)
    finally:
        if svc:
            svc.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
