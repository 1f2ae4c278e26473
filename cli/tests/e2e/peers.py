"""Plain TCP peers that the tests of mw and mw.exe share."""
import socket
import threading


class DeviceSide:
    """A one-connection TCP server standing in for the device's port: sends `send` while it
    reads what comes until `expect` bytes or the end, then closes unless `hold` is set. Every
    wait is bounded by `timeout` seconds."""

    def __init__(self, send=b"", expect=0, hold=False, timeout=30):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.send, self.expect, self.hold, self.timeout = send, expect, hold, timeout
        self.received = bytearray()
        self.done = threading.Event()
        self.release = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.listener.settimeout(self.timeout)
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(self.timeout)
            sender = threading.Thread(target=conn.sendall, args=(self.send,), daemon=True)
            sender.start()
            while len(self.received) < self.expect:
                chunk = conn.recv(1 << 16)
                if not chunk:
                    break
                self.received += chunk
            sender.join(self.timeout)
            self.done.set()
            if self.hold:
                self.release.wait(self.timeout)
        self.listener.close()


def recv_all(sock, n):
    """Up to `n` bytes from `sock`: fewer only when it ends first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data
