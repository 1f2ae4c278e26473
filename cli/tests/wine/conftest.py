"""Runs the Windows build, mw.exe, under Wine against the local service of the Linux build, and
the Linux build beside it where the two must agree byte for byte.

scripts/windows.sh sets MW_EXE (mw.exe), MW_WINE_HELPERS (the folder of the helpers' build:
ssh/ssh.exe, the stand-in ssh, and add_root.exe), MW_BIN (the Linux mw), MW_LOCAL_SERVICE and
WINEPREFIX (a prefix made for the run)."""
import json
import os
import select
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from localservice import LocalService  # noqa: E402,F401

MW_EXE = os.environ.get("MW_EXE", "")
HELPERS = os.environ.get("MW_WINE_HELPERS", "")
MW_BIN = os.environ.get("MW_BIN", "")
KEEP = object()  # leave AppData as Wine sets it

# What the environment must not bring in from outside.
_DROPPED = ("MARROWICK_API", "MARROWICK_TOKEN", "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY",
            "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "WINEPATH")


def winpath(path):
    """The Windows form of a Unix path under Wine (drive Z: is /)."""
    return "Z:" + os.path.abspath(str(path)).replace("/", "\\")


def default_sigint():
    # A run started in the background inherits an ignored SIGINT; the tests send it on purpose.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Wine:
    """Runs mw.exe (and the Linux mw, for comparison) with a clean environment."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.base = {k: v for k, v in os.environ.items() if k not in _DROPPED}
        self.base["LANG"] = "C.UTF-8"  # Wine reads command lines and paths as UTF-8 then

    def env(self, **extra):
        e = dict(self.base)
        for k, v in extra.items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = str(v)
        return e

    def argv(self, args, appdata=KEEP):
        """The command line that runs mw.exe with `args`. Wine sets AppData for every program
        it starts, so a chosen value (or none: "") is set by cmd, in front of mw.exe."""
        if appdata is KEEP:
            return ["wine", MW_EXE, *args]
        assert all(a and not set(a) & set(' "&|<>^%') for a in args), args
        line = f"set AppData={appdata}&& {winpath(MW_EXE)} {' '.join(args)}".rstrip()
        return ["wine", "cmd", "/c", line]

    def run(self, *args, input=b"", appdata=KEEP, timeout=60, **env):
        if isinstance(input, str):
            input = input.encode()
        for attempt in range(2):
            r = subprocess.run(self.argv(args, appdata), input=input, capture_output=True,
                               env=self.env(**env), timeout=timeout, preexec_fn=default_sigint)
            # Wine's cmd now and then fails to look mw.exe up under load and says so instead
            # of starting it; mw never ran, so running the same line again is the same test.
            if not (appdata is not KEEP and not r.stdout and
                    r.stderr.startswith(b"Can't recognize '") and b"mw.exe" in r.stderr):
                break
        return r

    def popen(self, *args, appdata=KEEP, **env):
        return subprocess.Popen(self.argv(args, appdata), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env(**env), preexec_fn=default_sigint)

    def run_linux(self, *args, input=b"", timeout=60, **env):
        """The Linux mw with a private home, for the output the Windows one must match."""
        home = self.tmp / "linux-home"
        home.mkdir(exist_ok=True)
        e = self.env(HOME=home, XDG_CONFIG_HOME=home / ".config", **env)
        return subprocess.run([MW_BIN, *args], input=input, capture_output=True, env=e,
                              timeout=timeout)


def read_line(stream, timeout=60):
    """One line from a program's pipe, waiting at most `timeout` seconds for it."""
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([stream], [], [], timeout)
        assert ready, f"no line within {timeout} s; got {line!r}"
        byte = os.read(stream.fileno(), 1)
        if not byte:
            break
        line += byte
    return line


def outcome(r):
    return r.returncode, r.stdout, r.stderr


@pytest.fixture
def wine(tmp_path):
    assert MW_EXE and os.path.exists(MW_EXE), "MW_EXE must name the built mw.exe"
    assert os.environ.get("WINEPREFIX"), "WINEPREFIX must name the test run's Wine prefix"
    return Wine(tmp_path)


@pytest.fixture(scope="module")
def svc():
    with LocalService(tokens=["mwk_live_0123456789abcdef"]) as s:
        yield s


def service_env(svc, **extra):
    """MARROWICK_API, MARROWICK_TOKEN and the service's CA (through SSL_CERT_FILE)."""
    e = dict(MARROWICK_API=svc.api, MARROWICK_TOKEN=svc.token, SSL_CERT_FILE=winpath(svc.ca))
    e.update(extra)
    return e


def linux_env(svc, **extra):
    e = dict(MARROWICK_API=svc.api, MARROWICK_TOKEN=svc.token, SSL_CERT_FILE=svc.ca)
    e.update(extra)
    return e


def read_json_lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]
