"""The portable Linux archive as a user gets it: unpacked into an empty directory, its mw run
from there against the local service, its files found by man, bash-completion and zsh where the
tree puts them, and its binary asking the system for nothing but the kernel: it runs in a root
that holds nothing else, and in a Debian 11 root.

MW_ARCHIVE names the archive (scripts/archive.sh), MW_BUILD the build tree it was made from,
MW_LOCAL_SERVICE the service; MW_RUNNER, when set, is the command that runs the archive's mw
where this machine cannot run it itself (`qemu-aarch64`, say). MW_OLD_ROOT names a root of an
older system to run it in (scripts/test-archive.sh makes a Debian 11 one), and
MW_PRIVATE_NETWORK says that the tests have a network namespace of their own, whose port 53 on
127.0.0.1 a name server of the tests' may take.
"""
import hashlib
import os
import re
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tarfile
import threading

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from localservice import LocalService  # noqa: E402
from peers import DeviceSide  # noqa: E402

ARCHIVE = os.environ.get("MW_ARCHIVE", "")
BUILD = os.environ.get("MW_BUILD", "")
RUNNER = shlex.split(os.environ.get("MW_RUNNER", ""))
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))

FILES = ["bin/mw", "share/bash-completion/completions/mw", "share/doc/mw/LICENSE",
         "share/doc/mw/README.md", "share/man/man1/mw.1.gz", "share/zsh/site-functions/_mw"]
# What the manual page, the completions and the documents are made from.
ORIGINS = {"share/bash-completion/completions/mw": "dist/mw.bash",
           "share/zsh/site-functions/_mw": "dist/_mw",
           "share/doc/mw/LICENSE": "LICENSE", "share/doc/mw/README.md": "README.md"}
MACHINES = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}
OLD_ROOT = os.environ.get("MW_OLD_ROOT", "")
PRIVATE_NETWORK = bool(os.environ.get("MW_PRIVATE_NETWORK"))
# Where the trusted roots are looked for (cli/tls/trust.cpp): OpenSSL's default file and folder
# of the static build (/etc/ssl), then the bundles that other systems keep.
BUNDLES = ["etc/ssl/cert.pem",                                   # OpenSSL's, Alpine's, the BSDs'
           "etc/ssl/certs/ca-certificates.crt",                  # Debian, Ubuntu, Arch, Gentoo
           "etc/pki/tls/certs/ca-bundle.crt",                    # Fedora, RHEL and its rebuilds
           "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",   # the same, where that is absent
           "etc/ssl/ca-bundle.pem"]                              # openSUSE
TABLE = ("NAME       STATUS   ID        TAGS\n"
         "build-01   online   dev-1a2b  ci,linux\n"
         "build-02   offline  dev-3c4d  \n"
         "pi-garage  online   dev-5e6f  arm\n")


def sh(*cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
                       **kw)
    assert p.returncode == 0, (cmd, p.stdout[-4000:], p.stderr[-4000:])
    return p.stdout


@pytest.fixture(scope="module")
def name():
    """The archive's name without .tar.gz: mw-<the build's version>-linux-<architecture>."""
    assert ARCHIVE and os.path.isfile(ARCHIVE), "MW_ARCHIVE must name the archive"
    assert BUILD and os.path.isdir(BUILD), "MW_BUILD must name the build tree"
    with open(os.path.join(BUILD, "version.txt")) as f:
        version = f.read().strip()
    base = os.path.basename(ARCHIVE)
    m = re.fullmatch(rf"mw-{re.escape(version)}-linux-([a-z0-9_]+)\.tar\.gz", base)
    assert m, f"{base}: not mw-{version}-linux-ARCH.tar.gz"
    return base[:-len(".tar.gz")]


@pytest.fixture(scope="module")
def tree(tmp_path_factory, name):
    """The archive unpacked into an empty directory: its one folder."""
    into = tmp_path_factory.mktemp("unpacked")
    sh("tar", "-xzf", ARCHIVE, "-C", str(into))
    assert os.listdir(into) == [name]
    return os.path.join(into, name)


