"""API calls through mw devices against the local service: answers, limits, redirects, TLS."""
import concurrent.futures
import json

import pytest

from localservice import DEFAULT_DEVICES, local_service  # noqa: F401 (fixture)
from peers import DeviceSide

EMPTY_TABLE = b"NAME  STATUS  ID  TAGS\n"


def devices(svc, tmp_path, **env):
    return svc.run_mw("devices", env=svc.env(tmp_path, **env), timeout=60)


def error_line(p):
    assert p.stdout == b"", p
    assert p.returncode == 1, p
    return p.stderr.decode()


def auth_of(request):
    return [v for k, v in request["headers"] if k.lower() == "authorization"]


def test_request_shape(local_service, tmp_path):
    svc = local_service
    p = devices(svc, tmp_path)
    assert p.returncode == 0, p
    [req] = svc.requests(path="/v1/devices")
    headers = {k.lower(): v for k, v in req["headers"]}
    assert req["method"] == "GET" and req["target"] == "/v1/devices"
    assert headers["authorization"] == f"Bearer {svc.token}"
    assert headers["content-type"] == "application/json"  # even without a body
    assert req["body"] == ""


@pytest.mark.parametrize("rule, line", [
    ({"status": 404, "body": '{"error":"device not found"}'}, "device not found"),
    ({"status": 500, "body": '{"error":"database on fire","x":1}'}, "database on fire"),
    ({"status": 401, "body": '{"ERROR":"a"}'}, "a"),  # member names ignore case
    ({"status": 500, "body": '{"error":""}'}, "GET /v1/devices: 500 Internal Server Error"),
    ({"status": 500, "body": "<html>oops</html>", "headers": {"Content-Type": "text/html"}},
     "GET /v1/devices: 500 Internal Server Error"),
    ({"status": 500}, "GET /v1/devices: 500 Internal Server Error"),
    ({"status": 500, "body": '{"error":42}'}, "GET /v1/devices: 500 Internal Server Error"),
    ({"status": 502, "body": '["error"]'}, "GET /v1/devices: 502 Bad Gateway"),
    ({"status": 500, "body": '{"error":"x"} trailing'}, "GET /v1/devices: 500 Internal Server Error"),
    ({"status": 418, "reason": "Short And Stout"}, "GET /v1/devices: 418 Short And Stout"),
    ({"status": 503, "reason": ""}, "GET /v1/devices: 503 Service Unavailable"),
    ({"status": 300, "body": '{"devices":[]}'}, "GET /v1/devices: 300 Multiple Choices"),
    ({"status": 304}, "GET /v1/devices: 304 Not Modified"),
    # the service's words with their own lines, but never a control sequence for the terminal
    ({"status": 404, "body": '{"error":"no \\u001b[2Jdevice\\nhere"}'},
     "no \\x1b[2Jdevice\nhere"),
    # a redirect status without a Location is an answer, not a redirect
    ({"status": 302, "body": '{"error":"moved, no forwarding address"}'},
     "moved, no forwarding address"),
])
def test_failed_answers(local_service, tmp_path, rule, line):
    svc = local_service
    svc.add_rule({"match": {"path": "/v1/devices"}, **rule})
    assert error_line(devices(svc, tmp_path)) == f"mw: {line}\n"


@pytest.mark.parametrize("said, shown", [
    ("first line\nsecond line", "first line\nsecond line"),  # its own lines, as they are
    ("name\tvalue\n\tindented", "name\tvalue\n\tindented"),
    ("line\r\nnext", "line\\r\nnext"),        # a carriage return would overwrite the line
    ("\x1b]0;owned\x07\x1b[2J\x1b[31m", "\\x1b]0;owned\\a\\x1b[2J\\x1b[31m"),
    ("\x00\x08\x0b\x0c\x7f", "\\x00\\b\\v\\f\\x7f"),
    ("\u009b31m \u0085", "\\u009b31m \\u0085"),   # C1 controls: CSI, next line
    ("\u202eevil\u2066", "\\u202eevil\\u2066"),  # bidi overrides and isolates
    ("\u2028\u2029", "\\u2028\\u2029"),          # line and paragraph separators
    ("web\u3164 \u115f\u034f\ufe0f", "web\\u3164 \\u115f\\u034f\\ufe0f"),  # invisible
    ("\u00dcn\u00efc\u00f8d\u00e9 \u2192 \"q\" \\",
     "\u00dcn\u00efc\u00f8d\u00e9 \u2192 \"q\" \\"),  # printable, so as it is
])
def test_error_text_keeps_its_lines_and_nothing_else(local_service, tmp_path, said, shown):
    """The service's error text is printed with its own line feeds and tabs; every other
    character that would drive the terminal is shown escaped."""
    svc = local_service
    svc.add_rule({"match": {"path": "/v1/devices"}, "status": 400,
                  "body": json.dumps({"error": said})})
    assert error_line(devices(svc, tmp_path)) == f"mw: {shown}\n"


