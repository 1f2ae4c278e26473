"""A cross-built mw under test runs under an emulator (qemu-user), through a script that MW_BIN
names; MW_SELF names mw's own file and MW_EMULATED is 1 (cli/tests/CMakeLists.txt). Without
them, MW_BIN is mw itself."""
import os

import pytest

EMULATED = os.environ.get("MW_EMULATED") == "1"
# The path that mw finds for itself, and so names in the ssh ProxyCommand it writes.
SELF = os.path.realpath(os.environ.get("MW_SELF") or os.environ.get("MW_BIN", ""))


def native_only(why):
    """Skips a test that needs mw to run as a program of this machine, saying why."""
    return pytest.mark.skipif(EMULATED, reason="mw runs under an emulator: " + why)