@pytest.fixture(scope="module")
def mw(tree):
    return os.path.join(tree, "bin", "mw")


@pytest.fixture(scope="module")
def service():
    with LocalService() as svc:
        yield svc


def run_mw(mw, *args, env=None, input=b"", timeout=60):
    return subprocess.run([*RUNNER, mw, *args], env=env, input=input, capture_output=True,
                          timeout=timeout)


def readelf(mw, *options):
    return sh("readelf", "-W", *options, mw)


def test_the_tree_holds_the_files_of_a_prefix_and_nothing_else(tree):
    found = sorted(os.path.relpath(os.path.join(d, f), tree)
                   for d, _, files in os.walk(tree) for f in files)
    assert found == FILES
    for path in FILES:
        assert not os.path.islink(os.path.join(tree, path)), path


def test_members_are_root_s_dated_alike_with_modes_for_everyone(name):
    with tarfile.open(ARCHIVE) as tar:
        members = tar.getmembers()
    assert members[0].name == name and members[0].isdir()
    assert all(m.name.startswith(name + "/") for m in members[1:])
    assert {(m.uid, m.gid, m.uname, m.gname) for m in members} == {(0, 0, "", "")}
    assert len({m.mtime for m in members}) == 1
    folders = {"/".join(f.split("/")[:n]) for f in FILES for n in range(1, f.count("/") + 1)}
    want = {f: (tarfile.DIRTYPE, 0o755) for f in folders}
    want.update({f: (tarfile.REGTYPE, 0o755 if f == "bin/mw" else 0o644) for f in FILES})
    assert {m.name[len(name) + 1:]: (m.type, m.mode) for m in members[1:]} == want


def test_documents_and_completions_are_the_project_s_own(tree):
    def content(*path):
        with open(os.path.join(*path), "rb") as f:
            return f.read()

    for path, origin in ORIGINS.items():
        assert content(tree, path) == content(SOURCE, origin), path
    assert content(tree, "share/man/man1/mw.1.gz") == content(BUILD, "mw.1.gz"), \
        "the manual page is not the build's"


def test_version_is_the_build_s(mw, name):
    p = run_mw(mw, "version")
    version = name[len("mw-"):name.rindex("-linux-")]
    assert (p.returncode, p.stdout, p.stderr) == (0, f"{version}\n".encode(), b"")


def test_devices(mw, service, tmp_path):
    p = run_mw(mw, "devices", env=service.env(tmp_path))
    assert (p.returncode, p.stdout.decode(), p.stderr) == (0, TABLE, b"")


def test_proxy_carries_megabytes_both_ways(mw, service, tmp_path):
    up, down = os.urandom(4 << 20), os.urandom(3 << 20)
    device = DeviceSide(send=down, expect=len(up))
    service.reset()
    service.add_rule({"match": {"path": "/relay"},
                      "websocket": {"connect": f"127.0.0.1:{device.port}"}})
    p = run_mw(mw, "proxy", "build-01", env=service.env(tmp_path), input=up, timeout=120)
    assert device.done.wait(30)
    assert (p.returncode, p.stderr) == (0, b"")
    assert hashlib.sha256(p.stdout).hexdigest() == hashlib.sha256(down).hexdigest()
    assert hashlib.sha256(device.received).hexdigest() == hashlib.sha256(up).hexdigest()


CHROOT = pytest.mark.skipif(bool(RUNNER) or os.geteuid() != 0,
                            reason="chroot needs root, and the binary to run on this machine")


def bare_root(mw, root):
    """A root that holds the archive's mw and nothing else: no C library, no OpenSSL of a
    system's and so none of its trusted roots, no /etc/hosts, no /dev, no /proc."""
    os.makedirs(os.path.join(root, "usr/bin"))
    shutil.copy(mw, os.path.join(root, "usr/bin/mw"))
    os.makedirs(os.path.join(root, "home"))
    return root


def old_root(mw, root):
    """The older system's root with the archive's mw in it, and /home for its configuration."""
    sh("cp", "-a", OLD_ROOT, root)
    shutil.copy(mw, os.path.join(root, "usr/local/bin/mw"))
    os.makedirs(os.path.join(root, "home"), exist_ok=True)
    return root


