"""Hosts that could mean one host to mw's rules and another to the resolver, TLS or a server:
in a redirect's Location, in the relay URL of a ticket answer, and in a proxy variable. None may
reach a second server, carry the token there, or add a header; each is one error line."""
import os
import socket
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from localservice import LocalService  # noqa: E402

# Each stands where a host goes; with the old parser the first reached "localhost" while the
# Authorization rule took it for a subdomain of 127.0.0.1.
HOSTILE = {
    "nul": "localhost%00.127.0.0.1",
    "cr lf": "localhost%00%0d%0aX-Injected%3a%20yes",
    "tab": "localhost%09.127.0.0.1",
    "blank": "localhost%20.127.0.0.1",
    "backslash": "localhost%5c.127.0.0.1",
    "slash": "localhost%2f.127.0.0.1",
    "at sign": "localhost%40127.0.0.1",
    "encoded dot": "localhost%2e127.0.0.1",
    "address then name": "127.0.0.1.localhost",
}


@pytest.fixture(scope="module")
def svc():
    with LocalService() as s:
        yield s


@pytest.fixture
def home(tmp_path):
    return tmp_path / "home"


def port_of(svc, listener):
    return svc.url(listener).rsplit(":", 1)[1].rstrip("/")


def one_error_line(r):
    err = r.stderr.decode()
    assert (r.returncode, r.stdout) == (1, b""), r
    assert err.startswith("mw: ") and err.count("\n") == 1 and err.endswith("\n"), err
    return err


@pytest.mark.parametrize("scheme, listener", [("http", "api_http"), ("https", "api_alt")])
@pytest.mark.parametrize("name", HOSTILE)
def test_redirect_to_a_hostile_host_goes_nowhere(svc, home, scheme, listener, name):
    # The API and the server behind the hostile host are the same kind (plain or TLS with a
    # certificate for localhost), so only the host check stands between the token and it.
    api = svc.api_http if scheme == "http" else svc.api
    location = f"{scheme}://{HOSTILE[name]}:{port_of(svc, listener)}/v1/devices"
    svc.reset()
    svc.add_rule({"match": {"path": "/v1/devices"}, "redirect": location})
    r = svc.run_mw("devices", env=svc.env(home, MARROWICK_API=api))
    err = one_error_line(r)
    assert err.startswith(f'mw: GET "{api}/v1/devices": redirect to "{location}": invalid URL: '), err
    assert len(svc.requests()) == 1, svc.requests()
    if name == "nul":
        assert err.endswith(': invalid URL: bad host "localhost\\x00.127.0.0.1"\n'), err


@pytest.mark.parametrize("scheme", ["ws", "wss"])
@pytest.mark.parametrize("name", HOSTILE)
def test_relay_url_with_a_hostile_host_is_refused(svc, home, scheme, name):
    listener = "api_http" if scheme == "ws" else "api_alt"
    relay = f"{scheme}://{HOSTILE[name]}:{port_of(svc, listener)}/relay"
    svc.reset()
    svc.add_rule({"match": {"method": "POST"}, "relay_url": relay})
    r = svc.run_mw("proxy", "build-01", env=svc.env(home))
    err = one_error_line(r)
    assert err.startswith("mw: websocket: malformed URL: invalid URL: "), err
    assert [q["method"] for q in svc.requests()] == ["GET", "POST"]


class Listener:
    """A TCP port that records whether anything connected to it."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("variable", ["HTTPS_PROXY", "https_proxy"])
@pytest.mark.parametrize("name", HOSTILE)
def test_proxy_variable_with_a_hostile_host_is_refused(svc, home, variable, name):
    proxy = Listener()
    try:
        value = f"http://{HOSTILE[name]}:{proxy.port}"
        svc.reset()
        r = svc.run_mw("devices", env=svc.env(home, **{variable: value}))
        err = one_error_line(r)
        assert err.startswith(f'mw: GET "{svc.api}/v1/devices": {variable}: invalid proxy URL '
                              f'"{value}": invalid URL: '), err
        assert proxy.connections == 0 and svc.requests() == []
    finally:
        proxy.close()
