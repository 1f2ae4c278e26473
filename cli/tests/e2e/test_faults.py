"""Faults that long-lived tunnels meet, with the local service misbehaving on request: a relay
connection cut in the middle of a transfer, the reader of standard output going away, standard
input ending early, a reader slower than the relay, and slow ticket answers. Nothing may be
lost, and nothing may hang without a bound."""
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from localservice import LocalService  # noqa: E402
from peers import recv_all  # noqa: E402
from test_forward import Forward, free_port  # noqa: E402
from watch import memory_kib, wait_for  # noqa: E402

MiB = 1 << 20

# What a relay that hangs up without a close frame leaves mw proxy with. A reset is reported
# once, to whichever of reading and writing meets it first; reading then finds the end.
ENDED = b"mw: websocket: connection ended without a close frame\n"
CUT_LINES = {
    "close": [ENDED],
    "reset": [b"mw: websocket: read: connection reset by peer\n", ENDED],
}


@pytest.fixture(scope="module")
def svc():
    with LocalService() as s:
        yield s


def generated(n):
    """The bytes of the relay's `stream` action: the alphabet over and over."""
    alphabet = b"abcdefghijklmnopqrstuvwxyz"
    return (alphabet * (n // 26 + 1))[:n]


def start_proxy(svc, home, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE):
    return subprocess.Popen([os.environ["MW_BIN"], "proxy", "build-01"], env=svc.env(home),
                            stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)


def read_exactly(fd, n, timeout=30):
    """`n` bytes from a pipe, or fewer if it ends; every wait bounded."""
    data = bytearray()
    while len(data) < n:
        ready, _, _ = select.select([fd], [], [], timeout)
        assert ready, f"no data for {timeout} s after {len(data)} bytes"
        chunk = os.read(fd, min(n - len(data), MiB))
        if not chunk:
            break
        data += chunk
    return bytes(data)


# The relay connection cut in the middle of a transfer.


def endless_pipe():
    """The read end of a pipe that a thread keeps writing into until nobody reads it."""
    read_end, write_end = os.pipe()
    chunk = os.urandom(MiB)

    def feed():
        try:
            while True:
                os.write(write_end, chunk)
        except OSError:
            os.close(write_end)
    threading.Thread(target=feed, daemon=True).start()
    return read_end


@pytest.mark.parametrize("stdin", ["pipe", "/dev/zero"])
@pytest.mark.parametrize("how", ["close", "reset"])
def test_proxy_relay_cut_mid_transfer(svc, tmp_path, how, stdin):
    # The relay streams as fast as it can, and hangs up without a close frame after 8 MiB, while
    # standard input, which never ends, sends as fast as it can too. The stream begins once
    # input has flowed for a moment: on two busy cores 8 MiB can otherwise be gone before the
    # relay reads the first piece, and a reset leaves the rest unread.
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"},
                  "websocket": {"script": [{"wait_ms": 100}, {"stream": 0}],
                                "cut_after": 8 * MiB, "cut": how}})
    source = endless_pipe() if stdin == "pipe" else os.open(stdin, os.O_RDONLY)
    try:
        p = start_proxy(svc, tmp_path, stdin=source)
    finally:
        os.close(source)
    try:
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    ws = svc.wait_websocket()
    assert ws["error"] == f"cut: {how}"
    assert ws["bytes_from_client"] > 0
    sent = ws["bytes_to_client"]
    assert sent >= 8 * MiB
    assert p.returncode == 1 and err in CUT_LINES[how], err
    if how == "close":
        # Everything that went out before the end of the stream came out of mw.
        assert out == generated(sent)
    else:
        # A reset loses what was still on its way; what arrived is intact and in order.
        assert 0 < len(out) <= sent
        assert out == generated(len(out))


def echo_through(sock, data, results, key):
    """Sends `data` through `sock` to an echo server while reading back what comes, until all
    of it or the end; results[key] is what came back."""
    def send():
        try:
            sock.sendall(data)
        except OSError:
            pass  # the connection was cut: the reader sees it too
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    got = bytearray()
    try:
        while len(got) < len(data):
            chunk = sock.recv(MiB)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        pass
    except OSError as e:  # a timeout: leave what came, the test says what was missing
        got += b"<" + str(e).encode() + b">"
    sender.join(30)
    results[key] = bytes(got)


