"""mw forward: a loopback listener whose every connection gets a tunnel of its own, against the
local service's relay and its echo server."""
import json
import os
import random
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from collections import Counter

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from emulation import native_only  # noqa: E402
from localservice import LocalService  # noqa: E402
from peers import recv_all  # noqa: E402
from watch import connections_to, listen_queue, local_ports_to, status_kib, wait_for  # noqa: E402

USAGE = b"mw: usage: mw forward DEVICE [LOCAL:][HOST:]PORT\n"
LINUX_ONLY = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")


@pytest.fixture(scope="module")
def svc():
    with LocalService() as s:
        yield s


def free_port():
    # The target syntax has no "any port", so take one the kernel just handed out.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Forward:
    """A running mw forward; stopped with SIGINT."""

    def __init__(self, svc, home, target, device="build-01", preexec_fn=None):
        self.proc = subprocess.Popen([os.environ["MW_BIN"], "forward", device, target],
                                     env=svc.env(home), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        self.banner = self.proc.stderr.readline()

    def connect(self):
        port = int(self.banner.split(b" ")[1].split(b":")[1])
        return socket.create_connection(("127.0.0.1", port), timeout=10)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=10)
        return self.proc.returncode, out, err


@pytest.mark.parametrize("args", [["build-01"], ["build-01", "22", "x"]])
def test_usage(svc, tmp_path, args):
    r = svc.run_mw("forward", *args, env=svc.env(tmp_path))
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", USAGE)


def test_bad_target_before_configuration(svc, tmp_path):
    env = svc.env(tmp_path)
    del env["MARROWICK_TOKEN"]
    r = svc.run_mw("forward", "build-01", "800:host:22:1", env=env)
    assert (r.returncode, r.stderr) == (
        1, b'mw: "800:host:22:1": use PORT, LOCAL:PORT or LOCAL:HOST:PORT\n')


def test_forwards_each_connection_through_its_own_tunnel(svc, tmp_path):
    svc.reset()
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}")
    try:
        assert fwd.banner == (f"Forwarding 127.0.0.1:{local} \u2192 127.0.0.1:{echo} on build-01."
                              " Ctrl-C to stop.\n").encode()
        clients = [fwd.connect() for _ in range(5)]
        for i, c in enumerate(clients):
            c.sendall(b"hello %d" % i)
        for i, c in enumerate(clients):
            assert recv_all(c, 7) == b"hello %d" % i
        big = os.urandom(3 << 20)
        c = clients[0]
        c.sendall(big[:1 << 20])
        got = recv_all(c, 1 << 20)
        assert got == big[:1 << 20]
        for c in clients:
            c.close()
        assert len(svc.requests(method="POST")) == 5
        assert len(svc.requests(path="/v1/devices")) == 1  # looked up once, at start
        # However much one read from the client takes, it goes out as messages of at most
        # 32768 bytes.
        big_one = svc.wait_websocket(lambda ws: sum(
            f["length"] for f in ws["frames"] if f["opcode"] == 2) > len(big[:1 << 20]))
        data = [f for f in big_one["frames"] if f["opcode"] == 2]
        assert all(f["fin"] and 0 < f["length"] <= 32768 for f in data)
        assert max(f["length"] for f in data) == 32768
    finally:
        status, out, err = fwd.stop()
    assert (status, out, err) == (-signal.SIGINT, b"", b"")


def test_ends_of_a_forwarded_connection(svc, tmp_path):
    svc.reset()
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}")
    try:
        # The local client shuts down its sending side: both directions end.
        c = fwd.connect()
        c.sendall(b"abc")
        assert recv_all(c, 3) == b"abc"
        c.shutdown(socket.SHUT_WR)
        assert c.recv(10) == b""
        c.close()
        # The far side ends: the local client sees end of stream.
        svc.add_rule({"match": {"path": "/relay"},
                      "websocket": {"script": [{"binary": "bye"}, {"close": 1000},
                                               {"wait_close": 5000}]}})
        c = fwd.connect()
        assert recv_all(c, 10) == b"bye"
        c.close()
        ws = svc.wait_websocket(lambda w: any(f["opcode"] == 8 for f in w["frames"]))
        assert [f["close_code"] for f in ws["frames"] if f["opcode"] == 8] == [1000]
    finally:
        status, out, err = fwd.stop()
    assert (out, err) == (b"", b"")


