"""Host names as people write them reach the network as the one name that browsers send: each
is checked here against Python's idna package, an implementation of UTS #46 independent of the
one mw uses, by what mw asks a proxy to connect to. A name that idna refuses, mw refuses too,
with one error line and no connection."""
import os
import socket
import subprocess
import threading
import urllib.parse

import idna
import pytest

MW = os.environ.get("MW_BIN", "")


class RecordingProxy:
    """An HTTP proxy that records the head of each request and refuses it with a 502."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.heads = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                data = b""
                try:
                    while b"\r\n\r\n" not in data and (chunk := conn.recv(4096)):
                        data += chunk
                    self.heads.append(data.split(b"\r\n\r\n")[0].decode("latin-1"))
                    conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                                 b"Connection: close\r\n\r\n")
                except OSError:
                    pass

    def close(self):
        self.sock.close()


@pytest.fixture
def proxy():
    p = RecordingProxy()
    yield p
    p.close()


def run_devices(tmp_path, api, **proxies):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "XDG_CONFIG_HOME": str(tmp_path / "xdg"), "MARROWICK_API": api,
           "MARROWICK_TOKEN": "mwk_test"}
    env.update({k: os.environ[k] for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS") if k in os.environ})
    env.update(proxies)
    return subprocess.run([MW, "devices"], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30)


def uts46(name):
    """Python idna's ASCII form of `name`, as browsers map it; None when it refuses the name."""
    try:
        return idna.encode(name, uts46=True, std3_rules=False, transitional=False).decode()
    except idna.IDNAError:
        return None


# Written -> what idna makes of it. The first four sent another host before: İstanbul as the
# plain "istanbul", full-width letters, an accent as a separate mark and Cherokee as Punycode of
# the unmapped text.
NAMES = [
    "İstanbul.example", "ｅｘａｍｐｌｅ.com", "e\u0301.example", "Ꭰ.example",
    "Bücher.example", "BÜCHER.Example", "faß.de", "ß.example", "ς.example", "ΣΟΦΟΣ.gr",
    "ǅ.example", "A\u030a.example", "ﬁ.example", "ℌ.example", "①.example", "ＡＢＣ．ｃｏｍ",
    "a\u3002b.example", "a\u00adb.example", "a\u200bb.example", "例え.テスト", "пример.рф",
    "مثال.إختبار", "אב.example", "क्\u200dष.example", "ヶ.jp", "xn--bcher-kva.example",
    "XN--BCHER-KVA.example", "example.com.", "example.com\u3002",
    # refused: a broken "xn--" label, bidi and CONTEXTJ rules, a leading mark, characters that
    # map to what no host holds
    "xn--abc.example", "xn--zz-.example", "a\u05d0.example", "a\u0661.example",
    "\u0661\u0662.example", "a\u200db.example", "\u0301a.example", "a\u2028b.example",
    "a\uff0fb.example", "a\uff20b.example",
]


@pytest.mark.parametrize("written", NAMES, ids=[ascii(n) for n in NAMES])
def test_a_host_name_goes_out_as_uts46_maps_it(tmp_path, proxy, written):
    expected = uts46(written)
    # Typed as is, and with its bytes escaped: the same host either way.
    for host in (written, urllib.parse.quote(written, safe=".")):
        api = f"https://{host}:8443"
        proxy.heads.clear()
        r = run_devices(tmp_path, api, HTTPS_PROXY=proxy.url)
        err = r.stderr.decode()
        assert r.returncode == 1 and r.stdout == b"", r
        if expected is None:
            # (the URL in the message is quoted, so a format character shows as an escape)
            assert err.startswith('mw: GET "https://'), err
            assert ':8443/v1/devices": invalid URL: bad host ' in err, err
            assert err.count("\n") == 1 and proxy.heads == [], (err, proxy.heads)
        else:
            expected = expected.rstrip(".")
            lines = proxy.heads[0].split("\r\n") if proxy.heads else []
            assert lines[:1] == [f"CONNECT {expected}:8443 HTTP/1.1"], (err, proxy.heads)
            assert f"Host: {expected}:8443" in lines, proxy.heads


# Where mw follows the URL standard rather than IDNA2008's stricter rules, which idna applies:
# '_' and hyphens at a label's edges or in its third and fourth place, used on internal
# networks, and characters that UTS #46 maps or allows but IDNA2008 does not.
@pytest.mark.parametrize("written, sent", [
    ("a_b.example", "a_b.example"),
    ("-ab-.example", "-ab-.example"),
    ("ab--c.example", "ab--c.example"),
    ("a\uff3fb.example", "a_b.example"),
    ("\U0001F600.example", "xn--" + "\U0001F600".encode("punycode").decode() + ".example"),
])
def test_names_the_url_standard_allows(tmp_path, proxy, written, sent):
    r = run_devices(tmp_path, f"https://{written}:8443", HTTPS_PROXY=proxy.url)
    assert r.returncode == 1 and proxy.heads[:1] and \
        proxy.heads[0].startswith(f"CONNECT {sent}:8443 HTTP/1.1\r\n"), (r, proxy.heads)


