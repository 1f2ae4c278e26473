"""mw ssh and mw ssh-config: the argv handed to ssh (through a stand-in that records it), the
descriptors it gets, the refusals, the exit status hand-back, and real ssh running the proxy
command line; whole OpenSSH sessions through a real sshd are in test_ssh_real.py."""
import json
import os
import shutil
import stat
import subprocess

import pytest

from emulation import SELF, native_only
from localservice import LocalService

DEVICES = [
    {"id": "dev-1a2b", "name": "Build-01", "status": "online", "tags": [], "last_ip": None},
    {"id": "dev-bad id", "name": "spaced", "status": "online", "tags": [], "last_ip": None},
    {"id": "", "name": "no-id", "status": "online", "tags": [], "last_ip": None},
    {"id": "dev-q\"uote", "name": "quoted", "status": "online", "tags": [], "last_ip": None},
    {"id": "dev-semi;rm", "name": "semi", "status": "online", "tags": [], "last_ip": None},
    {"id": "dev-9z9z", "name": "-lab", "status": "online", "tags": [], "last_ip": None},
    {"id": "dev-at", "name": "b@c", "status": "online", "tags": [], "last_ip": None},
]

# Device names, and the host that ssh gets for each in the destination and in HostKeyAlias:
# the name itself when it holds only letters and digits of any script, ".", "_" and "-";
# otherwise the device's id.
NAMES = [
    ("web-01.lab_2", "web-01.lab_2"),
    ("B\u00fccher_\u03a9.\u0661\u0662-x", "B\u00fccher_\u03a9.\u0661\u0662-x"),  # other scripts
    ("my dev", None),
    ('a"b', None),
    ("a;b", None),
    ("admin@evil", None),   # would log in as admin
    ("a,b", None),          # two names in known_hosts
    ("web*", None),         # patterns in known_hosts
    ("db?", None),
    ("50%d", None),
    ("ctl\x1b[31m", None),
    ("tab\there", None),
    ("", None),
    ("cafe\u0301", None),   # a combining mark is not a letter
    ("\u2460", None),       # a circled digit is not a decimal digit
    ("web\u3164", None),    # a Hangul filler is a letter that shows as nothing
    ("\uffa0db", None),
    ("-o x", None),         # a leading "-" no longer matters once the id stands in
]
NAMED = [{"id": f"dev-n{i:02d}", "name": name, "status": "online", "tags": [], "last_ip": None}
         for i, (name, _) in enumerate(NAMES)]

STAND_IN = """#!/bin/sh
for a in "$@"; do printf '%s\\0' "$a"; done > "$SSH_ARGS_FILE"
exit "${SSH_EXIT:-0}"
"""


@pytest.fixture(scope="module")
def svc():
    with LocalService(devices=DEVICES + NAMED) as s:
        yield s


