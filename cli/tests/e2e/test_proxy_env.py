"""mw through a real HTTP proxy (tinyproxy) chosen by HTTPS_PROXY, HTTP_PROXY and NO_PROXY."""
import os
import shutil
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse

import pytest

from localservice import LocalService

TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
pytestmark = pytest.mark.skipif(not os.access(TINYPROXY, os.X_OK), reason="tinyproxy missing")


def free_port():
    # tinyproxy cannot report a port it chose, so take one the kernel just handed out.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tinyproxy:
    def __init__(self, tmp, connect_ports, basic_auth=None):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.logfile = tmp / "tinyproxy.log"
        # Its log file, not standard error, since that one is written only at exit.
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 30", "LogLevel Info",
                 "Allow 127.0.0.1", "MaxClients 50", f'LogFile "{self.logfile}"']
        lines += [f"ConnectPort {p}" for p in connect_ports]
        if basic_auth:
            lines.append("BasicAuth %s %s" % basic_auth)
        conf = tmp / "tinyproxy.conf"
        conf.write_text("\n".join(lines) + "\n")
        self.proc = subprocess.Popen([TINYPROXY, "-d", "-c", str(conf)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("tinyproxy did not start: " + self.log())

    def log(self):
        return self.logfile.read_text(errors="replace") if self.logfile.exists() else ""

    def requests(self):
        """The request lines the proxy has seen so far."""
        time.sleep(0.2)  # its log trails the answer a little
        return [l.split("): ", 1)[1].strip() for l in self.log().splitlines()
                if "): " in l and "Request (" in l]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class TlsFront:
    """An https proxy: TLS on its own port, with the proxy protocol passed on to tinyproxy."""

    def __init__(self, tmp, upstream_port):
        self.cert, key = tmp / "front.pem", tmp / "front-key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=front",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key),
                        "-out", str(self.cert)], check=True, capture_output=True)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(self.cert, key)
        self.upstream = upstream_port
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.url = f"https://127.0.0.1:{self.sock.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            tls = self.ctx.wrap_socket(conn, server_side=True)
            up = socket.create_connection(("127.0.0.1", self.upstream))
        except OSError:
            conn.close()
            return

        def pipe(a, b):
            try:
                while data := a.recv(65536):
                    b.sendall(data)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pipe, args=(up, tls), daemon=True).start()
        pipe(tls, up)

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def svc():
    with LocalService() as s:
        yield s


def port_of(url):
    return urllib.parse.urlsplit(url).port


@pytest.fixture
def proxy(svc, tmp_path):
    p = Tinyproxy(tmp_path, [port_of(svc.api)])
    yield p
    p.stop()


def run(svc, tmp_path, **env):
    e = svc.env(tmp_path / "home")
    e.update(env)
    return svc.run_mw("devices", env=e)


def connects(proxy):
    return [r for r in proxy.requests() if r.startswith("CONNECT ")]


def test_https_through_proxy_and_no_proxy(svc, proxy, tmp_path):
    api = svc.api[len("https://"):]
    cases = [
        # (environment, goes through the proxy)
        ({"HTTPS_PROXY": proxy.url}, True),
        ({"https_proxy": proxy.url}, True),
        ({"HTTPS_PROXY": proxy.url[len("http://"):]}, True),  # no scheme: http
        ({"HTTPS_PROXY": proxy.url, "NO_PROXY": "127.0.0.1"}, False),
        ({"HTTPS_PROXY": proxy.url, "no_proxy": "example.com, 127.0.0.0/8"}, False),
        ({"HTTPS_PROXY": proxy.url, "NO_PROXY": f"127.0.0.1:{port_of(svc.api)}"}, False),
        ({"HTTPS_PROXY": proxy.url, "NO_PROXY": "*"}, False),
        ({"HTTPS_PROXY": proxy.url, "NO_PROXY": "127.0.0.1:1,localhost"}, True),
        ({"HTTP_PROXY": proxy.url}, False),  # only for http URLs
        # a mask that is not a number in range makes the entry count for nothing, rather than
        # send every host past the proxy
        ({"HTTPS_PROXY": proxy.url, "NO_PROXY": "10.0.0.0/x"}, True),
        ({"HTTPS_PROXY": proxy.url, "NO_PROXY": "10.0.0.0/"}, True),
        ({"HTTPS_PROXY": proxy.url, "NO_PROXY": "127.0.0.1/99"}, True),
        ({"HTTPS_PROXY": proxy.url, "NO_PROXY": "127.0.0.1/32"}, False),
    ]
    for env, proxied in cases:
        before = len(connects(proxy))
        svc.reset()
        p = run(svc, tmp_path, **env)
        assert p.returncode == 0 and p.stdout.startswith(b"NAME"), (env, p)
        assert len(svc.requests(path="/v1/devices")) == 1
        seen = connects(proxy)[before:]
        assert seen == ([f"CONNECT {api} HTTP/1.1"] if proxied else []), (env, proxy.log())


