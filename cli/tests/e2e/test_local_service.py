"""The local service itself: its API, its relay and its misbehaviour on request, spoken to with
Python's standard library only (no mw involved)."""

import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import struct
import threading
import time
import urllib.parse

import pytest

from localservice import DEFAULT_DEVICES, LocalService, local_service  # noqa: F401

TIMEOUT = 10


# ---- small clients ----

def tls_context(ca):
    return ssl.create_default_context(cafile=ca)


def connect(url, ca, host=None):
    """An http.client connection for an http(s) URL, trusting the per-run CA."""
    u = urllib.parse.urlsplit(url)
    if u.scheme == "https":
        return http.client.HTTPSConnection(host or u.hostname, u.port, timeout=TIMEOUT,
                                           context=tls_context(ca))
    return http.client.HTTPConnection(host or u.hostname, u.port, timeout=TIMEOUT)


def call(svc, method, path, body=None, token=None, listener="api", headers=None):
    """One API request; returns (status, reason, headers, body bytes)."""
    conn = connect(svc.ready[listener], svc.ca)
    h = {"Authorization": f"Bearer {svc.token if token is None else token}"}
    h.update(headers or {})
    conn.request(method, path, body=body, headers=h)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, resp.reason, resp.headers, data


class WebSocket:
    """A minimal RFC 6455 client: enough to drive the relay, masked or not, well-formed or not."""

    def __init__(self, url, ca, protocols="binary", version="13", rcvbuf=None):
        u = urllib.parse.urlsplit(url)
        sock = socket.socket()
        sock.settimeout(TIMEOUT)
        if rcvbuf:
            # Before connecting, so that the window offered stays small from the start.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.connect((u.hostname, u.port))
        if u.scheme in ("wss", "https"):
            sock = tls_context(ca).wrap_socket(sock, server_hostname=u.hostname)
        self.sock = sock
        self.key = base64.b64encode(os.urandom(16)).decode()
        target = u.path + ("?" + u.query if u.query else "")
        lines = [f"GET {target} HTTP/1.1", f"Host: {u.hostname}:{u.port}", "Upgrade: websocket",
                 "Connection: Upgrade", f"Sec-WebSocket-Key: {self.key}",
                 f"Sec-WebSocket-Version: {version}"]
        if protocols is not None:
            lines.append(f"Sec-WebSocket-Protocol: {protocols}")
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        status_line, *header_lines = head.decode().split("\r\n")
        self.status = int(status_line.split(" ")[1])
        self.headers = {}
        for line in header_lines:
            name, value = line.split(":", 1)
            self.headers[name.strip().lower()] = value.strip()
        self.body = b""
        if self.status != 101:
            length = int(self.headers.get("content-length", "0"))
            while len(self.buf) < length:
                self._more()
            self.body = self.buf[:length]

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def _take(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def expected_accept(self):
        digest = hashlib.sha1((self.key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode())
        return base64.b64encode(digest.digest()).decode()

    def send(self, opcode, payload=b"", fin=True, mask=True, rsv=0):
        head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
        n = len(payload)
        m = 0x80 if mask else 0
        if n < 126:
            head += bytes([m | n])
        elif n < 65536:
            head += bytes([m | 126]) + struct.pack("!H", n)
        else:
            head += bytes([m | 127]) + struct.pack("!Q", n)
        if mask:
            key = os.urandom(4)
            head += key
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + payload)

    def send_close(self, code=None, reason=b""):
        self.send(0x8, b"" if code is None else struct.pack("!H", code) + reason)

    def recv(self):
        """The next frame: (opcode, payload). Server frames are never masked."""
        b0, b1 = self._take(2)
        assert not b1 & 0x80, "server frame is masked"
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._take(8))[0]
        return b0 & 0x0F, self._take(n)

    def recv_data(self, count):
        """Payload bytes of binary messages until `count` have arrived."""
        data = b""
        while len(data) < count:
            op, payload = self.recv()
            assert op == 0x2, (op, payload)
            data += payload
        return data

    def close(self):
        self.sock.close()


def close_frame(payload):
    return (struct.unpack("!H", payload[:2])[0] if payload else None), payload[2:]


