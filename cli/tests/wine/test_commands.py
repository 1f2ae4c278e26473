"""mw.exe's command line, configuration and sign-in, beside the Linux build: the same bytes on
standard output and standard error (LF line ends, UTF-8) and the same exit status."""
import json

import pytest

from conftest import LocalService, linux_env, outcome, service_env, winpath

TOKEN = "mwk_live_0123456789abcdef"
NOT_SIGNED_IN = b"mw: not signed in: run mw login (or set MARROWICK_TOKEN)\n"


@pytest.mark.parametrize("args", [
    [], ["help"], ["--help"], ["-h"], ["version"], ["--version"], ["nope"], ["Help"],
    ["proxy"], ["proxy", "a", "b", "c"], ["proxy", "build-01", "65536"], ["forward", "x"],
    ["forward", "x", "1:2:3:4"], ["ssh"], ["devices"], ["ls"],
])
def test_same_output_and_status_as_linux(wine, tmp_path, args):
    # No configuration anywhere: an empty AppData on Windows, an empty home on Linux.
    appdata = tmp_path / "appdata"
    appdata.mkdir()
    got = wine.run(*args, appdata=winpath(appdata))
    want = wine.run_linux(*args)
    assert outcome(got) == outcome(want)


def test_usage_on_standard_error_with_status_2(wine):
    r = wine.run("nope")
    assert r.returncode == 2 and r.stdout == b""
    assert r.stderr.startswith(b"mw: the Marrowick CLI\n\n") and b"\r" not in r.stderr
    assert "Settings \u2192 API tokens".encode() in r.stderr


def test_without_appdata(wine, svc):
    # "set AppData=" removes the variable: there is no configuration directory.
    r = wine.run("devices", appdata="")
    assert outcome(r) == (1, b"", NOT_SIGNED_IN)
    # The environment alone is enough.
    r = wine.run("devices", appdata="", **service_env(svc))
    want = wine.run_linux("devices", **linux_env(svc))
    assert outcome(r) == outcome(want) and r.returncode == 0 and b"build-01" in r.stdout
    # Sign-in has nowhere to save, and says so once the service has taken the token.
    r = wine.run("login", appdata="", input=TOKEN + "\n", MARROWICK_API=svc.api,
                 SSL_CERT_FILE=winpath(svc.ca))
    assert r.returncode == 1 and r.stderr.endswith(b"mw: %AppData% is not defined\n"), r
    assert svc.requests(path="/v1/me")


def test_configuration_file_and_environment(wine, svc, tmp_path):
    appdata = tmp_path / "Roaming"
    folder = appdata / "marrowick"
    folder.mkdir(parents=True)
    (folder / "cli.json").write_text(f'{{"API": "{svc.api}/", "Token": "{svc.token}"}}')
    ca = winpath(svc.ca)
    # Both values from the file.
    r = wine.run("devices", appdata=winpath(appdata), SSL_CERT_FILE=ca)
    assert r.returncode == 0 and b"build-01" in r.stdout, r
    # MARROWICK_API and MARROWICK_TOKEN win over it.
    r = wine.run("devices", appdata=winpath(appdata), SSL_CERT_FILE=ca,
                 MARROWICK_TOKEN="mwk_refused")
    assert outcome(r) == (1, b"", b"mw: invalid API token\n")
    (folder / "cli.json").write_text('{"api": "https://127.0.0.1:1", "token": "mwk_refused"}')
    r = wine.run("devices", appdata=winpath(appdata), **service_env(svc))
    assert r.returncode == 0 and b"build-01" in r.stdout, r


def test_sign_in_from_a_pipe_then_a_refused_token(wine, svc, tmp_path):
    # A blank and a letter outside ASCII, as user folders often have.
    appdata = tmp_path / "Jos\u00e9 Last"
    appdata.mkdir()
    env = dict(MARROWICK_API=svc.api + "///", SSL_CERT_FILE=winpath(svc.ca))
    typed = f"  {TOKEN}\r\n"
    r = wine.run("login", appdata=winpath(appdata), input=typed, **env)
    want = wine.run_linux("login", input=typed.encode(), MARROWICK_API=svc.api + "///",
                          SSL_CERT_FILE=svc.ca)
    path = appdata / "marrowick" / "cli.json"
    linux_path = wine.tmp / "linux-home" / ".config" / "marrowick" / "cli.json"
    assert (r.returncode, want.returncode) == (0, 0), r
    # The prompt (with U+2026 and U+2192) and the confirmation, as on Linux but for the path.
    assert r.stderr == want.stderr.replace(str(linux_path).encode(), winpath(path).encode())
    saved = f'{{\n  "api": "{svc.api}",\n  "token": "{TOKEN}"\n}}'.encode()
    assert path.read_bytes() == saved == linux_path.read_bytes()
    # A token the service refuses leaves the file as it was, and nothing beside it.
    r = wine.run("login", appdata=winpath(appdata), input="mwk_refused\n", **env)
    assert r.returncode == 1 and r.stderr.endswith(b"mw: invalid API token\n"), r
    assert path.read_bytes() == saved
    assert [p.name for p in path.parent.iterdir()] == ["cli.json"]
    # Later runs use what was saved.
    r = wine.run("devices", appdata=winpath(appdata), SSL_CERT_FILE=winpath(svc.ca))
    assert r.returncode == 0 and b"build-01" in r.stdout, r


