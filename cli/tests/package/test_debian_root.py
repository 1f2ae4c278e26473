"""The Debian package as a new user gets it: installed by apt on a clean root of its release.

The root (Debian 12, bookworm, unless MW_DEBIAN_SUITE names another suite: trixie) is made by
scripts/debian-root.py (debootstrap, minbase, from the machine's own apt source), once, and
kept under MW_DEBIAN_ROOT (build/debian12-root, build/debian13-root); each run works in a
fresh copy of it, and keeps the packages that apt fetched for the next run. apt installs the package without its
recommendations, so what it depends on must be enough: mw runs there against the local service
(outside the root, on loopback), trusting its CA first through SSL_CERT_FILE, then through the
root's own trust store.

MW_DEB names the package, MW_LOCAL_SERVICE the service; run as root.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from localservice import LocalService  # noqa: E402

DEB = os.environ.get("MW_DEB", "")
CACHE = os.path.abspath(os.environ.get("MW_DEBIAN_ROOT", "build/debian12-root"))
SUITE = os.environ.get("MW_DEBIAN_SUITE", "bookworm")
ROOT_SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts", "debian-root.py")
# Bounds, in seconds, of the slow steps (the first debootstrap, apt fetching the libraries).
DEBOOTSTRAP_TIMEOUT = 900
APT_TIMEOUT = 600
CHROOT = "/usr/sbin/chroot"

TABLE = ("NAME       STATUS   ID        TAGS\n"
         "build-01   online   dev-1a2b  ci,linux\n"
         "build-02   offline  dev-3c4d  \n"
         "pi-garage  online   dev-5e6f  arm\n")


def sh(*cmd, timeout=120, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL, **kw)
    assert p.returncode == 0, (cmd, p.stdout[-4000:], p.stderr[-4000:])
    return p.stdout


def base_root():
    """The clean root, made once (scripts/debian-root.py) and kept."""
    base = os.path.join(CACHE, "base")
    sh(sys.executable, ROOT_SCRIPT, SUITE, base, timeout=DEBOOTSTRAP_TIMEOUT)
    return base


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    assert os.geteuid() == 0, "needs root (debootstrap, chroot)"
    assert DEB and os.path.isfile(DEB), "MW_DEB must name the package"
    base = base_root()
    root = str(tmp_path_factory.mktemp("debian") / "root")
    sh("cp", "-a", base, root)
    shutil.copy("/etc/resolv.conf", os.path.join(root, "etc", "resolv.conf"))
    archives = os.path.join(CACHE, "archives")
    in_root = os.path.join(root, "var", "cache", "apt", "archives")
    os.makedirs(archives, exist_ok=True)
    for deb in glob.glob(os.path.join(archives, "*.deb")):
        shutil.copy(deb, in_root)
    shutil.copy(DEB, os.path.join(root, "tmp", "mw.deb"))
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive",
           "LANG": "C.UTF-8"}
    sh(CHROOT, root, "apt-get", "update", "-q", timeout=APT_TIMEOUT, env=env)
    sh(CHROOT, root, "apt-get", "install", "-y", "-q", "--no-install-recommends", "/tmp/mw.deb",
       timeout=APT_TIMEOUT, env=env)
    for deb in glob.glob(os.path.join(in_root, "*.deb")):
        shutil.copy(deb, archives)
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def service():
    with LocalService() as svc:
        yield svc


def mw(root, svc, *args, **extra):
    """Runs the installed mw inside the root with a private home there."""
    env = {"PATH": "/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
           "MARROWICK_API": svc.api, "MARROWICK_TOKEN": svc.token, **extra}
    return subprocess.run([CHROOT, root, "/usr/bin/mw", *args], capture_output=True, text=True,
                          timeout=60, env=env, stdin=subprocess.DEVNULL)


def owner(root, path):
    """The package that installed a file of the root's (dpkg knows it by the path that its
    package installed, /lib or /usr/lib), or None."""
    for name in [path, sh(CHROOT, root, "readlink", "-f", path).strip()]:
        p = subprocess.run([CHROOT, root, "dpkg-query", "-S", name], capture_output=True,
                           text=True, timeout=60, stdin=subprocess.DEVNULL)
        if p.returncode == 0:
            return p.stdout.split(":")[0]
    return None


def test_apt_installs_it_with_what_it_depends_on(root):
    depends = sorted({d.split()[0] for d in sh("dpkg-deb", "-f", DEB, "Depends").split(",")})
    assert "ca-certificates" in depends and any(d.startswith("libssl3") for d in depends), depends
    status = sh(CHROOT, root, "dpkg-query", "-W", "-f", "${Package} ${Status}\n", "mw", *depends)
    assert sorted(status.splitlines()) == sorted(f"{p} install ok installed"
                                                 for p in ["mw", *depends]), status
    version = sh("dpkg-deb", "-f", DEB, "Version").strip()
    p = subprocess.run([CHROOT, root, "/usr/bin/mw", "version"], capture_output=True, text=True,
                       timeout=60)
    assert (p.returncode, p.stdout, p.stderr) == (0, version.rsplit("-", 1)[0] + "\n", "")
    # every library mw loads is found in the root, OpenSSL's among them; each that mw names
    # itself comes from a package that the package depends on (the others, from theirs)
    libs = sh(CHROOT, root, "ldd", "/usr/bin/mw")
    assert "not found" not in libs, libs
    assert re.search(r"^\s*libssl\.so\.3 => (/usr)?/lib/x86_64-linux-gnu/libssl\.so\.3 ", libs,
                     re.M), libs
    found = dict(re.findall(r"^\s*(\S+) => (/\S+)", libs, re.M))
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]",
                        sh("readelf", "-d", os.path.join(root, "usr/bin/mw")))
    assert "libssl.so.3" in needed, needed
    for lib in needed:
        assert owner(root, found[lib]) in depends, (lib, found[lib], owner(root, found[lib]))


def test_devices_with_the_ca_in_ssl_cert_file(root, service):
    ca = os.path.join(root, "tmp", "local-ca.pem")
    shutil.copy(service.ca, ca)
    p = mw(root, service, "devices", SSL_CERT_FILE="/tmp/local-ca.pem")
    assert (p.returncode, p.stdout, p.stderr) == (0, TABLE, "")


def test_devices_with_the_ca_in_the_trust_store(root, service):
    api = service.api + "/v1/devices"
    p = mw(root, service, "devices")
    assert (p.returncode, p.stdout, p.stderr) == (1, "", (
        f'mw: GET "{api}": TLS handshake with {api[8:].split("/")[0]}: certificate not '
        "accepted: unable to get local issuer certificate\n"))
    shutil.copy(service.ca, os.path.join(root, "usr/local/share/ca-certificates/mw-local.crt"))
    out = sh(CHROOT, root, "update-ca-certificates", env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    assert "1 added, 0 removed" in out, out
    p = mw(root, service, "devices")
    assert (p.returncode, p.stdout, p.stderr) == (0, TABLE, "")