def open_relay(svc, device="dev-1a2b", host=None, port=None, relay="relay", **kw):
    host, port = (host, port) if host else svc.echo
    ticket, _ = svc.ticket(device, host, port)
    return WebSocket(f"{svc.ready[relay]}?t={ticket}", svc.ca, **kw)


def one_shot_server(payload):
    """A device-side TCP server that sends `payload` to its one client and hangs up."""
    srv = socket.create_server(("127.0.0.1", 0))
    got = []

    def run():
        conn, _ = srv.accept()
        with conn:
            conn.sendall(payload)
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(TIMEOUT)
            while data := conn.recv(65536):
                got.append(data)
        srv.close()
    threading.Thread(target=run, daemon=True).start()
    return srv.getsockname()[1], got


# ---- the API ----

def test_api_answers_and_refusals(local_service):
    svc = local_service
    status, _, headers, body = call(svc, "GET", "/v1/me")
    assert status == 200 and headers["Content-Type"] == "application/json"
    me = json.loads(body)
    assert me["user"]["email"] and me["org"]["name"]

    status, _, _, body = call(svc, "GET", "/v1/devices", listener="api_http")
    assert status == 200 and json.loads(body) == {"devices": DEFAULT_DEVICES}

    status, _, _, body = call(svc, "POST", "/v1/devices/dev-3c4d/tcp",
                              body='{"host":"127.0.0.1","port":22}')
    answer = json.loads(body)
    assert status == 200 and answer["url"] == svc.relay and len(answer["ticket"]) == 32

    cases = [  # method, path, body, token, status, error
        ("GET", "/v1/me", None, "wrong", 401, "invalid API token"),
        ("GET", "/v1/devices", None, "", 401, "invalid API token"),
        ("POST", "/v1/devices/nope/tcp", '{"host":"a","port":1}', None, 404, "device not found"),
        ("POST", "/v1/devices/dev-1a2b/tcp", '{"host":"a","port":0}', None, 400, None),
        ("POST", "/v1/devices/dev-1a2b/tcp", '{"host":"","port":22}', None, 400, None),
        ("POST", "/v1/devices/dev-1a2b/tcp", '{"host":"a","port":"22"}', None, 400, None),
        ("POST", "/v1/devices/dev-1a2b/tcp", 'not json', None, 400, None),
        ("GET", "/v1/devices/dev-1a2b/tcp", None, None, 405, "method not allowed"),
        ("GET", "/v2/other", None, None, 404, "not found"),
    ]
    for method, path, body, token, want, error in cases:
        status, _, _, data = call(svc, method, path, body=body, token=token)
        assert status == want, (method, path, body)
        message = json.loads(data)["error"]
        assert message == error if error else message, (method, path, body)

    got = [(r["method"], r["target"], r["status"]) for r in svc.requests()]
    assert got[0] == ("GET", "/v1/me", 200) and len(got) == 3 + len(cases)
    first = svc.requests()[0]
    assert ["Authorization", f"Bearer {svc.token}"] in first["headers"]


def test_api_routes_on_decoded_path_segments(local_service):
    svc = local_service
    svc.set_devices([{"id": "dev-1a2b", "name": "a", "status": "online", "tags": []},
                     {"id": "x/y?z", "name": "b", "status": "online", "tags": []}])
    svc.add_rule({"match": {"device": "x/y?z"}, "status": 418})
    ok = '{"host":"127.0.0.1","port":22}'
    cases = [  # method, path, status, error
        ("GET", "/v1/%64evices", 200, None),
        ("POST", "/v1/devices/dev%2D1a2b/tcp", 200, None),
        ("POST", "/v1/devices/x%2Fy%3Fz/tcp", 418, None),  # a rule names the decoded id
        ("POST", "/v1/devices/x%2Fy%3Fz/tcp", 200, None),
        ("POST", "/v1/devices/x/y%3Fz/tcp", 404, "not found"),
        ("POST", "/v1/devices/dev-1a2b%2Ftcp", 404, "not found"),
        ("POST", "/v1/devices/%zz/tcp", 400, "bad request target"),
    ]
    for method, path, want, error in cases:
        status, _, _, data = call(svc, method, path, body=ok)
        assert status == want, (method, path)
        if error:
            assert json.loads(data)["error"] == error, (method, path)


