"""The Debian package as a new user gets it: installed by apt on a clean Debian 12 root.

The root is made by debootstrap (minbase), from the machine's own apt sources, once, and kept
under MW_DEBIAN_ROOT (build/debian12-root); each run works in a fresh copy of it, and keeps the
packages that apt fetched for the next run. apt installs the package without its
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
SUITE = "bookworm"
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


def apt_sources():
    """The machine's enabled apt source files, and the keyrings they name."""
    files = [f for f in ["/etc/apt/sources.list"] if os.path.isfile(f)]
    files += sorted(glob.glob("/etc/apt/sources.list.d/*.list")
                    + glob.glob("/etc/apt/sources.list.d/*.sources"))
    keyrings = set()
    for f in files:
        keyrings.update(re.findall(r"(?:Signed-By:|signed-by=)\s*(/[^\s\]]+)", open(f).read()))
    return files, sorted(k for k in keyrings if os.path.isfile(k))


def debian_mirror(files):
    """The first source of the machine's that serves the suite's main archive."""
    for f in files:
        text = open(f).read()
        for line in text.splitlines():  # one-line style: deb [options] URI SUITE COMPONENTS
            m = re.match(r"\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+" + SUITE + r"\s", line)
            if m:
                return m.group(1)
        for stanza in re.split(r"\n\s*\n", text):  # deb822 style
            fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M))
            if (fields.get("Enabled", "yes") != "no" and "deb" in fields.get("Types", "").split()
                    and SUITE in fields.get("Suites", "").split()):
                return fields["URIs"].split()[0]
    pytest.fail(f"no apt source of the machine's serves {SUITE}: {files}")


def base_root():
    """The clean root, made once: debootstrap, then the machine's apt sources in it."""
    base = os.path.join(CACHE, "base")
    if os.path.isfile(os.path.join(base, "etc", "mw-test-root")):
        return base
    files, keyrings = apt_sources()
    work = base + ".new"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(CACHE, exist_ok=True)
    sh("debootstrap", "--variant=minbase", SUITE, work, debian_mirror(files),
       timeout=DEBOOTSTRAP_TIMEOUT)
    for name in glob.glob(os.path.join(work, "etc/apt/sources.list.d/*")) + [
            os.path.join(work, "etc/apt/sources.list")]:
        if os.path.exists(name):
            os.remove(name)
    for f in files + keyrings:
        os.makedirs(os.path.dirname(work + f), exist_ok=True)
        shutil.copy(f, work + f)
    open(os.path.join(work, "etc", "mw-test-root"), "w").close()
    os.rename(work, base)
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


def test_apt_installs_it_with_what_it_depends_on(root):
    status = sh(CHROOT, root, "dpkg-query", "-W", "-f", "${Package} ${Status}\n", "mw",
                "ca-certificates", "libssl3")
    assert sorted(status.splitlines()) == ["ca-certificates install ok installed",
                                           "libssl3 install ok installed",
                                           "mw install ok installed"], status
    version = sh("dpkg-deb", "-f", DEB, "Version").strip()
    p = subprocess.run([CHROOT, root, "/usr/bin/mw", "version"], capture_output=True, text=True,
                       timeout=60)
    assert (p.returncode, p.stdout, p.stderr) == (0, version.rsplit("-", 1)[0] + "\n", "")
    # every library mw loads is found in the root: OpenSSL from the libssl3 that apt installed
    libs = sh(CHROOT, root, "ldd", "/usr/bin/mw")
    assert "not found" not in libs, libs
    assert re.search(r"^\s*libssl\.so\.3 => /lib/x86_64-linux-gnu/libssl\.so\.3 ", libs, re.M), libs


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