def put(root, path, content):
    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
    mode = "wb" if isinstance(content, bytes) else "w"
    with open(os.path.join(root, path), mode) as f:
        f.write(content)


def in_root(root, *args, env, input=b"", timeout=60):
    mw = "/usr/local/bin/mw" if os.path.exists(os.path.join(root, "usr/local/bin/mw")) else "/usr/bin/mw"
    return subprocess.run(["chroot", root, mw, *args], env=env, input=input, capture_output=True,
                          timeout=timeout)


def root_env(service, api=None):
    """The service's environment for mw in a root: its CA only where the root keeps it."""
    env = service.env("/home")
    del env["SSL_CERT_FILE"]
    if api:
        env["MARROWICK_API"] = api
    return env


@CHROOT
@pytest.mark.parametrize("bundle", [*BUNDLES, "etc/ssl/certs", None])
def test_finds_the_trusted_roots_where_the_system_keeps_them(mw, service, tmp_path, bundle):
    # The OpenSSL inside mw looks in its own default folder and file (/etc/ssl), then in the
    # bundles that systems keep elsewhere; with none of them, nothing is trusted.
    root = bare_root(mw, str(tmp_path / "root"))
    with open(service.ca) as f:
        ca = f.read()
    if bundle == "etc/ssl/certs":  # the hashed folder, the certificate under its subject's hash
        subject_hash = sh("openssl", "x509", "-noout", "-subject_hash", "-in", service.ca).strip()
        put(root, f"{bundle}/{subject_hash}.0", ca)
    elif bundle:
        put(root, bundle, ca)
    p = in_root(root, "devices", env=root_env(service))
    if bundle:
        assert (p.returncode, p.stdout.decode(), p.stderr) == (0, TABLE, b"")
    else:
        assert p.returncode != 0 and b"certificate not accepted" in p.stderr, p