def test_certificates_name_loopback_and_localhost_and_the_ca_persists(tmp_path):
    state = str(tmp_path / "state")
    with LocalService(state_dir=state) as svc:
        for host in ("127.0.0.1", "localhost"):
            conn = connect(svc.api, svc.ca, host=host)
            conn.request("GET", "/v1/me", headers={"Authorization": f"Bearer {svc.token}"})
            assert conn.getresponse().status == 200
            conn.close()
        conn = connect(svc.api_badname, svc.ca)
        with pytest.raises(ssl.SSLCertVerificationError):
            conn.request("GET", "/v1/me")
        with open(svc.ca) as f:
            ca = f.read()
        assert oct(os.stat(os.path.join(state, "ca-key.pem")).st_mode & 0o777) == "0o600"
    with LocalService(state_dir=state) as again:
        with open(again.ca) as f:
            assert f.read() == ca


def test_control_api_needs_its_key_and_checks_rules(local_service):
    svc = local_service
    conn = connect(svc.control, None)
    conn.request("GET", "/log")
    assert conn.getresponse().status == 401
    solo = [{"id": "only", "name": "solo"}]
    svc.set_devices({"devices": solo})
    assert json.loads(call(svc, "GET", "/v1/devices")[3]) == {"devices": solo}
    svc.add_rule({"status": 500})
    svc.reset()
    assert svc.log() == {"requests": [], "websockets": []}
    assert call(svc, "GET", "/v1/me")[0] == 200
    for bad in ({"status": "500"}, {"bogus": 1}, {"match": {"verb": "GET"}},
                {"websocket": {"script": [{"ping": "a", "text": "b"}]}},
                {"websocket": {"script": [{"raw_hex": "zz"}]}},
                {"websocket": {"cut": "later"}}, {"websocket": {"script": [{"cut": "x"}]}}):
        with pytest.raises(Exception, match="400"):
            svc.add_rule(bad)


# ---- rules ----

def test_rules_answer_anything(local_service):
    svc = local_service
    alt = svc.url("api_alt", "/v1/me", host="localhost")
    cases = [  # rule, expected status, reason, body check, header checks
        ({"status": 503, "reason": "", "body": "<html>down</html>",
          "headers": {"Content-Type": "text/html"}},
         503, "", lambda b: b == b"<html>down</html>", {"Content-Type": "text/html"}),
        ({"status": 500, "body": '{"error":"database on fire"}'},
         500, "Internal Server Error", lambda b: json.loads(b)["error"] == "database on fire", {}),
        ({"status": 200, "body_bytes": 1000},
         200, "OK", lambda b: b == (b"abcdefghijklmnopqrstuvwxyz" * 39)[:1000], {}),
        ({"status": 200, "pad_to": 9000000, "body": '{"devices":[]}'},
         200, "OK", lambda b: len(b) == 9000000 and json.loads(b)["devices"] == [], {}),
        ({"status": 200, "chunked": True, "chunk_size": 3, "body": '{"devices":[]}'},
         200, "OK", lambda b: b == b'{"devices":[]}', {"Transfer-Encoding": "chunked"}),
        ({"redirect": alt, "headers": [["X-A", "1"], ["X-A", "2"]]},
         302, "Found", lambda b: b == b"", {"Location": alt}),
    ]
    for rule, status, reason, body_ok, want_headers in cases:
        svc.add_rule(dict(rule, match={"method": "GET", "path": "/v1/devices"}))
        got_status, got_reason, headers, body = call(svc, "GET", "/v1/devices")
        assert (got_status, got_reason) == (status, reason), rule
        assert body_ok(body), rule
        for name, value in want_headers.items():
            assert headers[name] == value, rule
    assert headers.get_all("X-A") == ["1", "2"]
    # Used up: the real answer is back; the record says which rule answered what.
    assert call(svc, "GET", "/v1/devices")[0] == 200
    answered = [(r["rule"], r["status"]) for r in svc.requests(path="/v1/devices")]
    assert [s for _, s in answered] == [c[1] for c in cases] + [200] and answered[-1][0] is None


