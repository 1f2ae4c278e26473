"""mw proxy: arguments, and standard input and output joined to a device-side TCP server through
the local service's relay."""
import fcntl
import hashlib
import os
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from localservice import LocalService  # noqa: E402
from peers import DeviceSide  # noqa: E402

USAGE = b"mw: usage: mw proxy DEVICE [PORT]\n"


@pytest.fixture(scope="module")
def svc():
    with LocalService() as s:
        yield s


def route_to(svc, device_side):
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"}, "websocket": {"connect": f"127.0.0.1:{device_side.port}"}})


@pytest.mark.parametrize("args", [[], ["a", "22", "x"]])
def test_usage(svc, tmp_path, args):
    svc.reset()
    r = svc.run_mw("proxy", *args, env=svc.env(tmp_path))
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", USAGE)
    assert svc.requests() == []


@pytest.mark.parametrize("port", ["0", "65536", "ssh", "22:"])
def test_bad_port_is_reported_before_anything_else(svc, tmp_path, port):
    env = svc.env(tmp_path)
    del env["MARROWICK_TOKEN"]
    r = svc.run_mw("proxy", "build-01", port, env=env)
    want = f'mw: "{port}": use PORT, LOCAL:PORT or LOCAL:HOST:PORT\n'.encode()
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", want)


@pytest.mark.parametrize("port,ticket", [
    (None, {"host": "127.0.0.1", "port": 22}),
    ("2222:22", {"host": "127.0.0.1", "port": 22}),
    ("5000:db.internal:5432", {"host": "127.0.0.1", "port": 5432}),
])
def test_only_the_remote_port_is_used(svc, tmp_path, port, ticket):
    import json
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"},
                  "websocket": {"script": [{"close": 1000}, {"wait_close": 5000}]}})
    r = svc.run_mw("proxy", "build-01.marrowick", *([port] if port else []), env=svc.env(tmp_path))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    (call,) = svc.requests(method="POST")
    assert json.loads(call["body"]) == ticket


def test_megabytes_both_ways_at_once(svc, tmp_path):
    up, down = os.urandom(6 << 20), os.urandom(5 << 20)
    dev = DeviceSide(send=down, expect=len(up))
    route_to(svc, dev)
    r = svc.run_mw("proxy", "build-01", env=svc.env(tmp_path), input=up, timeout=120)
    assert dev.done.wait(30)
    assert (r.returncode, r.stderr) == (0, b"")
    assert hashlib.sha256(r.stdout).hexdigest() == hashlib.sha256(down).hexdigest()
    assert hashlib.sha256(dev.received).hexdigest() == hashlib.sha256(up).hexdigest()
    # Each piece of standard input became one binary message of at most 32768 bytes.
    frames = svc.wait_websocket()["frames"]
    data = [f for f in frames if f["opcode"] == 2]
    assert data and all(f["fin"] and f["masked"] and 0 < f["length"] <= 32768 for f in data)


def test_empty_stdin_still_receives_until_the_relay_closes(svc, tmp_path):
    dev = DeviceSide(send=b"x" * 100000)
    route_to(svc, dev)
    r = svc.run_mw("proxy", "build-01", env=svc.env(tmp_path), input=b"")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"x" * 100000, b"")


