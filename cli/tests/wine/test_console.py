"""mw.exe at a console: Wine makes one of a terminal (here a pty), so what a person sees there
can be read back. Non-ASCII characters must show as themselves, and the token typed at the
sign-in prompt must not show at all."""
import os
import pty
import re
import select
import signal
import socket
import subprocess
import termios
import time

from conftest import KEEP, default_sigint, service_env, winpath

TOKEN = "mwk_live_0123456789abcdef"
ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


class Console:
    """mw.exe with standard input and standard error on a terminal, standard output a pipe."""

    def __init__(self, wine, *args, appdata=KEEP, **env):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(wine.argv(args, appdata), stdin=slave, stderr=slave,
                                     stdout=subprocess.PIPE, env=wine.env(**env),
                                     preexec_fn=default_sigint)
        os.close(slave)
        self.seen = b""

    def text(self):
        """What the terminal showed, without its control sequences and line ends."""
        shown = ESCAPES.sub(b"", self.seen).replace(b"\r", b"").replace(b"\n", b"")
        return shown.decode("utf-8", "replace")

    def read_until(self, want, timeout=60):
        while want not in self.text():
            ready, _, _ = select.select([self.master], [], [], timeout)
            assert ready, f"{want!r} did not show; the terminal showed {self.text()!r}"
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # the other side has closed
                chunk = b""
            assert chunk, f"{want!r} did not show; the terminal showed {self.text()!r}"
            self.seen += chunk

    def type(self, keys, timeout=60):
        # Wine's console takes the terminal over (echo off, no line editing of the terminal's
        # own) when the program first reads from it; what is typed before that, the terminal
        # itself would echo. A person at a Windows console never sees that difference.
        deadline = time.monotonic() + timeout
        while termios.tcgetattr(self.master)[3] & termios.ECHO:
            assert time.monotonic() < deadline, "the console never started reading"
            time.sleep(0.05)
        os.write(self.master, keys)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        os.close(self.master)


def test_sign_in_at_a_console(wine, svc, tmp_path):
    console = Console(wine, "login", appdata=winpath(tmp_path), MARROWICK_API=svc.api,
                      SSL_CERT_FILE=winpath(svc.ca))
    try:
        # (A terminal shows a trailing blank only once something follows it.)
        console.read_until("API token (mwk_\u2026, from Settings \u2192 API tokens in the "
                           "dashboard):")
        console.type(TOKEN.encode() + b"\r")
        console.read_until("Signed in as dev@marrowick.test (Local). Saved to ")
        assert console.proc.wait(60) == 0
        assert console.proc.stdout.read() == b""
        # Everything the terminal showed, the prompt's answer included: never the token.
        assert TOKEN not in console.text()
        assert TOKEN in (tmp_path / "marrowick" / "cli.json").read_text()
    finally:
        console.close()


def test_forward_banner_at_a_console(wine, svc):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    console = Console(wine, "forward", "build-01", f"{port}:22", **service_env(svc))
    try:
        console.read_until(f"Forwarding 127.0.0.1:{port} \u2192 127.0.0.1:22 on build-01. "
                           "Ctrl-C to stop.")
        console.proc.send_signal(signal.SIGINT)
        console.proc.wait(30)
    finally:
        console.close()