def test_failed_tunnel_prints_one_line_and_forwarding_goes_on(svc, tmp_path):
    svc.reset()
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}")
    try:
        svc.add_rule({"match": {"path": "/relay"}, "status": 403, "body": "ticket expired\n"})
        c = fwd.connect()
        assert c.recv(10) == b""
        c.close()
        line = fwd.proc.stderr.readline()
        assert line == f"mw: 127.0.0.1:{echo} on build-01: ticket expired\n".encode()
        c = fwd.connect()
        c.sendall(b"again")
        assert recv_all(c, 5) == b"again"
        c.close()
    finally:
        status, out, err = fwd.stop()
    assert (status, err) == (-signal.SIGINT, b"")


def test_device_name_is_shown_escaped(svc, tmp_path):
    """A name holding control characters reaches the terminal escaped, in the banner and in a
    failed tunnel's line alike."""
    svc.reset()
    device = {"id": "dev-1a2b", "name": "lab\x1b]0;owned\x07\x1b[2J\n", "status": "online",
              "tags": []}
    svc.add_rule({"match": {"path": "/v1/devices"}, "status": 200,
                  "body": json.dumps({"devices": [device]})})
    svc.add_rule({"match": {"path": "/relay"}, "status": 403, "body": "ticket expired\n"})
    shown = r"lab\x1b]0;owned\a\x1b[2J\n"
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}", device="dev-1a2b")
    try:
        assert fwd.banner == (f"Forwarding 127.0.0.1:{local} \u2192 127.0.0.1:{echo} on {shown}."
                              " Ctrl-C to stop.\n").encode()
        c = fwd.connect()
        assert c.recv(10) == b""
        c.close()
        line = fwd.proc.stderr.readline()
        assert line == f"mw: 127.0.0.1:{echo} on {shown}: ticket expired\n".encode()
    finally:
        status, out, err = fwd.stop()
    assert (status, out, err) == (-signal.SIGINT, b"", b"")


def thread_ticks(pid):
    """CPU time of each thread of process `pid` but its main one: in nanoseconds where the kernel
    keeps them (schedstat), else in ticks (user + system), which leave out a thread that ran
    less than a tick's worth in all."""
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        if int(tid) != pid:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    ticks[tid] = int(f.read().split()[0])
                continue
            except FileNotFoundError:
                pass
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[tid] = int(fields[11]) + int(fields[12])
    return ticks


