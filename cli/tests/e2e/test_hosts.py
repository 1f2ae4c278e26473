"""Hosts that could mean one host to mw's rules and another to the resolver, TLS or a server:
in a redirect's Location, in the relay URL of a ticket answer, and in a proxy variable. None may
reach a second server, carry the token there, or add a header; each is one error line. And
wherever such a URL holds a password, no message shows it."""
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
        assert err.endswith(': invalid URL: bad host "localhost%00.127.0.0.1": a host can\'t hold '
                            'an escaped ASCII character ("%00")\n'), err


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


# (what holds the URL, the URL, the error line after "mw: "). {api}, {closed}: the service's URL
# and a port nothing listens on. Some of these do not parse: one with "/" in its password has its
# host part cut short there, and a port of "S3c", so its fault says so without quoting.
PASSWORDS = [
    ("MARROWICK_API", "https://alice:S3cretPW@127.0.0.1:{closed}",
     'GET "https://alice:***@127.0.0.1:{closed}/v1/devices": connect 127.0.0.1:{closed}: '
     "connection refused"),
    ("MARROWICK_API", "https://alice:S3c/retPW@127.0.0.1:{closed}",
     'GET "https://alice:***@127.0.0.1:{closed}/v1/devices": invalid URL: bad port, or "/" '
     "unescaped in the password"),
    ("HTTPS_PROXY", "bob:Pr0xyPW@127.0.0.1:99999/?u=http://y",
     'GET "{api}/v1/devices": HTTPS_PROXY: invalid proxy URL '
     '"bob:***@127.0.0.1:99999/?u=http://y": invalid URL: bad port "99999"'),
    ("HTTPS_PROXY", "http://bob:Pr0xyPW@127.0.0.1:99999",
     'GET "{api}/v1/devices": HTTPS_PROXY: invalid proxy URL "http://bob:***@127.0.0.1:99999": '
     'invalid URL: bad port "99999"'),
    ("HTTPS_PROXY", "bob:Pr0x yPW@127.0.0.1:3128",
     'GET "{api}/v1/devices": HTTPS_PROXY: invalid proxy URL "bob:***@127.0.0.1:3128": '
     "invalid URL: the password holds a character that a URL can't hold"),
    ("Location", "https://carol:L0cPW@127.0.0.1:99999/v1/devices",
     'GET "{api}/v1/devices": redirect to "https://carol:***@127.0.0.1:99999/v1/devices": '
     'invalid URL: bad port "99999"'),
    ("Location", "carol:L0cPW@127.0.0.1/x?u=https://y",
     # shown without its query, which may hold a credential too (a relay's ticket)
     'GET "{api}/v1/devices": redirect to "carol:***@127.0.0.1/x": invalid URL: no '
     'scheme such as "https://"'),
    ("Location", "https://carol:L0cPW@127.0.0.1:{closed}/v1/devices",
     'GET "https://carol:***@127.0.0.1:{closed}/v1/devices": connect 127.0.0.1:{closed}: '
     "connection refused"),
    ("relay URL", "wss://dave:R3layPW@a[b:1/relay",
     'websocket: malformed URL: invalid URL: bad host part "dave:***@a[b:1"'),
]


@pytest.mark.parametrize("where, url, line", PASSWORDS, ids=[f"{w}:{u}" for w, u, _ in PASSWORDS])
def test_no_message_shows_a_password(svc, home, where, url, line):
    svc.reset()
    with socket.socket() as unheard:
        unheard.bind(("127.0.0.1", 0))  # bound for the run, so refused: nothing listens on it
        fill = {"api": svc.api, "closed": unheard.getsockname()[1]}
        url, line = url.format(**fill), line.format(**fill)
        args, env = ["devices"], {}
        if where == "Location":
            svc.add_rule({"match": {"path": "/v1/devices"}, "redirect": url})
        elif where == "relay URL":
            svc.add_rule({"match": {"method": "POST"}, "relay_url": url})
            args = ["proxy", "build-01"]
        else:
            env[where] = url
        r = svc.run_mw(*args, env=svc.env(home, **env))
    assert one_error_line(r) == f"mw: {line}\n"
