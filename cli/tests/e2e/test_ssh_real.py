"""mw ssh and the mw ssh-config block with real OpenSSH (ssh, scp, rsync) through the local
service's relay to a real sshd on loopback."""
import os
import subprocess

import pytest

from emulation import native_only
from localservice import DEFAULT_DEVICES, LocalService
from sshd import Sshd

# ssh runs mw proxy by the path that mw ssh and mw ssh-config name: where that is an arm64 file
# under an emulator, only binfmt_misc would run it. test_proxy_ssh.py runs real OpenSSH with
# the emulated mw as its ProxyCommand.
pytestmark = native_only("ssh runs mw by the path it names, its own arm64 file, which needs "
                         "binfmt_misc")


# Devices whose names ssh could not take as they are.
ODD = {"dev-odd1": "my dev", "dev-odd2": 'a"b', "dev-odd3": "a;b", "dev-odd4": "nobody@else"}


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    work = tmp_path_factory.mktemp("ssh")
    odd = [{"id": i, "name": n, "status": "online", "tags": []} for i, n in ODD.items()]
    with Sshd(work / "sshd") as sshd, LocalService(devices=DEFAULT_DEVICES + odd) as svc:
        # The devices' port 22 is this sshd.
        svc.add_rule({"match": {"path": "/relay"}, "times": 0,
                      "websocket": {"connect": f"127.0.0.1:{sshd.port}"}})
        yield svc, sshd, work


def mw_ssh(setup, *args):
    svc, sshd, work = setup
    config = sshd.write_client_config(work / "client_config")
    env = svc.env(work / "home")
    return svc.run_mw("ssh", *args[:1], "-F", str(config), *args[1:], env=env, timeout=60)


def test_runs_a_remote_command_and_hands_back_its_status(setup):
    svc, sshd, _ = setup
    r = mw_ssh(setup, f"{sshd.user}@build-01", "echo hello from $(hostname) >&2; echo out; exit 0")
    assert r.returncode == 0, r
    assert r.stdout == b"out\n"
    r = mw_ssh(setup, f"{sshd.user}@build-01", "exit 7")
    assert (r.returncode, r.stdout) == (7, b""), r
    # The host key was recorded under the device's alias, not under 127.0.0.1.
    assert b"build-01.marrowick" in sshd.known_hosts.read_bytes()


@pytest.mark.parametrize("device", ODD)
def test_a_device_whose_name_ssh_cannot_take_is_reached_by_its_id(setup, device):
    svc, sshd, _ = setup
    # No user part: the one the client configuration names logs in, whatever the name holds.
    r = mw_ssh(setup, device, "echo in")
    assert (r.returncode, r.stdout) == (0, b"in\n"), r
    assert f"{device}.marrowick ".encode() in sshd.known_hosts.read_bytes()


def test_ssh_failing_itself_gives_255(setup):
    svc, sshd, _ = setup
    r = mw_ssh(setup, "nobody-such-user@build-01", "true")
    assert r.returncode == 255
    assert not r.stderr.startswith(b"mw:")


def test_ssh_config_block_serves_ssh_scp_and_rsync(setup):
    svc, sshd, work = setup
    block = svc.run_mw("ssh-config", env=svc.env(work / "home")).stdout.decode()
    config = sshd.write_client_config(work / "plain_config", head=block)
    env = svc.env(work / "home")
    ssh = ["ssh", "-F", str(config)]

    r = subprocess.run([*ssh, "build-01.marrowick", "echo via-block"], env=env, capture_output=True,
                       timeout=60, stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stdout) == (0, b"via-block\n"), r

    payload = os.urandom(300_000)
    src = work / "payload.bin"
    src.write_bytes(payload)
    dst = work / "copied-by-scp.bin"
    r = subprocess.run(["scp", "-q", "-F", str(config), str(src), f"pi-garage.marrowick:{dst}"],
                       env=env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r
    assert dst.read_bytes() == payload

    dst2 = work / "copied-by-rsync.bin"
    r = subprocess.run(["rsync", "-e", f"ssh -F {config}", str(src), f"build-01.marrowick:{dst2}"],
                       env=env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r
    assert dst2.read_bytes() == payload