@LINUX_ONLY
def test_connections_on_every_loop_at_once(svc, tmp_path):
    # Many connections at once, spread over the loops of several threads: each keeps its own
    # bytes, each ends on its own, and a failed tunnel's line stays whole among the others.
    svc.reset()
    local, echo = free_port(), svc.echo[1]
    refusal = "refused: " + "".join(chr(ord("a") + i % 26) for i in range(480))
    failures, clients = 8, 32
    svc.add_rule({"match": {"path": "/relay"}, "times": failures, "status": 403,
                  "body": refusal})
    fwd = Forward(svc, tmp_path, f"{local}:{echo}")
    socks = []
    try:
        socks = [fwd.connect() for _ in range(clients)]
        for i, s in enumerate(socks):
            s.sendall(b"%03d" % i)
        served = []
        for i, s in enumerate(socks):
            try:
                got = recv_all(s, 3)
            except ConnectionResetError:
                got = b""
            assert got in (b"", b"%03d" % i)
            if got:
                served.append(s)
            else:
                s.close()
        assert len(served) == clients - failures

        # All of them moving data both ways at once keeps every loop busy.
        payloads = [os.urandom(2 << 20) for _ in served]
        echoed = [None] * len(served)

        def roundtrip(k):
            sender = threading.Thread(target=served[k].sendall, args=(payloads[k],))
            sender.start()
            echoed[k] = recv_all(served[k], len(payloads[k]))
            sender.join()

        before = thread_ticks(fwd.proc.pid)
        workers = [threading.Thread(target=roundtrip, args=(k,)) for k in range(len(served))]
        for w in workers:
            w.start()
        for w in workers:
            w.join(60)
        after = thread_ticks(fwd.proc.pid)
        assert echoed == payloads
        busy = [t for t, n in after.items() if n > before.get(t, 0)]
        assert len(busy) >= min(2, os.cpu_count()), (before, after)

        # Closed one at a time, in no particular order: the others go on as they were.
        random.shuffle(served)
        while served:
            served.pop().close()
            for k, s in enumerate(served):
                s.sendall(b"%03d" % k)
                assert recv_all(s, 3) == b"%03d" % k
        # Ticket requests and relay connections on the loops resumed the TLS session that the
        # device lookup made on the main thread.
        later = [r for r in svc.requests() if r["target"] != "/v1/devices"]
        assert len(later) == 2 * clients, later
        for method in ("POST", "GET"):
            assert any(r["tls_resumed"] for r in later if r["method"] == method), later
    finally:
        for s in socks:
            s.close()
        status, out, err = fwd.stop()
    line = f"mw: 127.0.0.1:{echo} on build-01: {refusal}\n".encode()
    assert (status, out, err) == (-signal.SIGINT, b"", line * failures)


def test_empty_host_is_passed_on(svc, tmp_path):
    svc.reset()
    local = free_port()
    fwd = Forward(svc, tmp_path, f"{local}::80")
    try:
        assert fwd.banner == (f"Forwarding 127.0.0.1:{local} \u2192 :80 on build-01."
                              " Ctrl-C to stop.\n").encode()
        c = fwd.connect()
        c.recv(10)
        c.close()
        line = fwd.proc.stderr.readline()  # the service refuses an empty host
        assert line.startswith(b"mw: ")
        assert json.loads(svc.requests(method="POST")[0]["body"]) == {"host": "", "port": 80}
    finally:
        fwd.stop()


def test_port_in_use(svc, tmp_path):
    with socket.create_server(("127.0.0.1", 0)) as busy:
        port = busy.getsockname()[1]
        r = svc.run_mw("forward", "build-01", str(port), env=svc.env(tmp_path))
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", f"mw: listen 127.0.0.1:{port}: address already in use\n".encode())


@LINUX_ONLY
@native_only("the limits would be the emulator's")
def test_loops_that_cannot_start_end_it_with_an_error_line(svc, tmp_path):
    # Each thread's stack is as large as the stack limit: within this address space the first
    # thread (the name lookup's) fits, the forwarding loops' do not, and that failure, thrown
    # where no error value can carry it, is still an error line and status 1, not an abort.
    with open(os.environ["MW_BIN"], "rb") as f:
        binary = f.read()
    if re.search(rb"lib[at]san\.so", binary):
        pytest.skip("a sanitizer's shadow memory does not fit the address space given")
    if b"GLIBC_" not in binary:
        pytest.skip("only glibc sizes a thread's stack by the stack limit (musl's are small)")
    stack, space = 2 << 30, 3 << 30

    def limits():
        resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
        resource.setrlimit(resource.RLIMIT_AS, (space, space))

    local = free_port()
    r = subprocess.run([os.environ["MW_BIN"], "forward", "build-01", f"{local}:22"],
                       env=svc.env(tmp_path), stdin=subprocess.DEVNULL, capture_output=True,
                       preexec_fn=limits, timeout=30)
    banner = (f"Forwarding 127.0.0.1:{local} \u2192 127.0.0.1:22 on build-01."
              " Ctrl-C to stop.\n").encode()
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", banner + b"mw: resource temporarily unavailable\n")


