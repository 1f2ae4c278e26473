"""mw devices / mw ls: the aligned device table, and failures that print nothing."""
import json
import os
import subprocess

import pytest

from localservice import local_service  # noqa: F401 (fixture)


def run(svc, tmp_path, *args, **env):
    return svc.run_mw(*(args or ("devices",)), env=svc.env(tmp_path, **env))


@pytest.mark.parametrize("word", ["devices", "ls"])
def test_default_table(local_service, tmp_path, word):
    p = run(local_service, tmp_path, word)
    assert (p.returncode, p.stderr) == (0, b""), p
    assert p.stdout.decode() == (
        "NAME       STATUS   ID        TAGS\n"
        "build-01   online   dev-1a2b  ci,linux\n"
        "build-02   offline  dev-3c4d  \n"
        "pi-garage  online   dev-5e6f  arm\n")


@pytest.mark.parametrize("devices, table", [
    ([], "NAME  STATUS  ID  TAGS\n"),
    ({"devices": None}, "NAME  STATUS  ID  TAGS\n"),
    ({}, "NAME  STATUS  ID  TAGS\n"),
    # widths count characters: "Ünïcødé" is 7 of them in 11 bytes
    ([{"id": "d-7f3a", "name": "build-01", "status": "online", "tags": ["ci", "linux"]},
      {"id": "x", "name": "\u00dcn\u00efc\u00f8d\u00e9", "status": "", "tags": None}],
     "NAME      STATUS  ID      TAGS\n"
     "build-01  online  d-7f3a  ci,linux\n"
     "\u00dcn\u00efc\u00f8d\u00e9   "
     "        x       \n"),
    # unknown members, case variants and last_ip are not shown; printable cells are written as
    # received
    ([{"ID": "d1", "Name": "a b", "STATUS": "on", "tags": ["t1", "", "t3"], "last_ip": "10.0.0.1",
       "extra": {"x": 1}}],
     "NAME  STATUS  ID  TAGS\n"
     "a b   on      d1  t1,,t3\n"),
])
def test_table_layout(local_service, tmp_path, devices, table):
    svc = local_service
    body = {"devices": devices} if isinstance(devices, list) else devices
    svc.add_rule({"match": {"path": "/v1/devices"}, "status": 200, "body": json.dumps(body)})
    p = run(svc, tmp_path)
    assert (p.returncode, p.stdout.decode(), p.stderr) == (0, table, b"")


def test_wrong_shape_fails_without_output(local_service, tmp_path):
    svc = local_service
    svc.add_rule({"match": {"path": "/v1/devices"}, "status": 200,
                  "body": '{"devices":[{"id":"d1","name":"n","status":"s","tags":"ci"}]}'})
    p = run(svc, tmp_path)
    assert p.returncode == 1 and p.stdout == b"", p
    assert p.stderr.startswith(b"mw: ") and p.stderr.endswith(b"\n")


def test_not_signed_in(local_service, tmp_path):
    svc = local_service
    p = svc.run_mw("devices", env=svc.env(tmp_path, MARROWICK_TOKEN=""))
    assert (p.returncode, p.stdout, p.stderr) == (
        1, b"", b"mw: not signed in: run mw login (or set MARROWICK_TOKEN)\n")
    assert svc.requests() == []


def test_write_failure_is_the_error(local_service, tmp_path):
    svc = local_service
    with open("/dev/full", "wb") as full:
        p = subprocess.run([os.environ["MW_BIN"], "devices"], env=svc.env(tmp_path),
                           stdout=full, stderr=subprocess.PIPE, timeout=30)
    assert p.returncode == 1
    assert p.stderr.startswith(b"mw: ") and p.stderr.count(b"\n") == 1, p.stderr


def aligned(text, gap=2):
    """The table layout by its rule: a tab ends a cell, a line's last cell is not padded, and a
    cell is padded to the widest cell plus `gap` among the adjacent lines that have a cell in
    its column."""
    rows = [line.split("\t") for line in text.split("\n")]
    widths = [[len(c) for c in r[:-1]] for r in rows]
    # Carry each column's widest cell down through the lines that share it, then back up.
    down, up = range(1, len(rows)), range(len(rows) - 2, -1, -1)
    for order, step in ((down, -1), (up, 1)):
        for i in order:
            mine, theirs = widths[i], widths[i + step]
            n = min(len(mine), len(theirs))
            mine[:n] = map(max, mine[:n], theirs[:n])
    return "\n".join("".join(c.ljust(w + gap) for c, w in zip(r, ws)) + r[-1]
                     for r, ws in zip(rows, widths))


def device(name="n", status="online", id="d1", tags=()):
    return {"id": id, "name": name, "status": status, "tags": list(tags)}


def table_line(d, shown):
    """The line of device `d` before it is laid out, each cell as `shown` makes it."""
    return "\t".join(shown(c) for c in (d["name"], d["status"], d["id"], ",".join(d["tags"])))


TABS = 300_000  # as cells, enough to overflow the stack were each to take a frame of it


@pytest.mark.parametrize("devices", [
    [device(name="x" + "\t" * TABS)],
    [device(status="on\t" * TABS)],
    [device(tags=["ci", "\t" * TABS])],
    # the widest shown cell sets its column's width for every line
    [device(name="a\t" * TABS), device(name="bbb\t" * TABS, id="d2"), device(name="c", id="d3")],
], ids=["name", "status", "tags", "adjacent"])
def test_many_tabs_in_a_cell_stay_in_it(local_service, tmp_path, devices):
    """Tabs from the service are shown escaped: however many, they make no columns."""
    svc = local_service
    svc.add_rule({"match": {"path": "/v1/devices"}, "status": 200,
                  "body": json.dumps({"devices": devices})})
    p = run(svc, tmp_path)
    assert (p.returncode, p.stderr) == (0, b"")
    lines = ["NAME\tSTATUS\tID\tTAGS"] + [
        table_line(d, lambda cell: cell.replace("\t", r"\t")) for d in devices]
    assert p.stdout.decode() == aligned("\n".join(lines) + "\n")


