"""mw.exe's trusted roots: the Windows certificate store, and SSL_CERT_FILE as on Linux."""
import os
import subprocess

from conftest import HELPERS, LocalService, default_sigint, linux_env, winpath


def devices(wine, svc, **extra):
    return wine.run("devices", MARROWICK_API=svc.api, MARROWICK_TOKEN=svc.token, **extra)


def test_the_windows_store(wine):
    # A service with a CA of its own, made for this test: trusted only once it is in the store.
    with LocalService() as svc:
        r = devices(wine, svc)
        assert r.returncode == 1 and r.stdout == b"", r
        assert b"certificate" in r.stderr, r
        add = subprocess.run(["wine", os.path.join(HELPERS, "add_root.exe"), winpath(svc.ca)],
                             capture_output=True, timeout=60, preexec_fn=default_sigint)
        assert add.returncode == 0, add
        r = devices(wine, svc)
        want = wine.run_linux("devices", **linux_env(svc))
        assert (r.returncode, r.stdout, r.stderr) == (0, want.stdout, b"")


def test_ssl_cert_file(wine):
    with LocalService() as svc:
        r = devices(wine, svc, SSL_CERT_FILE=winpath(svc.ca))
        assert r.returncode == 0 and b"build-01" in r.stdout, r
        # A file that does not hold the service's CA does not make it trusted.
        other = wine.tmp / "other.pem"
        other.write_bytes(b"")
        r = devices(wine, svc, SSL_CERT_FILE=winpath(other))
        assert r.returncode == 1 and b"certificate" in r.stderr, r