SHOWN = [
    # The service's error text keeps its lines, LF and all; what would drive the console is
    # escaped, the filler that shows as nothing too.
    ({"status": 400, "body": json.dumps({"error": "first line\nsecond\tline\r\x1b[2J\u3164"})},
     (1, b"", b"mw: first line\nsecond\tline\\r\\x1b[2J\\u3164\n")),
    # Half a surrogate pair reads as U+FFFD; the rest of the list is still shown.
    ({"status": 200, "body": '{"devices":[{"id":"d1","name":"\\ud800","status":"on","tags":[]},'
                             '{"id":"d2","name":"web\\u3164","status":"on","tags":[]}]}'},
     (0, "NAME       STATUS  ID  TAGS\n\ufffd          on      d1  \n"
         "web\\u3164  on      d2  \n".encode(), b"")),
]


@pytest.mark.parametrize("answer, shown", SHOWN, ids=["error text", "device list"])
def test_service_text_shown_as_on_linux(wine, svc, answer, shown):
    rule = {"match": {"path": "/v1/devices"}, **answer}
    svc.reset()
    svc.add_rule(rule)
    got = wine.run("devices", **service_env(svc))
    svc.add_rule(rule)
    want = wine.run_linux("devices", **linux_env(svc))
    assert outcome(got) == outcome(want) == shown


UNICODE_DEVICES = [
    {"id": "dev-0001", "name": "Stra\u00dfe-01", "status": "online", "tags": ["\u00e9t\u00e9"]},
    {"id": "dev-0002", "name": "\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3", "status": "online",
     "tags": []},
    {"id": "dev-0003", "name": "\u0130zmir", "status": "offline", "tags": ["x"]},
    {"id": "dev-0004", "name": "kelvin-k", "status": "online", "tags": []},
]


@pytest.fixture(scope="module")
def unicode_svc():
    with LocalService(devices=UNICODE_DEVICES) as s:
        yield s


@pytest.mark.parametrize("arg", [
    "stra\u00dfe-01", "STRASSE-01", "\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2",
    "\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03c2.marrowick", "izmir", "\u0130ZMIR",
    "KELVIN-\u212a", "dev-000",
])
def test_unicode_names_resolve_as_on_linux(wine, unicode_svc, arg):
    # Case folding and lower-casing come from the ICU built for Windows: a device argument
    # resolves (and then no ssh is found) or fails exactly as on Linux.
    got = wine.run("ssh", arg, **service_env(unicode_svc))
    want = wine.run_linux("ssh", arg, PATH="/nonexistent", **linux_env(unicode_svc))
    assert outcome(got) == outcome(want)


def test_unicode_table_as_on_linux(wine, unicode_svc):
    # Columns are as wide as their widest cell in characters, not bytes.
    got = wine.run("devices", **service_env(unicode_svc))
    want = wine.run_linux("devices", **linux_env(unicode_svc))
    assert outcome(got) == outcome(want) and got.returncode == 0


@pytest.mark.parametrize("host", [
    "\u0130stanbul.example", "\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com", "e\u0301.example",
    "\u13a0.example", "fa\u00df.de", "a_b.example", "xn--abc.example", "a\u05d0.example",
])
def test_host_names_map_as_on_linux(wine, host):
    # UTS #46 reads its mapping from the ICU data compiled into mw.exe: the name it asks a proxy
    # for, or the error, is the Linux build's.
    from test_host_names import RecordingProxy, uts46
    proxy, seen = RecordingProxy(), []
    try:
        for run in (wine.run, wine.run_linux):
            proxy.heads.clear()
            r = run("devices", MARROWICK_API=f"https://{host}:8443", MARROWICK_TOKEN="mwk_test",
                    HTTPS_PROXY=proxy.url)
            seen.append((outcome(r), [h.split("\r\n")[0] for h in proxy.heads]))
    finally:
        proxy.close()
    assert seen[0] == seen[1] and seen[0][0][0] == 1, seen
    if uts46(host):
        assert seen[0][1] == [f"CONNECT {uts46(host)}:8443 HTTP/1.1"], seen