def test_rule_counts_matching_and_delay(local_service):
    svc = local_service
    svc.add_rule([{"match": {"device": "dev-5e6f"}, "times": 2, "status": 409,
                   "body": '{"error":"busy"}'},
                  {"match": {"path": "/v1/*", "listener": "api_http"}, "times": 0, "status": 418}])
    body = '{"host":"127.0.0.1","port":22}'
    statuses = [call(svc, "POST", "/v1/devices/dev-5e6f/tcp", body=body)[0] for _ in range(3)]
    assert statuses == [409, 409, 200]
    assert [call(svc, "GET", "/v1/me", listener="api_http")[0] for _ in range(3)] == [418] * 3
    svc.clear_rules()
    assert call(svc, "GET", "/v1/me", listener="api_http")[0] == 200


def test_keep_alive_rules_on_the_services_own_answers(local_service):
    # Headers without a status go on the service's own answer; idle_close_ms closes a kept-alive
    # connection that the next request does not come on in time, without a word.
    svc = local_service
    svc.add_rule({"match": {"path": "/v1/me"}, "times": 0, "idle_close_ms": 300,
                  "headers": {"Keep-Alive": "timeout=1"}})
    conn = connect(svc.api_http, None)
    for _ in range(3):  # one straight after the other, on the one connection
        conn.request("GET", "/v1/me", headers={"Authorization": f"Bearer {svc.token}"})
        resp = conn.getresponse()
        assert (resp.status, resp.headers["Keep-Alive"]) == (200, "timeout=1")
        assert json.loads(resp.read())["org"]["name"] == "Local"
    conn.sock.settimeout(TIMEOUT)
    assert conn.sock.recv(1) == b""
    conn.close()
    assert [r["status"] for r in svc.requests(path="/v1/me")] == [200] * 3


def test_slow_stalled_and_endless_bodies(local_service):
    svc = local_service
    svc.add_rule({"status": 200, "stall_after": 5, "body": '{"devices":[]}'})
    u = urllib.parse.urlsplit(svc.api_http)
    sock = socket.create_connection((u.hostname, u.port))
    sock.sendall(b"GET /v1/devices HTTP/1.1\r\nHost: x\r\n\r\n")
    sock.settimeout(1.0)
    got = b""
    with pytest.raises(socket.timeout):
        while True:
            data = sock.recv(4096)
            assert data, "the stalled answer must keep the connection open"
            got += data
    assert got.endswith(b'\r\n\r\n{"dev') and b"Content-Length: 14" in got
    sock.close()

    svc.add_rule({"status": 200, "endless": True, "chunk_size": 65536})
    conn = connect(svc.api_http, None)
    conn.request("GET", "/v1/devices")
    resp = conn.getresponse()
    assert resp.headers["Transfer-Encoding"] == "chunked"
    assert len(resp.read(20 << 20)) == 20 << 20
    conn.close()


# ---- the relay ----

@pytest.mark.parametrize("relay", ["relay", "relay_ws"])
def test_relay_copies_both_ways_and_answers_the_close(local_service, relay):
    svc = local_service
    ws = open_relay(svc, relay=relay)
    assert ws.status == 101
    assert ws.headers["sec-websocket-protocol"] == "binary"
    assert ws.headers["sec-websocket-accept"] == ws.expected_accept()
    big = os.urandom(3 << 20)
    ws.send(0x2, b"hello")
    ws.send(0x9, b"are you there")
    assert ws.recv_data(5) == b"hello"
    assert ws.recv() == (0xA, b"are you there")
    ws.send(0x2, big)
    assert ws.recv_data(len(big)) == big
    ws.send_close(1001, b"going")
    op, payload = ws.recv()
    assert op == 0x8 and close_frame(payload) == (1001, b"going")
    ws.close()

    rec = svc.wait_websocket()
    assert rec["device"] == "dev-1a2b" and rec["port"] == svc.echo[1]
    assert all(f["masked"] for f in rec["frames"])
    assert rec["frames"][0]["payload"] == "hello"
    assert rec["frames"][-1]["close_code"] == 1001 and rec["frames"][-1]["close_reason"] == "going"
    assert rec["bytes_from_client"] == rec["bytes_to_client"] == 5 + len(big)
    assert rec["error"] == ""


