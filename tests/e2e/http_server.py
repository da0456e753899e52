"""Starts the HTTP test server (tests/tools/http_testserver.cpp) for end-to-end tests of the
HTTP platform layer.

    from http_server import start_server, http_server   # http_server is a fixture

    def test_x(http_server):
        srv = http_server(["--h2c"])          # starts, waits for "listening", stops at teardown
        urlopen(f"http://{srv.addr}/hello")
        srv.wait_stderr("handler GET /hello")  # the server's stderr, read in the background

The binary is $HTTP_TESTSERVER, else http_testserver next to $VORN_BIN (default build/).
The process handling is procs.ManagedProcess's.
"""

import pytest

from procs import ManagedProcess, binary_path


class Server(ManagedProcess):
    """A running test tool that prints "listening ADDR" first: .addr ("127.0.0.1:port", ready
    to connect to), .host, .port, .proc, .stderr() (everything written so far),
    .wait_stderr(text), .count(text), .signal(sig), .wait(timeout) -> exit code, .stop()
    (also fails the test on a sanitizer report)."""

    def __init__(self, cmd, env=None, timeout=10):
        super().__init__(cmd, env=env)
        try:
            first = self.wait_line(lambda l: True, timeout=timeout)
        except AssertionError:
            first = None
        if not first or not first.startswith("listening "):
            self.proc.kill()
            self.wait()
            pytest.fail(f"{' '.join(map(str, cmd))} did not start: {first!r} {self.stderr()!r}")
        bound = first.split(" ", 1)[1].strip()
        host, _, port = bound.rpartition(":")
        host = host.strip("[]")
        # A wildcard bind is reached through the loopback address.
        if host in ("0.0.0.0", "::", ""):
            host = "127.0.0.1"
        self.host = host
        self.port = int(port)
        self.addr = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"

    def wait_stderr(self, text, timeout=10):
        """Waits until a line of the server's stderr holds `text`; returns the whole stderr."""
        self.wait_line(text, timeout=timeout, stream="stderr")
        return self.stderr()

    def count(self, text, stream="stderr"):
        """How many stderr lines contain `text`."""
        return super().count(text, stream=stream)


def start_server(args=(), env=None, timeout=10):
    """Starts http_testserver with `args` and waits for its "listening" line."""
    b = binary_path("http_testserver", override="HTTP_TESTSERVER")
    if not b.is_file():
        pytest.fail(f"http_testserver not found at {b}; build it or set HTTP_TESTSERVER")
    return Server([b, *args], env=env, timeout=timeout)


@pytest.fixture
def http_server():
    """A factory: http_server(args=[...], env=None) -> Server; every server started through it
    is stopped at teardown."""
    started = []

    def factory(args=(), env=None):
        s = start_server(args, env)
        started.append(s)
        return s

    yield factory
    for s in started:
        s.stop()