def test_status_boundary_and_empty_success(local_service, tmp_path):
    svc = local_service
    svc.add_rule({"match": {"path": "/v1/devices"}, "status": 299, "body": '{"devices":[]}'})
    p = devices(svc, tmp_path)
    assert (p.returncode, p.stdout, p.stderr) == (0, EMPTY_TABLE, b"")

    # success with an empty body: the decoder's error, not a status message
    svc.add_rule({"match": {"path": "/v1/devices"}, "status": 200})
    line = error_line(devices(svc, tmp_path))
    assert line.startswith("mw: ") and "/v1/devices" not in line, line


def test_body_cap(local_service, tmp_path):
    svc = local_service
    body = json.dumps({"devices": DEFAULT_DEVICES[:1]})
    cap = 8 << 20
    # exactly at the cap decodes; one byte more is cut short and fails as JSON
    svc.add_rule({"match": {"path": "/v1/devices"}, "status": 200, "pad_to": cap, "body": body})
    p = devices(svc, tmp_path)
    assert p.returncode == 0 and p.stdout.startswith(b"NAME"), p.stderr
    for chunked in (False, True):
        svc.add_rule({"match": {"path": "/v1/devices"}, "status": 200, "pad_to": cap + 1,
                      "body": body, "chunked": chunked})
        line = error_line(devices(svc, tmp_path))
        assert line.startswith("mw: ") and "GET" not in line, line
    # an endless failed answer: its first 8 MiB do not decode, so the status form
    svc.add_rule({"match": {"path": "/v1/devices"}, "status": 500, "endless": True})
    assert error_line(devices(svc, tmp_path)) == "mw: GET /v1/devices: 500 Internal Server Error\n"


def test_time_limit(local_service, tmp_path):
    """Bodies that stall and an answer that never comes all end at the 30-second limit."""
    svc = local_service
    good = '{"devices":[]}'
    svc.add_rule([
        {"match": {"path": "/v1/devices", "listener": "api"}, "status": 200,
         "stall_after": 5, "body": good},
        {"match": {"path": "/v1/devices", "listener": "api_alt"}, "status": 500,
         "stall_after": 5, "body": '{"error":"half"}'},
        {"match": {"path": "/v1/devices", "listener": "api_http"}, "delay_ms": 40000},
    ])
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        runs = [pool.submit(devices, svc, tmp_path / str(i), MARROWICK_API=svc.ready[k])
                for i, k in enumerate(("api", "api_alt", "api_http"))]
        stalled_ok, stalled_fail, no_head = [r.result() for r in runs]
    line = error_line(stalled_ok)
    assert line.startswith("mw: ") and "GET" not in line, line
    assert error_line(stalled_fail) == "mw: GET /v1/devices: 500 Internal Server Error\n"
    assert error_line(no_head) == (
        f'mw: GET "{svc.api_http}/v1/devices": timed out waiting for the response\n')


def test_redirects_carry_authorization_only_where_safe(local_service, tmp_path):
    svc = local_service
    cases = [
        # (where to, token expected there)
        (svc.url("api_alt", "/v1/devices"), True),                     # same host, other port
        (svc.url("api", "/v1/devices", host="localhost"), False),      # another host
        (svc.url("api_http", "/v1/devices"), False),                   # https -> http
    ]
    for target, keeps in cases:
        svc.reset()
        svc.add_rule({"match": {"path": "/v1/devices", "listener": "api"}, "redirect": target})
        p = devices(svc, tmp_path)
        reqs = svc.requests(path="/v1/devices")
        assert len(reqs) == 2, (target, reqs)
        assert auth_of(reqs[0]) == [f"Bearer {svc.token}"]
        assert auth_of(reqs[1]) == ([f"Bearer {svc.token}"] if keeps else []), target
        if keeps:
            assert p.returncode == 0 and p.stdout.startswith(b"NAME"), p
        else:
            assert error_line(p) == "mw: invalid API token\n"