def test_relay_closes_with_1000_when_the_device_side_ends(local_service):
    svc = local_service
    port, got = one_shot_server(b"SSH-2.0-fake\r\n")
    ws = open_relay(svc, host="127.0.0.1", port=port)
    ws.send(0x2, b"client hello")
    assert ws.recv_data(14) == b"SSH-2.0-fake\r\n"
    op, payload = ws.recv()
    assert op == 0x8 and close_frame(payload) == (1000, b"")
    ws.send_close(1000)
    ws.close()
    svc.wait_websocket()
    assert b"".join(got) == b"client hello"


def test_relay_refusals(local_service):
    svc = local_service
    ticket, url = svc.ticket("dev-1a2b", *svc.echo)
    ws = WebSocket(f"{url}?t={ticket}", svc.ca)
    assert ws.status == 101
    ws.close()
    cases = [  # url, kwargs, status, body
        (f"{url}?t={ticket}", {}, 403, b"ticket already used\n"),
        (f"{url}?t=0123", {}, 403, b"invalid ticket\n"),
        (url, {}, 403, b"missing ticket\n"),
        (None, {"protocols": None}, 400, b"subprotocol binary not offered\n"),
        (None, {"version": "8"}, 426, b"unsupported websocket version\n"),
    ]
    for target, kw, status, body in cases:
        if target is None:
            fresh, url = svc.ticket("dev-1a2b", *svc.echo)
            target = f"{url}?t={fresh}"
        ws = WebSocket(target, svc.ca, **kw)
        assert (ws.status, ws.body) == (status, body), (target, kw)
        ws.close()

    port = socket.create_server(("127.0.0.1", 0))
    closed_port = port.getsockname()[1]
    port.close()
    ws = open_relay(svc, host="127.0.0.1", port=closed_port)
    op, payload = ws.recv()
    code, reason = close_frame(payload)
    assert op == 0x8 and code == 1011 and b"cannot connect" in reason


def test_relay_rules_refuse_and_misbehave(local_service):
    svc = local_service
    elsewhere = svc.url("api_alt", host="localhost")
    svc.add_rule({"match": {"path": "/relay"}, "redirect": elsewhere + "{target}"})
    ticket, url = svc.ticket("dev-1a2b", *svc.echo)
    ws = WebSocket(f"{url}?t={ticket}", svc.ca)
    assert ws.status == 302 and ws.headers["location"] == f"{elsewhere}/relay?t={ticket}"
    ws = WebSocket(ws.headers["location"], svc.ca)
    assert ws.status == 101
    ws.close()

    svc.add_rule([{"match": {"path": "/relay"}, "status": 403, "body": "ticket expired\n"},
                  {"match": {"path": "/relay"}, "status": 502, "body_bytes": 4000}])
    ws = open_relay(svc)
    assert (ws.status, ws.body) == (403, b"ticket expired\n")
    ws = open_relay(svc)
    assert ws.status == 502 and len(ws.body) == 4000

    handshakes = [  # websocket options, header checks
        ({"protocol": None}, lambda h, ws: "sec-websocket-protocol" not in h),
        ({"protocol": "BINARY"}, lambda h, ws: h["sec-websocket-protocol"] == "BINARY"),
        ({"extensions": "permessage-deflate"},
         lambda h, ws: h["sec-websocket-extensions"] == "permessage-deflate"),
        ({"accept": "wrong"}, lambda h, ws: h["sec-websocket-accept"] == "wrong"),
        ({"accept": None, "upgrade": "h2c", "connection": None},
         lambda h, ws: h["upgrade"] == "h2c" and "connection" not in h
         and "sec-websocket-accept" not in h),
        ({"headers": {"X-Extra": "1"}},
         lambda h, ws: h["x-extra"] == "1" and h["sec-websocket-accept"] == ws.expected_accept()),
    ]
    for options, check in handshakes:
        svc.add_rule({"match": {"path": "/relay", "device": "dev-1a2b"}, "websocket": options})
        ws = open_relay(svc)
        assert ws.status == 101 and check(ws.headers, ws), options
        ws.close()


