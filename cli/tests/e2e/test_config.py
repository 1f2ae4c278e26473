"""Which API URL and which token mw uses, from the configuration file and the environment."""
import functools
import json

import pytest

from localservice import LocalService, user_config_dir

FILE_TOKEN, ENV_TOKEN = "file-token-1", "env-token-2"
NOT_SIGNED_IN = "mw: not signed in: run mw login (or set MARROWICK_TOKEN)\n"
DEFAULT_URL = '"https://api.marrowick.com/v1/devices"'


@pytest.fixture(scope="module")
def svc():
    with LocalService(tokens=[FILE_TOKEN, ENV_TOKEN]) as s:
        yield s


def config(api, token):
    return json.dumps({"api": api, "token": token})


# (file content or None, environment, expected) where expected is either
# ("request", listener, target, token), ("error", whole error line or its start) or
# ("refused", whole error line), with nothing sent. {api}, {alt}, {http} in strings stand for
# the service's listeners, {file} for the configuration file.
CASES = {
    "nothing": (None, {}, ("error", NOT_SIGNED_IN)),
    "file only": (config("{api}", FILE_TOKEN), {}, ("request", "api", "/v1/devices", FILE_TOKEN)),
    "env API wins over the file": (config("{api}", FILE_TOKEN), {"MARROWICK_API": "{alt}"},
                                   ("request", "api_alt", "/v1/devices", FILE_TOKEN)),
    "env token wins over the file": (config("{api}", FILE_TOKEN), {"MARROWICK_TOKEN": ENV_TOKEN},
                                     ("request", "api", "/v1/devices", ENV_TOKEN)),
    "env only": (None, {"MARROWICK_API": "{alt}", "MARROWICK_TOKEN": ENV_TOKEN},
                 ("request", "api_alt", "/v1/devices", ENV_TOKEN)),
    "empty env counts as unset": (config("{alt}", FILE_TOKEN),
                                  {"MARROWICK_API": "", "MARROWICK_TOKEN": ""},
                                  ("request", "api_alt", "/v1/devices", FILE_TOKEN)),
    "member names ignore case": ('{"API": "{api}", "Token": "%s"}' % FILE_TOKEN, {},
                                 ("request", "api", "/v1/devices", FILE_TOKEN)),
    "last case variant wins": ('{"api": "{alt}", "token": "x", "TOKEN": "%s"}' % FILE_TOKEN, {},
                               ("request", "api_alt", "/v1/devices", FILE_TOKEN)),
    "lone surrogate escape": ('{"api": "{api}", "token": "%s", "note": "\\ud800"}' % FILE_TOKEN,
                              {}, ("request", "api", "/v1/devices", FILE_TOKEN)),
    "trailing slashes go": (config("{api}///", FILE_TOKEN), {},
                            ("request", "api", "/v1/devices", FILE_TOKEN)),
    "env trailing slashes go": (None, {"MARROWICK_API": "{http}///", "MARROWICK_TOKEN": ENV_TOKEN},
                                ("request", "api_http", "/v1/devices", ENV_TOKEN)),
    "base path kept": (None, {"MARROWICK_API": "{api}/base/", "MARROWICK_TOKEN": ENV_TOKEN},
                       ("request", "api", "/base/v1/devices", ENV_TOKEN)),
    "null token": (config("{api}", None), {}, ("error", NOT_SIGNED_IN)),
    "number token": (config("{api}", 123), {}, ("error", NOT_SIGNED_IN)),
    "empty token in file": (config("{api}", ""), {}, ("error", NOT_SIGNED_IN)),
    "blank token is a token": (None, {"MARROWICK_API": "{api}", "MARROWICK_TOKEN": " "},
                               ("request", "api", "/v1/devices", " ")),
    # a file that breaks the reading rules gives nothing, not even its valid api
    "trailing comma": ('{"api": "{alt}",}', {"MARROWICK_TOKEN": ENV_TOKEN},
                       ("error", f"mw: GET {DEFAULT_URL}: proxy ")),
    "comment": ('// hi\n{"api": "{alt}"}', {"MARROWICK_TOKEN": ENV_TOKEN},
                ("error", f"mw: GET {DEFAULT_URL}: proxy ")),
    "byte-order mark": ('\ufeff{"api": "{alt}"}', {"MARROWICK_TOKEN": ENV_TOKEN},
                        ("error", f"mw: GET {DEFAULT_URL}: proxy ")),
    "api of the wrong kind": ('{"api": 5, "token": "%s"}' % FILE_TOKEN, {},
                              ("error", f"mw: GET {DEFAULT_URL}: proxy ")),
    "empty api": (config("", FILE_TOKEN), {}, ("error", 'mw: GET "/v1/devices": invalid URL')),
    "only slashes": (None, {"MARROWICK_API": "///", "MARROWICK_TOKEN": ENV_TOKEN},
                     ("error", 'mw: GET "/v1/devices": invalid URL')),
    # the request paths go after the base URL: a query or a fragment would take them in
    "env API with a query": (None, {"MARROWICK_API": "{api}?x", "MARROWICK_TOKEN": ENV_TOKEN},
                             ("refused", 'mw: MARROWICK_API: invalid API base URL "{api}?x": '
                              '"?" would put the request paths in its query\n')),
    "env API with a fragment": (config("{api}", FILE_TOKEN), {"MARROWICK_API": "{api}/#x/"},
                                ("refused", 'mw: MARROWICK_API: invalid API base URL '
                                 '"{api}/#x/": "#" would put the request paths in its fragment, '
                                 "which is never sent\n")),
    "file API with a fragment": (config("{api}#", FILE_TOKEN), {},
                                 ("refused", 'mw: {file}: invalid API base URL "{api}#": "#" '
                                  "would put the request paths in its fragment, which is never "
                                  "sent\n")),
    "file API with a query, env API fine": (config("{api}?x", FILE_TOKEN),
                                            {"MARROWICK_API": "{alt}"},
                                            ("request", "api_alt", "/v1/devices", FILE_TOKEN)),
    "file API with a query, no token": (config("{api}?x", None), {}, ("error", NOT_SIGNED_IN)),
}


