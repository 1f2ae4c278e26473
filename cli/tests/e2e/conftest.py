"""Shared helpers for the end-to-end tests: run the real mw binary in a clean environment."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from localservice import user_config_dir  # noqa: E402

MW = os.environ.get("MW_BIN", "")


class Run:
    """What one run of mw did."""

    def __init__(self, proc, stdout, stderr):
        self.status = proc.returncode
        self.stdout = stdout
        self.stderr = stderr

    @property
    def out(self):
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return f"Run(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class Env:
    """A private HOME and XDG_CONFIG_HOME, and the environment mw runs with."""

    def __init__(self, tmp_path):
        self.home = tmp_path / "home"
        self.config_home = tmp_path / "xdg"
        self.home.mkdir()
        self.vars = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "LANG": "C.UTF-8",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.vars[name] = os.environ[name]

    @property
    def config_file(self):
        return user_config_dir(self.home, self.config_home) / "marrowick" / "cli.json"

    def write_config(self, content):
        self.config_file.parent.mkdir(parents=True, exist_ok=True)
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(self.config_file, mode) as f:
            f.write(content)

    def run(self, *args, input=b"", env=None, timeout=60, argv0=None):
        """Runs mw with `args`; `env` entries override (None removes)."""
        e = dict(self.vars)
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        if isinstance(input, str):
            input = input.encode()
        proc = subprocess.run(
            [MW, *args],
            input=input,
            capture_output=True,
            env=e,
            timeout=timeout,
        )
        return Run(proc, proc.stdout, proc.stderr)


@pytest.fixture
def env(tmp_path):
    assert MW and os.access(MW, os.X_OK), "MW_BIN must name the built mw binary"
    return Env(tmp_path)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: waits out mw's own idle time (about 90 s); runs once, in its file")
