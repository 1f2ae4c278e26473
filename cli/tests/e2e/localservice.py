"""Starts marrowick-local (the local Marrowick service) for end-to-end tests.

The service runs on free loopback ports with a CA made fresh for each run, and is stopped when
the test ends, failed or not. Binaries come from MW_LOCAL_SERVICE (the service) and MW_BIN (mw).
See tools/local-service/README.md for the rule and log formats.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

DEFAULT_TOKEN = "test-token-0123456789"

DEFAULT_DEVICES = [
    {"id": "dev-1a2b", "name": "build-01", "status": "online", "tags": ["ci", "linux"],
     "last_ip": "10.0.0.11"},
    {"id": "dev-3c4d", "name": "build-02", "status": "offline", "tags": [], "last_ip": None},
    {"id": "dev-5e6f", "name": "pi-garage", "status": "online", "tags": ["arm"],
     "last_ip": "10.0.0.12"},
]

START_TIMEOUT = 20


def _env_path(name):
    path = os.environ.get(name)
    if not path:
        raise RuntimeError(f"{name} is not set (path of the built binary)")
    return path


def user_config_dir(home, xdg_config_home=None):
    """The per-user configuration directory that mw finds under HOME `home`: on macOS
    ~/Library/Application Support, elsewhere `xdg_config_home` when given, or ~/.config."""
    if sys.platform == "darwin":
        return pathlib.Path(home) / "Library" / "Application Support"
    return pathlib.Path(xdg_config_home or pathlib.Path(home) / ".config")


class ServiceError(RuntimeError):
    pass


class LocalService:
    """One running marrowick-local. Use as a context manager, or start()/stop()."""

    def __init__(self, tokens=(DEFAULT_TOKEN,), devices=DEFAULT_DEVICES, relay_scheme="wss",
                 extra_args=(), state_dir=None, binary=None):
        self.tokens = list(tokens)
        self.token = self.tokens[0]
        self.devices = devices
        self.relay_scheme = relay_scheme
        self.extra_args = list(extra_args)
        self.binary = binary or _env_path("MW_LOCAL_SERVICE")
        self._own_state = state_dir is None
        self.state_dir = state_dir or tempfile.mkdtemp(prefix="mw-local-")
        self.proc = None
        self.ready = None
        self._stderr = []

    # Start and stop.

    def start(self):
        os.makedirs(self.state_dir, exist_ok=True)
        devices_file = os.path.join(self.state_dir, "devices.json")
        with open(devices_file, "w") as f:
            json.dump(self.devices, f)
        args = [self.binary, "--state", self.state_dir, "--devices", devices_file,
                "--relay-scheme", self.relay_scheme, "--exit-on-eof"]
        for t in self.tokens:
            args += ["--token", t]
        args += self.extra_args
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        threading.Thread(target=self._drain_stderr, daemon=True).start()
        line = self._read_ready_line()
        try:
            self.ready = json.loads(line)
        except ValueError:
            self.stop()
            raise ServiceError(f"bad ready line {line!r}; stderr: {self.stderr()}")
        for key in ("api", "api_alt", "api_http", "api_badname", "relay", "relay_ws",
                    "control", "control_key", "ca"):
            setattr(self, key, self.ready[key])
        host, port = self.ready["echo"].rsplit(":", 1)
        self.echo = (host, int(port))
        return self

    def _read_ready_line(self):
        result = []
        reader = threading.Thread(target=lambda: result.append(self.proc.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(START_TIMEOUT)
        if not result or not result[0]:
            self.stop()
            raise ServiceError(f"service did not start; stderr: {self.stderr()}")
        return result[0].decode()

    def _drain_stderr(self):
        for line in self.proc.stderr:
            self._stderr.append(line.decode(errors="replace"))

    def stderr(self):
        return "".join(self._stderr)

    def stop(self):
        """Stops the service; raises ServiceError when it did not end cleanly (a crash, a
        sanitizer report, or no exit within 5 s of SIGTERM)."""
        if not self.proc:
            return
        clean = True
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                clean = False
        for f in (self.proc.stdin, self.proc.stdout):
            f.close()
        status, self.proc = self.proc.returncode, None
        if self._own_state:
            shutil.rmtree(self.state_dir, ignore_errors=True)
        if not clean or status != 0:
            time.sleep(0.1)  # let the stderr reader catch the last lines
            raise ServiceError(f"service ended with status {status}; stderr: {self.stderr()}")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # URLs.

    def url(self, listener, path="", host=None):
        """The URL of `listener` (a ready-line key) with `path`, optionally with another host."""
        base = urllib.parse.urlsplit(self.ready[listener])
        netloc = f"{host or base.hostname}:{base.port}"
        return urllib.parse.urlunsplit((base.scheme, netloc, path, "", ""))

    # Control API.

    def _control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"Authorization": f"Bearer {self.control_key}",
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                text = resp.read()
        except urllib.error.HTTPError as e:
            raise ServiceError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}")
        return json.loads(text) if text else None

    def add_rule(self, rule):
        """Adds one rule (dict) or several (list); returns their ids."""
        return self._control("POST", "/rules", rule)["ids"]

    def clear_rules(self):
        self._control("DELETE", "/rules")

    def clear_log(self):
        self._control("DELETE", "/log")

    def reset(self):
        """Drops all rules and clears the record."""
        self._control("POST", "/reset")

    def set_devices(self, devices):
        self._control("PUT", "/devices", devices)

    def log(self):
        return self._control("GET", "/log")

    def requests(self, method=None, path=None):
        """Recorded HTTP requests, optionally only those with this method and path."""
        def keep(r):
            return ((method is None or r["method"] == method) and
                    (path is None or r["target"].split("?", 1)[0] == path))
        return [r for r in self.log()["requests"] if keep(r)]

    def websockets(self):
        return self.log()["websockets"]

    def wait_websocket(self, pred=None, timeout=10):
        """The first relay connection that has ended (and satisfies pred), waiting for it."""
        deadline = time.monotonic() + timeout
        while True:
            for ws in self.websockets():
                if ws["done"] and (pred is None or pred(ws)):
                    return ws
            if time.monotonic() > deadline:
                raise ServiceError("no finished websocket in the record")
            time.sleep(0.05)

    # The API, for tests that talk to the relay without mw.

    def ticket(self, device, host, port, token=None):
        """Asks for a ticket over plain HTTP; returns (ticket, url)."""
        req = urllib.request.Request(
            f"{self.api_http}/v1/devices/{device}/tcp",
            data=json.dumps({"host": host, "port": port}).encode(), method="POST",
            headers={"Authorization": f"Bearer {token or self.token}",
                     "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            answer = json.loads(resp.read())
        return answer["ticket"], answer["url"]

    # Running mw against it.

    def env(self, home, **extra):
        """An environment for mw: this service, its token and CA, and a private home."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("MARROWICK_API", "MARROWICK_TOKEN", "HTTPS_PROXY", "https_proxy",
                            "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy")}
        home = str(home)
        env.update(MARROWICK_API=self.api, MARROWICK_TOKEN=self.token, SSL_CERT_FILE=self.ca,
                   HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        env.update(extra)
        return env

    def run_mw(self, *args, env, input=b"", timeout=30):
        """Runs mw to completion; returns the CompletedProcess (stdout and stderr as bytes)."""
        return subprocess.run([_env_path("MW_BIN"), *args], env=env, input=input,
                              capture_output=True, timeout=timeout)


@pytest.fixture
def local_service():
    with LocalService() as svc:
        yield svc
