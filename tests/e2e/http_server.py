"""Starts the HTTP test server (tests/tools/http_testserver.cpp) for end-to-end tests of the
HTTP platform layer.

    from http_server import start_server, http_server   # http_server is a fixture

    def test_x(http_server):
        srv = http_server(["--h2c"])          # starts, waits for "listening", stops at teardown
        urlopen(f"http://{srv.addr}/hello")
        srv.wait_stderr("handler GET /hello")  # the server's stderr, read in the background

The binary is $HTTP_TESTSERVER, else http_testserver next to $VORN_BIN (default build/).
Only the process started here is ever signalled or killed.
"""

import os
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PASS_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def binary_path():
    if os.environ.get("HTTP_TESTSERVER"):
        return Path(os.environ["HTTP_TESTSERVER"])
    vorn = Path(os.environ.get("VORN_BIN") or "build/vorn")
    if not vorn.is_absolute():
        vorn = REPO / vorn
    return vorn.parent / "http_testserver"


class Server:
    """A running test server: .addr ("127.0.0.1:port", ready to connect to), .host, .port,
    .proc, .stderr() (everything written so far), .wait_stderr(text), .signal(sig),
    .wait(timeout) -> exit code, .stop() (also fails the test on a sanitizer report)."""

    def __init__(self, proc, listen_line):
        self.proc = proc
        bound = listen_line.split(" ", 1)[1].strip()
        host, _, port = bound.rpartition(":")
        host = host.strip("[]")
        # A wildcard bind is reached through the loopback address.
        if host in ("0.0.0.0", "::", ""):
            host = "127.0.0.1"
        self.host = host
        self.port = int(port)
        self.addr = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
        self._err = []
        self._lock = threading.Condition()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._lock:
                self._err.append(raw.decode("utf-8", "replace"))
                self._lock.notify_all()
        with self._lock:
            self._err.append("")  # EOF marker
            self._lock.notify_all()

    def stderr(self):
        with self._lock:
            return "".join(self._err)

    def wait_stderr(self, text, timeout=10):
        """Waits until the server's stderr holds `text`; returns the whole stderr."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while text not in "".join(self._err):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"server stderr lacks {text!r} after {timeout}s:\n{''.join(self._err)}")
                self._lock.wait(left)
            return "".join(self._err)

    def count(self, text):
        """How many stderr lines contain `text`."""
        return sum(1 for line in self.stderr().splitlines() if text in line)

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=10):
        rc = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return rc

    def stop(self):
        """SIGTERM, then SIGKILL if it lingers. Safe to call twice. Fails the test when a
        sanitizer reported anything (a sanitizer build runs the same tests)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)
        if self.proc.stdout:
            self.proc.stdout.close()
        err = self.stderr()
        for mark in SANITIZER_MARKS:
            if mark in err:
                pytest.fail(f"sanitizer report from http_testserver:\n{err[max(0, err.index(mark) - 200):][:4000]}")


def start_server(args=(), env=None, timeout=10):
    """Starts http_testserver with `args` and waits for its "listening" line."""
    b = binary_path()
    if not b.is_file():
        pytest.fail(f"http_testserver not found at {b}; build it or set HTTP_TESTSERVER")
    full_env = {k: os.environ[k] for k in PASS_THROUGH if k in os.environ}
    full_env.update(env or {})
    proc = subprocess.Popen([str(b), *args], env=full_env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = [None]

    def read_first():
        line[0] = proc.stdout.readline().decode()

    t = threading.Thread(target=read_first, daemon=True)
    t.start()
    t.join(timeout)
    if not line[0] or not line[0].startswith("listening "):
        proc.kill()
        _, err = proc.communicate()
        pytest.fail(f"http_testserver {' '.join(args)} did not start: {line[0]!r} {err.decode()!r}")
    return Server(proc, line[0])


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