@pytest.mark.parametrize("how", ["close", "reset"])
def test_forward_relay_cut_ends_only_its_own_connection(svc, tmp_path, how):
    svc.reset()
    # Only the first relay connection is cut, after 1 MiB has come back to its client.
    svc.add_rule({"match": {"path": "/relay"},
                  "websocket": {"cut_after": MiB, "cut": how}})
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}")
    try:
        cut = fwd.connect()
        cut.sendall(b"first")
        assert recv_all(cut, 5) == b"first"  # its tunnel is the one the rule caught
        others = [fwd.connect() for _ in range(4)]
        for c in others:
            c.sendall(b"hi")
            assert recv_all(c, 2) == b"hi"
        data = os.urandom(8 * MiB)
        results = {}
        threads = [threading.Thread(target=echo_through, args=(c, data, results, i))
                   for i, c in enumerate([cut] + others)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not any(t.is_alive() for t in threads)
        # The cut one got an intact prefix, then its end (a reset: its client was still
        # sending when mw closed it); the others all of their bytes.
        assert len(results[0]) < len(data)
        assert results[0] == data[:len(results[0])]
        assert [results[i] == data for i in range(1, 5)] == [True] * 4
        for c in [cut] + others:
            c.close()
        # Forwarding goes on.
        assert fwd.proc.poll() is None
        c = fwd.connect()
        c.sendall(b"after")
        assert recv_all(c, 5) == b"after"
        c.close()
        ws = svc.wait_websocket(lambda w: w["error"].startswith("cut"))
        assert ws["error"] == f"cut: {how}"
    finally:
        status, out, err = fwd.stop()
    # A forwarded connection that ends, however it ends, prints nothing.
    assert (status, out, err) == (-signal.SIGINT, b"", b"")


# The ends of mw proxy's standard streams.


@pytest.mark.parametrize("answer_close", [True, False])
def test_proxy_ends_when_the_reader_of_its_output_goes(svc, tmp_path, answer_close):
    # The relay streams without end; when it does not answer mw's close frame either, mw gives
    # up waiting for it.
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"},
                  "websocket": {"script": [{"stream": 0}], "answer_close": answer_close}})
    read_end, write_end = os.pipe()
    try:
        p = start_proxy(svc, tmp_path, stdout=write_end)
        os.close(write_end)
        write_end = None
        assert read_exactly(read_end, MiB) == generated(MiB)
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
    try:
        _, err = p.communicate(timeout=30)
    finally:
        p.kill()
    assert (p.returncode, err) == (1, b"mw: write /dev/stdout: broken pipe\n")
    # It closed the tunnel properly on its way out.
    ws = svc.wait_websocket()
    assert [f.get("close_code") for f in ws["frames"] if f["opcode"] == 8] == [1000]


def test_proxy_outlives_the_end_of_its_input(svc, tmp_path):
    # Standard input ends long before the device side is done: mw goes on until the relay
    # closes, and delivers everything that comes after.
    up, down = os.urandom(MiB), os.urandom(6 * MiB)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(30)
    received, may_answer = bytearray(), threading.Event()

    def device():
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(30)
            while len(received) < len(up):
                chunk = conn.recv(MiB)
                if not chunk:
                    break
                received.extend(chunk)
            if may_answer.wait(30):
                try:
                    conn.sendall(down)
                except OSError:
                    pass  # mw went early: the test says so

    server = threading.Thread(target=device, daemon=True)
    server.start()
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"},
                  "websocket": {"connect": f"127.0.0.1:{listener.getsockname()[1]}"}})
    read_end, write_end = os.pipe()
    p = start_proxy(svc, tmp_path, stdin=read_end)
    os.close(read_end)
    try:
        with open(write_end, "wb") as stdin:
            stdin.write(up)
        wait_for(lambda: len(received) >= len(up), 30, "standard input at the device side")
        assert p.poll() is None  # the end of standard input ends nothing
        may_answer.set()
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
        server.join(30)
        listener.close()
    assert bytes(received) == up
    assert (p.returncode, len(out), out == down, err) == (0, len(down), True, b"")


