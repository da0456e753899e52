"""A running `vorn` gateway for end-to-end tests: writes the configuration, starts the
binary with a clean environment and its listeners on loopback port 0, waits for "vorn
started" (which names the bound ports) and reads the JSON log in the background.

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
    """A loopback port free at the moment of asking; nothing keeps another process from
    taking it before it is used. For addresses a test must know before a start."""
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


def _port(addr):
    return int(addr.rpartition(":")[2])


def _fresh(directory, stem, suffix):
    """A path in `directory` no earlier call has used."""
    n = 0
    while (directory / f"{stem}-{n}{suffix}").exists():
        n += 1
    return directory / f"{stem}-{n}{suffix}"


class Gateway(ManagedProcess):
    """A started gateway. Its listeners are on port 0 unless the configuration names an
    address; .port, .url, .admin_port and .admin_url are the bound ones, read from the
    "vorn started" record (waited for on first use when started with wait=False). .listen
    is the public address as configured, for rewritten configurations that must keep it.

    fixed_ports=True picks free ports before the start instead, for runs that log nothing
    (a port picked so can be taken by another process before vorn binds it: use sparingly)."""

    def __init__(self, config, tmp_path, env=None, wait=True, fixed_ports=False):
        config = json.loads(json.dumps(config))
        server = config.setdefault("server", {})
        admin = (env or {}).get("ADMIN_ADDR", "127.0.0.1:0")
        self._bound = None
        if fixed_ports:
            port, admin_port = free_port(), free_port()
            server.setdefault("listen", f"127.0.0.1:{port}")
            admin = f"127.0.0.1:{admin_port}"
            self._bound = (port, admin_port)
        server.setdefault("listen", "127.0.0.1:0")
        self.listen = server["listen"]
        self.config_path = _fresh(tmp_path, "gateway", ".json")
        self.config_path.write_text(json.dumps(config, indent=2))
        full_env = {"CONFIG_PATH": str(self.config_path), "DRAIN_DELAY": "0s", "SHUTDOWN_TIMEOUT": "5s"}
        full_env.update(env or {})
        full_env["ADMIN_ADDR"] = admin
        super().__init__([binary_path()], env=full_env, cwd=tmp_path, name="vorn")
        if wait:
            self._ports()

    def _ports(self):
        if self._bound is None:
            rec = json.loads(self.wait_line(lambda l: '"msg":"vorn started"' in l, timeout=20))
            self._bound = (_port(rec["listen"]), _port(rec["admin"]))
        return self._bound

    @property
    def port(self):
        return self._ports()[0]

    @property
    def admin_port(self):
        return self._ports()[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def admin_url(self):
        return f"http://127.0.0.1:{self.admin_port}"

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