# A NO_PROXY entry is mapped as the URL's host is, so it names the same host however written;
# one that is no host name exempts nothing. (Direct, the name does not resolve: an error either
# way, and only the proxy's record tells the two apart.)
@pytest.mark.parametrize("entry, proxied", [
    ("bücher.example", False), (".BÜCHER.example", False), ("xn--bcher-kva.example", False),
    ("ｂüｃｈｅｒ.example", False), ("bucher.example", True), ("a／bücher.example", True),
])
def test_no_proxy_entries_are_mapped_as_host_names(tmp_path, proxy, entry, proxied):
    r = run_devices(tmp_path, "https://api.bücher.example:8443", HTTPS_PROXY=proxy.url,
                    NO_PROXY=entry)
    assert r.returncode == 1 and r.stdout == b"", r
    lines = [head.split("\r\n")[0] for head in proxy.heads]
    assert lines == (["CONNECT api.xn--bcher-kva.example:8443 HTTP/1.1"] if proxied else []), \
        (r, proxy.heads)


# An IPv6 zone names an interface of this machine: it never goes into a request line or a
# Host header (RFC 6874).
@pytest.mark.parametrize("api, variable, line, host", [
    ("https://[fe80::1%25lo]:8443", "HTTPS_PROXY", "CONNECT [fe80::1]:8443 HTTP/1.1",
     "[fe80::1]:8443"),
    ("http://[fe80::1%25lo]:8080", "HTTP_PROXY",
     "GET http://[fe80::1]:8080/v1/devices HTTP/1.1", "[fe80::1]:8080"),
])
def test_an_ipv6_zone_stays_off_the_wire(tmp_path, proxy, api, variable, line, host):
    r = run_devices(tmp_path, api, **{variable: proxy.url})
    assert r.returncode == 1, r
    lines = proxy.heads[0].split("\r\n") if proxy.heads else []
    assert lines[:1] == [line] and f"Host: {host}" in lines, proxy.heads


# Every URL error says what is wrong with the URL, still naming it.
@pytest.mark.parametrize("api, cause", [
    ("api.example.test", 'invalid URL: no scheme such as "https://"'),
    ("ftp://api.example.test", 'unsupported URL scheme "ftp"'),
    ("htt p://api.example.test", 'invalid URL: bad scheme "htt p"'),
    ("https://api.example.test:99999", 'invalid URL: bad port "99999"'),
    ("https://api.example.test:x1", 'invalid URL: bad port "x1"'),
    ("https://api example.test", 'invalid URL: a URL can\'t hold " "'),
    ("https://api.example.test/%zz", 'invalid URL: bad escape "%zz"'),
    ("https://[::1", 'invalid URL: no "]" after the IPv6 address'),
    ("https://a..b", 'invalid URL: bad host "a..b": an empty label'),
    ("https://1.2.3", 'invalid URL: bad host "1.2.3": it ends in a number, as an IPv4 address '
                      'does'),
    ("https://xn--abc.example", 'invalid URL: bad host "xn--abc.example": an "xn--" label that '
                                'does not decode to a valid label'),
    # what a character beyond ASCII is read as, where that is what no host holds
    ("https://127.0.0.1\u3002", 'invalid URL: bad host "127.0.0.1\u3002": it ends in a number, as '
                                'an IPv4 address does'),
    ("https://a\uff0fb.com", 'invalid URL: bad host "a\uff0fb.com": "\uff0f" is read as "/", '
                             "which host names can't hold"),
    ("https://\u2474.example", 'invalid URL: bad host "\u2474.example": "\u2474" is read as '
                               '"(1)", and host names can\'t hold "("'),
    ("https://a(b.com", 'invalid URL: bad host "a(b.com": host names can\'t hold "("'),
    ("https://a\ufe52b", 'invalid URL: bad host "a\ufe52b": a character that host names can\'t '
                         'hold ("\ufe52")'),
    ("https://a%C3.example", 'invalid URL: bad host "a\\xc3.example": not UTF-8'),
    # an escape in a host stands only for a byte of a character beyond ASCII
    ("https://a%2eb", 'invalid URL: bad host "a%2eb": a host can\'t hold an escaped ASCII '
                      'character ("%2e")'),
    ("https://a%00b", 'invalid URL: bad host "a%00b": a host can\'t hold an escaped ASCII '
                      'character ("%00")'),
    ("https://127.0.0.1%00", 'invalid URL: bad host "127.0.0.1%00": a host can\'t hold an '
                             'escaped ASCII character ("%00")'),
])
def test_url_errors_say_what_is_wrong(tmp_path, api, cause):
    r = run_devices(tmp_path, api)
    assert (r.returncode, r.stdout, r.stderr.decode()) == \
        (1, b"", f'mw: GET "{api}/v1/devices": {cause}\n')
