"""The portable Linux archive as a user gets it: unpacked into an empty directory, its mw run
from there against the local service, its files found by man, bash-completion and zsh where the
tree puts them, and its binary asking the system for nothing but the C library it says it needs.

MW_ARCHIVE names the archive (scripts/archive.sh), MW_BUILD the build tree it was made from,
MW_LOCAL_SERVICE the service; MW_RUNNER, when set, is the command that runs the archive's mw
where this machine cannot run it itself (`qemu-aarch64 -L ROOT`, say).
"""
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile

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
# glibc's own libraries, one package on every system: the C library, its loader, and the ones
# merged into libc.so.6 in 2.34 that a toolchain on an older glibc still names.
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1",
                   "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
INTERPRETERS = {"x86_64": "/lib64/ld-linux-x86-64.so.2", "aarch64": "/lib/ld-linux-aarch64.so.1"}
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


def glibc_root(mw, root):
    """A root that holds the archive's mw and the C library it loads, and nothing else: no
    OpenSSL of the system's, and so none of its default paths for the trusted roots."""
    for lib in re.findall(r"(/\S+) \(0x", sh("ldd", mw)):
        os.makedirs(os.path.join(root, os.path.dirname(lib[1:])), exist_ok=True)
        shutil.copy(lib, os.path.join(root, lib[1:]))
    os.makedirs(os.path.join(root, "usr/bin"))
    shutil.copy(mw, os.path.join(root, "usr/bin/mw"))
    os.makedirs(os.path.join(root, "home"))
    return root


@pytest.mark.skipif(bool(RUNNER) or os.geteuid() != 0,
                    reason="chroot needs root, and the binary to run on this machine")
@pytest.mark.parametrize("bundle", [
    "etc/pki/tls/certs/ca-bundle.crt",  # Fedora and RHEL's
    "etc/ssl/cert.pem",                 # Alpine's
    None,                               # no bundle anywhere
])
def test_finds_the_trusted_roots_where_the_system_keeps_them(mw, service, tmp_path, bundle):
    # The OpenSSL inside mw looks for the roots where Debian's OpenSSL keeps them; on other
    # systems it must find them in their own bundle.
    root = glibc_root(mw, str(tmp_path / "root"))
    if bundle:
        os.makedirs(os.path.join(root, os.path.dirname(bundle)))
        shutil.copy(service.ca, os.path.join(root, bundle))
    env = service.env("/home")
    del env["SSL_CERT_FILE"]
    p = subprocess.run(["chroot", root, "/usr/bin/mw", "devices"], env=env, capture_output=True,
                       timeout=60, stdin=subprocess.DEVNULL)
    if bundle:
        assert (p.returncode, p.stdout.decode(), p.stderr) == (0, TABLE, b"")
    else:
        assert p.returncode != 0 and b"certificate not accepted" in p.stderr, p


def test_binary_is_stripped_and_loads_only_glibc(mw, name):
    sections = readelf(mw, "-S")
    assert not re.search(r"\] \.(symtab|debug_\w+) ", sections), "not stripped"
    dynamic = readelf(mw, "-d")
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic))
    assert needed and needed <= GLIBC_LIBRARIES, needed - GLIBC_LIBRARIES
    assert not re.search(r"\((RPATH|RUNPATH)\)", dynamic), dynamic
    arch = name.rsplit("-", 1)[1]
    interpreter = re.findall(r"Requesting program interpreter: (\S+)\]", readelf(mw, "-l"))
    assert interpreter == [INTERPRETERS[arch]]


def stated_glibc(readme):
    """The oldest glibc that README.md says the archive's mw runs on."""
    stated = re.findall(r"needs glibc (\d+\.\d+) or later", readme)
    assert len(stated) == 1, f"README.md states the archive's glibc {len(stated)} times"
    return stated[0]


def test_needs_no_newer_glibc_than_its_readme_states(mw, tree):
    with open(os.path.join(tree, "share/doc/mw/README.md")) as f:
        stated = stated_glibc(f.read())
    # Every version of glibc that the loader is asked for; packed relocations (DT_RELR) came
    # with 2.36.
    versions = set(re.findall(r"\bGLIBC_([0-9A-Z_.]+)", readelf(mw, "-V")))
    assert versions
    numbers = {"2.36" if v == "ABI_DT_RELR" else v for v in versions}
    unknown = {v for v in numbers if not re.fullmatch(r"\d+(\.\d+)+", v)}
    assert not unknown, f"asks for glibc's {unknown}"

    def key(v):
        return tuple(int(n) for n in v.split("."))

    need = max(numbers, key=key)
    assert key(need) <= key(stated), f"needs glibc {need}, README.md says {stated}"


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
