"""A running `vorn` gateway for end-to-end tests: writes the configuration, picks free
loopback ports for the public and admin listeners, starts the binary with a clean
environment, waits for "vorn started" and reads the JSON log in the background.

    from gateway_proc import gateway      # a fixture: gateway(config_dict, env=None) -> Gateway

    def test_x(gateway, upstream):
        gw = gateway({"services": [...]})
        requests.get(gw.url + "/x")
        rec = gw.access(request_id)       # the access-log record of a request
"""

import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import PASS_THROUGH, binary_path
from http_server import SANITIZER_MARKS


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_HELD = []  # bound, never listening: connections are refused and no other process can take the port


def refused_port():
    """A loopback port that refuses connections for the rest of the test run (a dead target)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _HELD.append(s)
    return s.getsockname()[1]


class Gateway:
    def __init__(self, config, tmp_path, env=None, wait=True):
        # A port picked free can be taken by someone else's outgoing connection before vorn
        # binds it: start again on fresh ports when that happens.
        for attempt in range(5):
            self._start(config, tmp_path, env)
            if not wait:
                return
            try:
                self.wait_line(lambda l: '"msg":"vorn started"' in l, timeout=20)
                return
            except AssertionError:
                taken = any("Address already in use" in l for l in self.lines)
                if not taken or attempt == 4:
                    raise
                self.proc.wait(timeout=10)

    def _start(self, config, tmp_path, env):
        self.port = free_port()
        self.admin_port = free_port()
        config = json.loads(json.dumps(config))
        server = config.setdefault("server", {})
        server.setdefault("listen", f"127.0.0.1:{self.port}")
        self.config_path = tmp_path / f"gateway-{self.port}.json"
        self.config_path.write_text(json.dumps(config, indent=2))
        full_env = {k: os.environ[k] for k in PASS_THROUGH if k in os.environ}
        full_env.update({"CONFIG_PATH": str(self.config_path), "ADMIN_ADDR": f"127.0.0.1:{self.admin_port}",
                         "DRAIN_DELAY": "0s", "SHUTDOWN_TIMEOUT": "5s"})
        full_env.update(env or {})
        self.proc = subprocess.Popen([str(binary_path())], env=full_env, cwd=tmp_path, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.url = f"http://127.0.0.1:{self.port}"
        self.admin_url = f"http://127.0.0.1:{self.admin_port}"
        self.lines = []
        self.cond = threading.Condition()
        self.err = []
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for t in self.readers:
            t.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def _read_err(self):
        for raw in self.proc.stderr:
            self.err.append(raw.decode("utf-8", "replace"))

    def wait_line(self, pred, timeout=10):
        deadline = time.monotonic() + timeout
        exited = None  # when the process was first seen gone (its last lines may still come)
        with self.cond:
            while True:
                for l in self.lines:
                    if pred(l):
                        return l
                left = deadline - time.monotonic()
                if self.proc.poll() is not None:
                    exited = exited or time.monotonic()
                if left <= 0 or (exited is not None and time.monotonic() - exited > 0.5):
                    raise AssertionError("no matching log line in:\n" + "\n".join(self.lines) + "".join(self.err))
                self.cond.wait(min(left, 0.2))

    def records(self, msg=None):
        with self.cond:
            recs = [json.loads(l) for l in self.lines if l.startswith("{")]
        return [r for r in recs if msg is None or r.get("msg") == msg]

    def access(self, request_id, timeout=10):
        line = self.wait_line(lambda l: '"msg":"request"' in l and f'"request_id":"{request_id}"' in l, timeout)
        return json.loads(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # The last lines may still be on their way through the readers.
        for t in self.readers:
            t.join(5)
        err = "".join(self.err)
        for mark in SANITIZER_MARKS:
            if mark in err:
                pytest.fail(f"sanitizer report from vorn:\n{err[:4000]}")
        return self.proc.returncode


@pytest.fixture
def gateway(tmp_path):
    started = []

    def factory(config, env=None, wait=True):
        g = Gateway(config, tmp_path, env=env, wait=wait)
        started.append(g)
        return g

    yield factory
    for g in started:
        g.stop()
