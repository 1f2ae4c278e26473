"""mw started with standard input, output or error closed: closed input ends at once, a write
to closed output fails (a command whose output is its job then fails, rather than throwing the
data away and reporting success), and no descriptor that mw opens for itself takes its
place."""
import os
import subprocess

import pytest

from localservice import LocalService

CLOSE = {0: "<&-", 1: ">&-", 2: "2>&-"}
PROMPT = "API token (mwk_\u2026, from Settings \u2192 API tokens in the dashboard): ".encode()
TABLE = (b"NAME       STATUS   ID        TAGS\n"
         b"build-01   online   dev-1a2b  ci,linux\n"
         b"build-02   offline  dev-3c4d  \n"
         b"pi-garage  online   dev-5e6f  arm\n")


@pytest.fixture(scope="module")
def svc():
    with LocalService() as s:
        yield s


def run_closed(svc, home, fd, *args):
    """Runs mw with descriptor `fd` closed, the way a shell's `<&-` or `>&-` leaves it."""
    script = f'exec "$0" "$@" {CLOSE[fd]}'
    return subprocess.run(["/bin/sh", "-c", script, os.environ["MW_BIN"], *args],
                          env=svc.env(home), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=30)


CLOSED_STDOUT = b"mw: write /dev/stdout: bad file descriptor\n"

# The relay sends "hello", gives mw time to send what it would, then closes normally.
HELLO_THEN_CLOSE = {"script": [{"binary": "hello"}, {"wait_ms": 500}, {"close": 1000},
                               {"wait_close": 5000}]}


@pytest.mark.parametrize("fd, args, relay, status, out, err", [
    (0, ["proxy", "build-01"], HELLO_THEN_CLOSE, 0, b"hello", b""),
    (0, ["login"], None, 1, b"", PROMPT + b"mw: EOF\n"),
    (1, ["proxy", "build-01"], HELLO_THEN_CLOSE, 1, b"", CLOSED_STDOUT),
    (1, ["devices"], None, 1, b"", CLOSED_STDOUT),
    (1, ["ssh-config"], None, 1, b"", CLOSED_STDOUT),
    (2, ["proxy", "build-01"], HELLO_THEN_CLOSE, 0, b"hello", b""),
    (2, ["devices"], None, 0, TABLE, b""),
], ids=["proxy<&-", "login<&-", "proxy>&-", "devices>&-", "ssh-config>&-", "proxy2>&-",
        "devices2>&-"])
def test_a_closed_standard_stream(svc, tmp_path, fd, args, relay, status, out, err):
    svc.reset()
    if relay:
        svc.add_rule({"match": {"path": "/relay"}, "websocket": relay})
    r = run_closed(svc, tmp_path / "home", fd, *args)
    assert (r.returncode, r.stdout, r.stderr) == (status, out, err)
    if relay:
        # Nothing but the answer to the relay's close went into the tunnel.
        frames = svc.wait_websocket()["frames"]
        assert [(f["opcode"], f.get("close_code")) for f in frames] == [(8, 1000)]


def test_a_full_disk_fails_ssh_config(svc, tmp_path):
    """`mw ssh-config >>~/.ssh/config` on a full disk: the block is not saved, and mw says so."""
    with open("/dev/full", "wb") as full:
        r = subprocess.run([os.environ["MW_BIN"], "ssh-config"], env=svc.env(tmp_path / "home"),
                           stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE,
                           timeout=30)
    assert (r.returncode, r.stderr) == (1, b"mw: write /dev/stdout: no space left on device\n")
