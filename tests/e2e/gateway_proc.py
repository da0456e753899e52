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
import socket

import pytest

from procs import ManagedProcess, binary_path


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


class Gateway(ManagedProcess):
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
        full_env = {"CONFIG_PATH": str(self.config_path), "ADMIN_ADDR": f"127.0.0.1:{self.admin_port}",
                    "DRAIN_DELAY": "0s", "SHUTDOWN_TIMEOUT": "5s"}
        full_env.update(env or {})
        super().__init__([binary_path()], env=full_env, cwd=tmp_path, name="vorn")
        self.url = f"http://127.0.0.1:{self.port}"
        self.admin_url = f"http://127.0.0.1:{self.admin_port}"

    def access(self, request_id, timeout=10):
        line = self.wait_line(lambda l: '"msg":"request"' in l and f'"request_id":"{request_id}"' in l, timeout)
        return json.loads(line)

    def stop(self):
        return super().stop(grace=20)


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