def test_serves_many_more_connections_than_a_low_soft_file_limit(svc, tmp_path):
    # Desktops often start programs with a low soft limit under a much higher hard one.
    soft, hard = 64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < 1024:
        pytest.skip(f"hard limit on open files is {hard}")
    svc.reset()
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}",
                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
    socks = []
    try:
        for i in range(4 * soft):  # all open at once, each through its own tunnel
            socks.append(fwd.connect())
            socks[-1].sendall(b"%05d" % i)
        assert [recv_all(s, 5) for s in socks] == [b"%05d" % i for i in range(len(socks))]
    finally:
        for s in socks:
            s.close()
        code, _, err = fwd.stop()
    assert b"too many open files" not in err, err


def replies(socks, timeout):
    """What each of `socks` receives within `timeout` seconds, all waited for at once: its echo
    of 5 bytes, b"" when it was closed first, or None when nothing came."""
    got = [None] * len(socks)
    waiting = {s: i for i, s in enumerate(socks)}
    deadline = time.monotonic() + timeout
    while waiting and (left := deadline - time.monotonic()) > 0:
        for s in select.select(list(waiting), [], [], left)[0]:
            i = waiting.pop(s)
            try:
                got[i] = recv_all(s, 5)
            except ConnectionResetError:
                got[i] = b""
    return got


@LINUX_ONLY
@native_only("the limit would bind the emulator's own descriptors too")
def test_a_full_descriptor_table_holds_new_connections_back(svc, tmp_path):
    """More clients at once than a hard limit of 256 descriptors allows: once none is left,
    accepting fails for want of one, and forward waits for descriptors to free up instead of
    ending; the connections it has go on, and new ones are served once there is room."""
    limit = 256
    svc.reset()
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}",
                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    socks, later = [], []
    try:
        with open(f"/proc/{fwd.proc.pid}/maps") as f:
            if "libasan" in f.read():
                # It probes memory through a pipe, which a full table denies it: a false report.
                pytest.skip("UndefinedBehaviorSanitizer's vptr check needs descriptors of its own")
        # In waves, so that early ones get their tunnels before later ones take every descriptor
        # in accepting, until a wave finds forward holding connections back; the kernel
        # completes each connection on its own.
        got = []
        while len(socks) < 200 and None not in got:
            new = [fwd.connect() for _ in range(20)]
            socks += new
            for i, s in enumerate(new):
                s.sendall(b"%05d" % (len(got) + i))
            got += replies(new, 5)
        assert fwd.proc.poll() is None, fwd.proc.stderr.read()
        served = [s for s, g in zip(socks, got) if g]
        assert served, got
        # Those that have a tunnel go on working.
        for i, s in enumerate(served):
            s.sendall(b"%05d" % i)
        assert replies(served, 10) == [b"%05d" % i for i in range(len(served))]
        # Once they have closed, the ones held back have been taken (and, closed too, let go)
        # and the descriptors are back, new clients are served.
        for s in socks:
            s.close()
        wait_for(lambda: listen_queue(local) == 0 and
                 len(os.listdir(f"/proc/{fwd.proc.pid}/fd")) < limit - 20, 30,
                 "the held-back connections to be taken and descriptors given back")
        time.sleep(1)  # the last ones taken let theirs go
        later = [fwd.connect() for _ in range(5)]
        for i, s in enumerate(later):
            s.sendall(b"%05d" % i)
        assert replies(later, 10) == [b"%05d" % i for i in range(5)]
    finally:
        for s in socks + later:
            s.close()
        code, _, err = fwd.stop()
    # Only tunnels that found no descriptor were refused, each with its line.
    lines = err.decode().splitlines()
    assert all(line.startswith("mw: ") and line.endswith(": too many open files")
               for line in lines), lines
    assert not any(line.startswith("mw: accept ") for line in lines), lines


