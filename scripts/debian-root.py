#!/usr/bin/env python3
"""Makes a clean Debian root: scripts/debian-root.py SUITE DIR (as root).

debootstrap (minbase) of SUITE (bookworm, trixie) into DIR, from the machine's own apt source,
checking the Release file's signature against debian-archive-keyring's keys; then, in the root,
the machine's sources of its own Debian release with their suites renamed for SUITE
(bookworm-updates becomes trixie-updates, bookworm-security trixie-security), so that apt there
installs SUITE's packages from the same source. Done once: a root whose marker file
(etc/mw-test-root) is there is left as it is, and a root is made aside and renamed to DIR only
when complete, so a failed run leaves nothing half made under the name.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
MARKER = os.path.join("etc", "mw-test-root")
DEBOOTSTRAP_TIMEOUT = 900  # seconds


def apt_sources():
    """The machine's enabled apt source files."""
    files = [f for f in ["/etc/apt/sources.list"] if os.path.isfile(f)]
    return files + sorted(glob.glob("/etc/apt/sources.list.d/*.list")
                          + glob.glob("/etc/apt/sources.list.d/*.sources"))


def release():
    """The machine's Debian release, by its code name (bookworm)."""
    with open("/etc/os-release") as f:
        fields = dict(re.findall(r'^([A-Z_]+)="?([^"\n]*)"?$', f.read(), re.M))
    return fields.get("VERSION_CODENAME", "")


def of_release(suite, codename):
    """Whether an apt suite is one of a release's: bookworm, bookworm-updates, bookworm-security."""
    return suite == codename or suite.startswith(codename + "-")


def suites(text):
    """The suites that a source file's entries name, one-line style or deb822."""
    found = re.findall(r"^\s*deb\s+(?:\[[^\]]*\]\s+)?\S+\s+(\S+)", text, re.M)
    for line in re.findall(r"^\s*Suites:\s*(.*)$", text, re.M):
        found += line.split()
    return found


def renamed(text, old, new):
    """A source file's text with the suites of release old renamed for release new."""
    def suite(name):
        return new + name[len(old):] if of_release(name, old) else name

    def one_line(m):
        return m.group(1) + suite(m.group(2))

    def deb822(m):
        return m.group(1) + " ".join(suite(s) for s in m.group(2).split())

    text = re.sub(r"^(\s*deb\s+(?:\[[^\]]*\]\s+)?\S+\s+)(\S+)", one_line, text, flags=re.M)
    return re.sub(r"^(\s*Suites:[ \t]*)(.*)$", deb822, text, flags=re.M)


def mirror(files, codename):
    """The first source of the machine's that serves its release's main archive."""
    for f in files:
        text = open(f).read()
        for line in text.splitlines():  # one-line style: deb [options] URI SUITE COMPONENTS
            m = re.match(r"\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+" + codename + r"\s", line)
            if m:
                return m.group(1)
        for stanza in re.split(r"\n\s*\n", text):  # deb822 style
            fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M))
            if (fields.get("Enabled", "yes") != "no" and "deb" in fields.get("Types", "").split()
                    and codename in fields.get("Suites", "").split()):
                return fields["URIs"].split()[0]
    sys.exit(f"debian-root: no apt source of the machine's serves {codename}: {files}")


def make(suite, root):
    if os.path.isfile(os.path.join(root, MARKER)):
        return
    codename = release()
    if not codename:
        sys.exit("debian-root: the machine's os-release names no release")
    files = apt_sources()
    source = mirror(files, codename)
    work = root.rstrip("/") + ".new"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.dirname(os.path.abspath(work)), exist_ok=True)
    p = subprocess.run(["debootstrap", "--variant=minbase", "--keyring=" + KEYRING, suite, work,
                        source], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                       timeout=DEBOOTSTRAP_TIMEOUT)
    if p.returncode != 0:
        sys.exit(f"debian-root: debootstrap {suite} failed:\n{p.stdout[-4000:]}{p.stderr[-4000:]}")
    # debootstrap leaves the packages it installed in apt's cache: copies of the root need none.
    for deb in glob.glob(os.path.join(work, "var/cache/apt/archives/*.deb")):
        os.remove(deb)
    for name in glob.glob(os.path.join(work, "etc/apt/sources.list.d/*")) + [
            os.path.join(work, "etc/apt/sources.list")]:
        if os.path.exists(name):
            os.remove(name)
    # The sources of the machine's own release, renamed for the root's, and the keyrings they
    # name that the root has none of (its own debian-archive-keyring is its release's).
    for f in files:
        text = open(f).read()
        if not any(of_release(s, codename) for s in suites(text)):
            continue
        os.makedirs(os.path.dirname(work + f), exist_ok=True)
        with open(work + f, "w") as out:
            out.write(renamed(text, codename, suite))
        for keyring in re.findall(r"(?:Signed-By:|signed-by=)\s*(/[^\s\]]+)", text):
            if os.path.isfile(keyring) and not os.path.exists(work + keyring):
                os.makedirs(os.path.dirname(work + keyring), exist_ok=True)
                shutil.copy(keyring, work + keyring)
    open(os.path.join(work, MARKER), "w").close()
    os.rename(work, root)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: scripts/debian-root.py SUITE DIR")
    make(sys.argv[1], sys.argv[2])