def test_relay_scripts(local_service):
    svc = local_service
    svc.add_rule({"match": {"path": "/relay"}, "websocket": {"script": [
        {"ping": "p1"}, {"wait_ms": 300}, {"text": "hi"}, {"binary_bytes": 100000},
        {"raw_hex": "8a00"}, {"close": 1011, "reason": "device offline"}, {"wait_close": 2000}]}})
    ws = open_relay(svc)
    assert ws.recv() == (0x9, b"p1")
    ws.send(0xA, b"p1")
    assert ws.recv() == (0x1, b"hi")
    op, payload = ws.recv()
    assert op == 0x2 and len(payload) == 100000
    assert ws.recv() == (0xA, b"")
    op, payload = ws.recv()
    assert close_frame(payload) == (1011, b"device offline")
    ws.send_close(1011, b"device offline")
    ws.close()
    frames = svc.wait_websocket()["frames"]
    assert [(f["opcode"], f.get("close_code")) for f in frames] == [(0xA, None), (0x8, 1011)]
    assert frames[0]["payload"] == "p1" and frames[1]["close_reason"] == "device offline"

    # An empty close frame, then silence; and pipe after a script.
    svc.add_rule([{"match": {"path": "/relay"},
                   "websocket": {"script": [{"close": None}], "answer_close": False}},
                  {"match": {"path": "/relay"},
                   "websocket": {"script": [{"binary": "first"}], "pipe": True}}])
    ws = open_relay(svc)
    assert ws.recv() == (0x8, b"")
    ws.send_close()
    ws.close()
    ws = open_relay(svc)
    assert ws.recv() == (0x2, b"first")
    ws.send(0x2, b"echoed")
    assert ws.recv_data(6) == b"echoed"
    ws.close()


def test_relay_end_close_and_drop(local_service):
    svc = local_service
    port, _ = one_shot_server(b"bye")
    relay = {"path": "/relay"}
    svc.add_rule([{"match": relay, "websocket": {"end_close": {"code": 1001, "reason": "gone"}}},
                  {"match": relay, "websocket": {"end_close": {}}},
                  {"match": relay, "websocket": {"script": [{"drop": True}]}}])
    ws = open_relay(svc, host="127.0.0.1", port=port)
    assert ws.recv_data(3) == b"bye"
    op, payload = ws.recv()
    assert op == 0x8 and close_frame(payload) == (1001, b"gone")
    port, _ = one_shot_server(b"")
    ws = open_relay(svc, host="127.0.0.1", port=port)
    assert ws.recv() == (0x8, b"")
    ws = open_relay(svc)
    with pytest.raises(EOFError):
        ws.recv()


def test_relay_streams_and_cuts(local_service):
    svc = local_service
    relay = {"path": "/relay"}
    alphabet = b"abcdefghijklmnopqrstuvwxyz"
    # A stream runs on unbroken across its messages; a script can hang up without a close.
    svc.add_rule([{"match": relay, "websocket": {"script": [{"stream": 200000}, {"cut": "close"}]}},
                  {"match": relay, "websocket": {"cut_after": 100000, "cut": "reset"}}])
    ws = open_relay(svc)
    assert ws.recv_data(200000) == (alphabet * 8000)[:200000]
    with pytest.raises(EOFError):
        ws.recv()
    ws.close()
    assert svc.wait_websocket()["error"] == "cut: close"
    # Piping, cut once this much came back from the device side: a reset.
    ws = open_relay(svc, relay="relay_ws")
    data = os.urandom(120000)
    ws.send(0x2, data)
    got = b""
    with pytest.raises(ConnectionResetError):
        while True:
            op, payload = ws.recv()
            got += payload
    assert data.startswith(got)  # what was still on its way is lost
    ws.close()


