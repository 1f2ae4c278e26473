#!/usr/bin/env python3
"""Writes cmake/hot-functions.txt: the functions of mw that its everyday commands run, for
the linker to lay out side by side at the start of the code (--symbol-ordering-file).

The kernel maps an executable's code in blocks of up to 64 KiB around each page first touched, so
code that runs scattered over the whole of a 4.6 MB text keeps almost all of it resident. Placed
together, the same code takes about half the pages, and fewer faults to start.

The commands run under callgrind (it names every function that ran, whatever the machine is
doing) against the local service: `mw version`, `mw devices` (trusting the CA by file and by
hashed directory), `mw proxy` moving data both ways through the relay over wss, and `mw forward`
carrying a few connections. Functions are listed in that order of first use, so what every
command runs at start comes first. The file names functions by their mangled names; one that is
gone from the build is skipped by the linker, so a stale list costs memory, never correctness.
Run it again when the code has changed much:

    scripts/build.sh release
    MW_BIN=build/release/cli/cmd/mw/mw \\
        MW_LOCAL_SERVICE=build/release/tools/local-service/marrowick-local scripts/hot-functions.py
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "cli", "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from localservice import LocalService  # noqa: E402
from pumps import free_port  # noqa: E402

MW = os.path.abspath(os.environ.get("MW_BIN", "build/release/cli/cmd/mw/mw"))
OUT = os.path.join(ROOT, "cmake", "hot-functions.txt")
PROXY_BYTES = 4 << 20


def callgrind(work, name):
    return ["valgrind", "--tool=callgrind", "--demangle=no", "--dump-line=no",
            f"--log-file={work}/{name}.log", f"--callgrind-out-file={work}/{name}.out", MW]


def functions_of(path, binary):
    """The functions of `binary` that ran, in a callgrind file, in the order they appear."""
    objects, names, out = {}, {}, []
    current = None

    def define(table, entry):
        m = re.match(r"\((\d+)\)(?: (.*))?", entry)
        if m.group(2):
            table[m.group(1)] = m.group(2)
        return table[m.group(1)]

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                current = define(objects, line[3:])
            elif line.startswith("cob="):
                define(objects, line[4:])
            elif line.startswith("cfn="):
                define(names, line[4:])
            elif line.startswith("fn="):
                name = define(names, line[3:]).split("'")[0]  # callgrind's "'2" marks recursion
                if current == binary and not name.startswith("0x"):
                    out.append(name)
    return out


def pump(sock, total):
    """Sends `total` bytes while reading back as many."""
    def send():
        block = b"\x5a" * 65536
        left = total
        while left:
            left -= sock.send(block[:min(left, len(block))])
    sender = threading.Thread(target=send)
    sender.start()
    got = 0
    while got < total:
        chunk = sock.recv(65536)
        if not chunk:
            break
        got += len(chunk)
    sender.join()
    return got


def main():
    if not shutil.which("valgrind"):
        sys.exit("valgrind is needed")
    work = tempfile.mkdtemp(prefix="mw-hot-")
    try:
        with LocalService() as svc:
            env = svc.env(work)
            echo = svc.echo[1]
            subprocess.run(callgrind(work, "1-version") + ["version"], env=env, check=True,
                           capture_output=True)
            subprocess.run(callgrind(work, "2-devices") + ["devices"], env=env, check=True,
                           capture_output=True)
            roots = os.path.join(work, "roots")
            os.mkdir(roots)
            subject = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", svc.ca],
                                     capture_output=True, text=True, check=True).stdout.strip()
            shutil.copy(svc.ca, os.path.join(roots, f"{subject}.0"))
            dir_env = {k: v for k, v in env.items() if k != "SSL_CERT_FILE"}
            dir_env["SSL_CERT_DIR"] = roots
            subprocess.run(callgrind(work, "3-devices-dir") + ["devices"], env=dir_env,
                           check=True, capture_output=True)

            # mw proxy: data both ways through the echo server.
            svc.add_rule({"match": {"path": "/relay"},
                          "websocket": {"connect": f"127.0.0.1:{echo}"}})
            a, b = socket.socketpair()
            proxy = subprocess.Popen(callgrind(work, "4-proxy") + ["proxy", "build-01"],
                                     env=env, stdin=b.fileno(), stdout=b.fileno(),
                                     stderr=subprocess.DEVNULL)
            b.close()
            moved = pump(a, PROXY_BYTES)
            proxy.send_signal(signal.SIGTERM)  # the echo server keeps the tunnel open
            proxy.wait(timeout=120)
            a.close()
            if moved != PROXY_BYTES:
                sys.exit(f"mw proxy echoed {moved} of {PROXY_BYTES} bytes")
            svc.clear_rules()

            # mw forward: a few connections, one after another and two at once.
            local = free_port()
            fwd = subprocess.Popen(callgrind(work, "5-forward") + ["forward", "build-01",
                                                                   f"{local}:{echo}"],
                                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
            fwd.stderr.readline()  # the banner: listening
            conns = [socket.create_connection(("127.0.0.1", local), timeout=120)
                     for _ in range(2)]
            for c in conns:
                if pump(c, 256 << 10) != 256 << 10:
                    sys.exit("mw forward did not echo")
                c.close()
            fwd.send_signal(signal.SIGINT)
            fwd.communicate(timeout=120)

        seen, order = set(), []
        for name in sorted(os.listdir(work)):
            if name.endswith(".out"):
                for fn in functions_of(os.path.join(work, name), MW):
                    if fn not in seen:
                        seen.add(fn)
                        order.append(fn)
        with open(OUT, "w") as f:
            f.write("# Written by scripts/hot-functions.py: the functions mw's everyday commands\n"
                    "# run, laid out together at the start of its code by the linker.\n")
            f.write("\n".join(order) + "\n")
        print(f"{len(order)} functions written to {os.path.relpath(OUT, ROOT)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
