"""mw.exe ssh and ssh-config: the system's ssh (a stand-in ssh.exe on Wine's search path) gets
the same argument vector as on Linux, its status comes back, and Ctrl-C is left to it."""
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import HELPERS, MW_EXE, read_json_lines, read_line, service_env, winpath

ID = "dev-1a2b"


def quoted(path):
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def stand_in(wine, status=0, **extra):
    """The environment that puts the stand-in ssh.exe on Wine's search path."""
    log = wine.tmp / "ssh-args"
    e = dict(WINEPATH=winpath(os.path.join(HELPERS, "ssh")), FAKE_SSH_LOG=winpath(log),
             FAKE_SSH_STATUS=status)
    e.update(extra)
    return log, e


def linux_stand_in(wine, status):
    """A stand-in ssh for the Linux mw, recording its arguments the same way."""
    folder = wine.tmp / "linux-bin"
    folder.mkdir(exist_ok=True)
    log = wine.tmp / "linux-ssh-args"
    script = folder / "ssh"
    script.write_text("#!/usr/bin/python3\nimport json, sys\n"
                      f"with open({str(log)!r}, 'w') as f:\n"
                      "    f.writelines(json.dumps(a, ensure_ascii=False) + '\\n' for a in sys.argv)\n"
                      f"sys.exit({status})\n")
    script.chmod(0o755)
    return log, {"PATH": f"{folder}:/usr/bin:/bin"}


# Blanks, quotes, backslashes before a quote and at the end, an empty argument, a tab, and
# characters outside ASCII: each must arrive as it was given.
ARGS = ["-L", "800:localhost:80", "two words", 'say "hi"', "", "trailing\\", 'a\\"b',
        "back\\\\slash \\\\", "tab\there", "caf\u00e9 \u2192"]


@pytest.mark.parametrize("status", [0, 7, 255])
def test_argument_vector_and_status_as_on_linux(wine, svc, status):
    log, env = stand_in(wine, status)
    r = wine.run("ssh", "admin@BUILD-01", *ARGS, **service_env(svc), **env)
    assert (r.returncode, r.stdout, r.stderr) == (status, b"", b"")
    got = read_json_lines(log)
    linux_log, linux_env = linux_stand_in(wine, status)
    want = wine.run_linux("ssh", "admin@BUILD-01", *ARGS, MARROWICK_API=svc.api,
                          MARROWICK_TOKEN=svc.token, SSL_CERT_FILE=svc.ca, **linux_env)
    assert want.returncode == status, want
    expected = read_json_lines(linux_log)
    # The same vector but for the path of the executable in the proxy command.
    assert expected[2] == f"ProxyCommand={quoted(os.environ['MW_BIN'])} proxy {ID} 22"
    expected[2] = f"ProxyCommand={quoted(winpath(MW_EXE))} proxy {ID} 22"
    # The Linux stand-in is a script: its first argument is its path.
    assert got[0] == "ssh" and got[1:] == expected[1:]
    assert got[1:6] == ["-o", expected[2], "-o", "HostKeyAlias=build-01.marrowick",
                        "admin@build-01"]


def test_no_ssh_on_the_search_path(wine, svc):
    r = wine.run("ssh", "build-01", **service_env(svc))
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"mw: ssh isn't installed on this computer\n")


@pytest.mark.parametrize("where", [
    os.path.join("Program Files", "Marrowick"),  # where installers put it, blank included
    "a$b",  # no shell reads the line, so nothing is escaped for one
    "a`b",
])
def test_proxy_command_runs_as_windows_openssh_runs_it(wine, svc, tmp_path, where):
    # The stand-in starts the ProxyCommand as Windows' OpenSSH does, and mw proxy carries the
    # device's greeting back.
    folder = tmp_path / where
    folder.mkdir(parents=True)
    exe = folder / "mw.exe"
    shutil.copy(MW_EXE, exe)
    svc.reset()
    svc.add_rule({"match": {"path": "/relay"},
                  "websocket": {"script": [{"binary": "SSH-2.0-device\r\n"}, {"close": 1000},
                                           {"wait_close": 5000}]}})
    log, env = stand_in(wine, 0, FAKE_SSH_PROXY="1")
    r = subprocess.run(["wine", str(exe), "ssh", "build-01"], capture_output=True, timeout=120,
                       env=wine.env(**service_env(svc), **env))
    assert (r.returncode, r.stderr) == (0, b""), r
    assert (log.parent / (log.name + ".proxy")).read_bytes() == b"SSH-2.0-device\r\nexit 0\n"
    assert read_json_lines(log)[2] == f"ProxyCommand={quoted(winpath(exe))} proxy {ID} 22"
    [ws] = svc.websockets()
    assert (ws["device"], ws["host"], ws["port"]) == (ID, "127.0.0.1", 22)
    block = subprocess.run(["wine", str(exe), "ssh-config"], capture_output=True, timeout=120,
                           env=wine.env())
    assert block.stdout.decode().splitlines()[2] == (
        f"    ProxyCommand {quoted(winpath(exe))} proxy %n 22")


def test_ssh_config_block(wine):
    r = wine.run("ssh-config", "ignored")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == (
        "# Marrowick: ssh DEVICE.marrowick (also scp, rsync, VS Code Remote-SSH)\n"
        "Host *.marrowick\n"
        f"    ProxyCommand {quoted(winpath(MW_EXE))} proxy %n 22\n").encode()


def wait_for(path, timeout=60):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} did not appear"
        time.sleep(0.05)


def test_ctrl_c_is_ignored_while_ssh_runs(wine, svc):
    release = wine.tmp / "release"
    log, env = stand_in(wine, 3, FAKE_SSH_WAIT=winpath(release))
    proc = wine.popen("ssh", "build-01", **service_env(svc), **env)
    try:
        wait_for(log.parent / (log.name + ".ready"))
        proc.send_signal(signal.SIGINT)  # Wine hands it to the program as Ctrl-C
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=3)
        release.touch()
        out, err = proc.communicate(timeout=60)
    finally:
        release.touch()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out, err) == (3, b"", b"")


def test_ctrl_c_ends_other_commands(wine, svc):
    # The same signal ends mw forward at once: it reaches the program, which ssh ignores.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = wine.popen("forward", "build-01", f"{port}:22", **service_env(svc))
    try:
        banner = read_line(proc.stderr)
        assert banner.startswith(f"Forwarding 127.0.0.1:{port} ".encode())
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (out, err) == (b"", b"")
