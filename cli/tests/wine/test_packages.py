"""The release artefacts of the Windows build: the zip, and the Windows Installer package
installed, upgraded and removed with Wine's msiexec, as an administrator would.

scripts/windows.sh sets MW_ZIP and MW_MSI (the artefacts in build/dist) besides what conftest.py
reads. A program that Wine starts from outside has no Unix PATH: its PATH is WINEPATH (which
conftest.py drops), then the registry's system and user PATH, as in a new console on Windows; so
what the package writes to the registry is what a new `cmd /c mw` searches."""
import hashlib
import os
import re
import subprocess
import zipfile

from conftest import MW_EXE, outcome, winpath

MSI = os.environ.get("MW_MSI", "")
ZIP = os.environ.get("MW_ZIP", "")
ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "..")
FOLDER = "C:\\Program Files\\Marrowick\\"
ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# Wine hands on only the low byte of a status.
INSTALL_FAILURE = 1603 & 0xFF
NOT_A_COMMAND = 9009 & 0xFF


def read(path):
    with open(path, "rb") as f:
        return f.read()


def installed_folder():
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", "Program Files", "Marrowick")


def wine_run(wine, *argv, cwd=None, **env):
    return subprocess.run(["wine", *argv], capture_output=True, timeout=120, cwd=cwd,
                          env=wine.env(**env))


def reg_query(wine, *args):
    """reg query's keys and their values: {key: {name: data}}, empty if the key is missing."""
    r = wine_run(wine, "reg", "query", *args)
    keys, key = {}, None
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("HKEY_"):
            key = keys.setdefault(line.rsplit("\\", 1)[1], {})
        elif m := re.match(r"    (.+?)    REG_\w+    ?(.*)$", line):
            key[m[1]] = m[2]
    return keys


def system_path(wine, empty=False):
    """The folders of the system's PATH, without the empty ones unless asked: Wine's msiexec,
    taking the last folder out, leaves the separator before it."""
    [values] = reg_query(wine, ENVIRONMENT, "/v", "PATH").values()
    return [p for p in values["PATH"].split(";") if p or empty]


def installed(wine):
    """The installed programs' entries of mw's package (as Settings lists them): {ProductCode:
    values}."""
    return {code: v for code, v in reg_query(wine, UNINSTALL, "/s").items()
            if v.get("DisplayName") == "Marrowick CLI"}


def uninstall_all(wine):
    # As Settings removes a program: the command its entry names, here quietly.
    for entry in installed(wine).values():
        wine_run(wine, *entry["UninstallString"].split(), "/qn")


def msiexec(wine, *args):
    return wine_run(wine, "msiexec", *args[:-1], winpath(args[-1]), "/qn").returncode


def msi_property(package, name):
    r = subprocess.run(["msiinfo", "export", package, "Property"], capture_output=True,
                       check=True, timeout=60)
    [value] = [line.split("\t")[1] for line in r.stdout.decode().splitlines()
               if line.startswith(name + "\t")]
    return value


def build_msi(path, version):
    """Another package of the same files, as dist/windows/msi.sh makes every one, but of this
    version and from the build's own mw.exe (symbols and all), which tells its files apart."""
    subprocess.run([os.path.join(ROOT, "dist", "windows", "msi.sh"), MW_EXE,
                    os.path.join(ROOT, "LICENSE"), version, str(path)], check=True, timeout=60)
    return str(path)


def run_from_path(wine, tmp_path):
    """mw version, by name, in a new console; the Unix PATH has mw.exe's build folder in it."""
    return wine_run(wine, "cmd", "/c", "mw version", cwd=tmp_path,
                    PATH=f"{os.path.dirname(MW_EXE)}:{os.environ['PATH']}")


def test_msi_puts_mw_on_the_system_path_until_it_is_uninstalled(wine, tmp_path):
    # Wine's cmd ends its search at an empty folder in PATH: this needs a prefix from which no
    # package has been removed yet, as scripts/windows.sh makes for each run.
    before = system_path(wine, empty=True)
    assert "" not in before and FOLDER not in before and not installed(wine), before
    assert run_from_path(wine, tmp_path).returncode == NOT_A_COMMAND
    assert msiexec(wine, "/i", MSI) == 0
    try:
        assert sorted(os.listdir(installed_folder())) == ["LICENSE.txt", "mw.exe"]
        assert system_path(wine) == before + [FOLDER]
        assert outcome(run_from_path(wine, tmp_path)) == outcome(wine.run("version"))
        [entry] = installed(wine).values()
        assert (entry["Publisher"], entry["DisplayVersion"]) == (
            "Marrowick", msi_property(MSI, "ProductVersion"))
    finally:
        uninstall_all(wine)
    assert not os.path.exists(installed_folder())
    assert system_path(wine) == before
    assert not installed(wine)


def test_each_newer_msi_replaces_the_installed_one(wine, tmp_path):
    before = system_path(wine)
    release = msi_property(MSI, "ProductVersion")
    major_minor, build = release.rsplit(".", 1)
    newer = build_msi(tmp_path / "newer.msi", f"{major_minor}.{int(build) + 1}")
    # Another build of the same commit: the same version, a new ProductCode.
    again = build_msi(tmp_path / "again.msi", f"{major_minor}.{int(build) + 1}")
    steps = [  # the package msiexec is given, its status, and the one installed after it
        (MSI, 0, MSI),
        (newer, 0, newer),
        (again, 0, again),
        (MSI, INSTALL_FAILURE, again),  # an older package refuses to replace a newer one
    ]
    try:
        for package, status, left in steps:
            assert msiexec(wine, "/i", package) == status, package
            assert list(installed(wine)) == [msi_property(left, "ProductCode")], package
            assert system_path(wine) == before + [FOLDER], package
        # The files are the last package's.
        assert read(os.path.join(installed_folder(), "mw.exe")) == read(MW_EXE)
        # Removed through the package file, as README says.
        assert msiexec(wine, "/x", again) == 0
        assert not installed(wine) and system_path(wine) == before
        assert not os.path.exists(installed_folder())
    finally:
        uninstall_all(wine)


def test_zip_holds_a_mw_exe_that_runs_from_anywhere(wine, tmp_path):
    version = wine.run("version").stdout.decode().strip()
    name = f"mw-{version}-windows-x86_64"
    assert (os.path.basename(ZIP), os.path.basename(MSI)) == (f"{name}.zip", f"{name}.msi")
    folder = tmp_path / "Downloads" / name
    with zipfile.ZipFile(ZIP) as z:
        assert z.namelist() == ["mw.exe", "LICENSE.txt", "README.txt"]
        z.extractall(folder)
    for text, source in (("LICENSE.txt", "LICENSE"), ("README.txt", "README.md")):
        assert read(folder / text) == read(os.path.join(ROOT, source)).replace(b"\n", b"\r\n")
    assert outcome(wine_run(wine, str(folder / "mw.exe"), "version")) == outcome(
        wine.run("version"))
    # SHA256SUMS beside them, in sha256sum's format.
    with open(os.path.join(os.path.dirname(ZIP), "SHA256SUMS")) as f:
        sums = {line.split("  ")[1]: line.split("  ")[0] for line in f.read().splitlines()}
    for artefact in (ZIP, MSI):
        assert sums[os.path.basename(artefact)] == hashlib.sha256(read(artefact)).hexdigest()
