"""mw proxy as OpenSSH's ProxyCommand, against a real sshd on loopback standing in for the
device's port 22: a remote command, and files copied both ways with scp."""
import os
import shlex
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from localservice import LocalService  # noqa: E402
from sshd import Sshd  # noqa: E402


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    work = tmp_path_factory.mktemp("proxy-ssh")
    with Sshd(work / "sshd") as sshd, LocalService() as svc:
        svc.add_rule({"match": {"path": "/relay"}, "times": 0,
                      "websocket": {"connect": f"127.0.0.1:{sshd.port}"}})
        mw = shlex.quote(os.environ["MW_BIN"])
        config = sshd.write_client_config(
            work / "ssh_config", head=f"Host *.marrowick\n    ProxyCommand {mw} proxy %n 22\n")
        yield svc, sshd, work, config


def run(setup, *argv):
    svc, _, work, _ = setup
    return subprocess.run(argv, env=svc.env(work / "home"), capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def test_remote_command(setup):
    _, sshd, _, config = setup
    r = run(setup, "ssh", "-F", str(config), "build-01.marrowick", "echo out; echo err >&2; exit 3")
    assert (r.returncode, r.stdout, r.stderr) == (3, b"out\n", b"err\n"), r


def test_scp_both_ways(setup):
    _, _, work, config = setup
    payload = os.urandom(2 << 20)
    src, back = work / "src.bin", work / "back.bin"
    src.write_bytes(payload)
    remote = f"build-01.marrowick:{work / 'remote.bin'}"
    r = run(setup, "scp", "-q", "-F", str(config), str(src), remote)
    assert r.returncode == 0, r
    r = run(setup, "scp", "-q", "-F", str(config), remote, str(back))
    assert r.returncode == 0, r
    assert back.read_bytes() == payload