def test_payload_is_passed_on_while_the_rest_of_its_frame_is_coming(svc, tmp_path):
    # The header of a 1000-byte frame and 10 bytes of it, then the rest much later: what has
    # arrived goes to standard output before the rest comes.
    payload = bytes(range(256)) * 3 + bytes(232)
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"}, "websocket": {"script": [
        {"raw_hex": "827e03e8" + payload[:10].hex()}, {"wait_ms": 6000},
        {"raw_hex": payload[10:].hex()}, {"close": 1000}, {"wait_close": 5000}]}})
    p = subprocess.Popen([os.environ["MW_BIN"], "proxy", "build-01"], env=svc.env(tmp_path),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([p.stdout], [], [], 5)
        first = os.read(p.stdout.fileno(), 4096) if ready else b""
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
    assert first == payload[:10]
    assert (p.returncode, first + out, err) == (0, payload, b"")


def test_relay_close_ends_the_proxy_while_stdin_is_open(svc, tmp_path):
    dev = DeviceSide(send=b"bye")
    route_to(svc, dev)
    read_end, write_end = os.pipe()
    try:
        p = subprocess.Popen([os.environ["MW_BIN"], "proxy", "build-01"], env=svc.env(tmp_path),
                             stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Standard input is shared with us: mw must leave it blocking.
        time.sleep(0.3)
        assert not fcntl.fcntl(read_end, fcntl.F_GETFL) & os.O_NONBLOCK
        out, err = p.communicate(timeout=10)
        assert (p.returncode, out, err) == (0, b"bye", b"")
        assert not fcntl.fcntl(read_end, fcntl.F_GETFL) & os.O_NONBLOCK
    finally:
        os.close(read_end)
        os.close(write_end)


# The relay takes the upload at `rate` bytes a second, pings at 2 s and ends the tunnel normally
# at 8 s, well past the pong's bound of 5 s. Over ws: the relay's TLS takes records in gulps,
# which would make the pace of the link uneven.
@pytest.mark.parametrize("rate, status, err", [
    # The pong goes out between two frames in time, however much is still to upload.
    (15000, 0, b""),
    # Not even the rest of one frame leaves within the bound: the error says what happened.
    (1000, 1, b"mw: websocket: no pong written within 5 s\n"),
])
def test_ping_during_a_slow_upload(svc, tmp_path, rate, status, err):
    svc.reset()
    svc.add_rule([{"match": {"method": "POST"}, "relay_url": "ws"},
                  {"match": {"path": "/relay"}, "websocket": {"read_rate": rate, "script": [
                      {"wait_ms": 2000}, {"ping": "still there?"}, {"wait_ms": 6000},
                      {"close": 1000}, {"wait_close": 5000}]}}])
    # More than the system's buffers hold, so that the upload is still going on at the ping.
    r = svc.run_mw("proxy", "build-01", env=svc.env(tmp_path), input=os.urandom(16 << 20),
                   timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (status, b"", err)
    if status == 0:
        frames = svc.wait_websocket(timeout=30)["frames"]
        assert [f["payload"] for f in frames if f["opcode"] == 10] == ["still there?"]
        data = [f for f in frames if f["opcode"] == 2]
        assert data and all(f["fin"] and 0 < f["length"] <= 32768 for f in data)


def test_stdout_reader_gone(svc, tmp_path):
    dev = DeviceSide(send=b"z" * 200000, hold=True)
    route_to(svc, dev)
    p = subprocess.Popen([os.environ["MW_BIN"], "proxy", "build-01"], env=svc.env(tmp_path),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.close()
    try:
        err = p.stderr.read()
        p.wait(20)
    finally:
        dev.release.set()
        p.stdin.close()
    assert p.returncode == 1
    assert err == b"mw: write /dev/stdout: broken pipe\n"
    # The tunnel was closed with the close handshake.
    closes = [f for f in svc.wait_websocket()["frames"] if f["opcode"] == 8]
    assert [(f["close_code"], f["close_reason"]) for f in closes] == [(1000, "")]


def test_terminal_as_stdin(svc, tmp_path):
    """A terminal on standard input is read as it is and left blocking."""
    import pty
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"}, "websocket": {"connect": f"127.0.0.1:{svc.echo[1]}"}})
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([os.environ["MW_BIN"], "proxy", "build-01"], env=svc.env(tmp_path),
                             stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.write(master, b"typed line\n")
        got = b""
        while not got.endswith(b"\n"):
            chunk = os.read(p.stdout.fileno(), 100)
            assert chunk, p.stderr.read()
            got += chunk
        assert got == b"typed line\n"
        assert not fcntl.fcntl(slave, fcntl.F_GETFL) & os.O_NONBLOCK
        p.kill()
        p.wait(10)
    finally:
        os.close(master)
        os.close(slave)


@pytest.mark.parametrize("kind", ["file", "socket", "terminal"])
def test_stdin_of_each_kind_is_read_to_its_end(svc, tmp_path, kind):
    """A file, a socket and a terminal whose user types the end-of-file character: all of it
    reaches the device, and the ended input leaves the tunnel open until the relay closes."""
    import pty
    data = b"typed line\n" if kind == "terminal" else os.urandom(300000)
    dev = DeviceSide(send=b"", expect=len(data), hold=True)
    route_to(svc, dev)
    ours = None
    if kind == "file":
        path = tmp_path / "input"
        path.write_bytes(data)
        stdin = os.open(path, os.O_RDONLY)
    elif kind == "socket":
        ours, theirs = socket.socketpair()
        stdin = os.dup(theirs.fileno())
        theirs.close()
    else:
        ours, stdin = pty.openpty()
    try:
        p = subprocess.Popen([os.environ["MW_BIN"], "proxy", "build-01"], env=svc.env(tmp_path),
                             stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if kind == "socket":
            ours.sendall(data)
            ours.shutdown(socket.SHUT_WR)
        elif kind == "terminal":
            os.write(ours, data + b"\x04")
        assert dev.done.wait(30)
        time.sleep(1)  # standard input has ended; the tunnel stays open
        dev.release.set()
        assert p.wait(20) == 0
        assert p.stderr.read() == b""
        assert hashlib.sha256(dev.received).hexdigest() == hashlib.sha256(data).hexdigest()
    finally:
        dev.release.set()
        os.close(stdin)
        if isinstance(ours, socket.socket):
            ours.close()
        elif ours is not None:
            os.close(ours)


def test_idle_tunnel_moves_bytes_intact_when_busy_again(svc, tmp_path):
    # Bursts large enough to grow every buffer, each followed by a quiet spell in which an idle
    # tunnel gives its buffers back, then bytes again, both ways, through an echo.
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(30)
    accepted = []

    def echo():
        try:
            conn, _ = listener.accept()
            accepted.append(conn)
            with conn:
                conn.settimeout(30)
                while chunk := conn.recv(1 << 16):
                    conn.sendall(chunk)
        except OSError:
            pass  # the test has ended or failed: nothing more to echo

    echoer = threading.Thread(target=echo, daemon=True)
    echoer.start()
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"},
                  "websocket": {"connect": f"127.0.0.1:{listener.getsockname()[1]}"}})
    p = subprocess.Popen([os.environ["MW_BIN"], "proxy", "build-01"], env=svc.env(tmp_path),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for size in [1, 3 << 20, 1, 700000, 17, 2 << 20, 1]:
            sent = os.urandom(size)
            writer = threading.Thread(target=lambda d=sent: (p.stdin.write(d), p.stdin.flush()))
            writer.start()
            got = bytearray()
            while len(got) < size:
                ready, _, _ = select.select([p.stdout], [], [], 30)
                assert ready, f"{len(got)} of {size} bytes back"
                chunk = os.read(p.stdout.fileno(), 1 << 20)
                assert chunk, f"the proxy ended after {len(got)} of {size} bytes"
                got += chunk
            writer.join(30)
            assert bytes(got) == sent
            time.sleep(0.3)
        # The device side ends the connection: the relay closes the tunnel and mw ends.
        accepted[0].shutdown(socket.SHUT_RDWR)
        out, err = p.communicate(timeout=30)
        assert (p.returncode, out, err) == (0, b"", b"")
    finally:
        p.kill()
        listener.close()