@pytest.fixture
def stand_in(tmp_path):
    """A bin folder holding only a stand-in ssh, and where it records its arguments."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    ssh = bindir / "ssh"
    ssh.write_text(STAND_IN)
    ssh.chmod(ssh.stat().st_mode | stat.S_IEXEC)
    return bindir, tmp_path / "args"


def run_ssh(svc, tmp_path, stand_in, *args, exit_code=0):
    bindir, argsfile = stand_in
    env = svc.env(tmp_path / "home", PATH=f"{bindir}:/usr/bin:/bin",
                  SSH_ARGS_FILE=str(argsfile), SSH_EXIT=str(exit_code))
    r = svc.run_mw("ssh", *args, env=env)
    argv = argsfile.read_bytes().split(b"\0")[:-1] if argsfile.exists() else None
    return r, argv


def expected_argv(dest, device_id="dev-1a2b", name="Build-01", rest=()):
    mw = SELF.encode()
    return [b"-o", b'ProxyCommand="' + mw + b'" proxy ' + device_id.encode() + b" 22",
            b"-o", b"HostKeyAlias=" + name.encode() + b".marrowick", dest.encode(),
            *[a.encode() for a in rest]]


@pytest.mark.parametrize("arg, dest", [
    ("admin@build-01", "admin@Build-01"),      # the record's name, not what was typed
    ("BUILD-01", "Build-01"),
    ("dev-1a2b", "Build-01"),                  # by id
    ("root@DEV-1A", "root@Build-01"),          # by the beginning of the id
    ("@build-01", "Build-01"),                 # an empty user part adds nothing
    ("build-01.marrowick", "Build-01"),
    ("admin@-lab", "admin@-lab"),              # a user part in front makes a dash name safe
])
def test_argv_handed_to_ssh(svc, tmp_path, stand_in, arg, dest):
    want_id = "dev-9z9z" if "-lab" in arg else "dev-1a2b"
    want_name = "-lab" if "-lab" in arg else "Build-01"
    r, argv = run_ssh(svc, tmp_path, stand_in, arg)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert argv == expected_argv(dest, want_id, want_name)


def test_user_part_is_cut_at_the_first_at(svc, tmp_path, stand_in):
    # The device named b@c, whose name gives way to its id: the user stays a.
    r, argv = run_ssh(svc, tmp_path, stand_in, "a@b@c")
    assert r.returncode == 0
    assert argv == expected_argv("a@dev-at", "dev-at", "dev-at")


@pytest.mark.parametrize("user", ["", "admin@"])
@pytest.mark.parametrize("device, host",
                         [(d, host or d["id"]) for d, (_, host) in zip(NAMED, NAMES)],
                         ids=[ascii(name) for name, _ in NAMES])
def test_a_name_ssh_cannot_take_gives_way_to_the_id(svc, tmp_path, stand_in, user, device, host):
    r, argv = run_ssh(svc, tmp_path, stand_in, user + device["id"])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert argv == expected_argv(user + host, device["id"], host)


def test_ssh_arguments_follow_untouched(svc, tmp_path, stand_in):
    rest = ["-L", "800:localhost:80", "-p", "2222", "uptime", "", "a b"]
    r, argv = run_ssh(svc, tmp_path, stand_in, "build-01", *rest)
    assert r.returncode == 0
    assert argv == expected_argv("Build-01", rest=rest)  # -p does not change the port 22 asked for


@pytest.mark.parametrize("code", [1, 7, 255])
def test_ssh_exit_status_is_handed_back_silently(svc, tmp_path, stand_in, code):
    r, _ = run_ssh(svc, tmp_path, stand_in, "build-01", exit_code=code)
    assert (r.returncode, r.stdout, r.stderr) == (code, b"", b"")


@pytest.mark.parametrize("arg, message", [
    ("spaced", b'mw: device "spaced" has an id that can\'t be used with ssh: "dev-bad id"\n'),
    ("no-id", b'mw: device "no-id" has an id that can\'t be used with ssh: ""\n'),
    ("quoted", b'mw: device "quoted" has an id that can\'t be used with ssh: "dev-q\\"uote"\n'),
    ("semi", b'mw: device "semi" has an id that can\'t be used with ssh: "dev-semi;rm"\n'),
    ("-lab", b'mw: device name "-lab" can\'t be used with ssh; rename it\n'),
    ("-x@build-01", b'mw: device name "Build-01" can\'t be used with ssh; rename it\n'),
    ("nothing-here", b'mw: no device named "nothing-here" (mw devices lists them)\n'),
])
def test_refusals_start_nothing(svc, tmp_path, stand_in, arg, message):
    r, argv = run_ssh(svc, tmp_path, stand_in, arg)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", message)
    assert argv is None


# qemu-user runs the vfork that posix_spawn makes as a fork, so the child's failed exec is not
# handed back: ssh not found is a child ending with 127.
@native_only("a program that cannot be started is not reported to mw")
def test_without_ssh_on_the_path(svc, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    r = svc.run_mw("ssh", "build-01", env=svc.env(tmp_path / "home", PATH=str(empty)))
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"mw: ssh isn't installed on this computer\n")


def test_usage_and_sign_in_come_first(env):
    r = env.run("ssh")
    assert (r.status, r.stderr) == (1, b"mw: usage: mw ssh [user@]DEVICE [ssh args]\n")
    r = env.run("ssh", "build-01")
    assert (r.status, r.stderr) == (1, b"mw: not signed in: run mw login (or set MARROWICK_TOKEN)\n")


@pytest.mark.parametrize("args", [[], ["whatever", "--x"]])
def test_ssh_config_block(env, args):
    mw = SELF
    r = env.run("ssh-config", *args, env={"HOME": None, "XDG_CONFIG_HOME": None})
    assert (r.status, r.stderr) == (0, b"")
    assert r.out == ("# Marrowick: ssh DEVICE.marrowick (also scp, rsync, VS Code Remote-SSH)\n"
                     "Host *.marrowick\n"
                     f'    ProxyCommand "{mw}" proxy %n 22\n')


FD_LISTER = """#!/usr/bin/python3
import json, os
fds = {}
for fd in os.listdir("/proc/self/fd"):
    try:
        fds[fd] = os.readlink(f"/proc/self/fd/{fd}")
    except FileNotFoundError:  # the listing's own descriptor, closed by now
        pass
