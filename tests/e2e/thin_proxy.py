"""Starts the thin proxy (tests/tools/thin_proxy.cpp) for end-to-end tests of the reverse-proxy
engine and the upstream transport.

    from thin_proxy import thin_proxy       # a fixture

    def test_x(upstream, thin_proxy):
        p = thin_proxy(upstream.addr, ["--h2c"])   # waits for "listening", stopped at teardown
        requests.get(f"{p.url}/headers")
        p.wait_stderr("proxy error: ...")          # each failed request logs one line
        p.peak_rss_kib()                           # VmHWM of the proxy process

The binary is $THIN_PROXY, else thin_proxy next to $VORN_BIN (default build/). The process
handling (stream readers, stop with sanitizer check) is procs.ManagedProcess's.
"""

import os
import subprocess

import pytest

from http_server import Server
from procs import binary_path


def thin_proxy_path():
    return binary_path("thin_proxy", override="THIN_PROXY")


def sanitized_build():
    """True when the binaries under test were built with the sanitizers (slow for huge bodies)."""
    if os.environ.get("VORN_SANITIZE") in ("1", "ON", "on", "true"):
        return True
    vorn = thin_proxy_path().parent / "vorn"
    try:
        out = subprocess.run([str(vorn), "version"], capture_output=True, timeout=10).stdout.decode()
    except (OSError, subprocess.TimeoutExpired):
        return False
    return "VORN_SANITIZE=ON" in out


class Proxy(Server):
    @property
    def url(self):
        return f"http://{self.addr}"

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM in /proc status")


def start_thin_proxy(upstream_addr, args=(), timeout=10):
    b = thin_proxy_path()
    if not b.is_file():
        pytest.fail(f"thin_proxy not found at {b}; build it or set THIN_PROXY")
    return Proxy([b, "--upstream", upstream_addr, *args], timeout=timeout)


@pytest.fixture
def thin_proxy():
    """A factory: thin_proxy(upstream_addr, args=[...]) -> Proxy; stopped at teardown."""
    started = []

    def factory(upstream_addr, args=()):
        p = start_thin_proxy(upstream_addr, args)
        started.append(p)
        return p

    yield factory
    for p in started:
        p.stop()