@pytest.mark.parametrize("relay", ["relay", "relay_ws"])
def test_relay_answers_a_ping_and_a_close_during_an_endless_stream(local_service, relay):
    # A ping sent while the client has stopped reading, so that the relay's writes wait for
    # room, is answered between two messages once it reads on, and the relay goes on reading:
    # the client's close is answered too. Far more than the sockets' buffers can hold may come
    # first, but not without end.
    svc = local_service
    svc.add_rule({"match": {"path": "/relay"}, "websocket": {"script": [{"stream": 0}]}})
    ws = open_relay(svc, relay=relay, rcvbuf=16384)
    pattern = b"abcdefghijklmnopqrstuvwxyz" * (65520 // 26 + 1)
    assert ws.recv_data(65520) == pattern[:65520]
    got = 65520

    def until(opcode, limit=64 * 1024 * 1024):
        nonlocal got
        start = got
        while got - start < limit:
            op, payload = ws.recv()
            if op == opcode:
                return payload
            assert op == 0x2, (op, payload)
            assert payload == pattern[got % 26:got % 26 + len(payload)]  # unbroken
            got += len(payload)
        pytest.fail(f"no frame {opcode:#x} in {limit} bytes of stream")

    ws.send(0x9, b"still there?")
    time.sleep(0.5)
    assert until(0xA) == b"still there?"
    ws.send_close(1000, b"done")
    assert close_frame(until(0x8)) == (1000, b"done")
    ws.close()


def test_expired_ticket_is_refused():
    with LocalService(extra_args=["--ticket-ttl", "1"]) as svc:
        ticket, url = svc.ticket("dev-1a2b", *svc.echo)
        time.sleep(1.2)
        ws = WebSocket(f"{url}?t={ticket}", svc.ca)
        assert (ws.status, ws.body) == (403, b"ticket expired\n")


def test_relay_connects_where_a_rule_says(local_service):
    svc = local_service
    port, got = one_shot_server(b"from the stand-in")
    svc.add_rule({"match": {"path": "/relay"}, "websocket": {"connect": f"127.0.0.1:{port}"}})
    ws = open_relay(svc, host="127.0.0.1", port=22)
    assert ws.recv_data(17) == b"from the stand-in"
    assert ws.recv()[0] == 0x8
    ws.close()
    rec = svc.wait_websocket()
    assert (rec["port"], rec["connect"]) == (22, f"127.0.0.1:{port}")


@pytest.mark.parametrize("frame,reason", [
    (dict(opcode=0x2, payload=b"x", mask=False), b"client frame not masked"),
    (dict(opcode=0x2, payload=b"x", rsv=4), b"reserved bit set"),
    (dict(opcode=0x3, payload=b"x"), b"unknown opcode"),
    (dict(opcode=0x9, payload=b"x" * 126), b"control frame payload longer than 125 bytes"),
    (dict(opcode=0x0, payload=b"x"), b"continuation frame without a message"),
    (dict(opcode=0x8, payload=b"\x03"), b"close frame with a one-byte payload"),
    (dict(opcode=0x8, payload=b"\x03\xed"), b"invalid close status"),
])
def test_relay_answers_protocol_errors_with_1002(local_service, frame, reason):
    svc = local_service
    ws = open_relay(svc)
    ws.send(**frame)
    op, payload = ws.recv()
    assert op == 0x8 and close_frame(payload) == (1002, reason)
    ws.close()
    assert svc.wait_websocket()["error"] == "protocol error: " + reason.decode()


def test_text_message_while_relaying_gets_1003(local_service):
    ws = open_relay(local_service)
    ws.send(0x1, b"text")
    op, payload = ws.recv()
    assert op == 0x8 and close_frame(payload)[0] == 1003


def test_relay_url_per_rule_and_at_start():
    with LocalService(relay_scheme="ws") as svc:
        assert svc.ticket("dev-1a2b", "127.0.0.1", 22)[1] == svc.relay_ws
        svc.add_rule({"match": {"method": "POST"}, "relay_url": "wss"})
        assert svc.ticket("dev-1a2b", "127.0.0.1", 22)[1] == svc.relay
        svc.add_rule({"match": {"method": "POST"}, "relay_url": "https://localhost:1/x"})
        assert svc.ticket("dev-1a2b", "127.0.0.1", 22)[1] == "https://localhost:1/x"


def test_stops_cleanly_with_connections_open():
    svc = LocalService().start()
    try:
        tunnels = [open_relay(svc, relay=r) for r in ("relay", "relay_ws")]
        tunnels[0].send(0x2, b"in flight")
        svc.add_rule({"status": 200, "stall_after": 1, "body": "{}"})
        conn = connect(svc.api, svc.ca)
        conn.request("GET", "/v1/me")
        conn.getresponse()
    finally:
        svc.stop()  # raises if the service crashed or a sanitizer complained
