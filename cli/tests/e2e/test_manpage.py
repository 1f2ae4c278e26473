"""The manual page: it renders without warnings and agrees with the usage text that mw prints.

MW_MANPAGE names the page (the one the build made, or the installed one).
"""
import os
import re
import subprocess

import pytest

MANPAGE = os.environ.get("MW_MANPAGE", "")


def groff(*args):
    return subprocess.run(["groff", "-man", *args, MANPAGE], capture_output=True, timeout=60,
                          env=dict(os.environ, LANG="C.UTF-8"))


@pytest.fixture(scope="module")
def page():
    """The page as a person reads it: plain text, one entry per section name."""
    assert MANPAGE and os.path.isfile(MANPAGE), "MW_MANPAGE must name the manual page"
    r = groff("-Tutf8", "-P-cbou", "-rLL=200n")
    assert r.returncode == 0, r.stderr
    text = r.stdout.decode()
    sections, name = {}, None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]+", line):
            name = line
            sections[name] = []
        elif name:
            sections[name].append(line.strip())
    return text, {k: "\n".join(v) for k, v in sections.items()}


@pytest.fixture(scope="module")
def usage():
    r = subprocess.run([os.environ["MW_BIN"], "help"], capture_output=True, timeout=60)
    assert r.returncode == 0
    return r.stdout.decode()


def test_renders_without_warnings():
    assert MANPAGE and os.path.isfile(MANPAGE), "MW_MANPAGE must name the manual page"
    r = groff("-ww", "-z")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_sections(page):
    _, sections = page
    assert list(sections) == ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "ENVIRONMENT",
                              "FILES", "EXIT STATUS", "EXAMPLES", "SEE ALSO"]


def test_every_command_of_the_usage_text_has_its_synopsis_and_a_section(page, usage):
    _, sections = page
    # "  mw ssh [user@]DEVICE [ssh args]  ssh into ..." -> "mw ssh [user@]DEVICE [ssh args]"
    forms = [re.split(r"  +", line.strip())[0]
             for line in usage.splitlines() if line.startswith("  mw ")]
    assert len(forms) == 6
    words = [f.split()[1] for f in forms] + ["ls", "help", "-h", "--help", "version", "--version"]
    synopsis = sections["SYNOPSIS"].splitlines()
    headings = re.findall(r"^mw \S.*$", sections["COMMANDS"], re.M)
    for form in forms:
        assert form in synopsis
        assert any(h == form or h.startswith(form + ",") for h in headings), form
    for word in words:
        assert any(re.search(rf"(^|, )mw {re.escape(word)}($|[ ,])", h) for h in headings), word
        assert any(re.search(rf"(^mw |\| ){re.escape(word)}( |$)", s) for s in synopsis), word


def test_environment_files_and_exit_statuses(page, usage):
    _, sections = page
    default_api = re.search(r"MARROWICK_API \(default (\S+)\)\.", usage).group(1)
    env = sections["ENVIRONMENT"]
    for name in ["MARROWICK_TOKEN", "MARROWICK_API", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY",
                 "SSL_CERT_FILE", default_api]:
        assert name in env, name
    files = sections["FILES"].replace("\n", " ")
    for path in ["$XDG_CONFIG_HOME/marrowick/cli.json", "~/.config/marrowick/cli.json",
                 "~/Library/Application Support/marrowick/cli.json",
                 "%AppData%\\marrowick\\cli.json"]:
        assert path in files, path
    statuses = re.findall(r"^(\d+) ", sections["EXIT STATUS"], re.M)
    assert statuses == ["0", "1", "2"]


def test_examples_reach_devices_with_ssh_scp_rsync_and_a_forwarded_port(page):
    _, sections = page
    examples = sections["EXAMPLES"]
    for command in ["$ mw ssh-config >>~/.ssh/config", "$ ssh ", "$ scp ", "$ rsync ",
                    "$ mw forward "]:
        assert command in examples, command


def test_footer_names_the_release_of_the_program(page):
    text, _ = page
    release = subprocess.run([os.environ["MW_BIN"], "version"], capture_output=True,
                             timeout=60).stdout.decode().split("+")[0]
    assert re.search(rf"^mw {re.escape(release)} ", text.splitlines()[-1])
