"""mw login: reading the token, the form check, the service's confirmation, the saved file."""
import json
import os
import select
import signal
import subprocess
import termios
import time

import pytest

from localservice import LocalService, user_config_dir

TOKEN = "mwk_live_0123456789abcdef"
PROMPT = "API token (mwk_\u2026, from Settings \u2192 API tokens in the dashboard): ".encode()
NOT_A_TOKEN = b"mw: that isn't an API token; they start with mwk_\n"


@pytest.fixture(scope="module")
def svc():
    with LocalService(tokens=[TOKEN, "mwk_"]) as s:
        yield s


@pytest.fixture
def home(tmp_path):
    return tmp_path / "home"


def login(svc, home, input, **env):
    e = svc.env(home, **env)
    e.pop("MARROWICK_TOKEN", None)
    return svc.run_mw("login", env=e, input=input)


def config_file(home):
    return user_config_dir(home) / "marrowick" / "cli.json"


def saved(api, token):
    return f'{{\n  "api": "{api}",\n  "token": "{token}"\n}}'.encode()


@pytest.mark.parametrize("typed", [
    TOKEN + "\n", TOKEN, "  " + TOKEN + " \t\r\n", "\u00a0" + TOKEN + "\u3000\n",
    TOKEN + "\nsecond line\n",
])
def test_token_is_read_trimmed_checked_and_saved(svc, home, typed):
    svc.reset()
    r = login(svc, home, typed.encode())
    path = config_file(home)
    assert r.returncode == 0, r
    assert r.stdout == b""
    assert r.stderr == PROMPT + f"Signed in as dev@marrowick.test (Local). Saved to {path}\n".encode()
    assert path.read_bytes() == saved(svc.api, TOKEN)
    assert (path.stat().st_mode & 0o777, path.parent.stat().st_mode & 0o777) == (0o600, 0o700)
    me = svc.requests(path="/v1/me")
    assert len(me) == 1
    headers = {k.lower(): v for k, v in me[0]["headers"]}
    assert headers["authorization"] == "Bearer " + TOKEN
    assert not [f for f in os.listdir(path.parent) if f != "cli.json"]  # no temporary left


@pytest.mark.parametrize("typed, message", [
    (b"", b"mw: EOF\n"),
    (b"\n", NOT_A_TOKEN),
    (b"   \r\n", NOT_A_TOKEN),
    (b"MWK_" + TOKEN[4:].encode() + b"\n", NOT_A_TOKEN),   # the prefix is case-sensitive
    (b"mw_k\n", NOT_A_TOKEN),
    (b"mwk\n", NOT_A_TOKEN),
])
def test_bad_input_is_refused_before_any_request(svc, home, typed, message):
    svc.reset()
    r = login(svc, home, typed)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", PROMPT + message)
    assert svc.requests() == []
    assert not config_file(home).exists()


# A base URL that would take the request paths into a query or a fragment is refused before the
# prompt: the token would go to some other resource.
@pytest.mark.parametrize("suffix, why", [
    ("?x", '"?" would put the request paths in its query'),
    ("#x", '"#" would put the request paths in its fragment, which is never sent'),
])
def test_api_variable_with_a_query_or_fragment_is_refused(svc, home, suffix, why):
    svc.reset()
    api = svc.api + suffix
    r = login(svc, home, (TOKEN + "\n").encode(), MARROWICK_API=api)
    assert (r.returncode, r.stdout, r.stderr.decode()) == \
        (1, b"", f'mw: MARROWICK_API: invalid API base URL "{api}": {why}\n')
    assert svc.requests() == [] and not config_file(home).exists()


def test_the_bare_prefix_goes_to_the_service(svc, home):
    svc.reset()
    r = login(svc, home, b"mwk_\n")
    assert r.returncode == 0, r
    assert config_file(home).read_bytes() == saved(svc.api, "mwk_")


def test_refused_token_leaves_the_old_file_alone(svc, home):
    path = config_file(home)
    path.parent.mkdir(parents=True)
    old = b'{"api":"https://old.example","token":"mwk_old","other":1}'
    path.write_bytes(old)
    r = login(svc, home, b"mwk_wrong\n")
    assert (r.returncode, r.stderr) == (1, PROMPT + b"mw: invalid API token\n")
    assert path.read_bytes() == old


def test_new_sign_in_replaces_the_whole_file(svc, home):
    path = config_file(home)
    path.parent.mkdir(parents=True)
    path.write_bytes(b'{"api":"https://old.example","token":"mwk_old","other":1}')
    r = login(svc, home, (TOKEN + "\n").encode())
    assert r.returncode == 0, r
    assert path.read_bytes() == saved(svc.api, TOKEN)