with open(os.environ["SSH_FDS_FILE"], "w") as f:
    json.dump(fds, f)
"""


@pytest.mark.parametrize("listener", ["api", "api_http"])
def test_ssh_gets_only_the_standard_streams(svc, tmp_path, listener):
    """The API connection mw keeps for reuse, or any other descriptor of its own, is not
    handed on to ssh."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    ssh = bindir / "ssh"
    ssh.write_text(FD_LISTER)
    ssh.chmod(0o755)
    record = tmp_path / "fds.json"
    env = svc.env(tmp_path / "home", PATH=f"{bindir}:/usr/bin:/bin", SSH_FDS_FILE=str(record),
                  MARROWICK_API=svc.ready[listener])
    r = svc.run_mw("ssh", "build-01", env=env)
    assert (r.returncode, r.stderr) == (0, b"")
    fds = json.loads(record.read_text())
    assert sorted(fds) == ["0", "1", "2"], fds


@native_only("ssh runs mw by the path it names, its own arm64 file, which needs binfmt_misc")
@pytest.mark.parametrize("folder, written", [
    ("a$(touch PWN)", r"a\$(touch PWN)"),
    ("a`touch PWN`", r"a\`touch PWN\`"),
    ("a$HOME", r"a\$HOME"),
    ("a%n", "a%%n"),
    ("a%%h", "a%%%%h"),
    ('a"b\\c\'d', r'a\"b\\c' + "'d"),  # needed no more than the double quotes before
])
def test_proxy_command_path_survives_ssh_and_its_shell(svc, tmp_path, folder, written):
    """Real ssh expands its % tokens in the proxy command and hands it to sh: mw at a path
    holding what either of them reads is run as it is, by mw ssh and by the printed block."""
    odd = tmp_path / folder
    odd.mkdir()
    mw = odd / "mw"
    shutil.copy(os.environ["MW_BIN"], mw)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    env = svc.env(tmp_path / "home", PATH="/usr/bin:/bin", SHELL="/bin/sh")
    svc.reset()
    # The relay ends each tunnel at once: ssh then gives up with 255, after the proxy ran.
    svc.add_rule({"match": {"path": "/relay"}, "times": 0,
                  "websocket": {"script": [{"close": 1000}, {"wait_close": 5000}]}})

    block = subprocess.run([str(mw), "ssh-config"], env=env, capture_output=True, timeout=30)
    quoted = f'"{tmp_path}/{written}/mw"'
    assert block.stdout.decode().splitlines()[2] == f"    ProxyCommand {quoted} proxy %n 22"
    config = tmp_path / "ssh_config"
    config.write_bytes(block.stdout + b"Host *\n    BatchMode yes\n    StrictHostKeyChecking no\n"
                       b"    UserKnownHostsFile /dev/null\n")

    for run in (["ssh", "-F", str(config), "build-01.marrowick", "true"],
                [str(mw), "ssh", "build-01", "-F", str(config), "true"]):
        before = len(svc.requests(method="POST"))
        r = subprocess.run(run, env=env, cwd=cwd, capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        assert r.returncode == 255, r
        # The proxy command was this mw, asking for port 22 on the device; nothing else ran.
        posts = svc.requests(method="POST")[before:]
        assert [(q["target"], q["body"]) for q in posts] == [
            ("/v1/devices/dev-1a2b/tcp", '{"host":"127.0.0.1","port":22}')], r.stderr
        assert not list(cwd.iterdir())