def test_proxy_input_goes_on_while_the_relay_floods_its_output(svc, tmp_path):
    # However fast the relay sends, what comes on standard input (a keystroke, an interrupt)
    # goes out in turn, not only once the flood pauses: 8 MiB of input must reach the relay
    # while the output is still far from 256 MiB.
    up = 8 * MiB
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"}, "websocket": {"script": [{"stream": 0}]}})
    read_end, write_end = os.pipe()
    p = start_proxy(svc, tmp_path, stdin=read_end)
    os.close(read_end)

    def feed():
        try:
            with open(write_end, "wb") as stdin:
                stdin.write(os.urandom(up))
        except OSError:
            pass  # mw ended: the test says why
    threading.Thread(target=feed, daemon=True).start()
    try:
        out, sent = 0, 0
        while sent < up and out < 256 * MiB:
            out += len(read_exactly(p.stdout.fileno(), 4 * MiB))
            sent = svc.websockets()[0]["bytes_from_client"]
    finally:
        p.kill()
        p.communicate(timeout=10)
    assert sent == up, f"{sent} bytes of input sent while {out} bytes came out"


# A reader slower than the relay: mw holds back instead of buffering.


@pytest.mark.parametrize("command", ["proxy", "forward"])
def test_memory_stays_bounded_behind_a_slow_reader(svc, tmp_path, command, monkeypatch):
    # Under AddressSanitizer freed memory waits in a quarantine (256 MiB by default) before it
    # is used again; keep it small so that resident memory tells what mw holds.
    asan = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", (asan + ":" if asan else "") + "quarantine_size_mb=1")
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"}, "websocket": {"script": [{"stream": 0}]}})
    fwd = sock = None
    if command == "proxy":
        p = start_proxy(svc, tmp_path)
        pid = p.pid

        def read(n):
            return read_exactly(p.stdout.fileno(), n)
    else:
        local = free_port()
        fwd = Forward(svc, tmp_path, f"{local}:22")
        pid = fwd.proc.pid
        sock = fwd.connect()
        sock.settimeout(30)

        def read(n):
            return recv_all(sock, n)
    try:
        assert read(MiB) == generated(MiB)
        rss_small, _ = memory_kib(pid)
        total, chunk = MiB, 8 * MiB
        while total < 1024 * MiB:
            got = read(chunk)
            assert len(got) == chunk
            total += chunk
            time.sleep(0.02)  # now and then the reader stops while the relay keeps sending
        assert got == generated(total)[-chunk:]
        rss_large, peak = memory_kib(pid)
    finally:
        if fwd:
            sock.close()
            fwd.stop()
        else:
            p.kill()
            p.communicate(timeout=10)
    print(f"{command}: RSS {rss_small} KiB after 1 MiB, {rss_large} KiB after 1 GiB, "
          f"peak {peak} KiB")
    # After a thousand times as much, about the same memory: a generous bound, which buffering
    # what the reader has not taken would break at once.
    assert peak <= 2 * rss_small + 16 * 1024, (rss_small, rss_large, peak)


# Slow ticket answers.


def test_slow_ticket_answers_hold_back_no_other_connection(svc, tmp_path):
    slow = 20
    svc.reset()
    svc.add_rule({"match": {"method": "POST"}, "delay_ms": 15000, "times": slow})
    local, echo = free_port(), svc.echo[1]
    fwd = Forward(svc, tmp_path, f"{local}:{echo}")
    try:
        waiting = [fwd.connect() for _ in range(slow)]
        for i, c in enumerate(waiting):
            c.settimeout(60)
            c.sendall(b"slow %02d" % i)
        # Every connection asked for its ticket at once, none waiting behind another.
        wait_for(lambda: len(svc.requests(method="POST")) == slow, 30, "the ticket requests")
        fast = fwd.connect()
        fast.sendall(b"fast")
        assert recv_all(fast, 4) == b"fast"
        fast.close()
        # ...which was served while the slow answers were still to come.
        posts = svc.requests(method="POST")
        assert len(posts) == slow + 1
        assert [r["status"] for r in posts] == [None] * slow + [200]
        assert [recv_all(c, 7) for c in waiting] == [b"slow %02d" % i for i in range(slow)]
        for c in waiting:
            c.close()
    finally:
        status, out, err = fwd.stop()
    assert (status, out, err) == (-signal.SIGINT, b"", b"")