def test_api_variable_is_used_without_trailing_slashes_and_saved(svc, home):
    r = login(svc, home, (TOKEN + "\n").encode(), MARROWICK_API=svc.api + "///",
              MARROWICK_TOKEN="mwk_ignored")
    assert r.returncode == 0, r
    assert config_file(home).read_bytes() == saved(svc.api, TOKEN)
    # Later runs use the saved URL without the variable.
    e = svc.env(home)
    e.pop("MARROWICK_API")
    e.pop("MARROWICK_TOKEN")
    r = svc.run_mw("devices", env=e)
    assert r.returncode == 0, r


def test_answer_without_user_or_org_still_signs_in(svc, home):
    svc.add_rule({"match": {"path": "/v1/me"}, "status": 200, "body": '{"user":null}'})
    r = login(svc, home, (TOKEN + "\n").encode())
    assert r.returncode == 0, r
    assert r.stderr.endswith(b"Signed in as  (). Saved to " + str(config_file(home)).encode() + b"\n")


@pytest.mark.parametrize("user, org, shown", [
    ("a\x1b]0;owned\x07\x1b[2J@x", "\u009b31mOrg\u202e\n",
     r"a\x1b]0;owned\a\x1b[2J@x (\u009b31mOrg\u202e\n)"),
    ("web\u3164@x", "Acme\tInc\ufe0f", r"web\u3164@x (Acme\tInc\ufe0f)"),  # invisible ones
    ("\u00fc@b\u00fccher.test", "B\u00fccher \u2192 \"GmbH\"",
     "\u00fc@b\u00fccher.test (B\u00fccher \u2192 \"GmbH\")"),  # printable: as it is
])
def test_confirmation_shows_the_service_text_escaped(svc, home, user, org, shown):
    """The e-mail and the organisation come from the service: shown as the device table shows
    a cell, so that nothing in them reaches the terminal as a control."""
    svc.reset()
    svc.add_rule({"match": {"path": "/v1/me"}, "status": 200,
                  "body": json.dumps({"user": {"email": user}, "org": {"name": org}})})
    r = login(svc, home, (TOKEN + "\n").encode())
    assert r.returncode == 0, r
    assert r.stderr == PROMPT + f"Signed in as {shown}. Saved to {config_file(home)}\n".encode()


def test_directory_that_cannot_be_made(svc, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    blocker = user_config_dir(home)
    blocker.parent.mkdir(parents=True, exist_ok=True)
    blocker.write_text("a file where the directory should be")
    r = login(svc, home, (TOKEN + "\n").encode())
    assert r.returncode == 1
    assert r.stderr.startswith(PROMPT + b"mw: mkdir ")


def read_until(fd, want, timeout=20):
    data = b""
    end = time.time() + timeout
    while want not in data and time.time() < end:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    return data


@pytest.mark.parametrize("typed, status", [(TOKEN, 0), ("not-a-token", 1)])
def test_terminal_does_not_show_the_token_and_echoes_again_after(svc, home, typed, status):
    master, slave = os.openpty()
    e = svc.env(home)
    e.pop("MARROWICK_TOKEN")
    p = subprocess.Popen([os.environ["MW_BIN"], "login"], stdin=slave, stdout=slave, stderr=slave,
                         env=e)
    try:
        shown = read_until(master, b"dashboard): ")
        os.write(master, typed.encode() + b"\n")
        p.wait(timeout=30)
        shown += read_until(master, b"\n", timeout=1)
        assert p.returncode == status
        assert typed.encode() not in shown
        assert termios.tcgetattr(slave)[3] & termios.ECHO
    finally:
        p.kill()
        os.close(master)
        os.close(slave)


def controlling_terminal():
    """For Popen with start_new_session: the child's standard input becomes its controlling
    terminal, so that keys typed there signal it; and it leaves no core file."""
    import fcntl
    import resource
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.mark.parametrize("key, sig", [
    (b"\x03", signal.SIGINT),    # Ctrl-C
    (b"\x1c", signal.SIGQUIT),   # Ctrl-backslash
    (None, signal.SIGTERM),      # kill
    (None, signal.SIGHUP),
])
def test_a_signal_at_the_prompt_turns_echo_back_on(svc, home, key, sig):
    master, slave = os.openpty()
    e = svc.env(home)
    e.pop("MARROWICK_TOKEN")
    p = subprocess.Popen([os.environ["MW_BIN"], "login"], stdin=slave, stdout=slave, stderr=slave,
                         env=e, start_new_session=True,
                         preexec_fn=controlling_terminal)
    try:
        assert b"dashboard): " in read_until(master, b"dashboard): ")
        os.write(master, b"mwk_half")
        if key:
            os.write(master, key)
        else:
            p.send_signal(sig)
        # Ended by the signal itself, as without the prompt, and the terminal echoes again.
        assert p.wait(timeout=30) == -sig
        assert termios.tcgetattr(slave)[3] & termios.ECHO
        assert not config_file(home).exists()
    finally:
        p.kill()
        os.close(master)
        os.close(slave)