def test_http_url_through_proxy_in_absolute_form(svc, proxy, tmp_path):
    svc.reset()
    p = run(svc, tmp_path, MARROWICK_API=svc.api_http, HTTP_PROXY=proxy.url,
            HTTPS_PROXY="http://127.0.0.1:1")
    assert p.returncode == 0 and p.stdout.startswith(b"NAME"), p
    assert f"GET {svc.api_http}/v1/devices HTTP/1.1" in proxy.requests()
    [req] = svc.requests(path="/v1/devices")
    auth = [v for k, v in req["headers"] if k.lower() == "authorization"]
    assert auth == [f"Bearer {svc.token}"]


def test_proxy_credentials(svc, tmp_path):
    tp = Tinyproxy(tmp_path, [port_of(svc.api)], basic_auth=("alice", "s3cret"))
    try:
        p = run(svc, tmp_path, HTTPS_PROXY=f"http://alice:s3cret@127.0.0.1:{tp.port}")
        assert p.returncode == 0 and p.stdout.startswith(b"NAME"), p
        p = run(svc, tmp_path, HTTPS_PROXY=f"http://alice:wrong@127.0.0.1:{tp.port}")
        assert p.stdout == b"" and p.returncode == 1
        # tinyproxy answers a CONNECT with bad credentials with 401
        assert p.stderr.decode().startswith(
            f'mw: GET "{svc.api}/v1/devices": proxy {tp.url}: CONNECT {svc.api[8:]}: 40'), p
        assert "wrong" not in p.stderr.decode()
    finally:
        tp.stop()


def test_proxy_failures_name_the_proxy(svc, proxy, tmp_path):
    dead = f"http://127.0.0.1:{free_port()}"
    alt = svc.api_alt[len("https://"):]
    cases = [
        ({"HTTPS_PROXY": dead},
         f'mw: GET "{svc.api}/v1/devices": proxy {dead}: connect {dead[7:]}: connection refused\n'),
        # tinyproxy allows CONNECT only to the ports it was told about
        ({"HTTPS_PROXY": proxy.url, "MARROWICK_API": svc.api_alt},
         f'mw: GET "{svc.api_alt}/v1/devices": proxy {proxy.url}: CONNECT {alt}: 403 '),
        ({"HTTPS_PROXY": "socks5://127.0.0.1:1080"},
         f'mw: GET "{svc.api}/v1/devices": HTTPS_PROXY: invalid proxy URL '
         '"socks5://127.0.0.1:1080": unsupported proxy scheme "socks5"\n'),
    ]
    for env, line in cases:
        p = run(svc, tmp_path, **env)
        assert p.returncode == 1 and p.stdout == b"", p
        assert p.stderr.decode().startswith(line), (env, p.stderr)


def test_https_proxy_url(svc, proxy, tmp_path):
    """An https:// proxy: TLS to the proxy, then the service's own TLS inside the tunnel."""
    front = TlsFront(tmp_path, proxy.port)
    try:
        bundle = tmp_path / "roots.pem"
        bundle.write_bytes(open(svc.ca, "rb").read() + front.cert.read_bytes())
        p = run(svc, tmp_path, HTTPS_PROXY=front.url, SSL_CERT_FILE=str(bundle))
        assert p.returncode == 0 and p.stdout.startswith(b"NAME"), p
        assert f"CONNECT {svc.api[8:]} HTTP/1.1" in connects(proxy)
        # the proxy's own certificate is checked too
        p = run(svc, tmp_path, HTTPS_PROXY=front.url)
        assert p.returncode == 1 and p.stderr.decode().startswith(
            f'mw: GET "{svc.api}/v1/devices": proxy {front.url}: TLS handshake with '
            f"{front.url[8:]}: certificate not accepted: "), p.stderr
    finally:
        front.close()
