"""The command line: dispatch, usage text, version, error line and exit statuses."""
import pytest

USAGE = (
    "mw: the Marrowick CLI\n"
    "\n"
    "  mw login                         save an API token (Settings \u2192 API tokens)\n"
    "  mw devices                       list devices\n"
    "  mw ssh [user@]DEVICE [ssh args]  ssh into a device through Marrowick\n"
    "  mw forward DEVICE [LOCAL:][HOST:]PORT\n"
    "                                   forward a local port to HOST:PORT on the device\n"
    "                                   (HOST defaults to the device itself; it may be\n"
    "                                   another machine on the device's network)\n"
    "  mw proxy DEVICE [PORT]           connect stdin/stdout to a port (for ProxyCommand)\n"
    "  mw ssh-config                    print an ~/.ssh/config block: ssh DEVICE.marrowick\n"
    "\n"
    "DEVICE is a name or an id (or the first characters of one).\n"
    "Environment: MARROWICK_TOKEN, MARROWICK_API (default https://api.marrowick.com).\n"
).encode()

NOT_SIGNED_IN = b"mw: not signed in: run mw login (or set MARROWICK_TOKEN)\n"


def test_usage_text_is_exact(env):
    r = env.run("help")
    assert (r.status, r.stdout, r.stderr) == (0, USAGE, b"")
    assert len(USAGE.decode().splitlines()) == 14


@pytest.mark.parametrize("args", [["help"], ["-h"], ["--help"], ["help", "x", "--y"]])
def test_help_words_print_usage_on_stdout(env, args):
    r = env.run(*args)
    assert (r.status, r.stdout, r.stderr) == (0, USAGE, b"")


@pytest.mark.parametrize(
    "args", [[], [""], ["Help"], ["LS"], ["lss"], ["-v"], ["--ls"], ["Devices", "x"]]
)
def test_unknown_or_missing_word_prints_usage_on_stderr(env, args):
    r = env.run(*args)
    assert (r.status, r.stdout, r.stderr) == (2, b"", USAGE)


@pytest.mark.parametrize("word", ["version", "--version"])
def test_version(env, word):
    r = env.run(word, "ignored")
    assert r.status == 0 and r.stderr == b""
    lines = r.stdout.split(b"\n")
    assert len(lines) == 2 and lines[1] == b"" and lines[0] and b"mw" not in lines[0]


@pytest.mark.parametrize(
    "args", [["devices"], ["ls"], ["ls", "extra", "words"], ["proxy", "dev"], ["forward", "dev", "22"],
             ["ssh", "dev"]]
)
def test_commands_needing_a_token_say_not_signed_in(env, args):
    r = env.run(*args)
    assert (r.status, r.stdout, r.stderr) == (1, b"", NOT_SIGNED_IN)


def test_empty_token_variable_counts_as_unset(env):
    r = env.run("devices", env={"MARROWICK_TOKEN": ""})
    assert (r.status, r.stderr) == (1, NOT_SIGNED_IN)


def test_argument_errors_are_status_1_not_usage(env):
    r = env.run("ssh")
    assert (r.status, r.stdout, r.stderr) == (1, b"", b"mw: usage: mw ssh [user@]DEVICE [ssh args]\n")