@pytest.mark.parametrize("cell, shown", [
    ("\x1b[31mred\x1b[0m", r"\x1b[31mred\x1b[0m"),     # colours
    ("\x1b[2J\x1b[H", r"\x1b[2J\x1b[H"),               # clearing the screen, moving the cursor
    ("\x1b]0;title\x07", r"\x1b]0;title\a"),           # the window title
    ("\x1b]8;;http://x/\x1b\\ok", r"\x1b]8;;http://x/\x1b\ok"),  # a hyperlink
    ("a\nb", r"a\nb"),
    ("a\tb", r"a\tb"),
    ("a\rb", r"a\rb"),
    ("nul\x00", r"nul\x00"),
    ("del\x7f", r"del\x7f"),
    ("\u009b31m", r"\u009b31m"),                        # the one-character CSI
    ("\u202eevil", r"\u202eevil"),                      # right-to-left override
    # invisible, though letters or marks by their category: "web" and "web\u3164" look alike
    ("web\u3164", r"web\u3164"),                        # Hangul filler
    ("\u115f\u1160\uffa0\u034f", r"\u115f\u1160\uffa0\u034f"),
    ("ok\ufe0f\U000e0100\u180b", r"ok\ufe0f\U000e0100\u180b"),  # variation selectors
    ("\U0001f469\u200d\U0001f4bb", "\U0001f469\\u200d\U0001f4bb"),  # a joiner, even in emoji
    ('q"b\\', 'q"b\\'),                                # no quotes around, so none escaped
    ("\u00dcn\u00efc\u00f8d\u00e9 \u2192", "\u00dcn\u00efc\u00f8d\u00e9 \u2192"),
])
@pytest.mark.parametrize("field", ["name", "status", "id", "tags"])
def test_control_characters_in_cells_are_escaped(local_service, tmp_path, cell, shown, field):
    """What anyone who names a device writes reaches no one's terminal as it is: each cell is
    shown escaped, and the columns are as wide as what is shown."""
    svc = local_service
    d = {"name": "n", "status": "online", "id": "d1", "tags": ["ci"]}
    d[field] = [cell, "x"] if field == "tags" else cell
    svc.add_rule({"match": {"path": "/v1/devices"}, "status": 200,
                  "body": json.dumps({"devices": [d, device(name="next", id="d2")]})})
    p = run(svc, tmp_path)
    assert (p.returncode, p.stderr) == (0, b"")
    lines = ["NAME\tSTATUS\tID\tTAGS", table_line(d, lambda c: c.replace(cell, shown)),
             "next\tonline\td2\t"]
    assert p.stdout.decode() == aligned("\n".join(lines) + "\n")


@pytest.mark.parametrize("written, shown", [
    (r'"\ud800"', "\ufffd"),                        # as JavaScript writes a string cut in a pair
    (r'"a\uDFFFb"', "a\ufffdb"),                    # a low half alone
    (r'"\ud83dx"', "\ufffdx"),                      # a high half without its low one
    (r'"\ud83d\u0041"', "\ufffdA"),
    (r'"\ud83d\ud83d\ude00"', "\ufffd\U0001f600"),  # a lone half, then a whole pair
    (r'"\ud83d\ude00"', "\U0001f600"),              # a pair stays one character
    (r'"\\ud800"', r"\ud800"),                      # an escaped backslash, then plain text
    (r'"\\\ud800"', "\\\ufffd"),
])
def test_a_lone_surrogate_escape_is_a_replacement_character(local_service, tmp_path, written,
                                                            shown):
    """Half a surrogate pair in an escape reads as U+FFFD, as other JSON readers take it, in a
    value and in a member name alike, and the rest of the list is read as usual."""
    svc = local_service
    body = ('{"devices":[{"id":"d1","name":%s,"status":"online","tags":[%s]},'
            '{"id":"d2","na\\ud800me":1,"name":"next","status":"online","tags":[]}]}'
            % (written, written))
    svc.add_rule({"match": {"path": "/v1/devices"}, "status": 200, "body": body})
    p = run(svc, tmp_path)
    assert (p.returncode, p.stderr) == (0, b"")
    lines = ["NAME\tSTATUS\tID\tTAGS", f"{shown}\tonline\td1\t{shown}", "next\tonline\td2\t"]
    assert p.stdout.decode() == aligned("\n".join(lines) + "\n")


@pytest.mark.parametrize("query, devices, message", [
    ("Web\x1b[2J",
     [device("web\x1b[2J", "on\nline", "d-1"), device("WEB\x1b[2J", "off", "d-2\x07")],
     r'mw: "Web\x1b[2J" matches 2 devices; use an id: d-1 (web\x1b[2J, on\nline), '
     r'd-2\a (WEB\x1b[2J, off)'),
    ("d-7f", [device("a\tb", id="d-7f01"), device('"q"\\', id="d-7f02")],
     r'mw: "d-7f" matches 2 devices; use an id: d-7f01 (a\tb, online), d-7f02 ("q"\, online)'),
])
def test_ambiguity_message_escapes_what_the_service_named(local_service, tmp_path, query,
                                                         devices, message):
    svc = local_service
    svc.add_rule({"match": {"path": "/v1/devices"}, "status": 200,
                  "body": json.dumps({"devices": devices})})
    p = run(svc, tmp_path, "proxy", query, "22")
    assert (p.returncode, p.stdout, p.stderr.decode()) == (1, b"", message + "\n")