@pytest.mark.parametrize("name", CASES)
def test_config_sources(svc, tmp_path, name):
    content, env, want = CASES[name]
    listeners = {"api": svc.api, "alt": svc.api_alt, "http": svc.api_http}
    home = tmp_path / "home"
    path = user_config_dir(home) / "marrowick" / "cli.json"
    listeners["file"] = str(path)
    run_env = svc.env(home)
    del run_env["MARROWICK_API"], run_env["MARROWICK_TOKEN"]
    # The default API is never reached: its requests go to the service's plain listener as a
    # proxy, which refuses the tunnel, so the error names the URL that was used.
    run_env["HTTPS_PROXY"] = svc.api_http
    fill = lambda text: functools.reduce(lambda t, kv: t.replace("{%s}" % kv[0], kv[1]),
                                         listeners.items(), text)
    run_env.update({k: fill(v) for k, v in env.items()})
    if content is not None:
        path.parent.mkdir(parents=True)
        path.write_text(fill(content), encoding="utf-8")
    run_env["NO_PROXY"] = "127.0.0.1"
    svc.reset()
    p = svc.run_mw("devices", env=run_env)
    if want[0] == "refused":
        assert (p.returncode, p.stdout, p.stderr.decode()) == (1, b"", fill(want[1]))
        assert svc.requests() == []
        return
    if want[0] == "error":
        assert p.returncode == 1 and p.stdout == b"", p
        assert p.stderr.decode().startswith(want[1]), p.stderr
        assert FILE_TOKEN not in p.stderr.decode() and ENV_TOKEN not in p.stderr.decode()
        if want[1] == NOT_SIGNED_IN:
            assert svc.requests() == []
        return
    _, listener, target, token = want
    reqs = svc.requests(path=target)
    assert [(r["listener"], r["target"]) for r in reqs] == [(listener, target)], svc.log()
    auth = [v for k, v in reqs[0]["headers"] if k.lower() == "authorization"]
    assert auth == [f"Bearer {token}".rstrip()]  # the service trims a header's end