def test_redirect_drop_is_sticky(local_service, tmp_path):
    svc = local_service
    back = svc.url("api", "/v1/devices?back")
    svc.add_rule([
        {"match": {"path": "/v1/devices", "listener": "api"}, "times": 1,
         "redirect": svc.url("api", "/v1/devices", host="localhost")},
        {"match": {"path": "/v1/devices", "listener": "api"}, "times": 1, "status": 307,
         "headers": {"Location": back}},
    ])
    p = devices(svc, tmp_path)
    assert error_line(p) == "mw: invalid API token\n"
    reqs = svc.requests(path="/v1/devices")
    assert [bool(auth_of(r)) for r in reqs] == [True, False, False]


@pytest.mark.parametrize("redirects, ok", [(9, True), (10, False)])
def test_redirect_limit(local_service, tmp_path, redirects, ok):
    svc = local_service
    again = svc.url("api", "/v1/devices")
    svc.add_rule({"match": {"path": "/v1/devices"}, "times": redirects, "redirect": again})
    p = devices(svc, tmp_path)
    if ok:
        assert p.returncode == 0 and p.stdout.startswith(b"NAME"), p
        assert len(svc.requests(path="/v1/devices")) == 10
    else:
        assert error_line(p) == f'mw: GET "{again}": stopped after 10 redirects\n'
        assert len(svc.requests(path="/v1/devices")) == 10


def test_relative_redirect_and_base_path(local_service, tmp_path):
    svc = local_service
    svc.add_rule({"match": {"path": "/prefix/v1/devices"}, "status": 308,
                  "headers": {"Location": "../../v1/devices"}})
    p = devices(svc, tmp_path, MARROWICK_API=svc.api + "/prefix/")
    assert p.returncode == 0 and p.stdout.startswith(b"NAME"), p
    assert [r["target"] for r in svc.log()["requests"]] == ["/prefix/v1/devices", "/v1/devices"]


def test_transport_failures_name_the_url(local_service, tmp_path):
    svc = local_service
    bad = svc.api_badname + "/v1/devices"
    api = svc.api + "/v1/devices"
    bad_name = svc.url("api_badname", host="localhost")
    cases = [
        ({"MARROWICK_API": svc.api_badname},
         f'mw: GET "{bad}": TLS handshake with {bad[8:].split("/")[0]}: certificate not '
         "accepted: IP address mismatch\n"),
        ({"MARROWICK_API": bad_name},
         f'mw: GET "{bad_name}/v1/devices": TLS handshake with {bad_name[8:]}: certificate not '
         "accepted: hostname mismatch\n"),
        ({"SSL_CERT_FILE": str(tmp_path / "none.pem"), "SSL_CERT_DIR": str(tmp_path)},
         f'mw: GET "{api}": TLS handshake with {api[8:].split("/")[0]}: certificate not '
         "accepted: unable to get local issuer certificate\n"),
        ({"MARROWICK_API": "https://127.0.0.1:1"},
         'mw: GET "https://127.0.0.1:1/v1/devices": connect 127.0.0.1:1: connection refused\n'),
        ({"MARROWICK_API": "ftp://example.test"},
         'mw: GET "ftp://example.test/v1/devices": unsupported URL scheme "ftp"\n'),
    ]
    for env, line in cases:
        p = devices(svc, tmp_path, **env)
        assert error_line(p) == line, env
        assert svc.token not in p.stderr.decode()


def test_token_that_could_split_headers_is_refused(local_service, tmp_path):
    svc = local_service
    p = devices(svc, tmp_path, MARROWICK_TOKEN="t\r\nX-Injected: 1")
    assert error_line(p) == f'mw: GET "{svc.api}/v1/devices": invalid header Authorization\n'
    assert svc.requests() == []