@LINUX_ONLY
@native_only("the limit would bind the emulator's own descriptors too")
def test_idle_connections_go_before_a_tunnel_fails_for_want_of_descriptors(svc, tmp_path):
    """Under a hard limit of descriptors, with the relay on another port than the API, the API
    connections that a burst left idle are closed to make room: by the time a tunnel is refused
    for want of a descriptor, none is left open."""
    limit = 160
    svc.reset()
    relay = svc.url("api_alt", "/relay").replace("https://", "wss://")
    svc.add_rule({"match": {"method": "POST"}, "times": 0, "relay_url": relay})
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}",
                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    socks = []
    try:
        with open(f"/proc/{fwd.proc.pid}/maps") as f:
            if "libasan" in f.read():
                pytest.skip("UndefinedBehaviorSanitizer's vptr check needs descriptors of its own")
        echo_at_once(fwd, 16)
        wait_for(lambda: api_connections(fwd, svc).count("ESTABLISHED") >= 8, 10,
                 "API connections kept idle after the burst")
        # Clients held open one after another until one is refused (closed, or left waiting
        # to be accepted): each took a descriptor, and its tunnel another.
        got = [b"00000"]
        while got[-1] == b"%05d" % (len(got) - 1) and len(socks) < limit:
            socks.append(fwd.connect())
            socks[-1].sendall(b"%05d" % len(got))
            got += replies(socks[-1:], 5)
        assert got[-1] != b"%05d" % (len(got) - 1), "no client was refused"
        assert api_connections(fwd, svc) == [], got
    finally:
        for s in socks:
            s.close()
        fwd.stop()


def echo_at_once(fwd, count):
    """`count` clients through `fwd` at once, each echoed, then all closed."""
    socks = []
    try:
        socks = [fwd.connect() for _ in range(count)]
        for i, s in enumerate(socks):
            s.sendall(b"%05d" % i)
        assert [recv_all(s, 5) for s in socks] == [b"%05d" % i for i in range(count)]
    finally:
        for s in socks:
            s.close()


def api_connections(fwd, svc):
    """The states of mw's connections to the service's API port (ticket requests, and the
    relay's tunnels while they last)."""
    return connections_to(fwd.proc.pid, int(svc.api.rsplit(":", 1)[1]))


@LINUX_ONLY
@pytest.mark.parametrize("rule, why", [
    # The service drops connections idle for 200 ms, as servers do: mw closes its end at once
    # instead of leaving it half closed (CLOSE_WAIT) until a next request that may not come.
    ({"idle_close_ms": 200}, "the service closed them"),
    # The service says it keeps them 3 s and does not close them itself: mw closes them once
    # they have been idle for a second less.
    ({"headers": {"Keep-Alive": "timeout=3"}}, "their idle time ran out"),
])
def test_idle_api_connections_close(svc, tmp_path, rule, why):
    svc.reset()
    svc.add_rule(dict(rule, match={}, times=0))
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}")

    def all_closed():
        # Far within the 90 s that mw keeps an idle connection at most.
        wait_for(lambda: not api_connections(fwd, svc), 30,
                 f"mw to close its API connections after {why}: "
                 f"{Counter(api_connections(fwd, svc))}")
    try:
        all_closed()  # the one of the device lookup
        # Closed as one no longer wanted, it leaves its TLS session one to resume.
        echo_at_once(fwd, 1)
        assert [r["tls_resumed"] for r in svc.requests(method="POST")] == [True]
        echo_at_once(fwd, 300)  # a few hundred at once: every loop keeps some for the next
        all_closed()
    finally:
        status, out, err = fwd.stop()
    assert (status, out, err) == (-signal.SIGINT, b"", b"")


@LINUX_ONLY
def test_a_relay_of_its_own_origin_finds_a_connection_ready(svc, tmp_path):
    # The relay on another port than the API: from the second forwarded connection on, its
    # upgrade goes on a connection to the relay opened ahead, before the client came.
    svc.reset()
    relay = svc.url("api_alt", "/relay").replace("https://", "wss://")
    svc.add_rule({"match": {"method": "POST"}, "times": 0, "relay_url": relay})
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}")
    relay_port = int(relay.rsplit(":", 1)[1].split("/")[0])

    def ready():
        return {p for p, state in local_ports_to(fwd.proc.pid, relay_port)
                if state == "ESTABLISHED"}
    try:
        echo_at_once(fwd, 1)
        for i in range(3):
            last = svc.requests(path="/relay")[-1]["peer_port"]  # its tunnel may not be gone yet
            wait_for(lambda: ready() - {last}, 10, "a connection to the relay opened ahead")
            time.sleep(0.5)  # connected: its TLS handshake may still be under way
            before = ready() - {last}
            echo_at_once(fwd, 1)
            upgrade = svc.requests(path="/relay")[-1]
            assert upgrade["listener"] == "api_alt" and upgrade["peer_port"] in before, i
    finally:
        status, out, err = fwd.stop()
    assert (status, out, err) == (-signal.SIGINT, b"", b"")


