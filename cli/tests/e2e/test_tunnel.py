"""Opening a tunnel and what its WebSocket does on the wire, seen through mw proxy against the
local service's relay misbehaving on request: close statuses, pings, refusals, handshake
answers, and a handshake through a real HTTP proxy."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from localservice import LocalService  # noqa: E402

TEXT_REFUSED = "expected a binary message, received a text message"


@pytest.fixture(scope="module")
def svc():
    with LocalService() as s:
        yield s


@pytest.fixture
def home(tmp_path):
    return tmp_path / "home"


def proxy(svc, home, *args, input=b"", env=None, timeout=30):
    e = svc.env(home, **(env or {}))
    return svc.run_mw("proxy", "build-01", *args, env=e, input=input, timeout=timeout)


def relay_rule(svc, websocket, times=1):
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"}, "times": times, "websocket": websocket})


def client_frames(svc):
    return svc.wait_websocket()["frames"]


@pytest.mark.parametrize("close,status,err,answer", [
    ({"close": 1000}, 0, "", (1000, "")),
    ({"close": 1001, "reason": "bye"}, 0, "", (1001, "bye")),
    ({"close": 1011, "reason": "device offline"}, 1,
     'mw: websocket: relay closed the tunnel: status 1011, reason "device offline"\n',
     (1011, "device offline")),
    ({"close": None}, 1, 'mw: websocket: relay closed the tunnel: status 1005, reason ""\n',
     (None, "")),
    ({"text": "hello"}, 1, f"mw: {TEXT_REFUSED}\n", (1003, TEXT_REFUSED)),
    ({"raw_hex": "c200"}, 1, "mw: websocket: protocol error: reserved bit set\n",
     (1002, "reserved bit set")),
    ({"raw_hex": "8b00"}, 1, "mw: websocket: protocol error: unknown opcode\n",
     (1002, "unknown opcode")),
    ({"raw_hex": "8803000000"}, 1, "mw: websocket: protocol error: invalid close status\n",
     (1002, "invalid close status")),
])
def test_relay_close_and_misbehaviour(svc, home, close, status, err, answer):
    relay_rule(svc, {"script": [{"binary": "data"}, close, {"wait_close": 5000}]})
    r = proxy(svc, home)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (status, b"data", err)
    frames = client_frames(svc)
    closes = [f for f in frames if f["opcode"] == 8]
    assert len(closes) == 1, frames
    assert (closes[0].get("close_code"), closes[0].get("close_reason", "")) == answer
    if answer[0] is None:
        assert closes[0]["length"] == 0


def test_ping_answered_with_its_payload(svc, home):
    relay_rule(svc, {"script": [{"ping_hex": "00ff6869"}, {"wait_ms": 300},
                                {"binary": "x"}, {"close": 1000}, {"wait_close": 5000}]})
    r = proxy(svc, home)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"x", b"")
    pongs = [f for f in client_frames(svc) if f["opcode"] == 0xA]
    assert [p["payload_hex"] for p in pongs] == ["00ff6869"]
    assert all(p["masked"] and p["fin"] for p in pongs)


def test_stdin_goes_out_as_masked_binary_messages(svc, home):
    relay_rule(svc, {"script": [{"wait_ms": 500}, {"close": 1000}, {"wait_close": 5000}]})
    r = proxy(svc, home, input=b"abc")
    assert (r.returncode, r.stderr) == (0, b"")
    frames = client_frames(svc)
    assert [(f["opcode"], f["fin"], f["rsv"], f["masked"], f.get("payload")) for f in frames] == [
        (2, True, 0, True, "abc"), (8, True, 0, True, None)]


def test_handshake_request(svc, home):
    relay_rule(svc, {"script": [{"close": 1000}, {"wait_close": 5000}]})
    r = proxy(svc, home, "2222:22")
    assert r.returncode == 0, r
    ws = svc.wait_websocket()
    names = [h[0].lower() for h in ws["headers"]]
    headers = {h[0].lower(): h[1] for h in ws["headers"]}
    assert headers["sec-websocket-protocol"] == "binary"
    assert headers["sec-websocket-version"] == "13"
    assert "sec-websocket-extensions" not in names
    assert "authorization" not in names
    assert (ws["host"], ws["port"]) == ("127.0.0.1", 22)
    tcp = svc.requests(method="POST")
    assert [t["target"] for t in tcp] == ["/v1/devices/dev-1a2b/tcp"]
    assert tcp[0]["body"] == '{"host":"127.0.0.1","port":22}'


def refusal_error(svc, home, rule):
    svc.reset()
    svc.add_rule(rule)
    r = proxy(svc, home)
    assert (r.returncode, r.stdout) == (1, b""), r
    return r.stderr.decode()


def test_refused_handshakes(svc, home):
    base = svc.relay.split("?")[0]
    relay = {"match": {"path": "/relay"}, "status": 403}
    assert refusal_error(svc, home, {**relay, "body": "ticket expired\n"}) == (
        "mw: 127.0.0.1:22 on build-01: ticket expired\n")
    assert refusal_error(svc, home, {**relay, "body": ""}) == (
        f'mw: websocket: handshake with "{base}": expected status 101 Switching Protocols, '
        "got 403 Forbidden\n")
    assert refusal_error(svc, home, {**relay, "body": " \r\n\t \n"}) == (
        "mw: 127.0.0.1:22 on build-01: \n")
    # the relay's own lines stay lines; what would drive the terminal is shown escaped
    assert refusal_error(svc, home, {**relay, "body": "bad gateway\ntry later\x1b[2J\r\n"}) == (
        "mw: 127.0.0.1:22 on build-01: bad gateway\ntry later\\x1b[2J\n")
    long_body = "x" * 500 + "   " + "y" * 20 + "z" * 600
    assert refusal_error(svc, home, {**relay, "body": long_body}) == (
        "mw: 127.0.0.1:22 on build-01: " + "x" * 500 + "   " + "y" * 9 + "\n")
    assert refusal_error(svc, home, {**relay, "body_bytes": 4000}) == (
        "mw: 127.0.0.1:22 on build-01: " + ("abcdefghijklmnopqrstuvwxyz" * 20)[:512] + "\n")


def test_refused_handshake_body_is_bounded(svc, home):
    # An endless body, and one that stalls: the error still comes, from what arrived.
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"}, "status": 403, "endless": True})
    r = proxy(svc, home, timeout=20)
    assert r.stderr == b"mw: 127.0.0.1:22 on build-01: " + (b"abcdefghijklmnopqrstuvwxyz" * 20)[:512] + b"\n"
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"}, "status": 403, "body": "no entry, sorry",
                  "stall_after": 8})
    r = proxy(svc, home, timeout=20)
    assert r.stderr == b"mw: 127.0.0.1:22 on build-01: no entry\n"


@pytest.mark.parametrize("answer,refusal", [
    ({"protocol": None}, None),
    ({"protocol": "BINARY"}, None),
    ({"connection": "keep-alive, UPGRADE"}, None),
    ({"upgrade": "WebSocket"}, None),
    ({"connection": None}, 'Connection header "" does not hold "Upgrade"'),
    ({"upgrade": "h2c"}, 'Upgrade header "h2c" does not hold "websocket"'),
    ({"accept": "wrong"}, 'Sec-WebSocket-Accept "wrong" does not match the key sent'),
    ({"accept": None}, 'Sec-WebSocket-Accept "" does not match the key sent'),
    ({"protocol": "chat"}, 'subprotocol "chat" was not offered'),
    ({"extensions": "permessage-deflate"}, 'extension "permessage-deflate" was not offered'),
])
def test_handshake_answers(svc, home, answer, refusal):
    relay_rule(svc, {**answer, "script": [{"binary": "ok"}, {"close": 1000}, {"wait_close": 5000}]})
    r = proxy(svc, home)
    if refusal is None:
        assert (r.returncode, r.stdout, r.stderr) == (0, b"ok", b"")
    else:
        base = svc.relay.split("?")[0]
        assert (r.returncode, r.stdout, r.stderr.decode()) == (
            1, b"", f'mw: websocket: handshake with "{base}": {refusal}\n')


def test_ticket_answer_without_url(svc, home):
    svc.reset()
    svc.add_rule({"match": {"method": "POST"}, "status": 200, "body": '{"ticket":"abc"}'})
    r = proxy(svc, home)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b'mw: websocket: unsupported URL scheme ""\n')


def test_ticket_request_failure_is_passed_on(svc, home):
    svc.reset()
    svc.add_rule({"match": {"method": "POST"}, "status": 404, "body": '{"error":"device not found"}'})
    r = proxy(svc, home)
    assert (r.returncode, r.stderr) == (1, b"mw: device not found\n")


def test_plain_ws_relay(tmp_path):
    with LocalService(relay_scheme="ws") as s:
        s.add_rule({"match": {"path": "/relay"},
                    "websocket": {"script": [{"binary": "plain"}, {"close": 1001, "reason": "r"},
                                             {"wait_close": 5000}]}})
        r = proxy(s, tmp_path / "home")
        assert (r.returncode, r.stdout, r.stderr) == (0, b"plain", b"")
        assert s.wait_websocket()["listener"] == "api_http"


def test_device_id_is_one_path_segment(svc, home):
    svc.reset()
    svc.set_devices([{"id": "../../me?x=1#/", "name": "odd", "status": "online", "tags": []}])
    try:
        r = svc.run_mw("proxy", "odd", env=svc.env(home))
        assert r.returncode == 1
        targets = [q["target"] for q in svc.requests(method="POST")]
        assert targets == ["/v1/devices/..%2F..%2Fme%3Fx=1%23%2F/tcp"]
        svc.reset()
        svc.set_devices([{"id": "..", "name": "dots", "status": "online", "tags": []}])
        svc.run_mw("proxy", "dots", env=svc.env(home))
        assert [q["target"] for q in svc.requests(method="POST")] == ["/v1/devices/%2E%2E/tcp"]
    finally:
        from localservice import DEFAULT_DEVICES
        svc.set_devices(DEFAULT_DEVICES)


@pytest.mark.parametrize("device_id, segment", [
    ("dev:1", "dev:1"),
    ("dev@2", "dev@2"),
    ("a!$&'()*+,;=b", "a!$&'()*+,;=b"),
    ("x-y_z.~1", "x-y_z.~1"),
    ("a/b", "a%2Fb"),
    ("a?b#c", "a%3Fb%23c"),
    ("50%", "50%25"),
    ("a b", "a%20b"),
    ("..", "%2E%2E"),
    ("\u00fc", "%C3%BC"),
])
def test_every_device_id_reaches_its_device(svc, home, device_id, segment):
    """The ID is escaped only where one path segment cannot hold it, and reaches the service
    as itself."""
    from localservice import DEFAULT_DEVICES
    svc.reset()
    svc.set_devices([{"id": device_id, "name": "odd", "status": "online", "tags": []}])
    try:
        relay_rule(svc, {"script": [{"binary": "reached"}, {"close": 1000}, {"wait_close": 5000}]})
        r = svc.run_mw("proxy", "odd", env=svc.env(home))
        assert (r.returncode, r.stdout, r.stderr) == (0, b"reached", b"")
        assert [q["target"] for q in svc.requests(method="POST")] == [f"/v1/devices/{segment}/tcp"]
        assert svc.wait_websocket()["device"] == device_id
    finally:
        svc.set_devices(DEFAULT_DEVICES)


def test_wss_handshake_through_an_http_proxy(svc, home, tmp_path):
    from test_proxy_env import Tinyproxy, TINYPROXY, port_of
    if not os.access(TINYPROXY, os.X_OK):
        pytest.skip("tinyproxy missing")
    tp = Tinyproxy(tmp_path, [port_of(svc.api)])
    try:
        relay_rule(svc, {"script": [{"binary": "via proxy"}, {"close": 1000},
                                    {"wait_close": 5000}]})
        r = proxy(svc, home, env={"HTTPS_PROXY": tp.url})
        assert (r.returncode, r.stdout, r.stderr) == (0, b"via proxy", b""), r
        api = svc.api[len("https://"):]
        connects = [q for q in tp.requests() if q.startswith("CONNECT ")]
        # One tunnel through the proxy carries the API's calls and then the relay's upgrade.
        assert connects == [f"CONNECT {api} HTTP/1.1"], tp.log()
    finally:
        tp.stop()


def test_handshake_follows_redirects(svc, home):
    svc.reset()
    alt = svc.url("api_alt", host="localhost").replace("https://", "wss://")
    svc.add_rule({"match": {"path": "/relay", "listener": "api"}, "redirect": alt + "{target}"})
    svc.add_rule({"match": {"path": "/relay"},
                  "websocket": {"script": [{"binary": "moved"}, {"close": 1000},
                                           {"wait_close": 5000}]}})
    r = proxy(svc, home)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"moved", b"")
    assert svc.wait_websocket()["listener"] == "api_alt"

    svc.reset()
    svc.add_rule({"match": {"path": "/relay"}, "times": 0, "redirect": svc.api + "{target}"})
    r = proxy(svc, home)
    assert (r.returncode, r.stderr.decode()) == (
        1, f'mw: websocket: GET "{svc.api}/relay": stopped after 10 redirects\n')
    assert len(svc.requests(path="/relay")) == 10

    # A location that leads nowhere is shown without its query, which holds the ticket.
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"}, "redirect": "ftp://127.0.0.1{target}"})
    r = proxy(svc, home)
    assert (r.returncode, r.stderr.decode()) == (
        1, f'mw: websocket: GET "{svc.relay}": redirect to "ftp://127.0.0.1/relay": '
        'unsupported URL scheme "ftp"\n')


def test_redirect_without_a_location_fails_the_handshake(svc, home):
    # A 3xx that names nowhere to go is an answer that is not 101, not a tunnel; mw used to
    # exit 0 on it, having carried nothing.
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"}, "status": 302, "headers": {"Location": ""}})
    r = proxy(svc, home)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (
        1, b"", f'mw: websocket: handshake with "{svc.api.replace("https", "wss")}/relay": '
                "expected status 101 Switching Protocols, got 302 Found\n")


def test_websocket_goes_on_the_api_connection(svc, home):
    # The relay shares the API's host and port: the upgrade goes on the connection that the
    # device list and the ticket came over, with no TCP or TLS handshake of its own.
    relay_rule(svc, {"script": [{"binary": "ok"}, {"close": 1000}, {"wait_close": 5000}]})
    r = proxy(svc, home)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"ok", b"")
    get, post, relay = svc.requests()
    assert get["peer_port"] == post["peer_port"] == relay["peer_port"], svc.requests()
    assert relay["target"].startswith("/relay?t=")


@pytest.mark.parametrize("rule", [
    # The server closes the kept-alive connection as the upgrade arrives, unread: a reset...
    {"match": {"method": "POST"}, "reset_next": True},
    # ...or its FIN first, then the reset.
    {"match": {"method": "POST"}, "fin_next": True},
    # The relay reads the upgrade, takes the ticket, and falls over without an answer.
    {"match": {"path": "/relay"}, "hang_up": True},
])
def test_websocket_on_a_kept_alive_connection_that_ends_gets_a_new_ticket(svc, home, rule):
    # Whether the ticket was spent cannot be told from here: a new one, on a new connection.
    svc.reset()
    svc.add_rule([rule, {"match": {"path": "/relay"},
                         "websocket": {"script": [{"binary": "ok"}, {"close": 1000},
                                                  {"wait_close": 5000}]}}])
    r = proxy(svc, home)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"ok", b"")
    [get] = svc.requests(path="/v1/devices")
    posts = svc.requests(method="POST")
    relays = svc.requests(path="/relay")
    assert len(posts) == 2 and len(relays) == (2 if "hang_up" in rule else 1), svc.requests()
    assert len({q["target"] for q in relays}) == len(relays)  # a ticket of its own each
    assert posts[0]["peer_port"] == get["peer_port"]
    assert relays[-1]["peer_port"] != get["peer_port"]


def test_websocket_on_a_new_connection_after_one_that_ended_fails_once(svc, home):
    # The relay falls over on the kept-alive connection and on the new one: one line, no third
    # ticket.
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"}, "hang_up": True, "times": 2})
    r = proxy(svc, home)
    assert r.returncode == 1 and r.stderr.decode().startswith(
        f'mw: websocket: GET "{svc.relay}": '), r
    assert r.stderr.count(b"\n") == 1
    assert len(svc.requests(method="POST")) == 2 and len(svc.requests(path="/relay")) == 2


def test_tls_session_is_resumed_on_the_same_server_only(svc, home):
    # A relay on the API's own host and port, reached on a new connection (the ticket's answer
    # allows no reuse), resumes the session that the API call made; the same port under
    # another name (the certificate holds both) never gets it offered.
    script = {"script": [{"binary": "ok"}, {"close": 1000}, {"wait_close": 5000}]}
    relay_rule(svc, script)
    svc.add_rule({"match": {"method": "POST"}, "headers": {"Keep-Alive": "timeout=1"}})
    r = proxy(svc, home)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"ok", b"")
    get, post, relay = svc.requests()
    assert relay["peer_port"] != get["peer_port"]
    assert [get["tls_resumed"], relay["tls_resumed"]] == [False, True], svc.requests()

    # Another name on the same port, the same name on another port.
    for listener, host in [("api", "localhost"), ("api_alt", None)]:
        relay_rule(svc, script)
        other = svc.url(listener, "/relay", host=host).replace("https://", "wss://")
        svc.add_rule({"match": {"method": "POST"}, "relay_url": other})
        r = proxy(svc, home)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"ok", b"")
        get, post, relay = svc.requests()
        assert relay["target"].startswith("/relay?t=") and relay["tls_resumed"] is False, other
