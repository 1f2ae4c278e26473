"""What the benchmarks share: a one-connection device-side server that sends and receives given
amounts, the byte source that feeds it, and the order of runs."""
import os
import socket
import threading
import time

MIB = 1 << 20
BLOCK = os.urandom(MIB)


class Server:
    """A device-side TCP server for one connection: sends `send` bytes, reads `receive` bytes,
    then closes; `finished` is when both are done."""

    def __init__(self, send, receive):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.send, self.receive = send, receive
        self.finished = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        self.listener.close()
        sender = threading.Thread(target=pour, args=(conn.sendall, self.send))
        sender.start()
        buf = bytearray(MIB)
        got = 0
        while got < self.receive:
            n = conn.recv_into(buf)
            if not n:
                break
            got += n
        sender.join()
        self.finished = time.perf_counter()
        conn.close()


def pour(write, total):
    view = memoryview(BLOCK)
    left = total
    while left > 0:
        n = min(left, len(view))
        write(view[:n])
        left -= n


def in_order(kinds, r):
    """The kinds in the order of round r: rotated, so no kind always runs first."""
    return kinds[r % len(kinds):] + kinds[:r % len(kinds)]


def listening(port):
    """Whether something listens on 127.0.0.1:port (read from /proc, so that no connection is
    made to find out)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return True
    return False


def wait_listening(port, what):
    deadline = time.monotonic() + 10
    while not listening(port):
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not start listening on {port}")
        time.sleep(0.01)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