def test_tls_sessions_stay_resumable_after_tunnels_end(svc, tmp_path):
    # The service keeps no connection alive (Keep-Alive: timeout=1), so every ticket request
    # and every tunnel makes a connection of its own, some after earlier tunnels have ended:
    # each resumes a session.
    svc.reset()
    svc.add_rule({"match": {}, "times": 0, "headers": {"Keep-Alive": "timeout=1"}})
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}")
    try:
        for _ in range(4):
            echo_at_once(fwd, 1)
        later = svc.requests()[1:]
        assert len(later) == 8 and all(q["tls_resumed"] for q in later), later
    finally:
        status, out, err = fwd.stop()
    assert (status, out, err) == (-signal.SIGINT, b"", b"")


@LINUX_ONLY
def test_each_connection_finds_an_api_connection_ready(svc, tmp_path):
    # The ticket request and the upgrade of each forwarded connection go on one kept-alive API
    # connection that was open before the client came: the first one opened at start, each
    # later one opened in place of the one the previous tunnel took over.
    svc.reset()
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}")
    api_port = int(svc.api.rsplit(":", 1)[1])

    def ready():
        return {p for p, state in local_ports_to(fwd.proc.pid, api_port) if state == "ESTABLISHED"}
    try:
        for i in range(4):
            relays = svc.requests(path="/relay")
            last = {relays[-1]["peer_port"]} if relays else set()  # its tunnel may not be gone yet
            wait_for(lambda: ready() - last, 10, "a connection opened ahead")
            time.sleep(0.5)  # connected: its TLS handshake may still be under way
            before = ready() - last
            echo_at_once(fwd, 1)
            post = svc.requests(method="POST")[-1]
            relay = svc.requests(path="/relay")[-1]
            assert post["peer_port"] in before and relay["peer_port"] == post["peer_port"], i
            assert post["tls_resumed"] and relay["target"].startswith("/relay?t=")
        assert len(svc.requests(method="POST")) == 4  # a ticket for each, as ever
    finally:
        status, out, err = fwd.stop()
    assert (status, out, err) == (-signal.SIGINT, b"", b"")


@LINUX_ONLY
@pytest.mark.slow
@native_only("the resident set is mostly the emulator's, which keeps what it took in the burst")
def test_memory_goes_back_once_a_burst_is_over(svc, tmp_path):
    # A burst takes tens of MiB; once it is over and the API connections it kept alive have
    # expired (90 s), a forward left running is back within a few MiB of where it was before.
    svc.reset()
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}")
    try:
        with open(f"/proc/{fwd.proc.pid}/maps") as f:
            if "libasan" in f.read():
                pytest.skip("AddressSanitizer's allocator keeps what is freed for itself")
        echo_at_once(fwd, 32)  # what any use of it takes, so that it is counted before
        time.sleep(3)
        before = status_kib(fwd.proc.pid)["VmRSS"]
        for _ in range(2):
            echo_at_once(fwd, 600)
        peak = status_kib(fwd.proc.pid)["VmHWM"]
        assert peak > before + 8 * 1024, (before, peak)  # or this would show nothing
        wait_for(lambda: status_kib(fwd.proc.pid)["VmRSS"] < before + 4 * 1024, 120,
                 f"memory to go back: {before} KiB before, {peak} KiB at the peak, now "
                 f"{status_kib(fwd.proc.pid)['VmRSS']} KiB")
    finally:
        status, out, err = fwd.stop()
    assert (status, out, err) == (-signal.SIGINT, b"", b"")