@pytest.mark.parametrize("rule", [
    # The server closes the kept-alive connection of the device list as the POST arrives,
    # before reading it (its keep-alive timeout crossed the request): the system resets it...
    {"match": {"path": "/v1/devices"}, "reset_next": True},
    # ...or the server shuts its side down first, and the reset for the unread POST follows
    # its FIN: mw reads the end of the stream before the reset comes.
    {"match": {"path": "/v1/devices"}, "fin_next": True},
    # The server reads the POST and hangs up: it looks the same from here, and may have issued
    # a ticket that goes unused.
    {"match": {"method": "POST"}, "hang_up": True},
])
def test_ticket_post_is_sent_again_when_a_kept_alive_connection_ends(local_service, tmp_path,
                                                                      rule):
    svc = local_service
    device = DeviceSide(send=b"pong", expect=4)
    svc.add_rule([rule, {"match": {"path": "/relay"},
                         "websocket": {"connect": f"127.0.0.1:{device.port}"}}])
    p = svc.run_mw("proxy", "build-01", env=svc.env(tmp_path), input=b"ping", timeout=60)
    assert (p.returncode, p.stdout, p.stderr) == (0, b"pong", b"")
    assert device.received == b"ping"
    [get] = svc.requests(path="/v1/devices")
    posts = svc.requests(method="POST")
    assert posts[-1]["status"] == 200 and len(posts) == (2 if "hang_up" in rule else 1)
    # the second try goes on a new connection
    assert posts[-1]["peer_port"] != get["peer_port"]


def test_ticket_post_is_sent_again_once_only(local_service, tmp_path):
    # The server reads the POST and hangs up, on the kept-alive connection and on the new one:
    # mw does not try a third time.
    svc = local_service
    svc.add_rule({"match": {"method": "POST"}, "hang_up": True, "times": 2})
    p = svc.run_mw("proxy", "build-01", "22", env=svc.env(tmp_path), timeout=60)
    assert error_line(p) == (f'mw: POST "{svc.api}/v1/devices/dev-1a2b/tcp": reading the response: '
                             "connection closed by the server\n")
    assert [r["method"] for r in svc.requests()] == ["GET", "POST", "POST"]
    get, first, second = svc.requests()
    assert first["peer_port"] == get["peer_port"] != second["peer_port"]


def test_get_on_a_kept_alive_connection_that_ends_is_sent_again(local_service, tmp_path):
    # The redirect's second request reuses the first one's connection, which the server ends
    # after reading it; a GET is safe to send again, on a new connection.
    svc = local_service
    svc.add_rule([{"match": {"path": "/v1/devices"}, "redirect": svc.url("api", "/v1/devices")},
                  {"match": {"path": "/v1/devices"}, "hang_up": True}])
    p = devices(svc, tmp_path)
    assert p.returncode == 0 and p.stdout.startswith(b"NAME"), p
    assert [r["status"] for r in svc.requests(path="/v1/devices")] == [302, 0, 200]


def test_roots_from_a_hashed_directory_alone(local_service, tmp_path):
    # Without SSL_CERT_FILE, the roots come from the hashed directory SSL_CERT_DIR names (and
    # from OpenSSL's default file, which lacks the local CA), read as verification needs them.
    import os
    import shutil
    import subprocess
    svc = local_service
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", svc.ca],
                                  capture_output=True, text=True, check=True).stdout.strip()
    with_ca, without_ca = tmp_path / "with", tmp_path / "without"
    with_ca.mkdir()
    without_ca.mkdir()
    shutil.copy(svc.ca, with_ca / f"{subject_hash}.0")
    shutil.copy(svc.ca, without_ca / "ca.pem")  # not under its hash: never found
    api = svc.api + "/v1/devices"
    for directory, ok in [(with_ca, True), (without_ca, False),
                          (f"{without_ca}{os.pathsep}{with_ca}", True)]:
        env = svc.env(tmp_path, SSL_CERT_DIR=str(directory))
        del env["SSL_CERT_FILE"]
        p = svc.run_mw("devices", env=env, timeout=60)
        if ok:
            assert (p.returncode, p.stderr) == (0, b""), directory
            assert p.stdout.startswith(b"NAME "), directory
        else:
            assert error_line(p) == (
                f'mw: GET "{api}": TLS handshake with {api[8:].split("/")[0]}: certificate not '
                "accepted: unable to get local issuer certificate\n"), directory
