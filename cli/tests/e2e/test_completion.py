"""bash completion: the command words, and the device names from the local service after ssh,
proxy and forward.

The completion function runs in a real bash, as bash-completion calls it (COMP_WORDS and
COMP_CWORD set), on a pty that is its controlling terminal, so anything it wrote to the
terminal, through its standard streams or /dev/tty, would show. MW_BASH_COMPLETION names the
script (the source file, or the installed one).
"""
import fcntl
import os
import select
import socket
import subprocess
import termios

import pytest

from localservice import LocalService

SCRIPT = os.environ.get("MW_BASH_COMPLETION", "")
MW = os.environ.get("MW_BIN", "")

# Sources the script, sets what bash-completion sets, calls the function and writes COMPREPLY
# to the file $MW_REPLY, one word a line.
DRIVER = r"""
source "$1" || exit 9
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
_mw
status=$?
for word in "${COMPREPLY[@]}"; do printf '%s\n' "$word"; done >"$MW_REPLY"
exit $status
"""

WORDS = ["login", "devices", "ls", "ssh", "proxy", "forward", "ssh-config", "help", "version"]


def _set_controlling_tty(fd):
    def preexec():
        os.setsid()
        fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
    return preexec


def _drain(fd):
    data = b""
    while select.select([fd], [], [], 0)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: every slave end is closed
            break
        if not chunk:
            break
        data += chunk
    return data


def complete(env, line, program=None):
    """Completes `line` (its last word is the one being completed, "" after a final blank),
    with mw typed as `program` (by default the binary's path); returns (status, the words
    offered, what reached the terminal)."""
    assert SCRIPT and os.path.isfile(SCRIPT), "MW_BASH_COMPLETION must name the script"
    words = line.split(" ")
    words[0] = program or MW
    reply = env.home.parent / "reply"
    e = dict(env.vars, MW_REPLY=str(reply))
    master, slave = os.openpty()
    try:
        proc = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "bash", SCRIPT, *words],
                              stdin=slave, stdout=slave, stderr=slave, env=e, timeout=30,
                              preexec_fn=_set_controlling_tty(slave))
        os.close(slave)
        slave = None
        terminal = _drain(master)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    offered = reply.read_text().splitlines() if reply.exists() else None
    return proc.returncode, offered, terminal


@pytest.fixture(scope="module")
def service():
    with LocalService() as s:
        yield s


@pytest.fixture
def signed_in(env, service):
    service.reset()
    service.set_devices([
        {"id": "dev-1a2b", "name": "build-01", "status": "online", "tags": ["ci"]},
        {"id": "dev-3c4d", "name": "build-02", "status": "offline", "tags": []},
        {"id": "dev-5e6f", "name": "pi-garage", "status": "online", "tags": ["arm"]},
        {"id": "dev-7a8b", "name": "my box", "status": "online", "tags": []},
        {"id": "dev-9c0d", "name": "café-ünï", "status": "online", "tags": []},
    ])
    env.vars.update(MARROWICK_API=service.api, MARROWICK_TOKEN=service.token,
                    SSL_CERT_FILE=service.ca)
    return env


ALL_NAMES = ["build-01", "build-02", "pi-garage", "my\\ box", "café-ünï"]


@pytest.mark.parametrize("line, offered", [
    ("mw ", WORDS),
    ("mw s", ["ssh", "ssh-config"]),
    ("mw ssh-", ["ssh-config"]),
    ("mw l", ["login", "ls"]),
    ("mw v", ["version"]),
    ("mw -", ["-h", "--help", "--version"]),
    ("mw --v", ["--version"]),
    ("mw Ssh", []),
    ("mw devices ", []),
    ("mw ssh-config ", []),
])
def test_command_words(env, line, offered):
    # No service and no token: command words never ask it anything.
    assert complete(env, line) == (0, offered, b"")


@pytest.mark.parametrize("line, offered", [
    ("mw ssh ", ALL_NAMES),
    ("mw ssh b", ["build-01", "build-02"]),
    ("mw ssh root@", ["root@" + n for n in ALL_NAMES]),
    ("mw ssh root@pi", ["root@pi-garage"]),
    ("mw ssh a@b@", []),  # the user part ends at the first "@"; no name starts with "b@"
    ("mw ssh @bu", ["@build-01", "@build-02"]),
    ("mw ssh my", ["my\\ box"]),
    ("mw ssh caf", ["café-ünï"]),
    ("mw forward ", ALL_NAMES),
    ("mw forward build-0", ["build-01", "build-02"]),
    ("mw forward root@", []),  # only ssh takes a user
    ("mw proxy pi", ["pi-garage"]),
    ("mw proxy x", []),
    # Past the device: the port target, the proxy port and ssh's own arguments.
    ("mw forward build-01 ", []),
    ("mw proxy build-01 ", []),
    ("mw ssh build-01 ", []),
])
def test_device_names_from_the_service(signed_in, line, offered):
    assert complete(signed_in, line) == (0, offered, b"")


def test_device_table_is_asked_for_only_where_names_go(signed_in, service):
    for line in ["mw ", "mw devices ", "mw forward build-01 ", "mw ssh build-01 -i "]:
        complete(signed_in, line)
    assert service.requests("GET", "/v1/devices") == []
    complete(signed_in, "mw proxy ")
    assert len(service.requests("GET", "/v1/devices")) == 1


def test_mw_from_path(signed_in):
    bin_dir = os.path.dirname(MW)
    signed_in.vars["PATH"] = bin_dir + os.pathsep + signed_in.vars["PATH"]
    offered = ["root@build-01", "root@build-02"]
    assert complete(signed_in, "mw ssh root@b", program="mw") == (0, offered, b"")


@pytest.mark.parametrize("case", ["unreachable", "not signed in", "refused token", "server error",
                                  "stalled", "not json"])
def test_nothing_when_devices_fail(env, service, case):
    service.reset()
    env.vars.update(MARROWICK_API=service.api, MARROWICK_TOKEN=service.token,
                    SSL_CERT_FILE=service.ca)
    if case == "unreachable":
        # A port that was free a moment ago: nothing listens there.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env.vars["MARROWICK_API"] = f"https://127.0.0.1:{port}"
    elif case == "not signed in":
        del env.vars["MARROWICK_TOKEN"]
    elif case == "refused token":
        env.vars["MARROWICK_TOKEN"] = "mwk_wrong_secret_token"
    elif case == "server error":
        service.add_rule({"match": {"path": "/v1/devices"}, "times": 0, "status": 500,
                          "body": '{"error":"database on fire"}'})
    elif case == "stalled":
        # The answer never finishes: the completion gives up after its bounded wait.
        service.add_rule({"match": {"path": "/v1/devices"}, "times": 0, "status": 200, "stall_after": 5,
                          "body": '{"devices":[{"id":"d","name":"late"}]}'})
    elif case == "not json":
        service.add_rule({"match": {"path": "/v1/devices"}, "times": 0, "status": 200, "body": "NAME STATUS"})
    for line in ["mw ssh ", "mw ssh root@", "mw forward "]:
        assert complete(env, line) == (0, [], b""), line
