"""mw.exe proxy and forward: bytes through the local service's relay over wss."""
import os
import signal
import socket
import threading

import pytest

from conftest import linux_env, outcome, read_line, service_env
from peers import DeviceSide, recv_all


def test_proxy_carries_megabytes_both_ways(wine, svc):
    up, down = os.urandom(5 << 20), os.urandom(6 << 20)
    device = DeviceSide(send=down, expect=len(up), timeout=60)
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"},
                  "websocket": {"connect": f"127.0.0.1:{device.port}"}})
    r = wine.run("proxy", "build-01", "2222", input=up, timeout=120, **service_env(svc))
    device.done.wait(60)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == down
    assert bytes(device.received) == up


@pytest.mark.parametrize("close", [1000, 1001, 1011, None])
def test_proxy_status_when_the_relay_closes(wine, svc, close):
    script = [{"binary": "hello"}, {"close": close, "reason": "device gone"},
              {"wait_close": 5000}]
    rule = {"match": {"path": "/relay"}, "websocket": {"script": script}}
    svc.reset()
    svc.add_rule(rule)
    r = wine.run("proxy", "build-01", **service_env(svc))
    svc.add_rule(rule)
    want = wine.run_linux("proxy", "build-01", **linux_env(svc))
    assert outcome(r) == outcome(want)
    assert r.returncode == (0 if close in (1000, 1001) else 1) and r.stdout == b"hello"


class Forward:
    """mw.exe forward, on a port it is given; stopped with Ctrl-C (SIGINT to Wine)."""

    def __init__(self, wine, svc, target):
        self.proc = wine.popen("forward", "build-01", target, **service_env(svc))
        self.banner = read_line(self.proc.stderr)

    def connect(self):
        port = int(self.banner.split(b" ")[1].split(b":")[1])
        return socket.create_connection(("127.0.0.1", port), timeout=30)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=30)
        return out, err


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_forward_serves_two_clients_at_once_and_survives_a_refused_ticket(wine, svc):
    svc.reset()
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(wine, svc, f"{local}:{echo}")
    try:
        assert fwd.banner == (f"Forwarding 127.0.0.1:{local} \u2192 127.0.0.1:{echo} on build-01."
                              " Ctrl-C to stop.\n").encode()
        a, b = fwd.connect(), fwd.connect()
        data_a, data_b = os.urandom(1 << 20), os.urandom(1 << 20)
        senders = [threading.Thread(target=s.sendall, args=(d,), daemon=True)
                   for s, d in ((a, data_a), (b, data_b))]
        for t in senders:
            t.start()
        assert recv_all(b, len(data_b)) == data_b
        assert recv_all(a, len(data_a)) == data_a
        for t in senders:
            t.join(30)
        # A refused ticket: one error line, that client closed without data, and the others
        # go on.
        svc.add_rule({"match": {"path": "/relay"}, "status": 403, "body": "ticket expired\n"})
        c = fwd.connect()
        assert c.recv(10) == b""
        c.close()
        assert read_line(fwd.proc.stderr) == (
            f"mw: 127.0.0.1:{echo} on build-01: ticket expired\n").encode()
        a.sendall(b"still here")
        assert recv_all(a, 10) == b"still here"
        c = fwd.connect()
        c.sendall(b"again")
        assert recv_all(c, 5) == b"again"
        for s in (a, b, c):
            s.close()
        assert len(svc.requests(method="POST")) == 4
    finally:
        out, err = fwd.stop()
    # Ctrl-C ends it at once, and nothing more is printed.
    assert (out, err) == (b"", b"")


def test_forward_port_in_use(wine, svc):
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        r = wine.run("forward", "build-01", f"{port}:22", **service_env(svc))
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.startswith(f"mw: listen 127.0.0.1:{port}: ".encode()), r