class NameServer:
    """Answers every A query on 127.0.0.1:53 with 127.0.0.1, every other one with no address."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.1)
        self.asked = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            end = 12
            while query[end]:
                end += query[end] + 1
            question = query[12:end + 5]
            qtype = struct.unpack("!H", query[end + 1:end + 3])[0]
            labels, at = [], 12
            while query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode())
                at += query[at] + 1
            self.asked.append((".".join(labels), qtype))
            answers = b""
            if qtype == 1:
                answers = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
            header = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if answers else 0, 0, 0)
            self.sock.sendto(header + question + answers, peer)

    def close(self):
        # A socket closed while a thread waits on it stays bound until that wait ends.
        self.stopping.set()
        self.thread.join()
        self.sock.close()


def proxy_both_ways(mw_in_root, service):
    up, down = os.urandom(1 << 20), os.urandom(3 << 19)
    device = DeviceSide(send=down, expect=len(up))
    service.add_rule({"match": {"path": "/relay"},
                      "websocket": {"connect": f"127.0.0.1:{device.port}"}})
    p = mw_in_root("proxy", "build-01", input=up, timeout=120)
    assert device.done.wait(30)
    assert (p.returncode, p.stderr) == (0, b"")
    assert p.stdout == down and device.received == up


@CHROOT
@pytest.mark.parametrize("names", ["hosts", "resolv.conf"])
@pytest.mark.parametrize("system", ["nothing", "debian 11"])
def test_runs_where_the_system_has_nothing_for_it(mw, name, service, tmp_path, system, names):
    # In a root with nothing but mw (no C library at all), and in an older system's: the
    # version, the device list over TLS with the roots where that system keeps them, and a
    # tunnel carrying data both ways, with the API's host name found as the root says: in its
    # /etc/hosts, or from the name server its /etc/resolv.conf names.
    if system == "debian 11" and not OLD_ROOT:
        pytest.skip("MW_OLD_ROOT names no root of an older system")
    if names == "resolv.conf" and not PRIVATE_NETWORK:
        pytest.skip("a name server on port 53 needs a network namespace of the tests' own")
    if system == "nothing":
        root = bare_root(mw, str(tmp_path / "root"))
    else:
        root = old_root(mw, str(tmp_path / "root"))
    with open(service.ca) as f:
        put(root, "etc/ssl/certs/ca-certificates.crt", f.read())
    server = None
    if names == "hosts":
        put(root, "etc/hosts", "127.0.0.1 localhost\n")
    else:
        if os.path.exists(os.path.join(root, "etc/hosts")):
            os.remove(os.path.join(root, "etc/hosts"))
        put(root, "etc/resolv.conf", "nameserver 127.0.0.1\n")
        server = NameServer()
    api = re.sub(r"^https://127\.0\.0\.1:", "https://localhost:", service.api)
    assert api != service.api, service.api
    env = root_env(service, api=api)
    try:
        version = name[len("mw-"):name.rindex("-linux-")]
        p = in_root(root, "version", env=env)
        assert (p.returncode, p.stdout, p.stderr) == (0, f"{version}\n".encode(), b"")
        service.reset()
        p = in_root(root, "devices", env=env)
        assert (p.returncode, p.stdout.decode(), p.stderr) == (0, TABLE, b"")
        proxy_both_ways(lambda *args, **kw: in_root(root, *args, env=env, **kw), service)
    finally:
        if server:
            server.close()
    if server:
        assert ("localhost", 1) in server.asked


def test_binary_is_stripped_and_asks_for_no_library(mw, name):
    sections = readelf(mw, "-S")
    assert not re.search(r"\] \.(symtab|debug_\w+) ", sections), "not stripped"
    assert "Requesting program interpreter" not in readelf(mw, "-l")
    dynamic = readelf(mw, "-d")
    assert not re.search(r"\((NEEDED|RPATH|RUNPATH)\)", dynamic), dynamic
    arch = name.rsplit("-", 1)[1]
    assert re.search(rf"Machine:\s+{MACHINES[arch]}", readelf(mw, "-h"))


def test_man_finds_the_page_beside_bin_on_the_path_and_reads_it(tree, tmp_path):
    env = {"PATH": f"{os.path.join(tree, 'bin')}:/usr/bin:/bin", "HOME": str(tmp_path),
           "LANG": "C.UTF-8", "MANWIDTH": "80"}
    page = os.path.join(tree, "share/man/man1/mw.1.gz")
    assert sh("man", "-w", "mw", env=env) == page + "\n"
    text = sh("man", "-l", page, env=env)
    assert re.search(r"^NAME\n +mw +- +the +Marrowick +CLI", text, re.M), text[:400]


def test_bash_completion_loads_it_from_the_tree_as_xdg_data_home(tree, tmp_path):
    # Copied into ~/.local, share/ is ~/.local/share, bash-completion's directory of the user's
    # own completions; the system's directories are left out, so only the tree can answer.
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "LANG": "C.UTF-8",
           "XDG_DATA_HOME": os.path.join(tree, "share"), "XDG_DATA_DIRS": str(tmp_path)}
    out = sh("bash", "--norc", "--noprofile", "-c",
             "source /usr/share/bash-completion/bash_completion; _completion_loader mw; "
             "complete -p mw; shopt -s extdebug; declare -F _mw", env=env)
    script = os.path.join(tree, "share/bash-completion/completions/mw")
    assert re.fullmatch(rf"complete -F _mw mw\n_mw \d+ {re.escape(script)}\n", out), out


def test_zsh_loads_it_from_the_tree_s_site_functions(tree, tmp_path):
    functions = os.path.join(tree, "share/zsh/site-functions")
    out = sh("zsh", "-f", "-c",
             'fpath=("$1" $fpath); autoload -Uz compinit && compinit -u -d "$2"; '
             "print -r -- $_comps[mw]; autoload +X _mw; print -r -- $functions_source[_mw]",
             "zsh", functions, str(tmp_path / "zcompdump"),
             env={"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "LANG": "C.UTF-8"})
    assert out == f"_mw\n{os.path.join(functions, '_mw')}\n"
