"""The cluster policy against a Redis that misbehaves: a small server on loopback that speaks
enough of the protocol to load the script and then answers garbage, the wrong type, half a
reply, a reply nobody asked for, or nothing at all. Every request is decided locally within
about the time-out, the gateway reconnects with backoff instead of at once, and a reload that
replaces the Redis section while checks are in flight leaves nothing behind."""

import json
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from gateway_proc import gateway  # noqa: F401  (fixture)
from test_cluster_limits import doc, metric, wait_until
from upstream import upstream  # noqa: F401  (fixture)

SHA = "0123456789abcdef0123456789abcdef01234567"


class FakeRedis:
    """Answers SCRIPT LOAD and AUTH properly and every EVALSHA/EVAL as `mode` says:
    "garbage" (not the protocol), "wrong type" (+OK), "half" (half a reply, then close),
    "unasked" (a reply before any check is sent, right after the script's), "silent"."""

    def __init__(self, mode):
        self.mode = mode
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.checks = 0
        self.stopped = False
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        f = c.makefile("rb")
        try:
            while True:
                cmd = self._command(f)
                if cmd is None:
                    return
                name = cmd[0].upper()
                if name == b"SCRIPT":
                    c.sendall(f"${len(SHA)}\r\n{SHA}\r\n".encode() + (b":1\r\n" if self.mode == "unasked" else b""))
                elif name == b"AUTH" or name == b"PING":
                    c.sendall(b"+OK\r\n")
                elif name in (b"EVALSHA", b"EVAL"):
                    self.checks += 1
                    if self.mode == "garbage":
                        c.sendall(b"?not redis at all\r\n")
                    elif self.mode == "wrong type":
                        c.sendall(b"*2\r\n$1\r\n1\r\n$1\r\n0\r\n")
                    elif self.mode == "half":
                        c.sendall(b"*2\r\n:1\r\n")
                        c.close()
                        return
                    elif self.mode == "unasked":
                        c.sendall(b"*2\r\n:1\r\n:0\r\n")
                    # "silent": never answers
        except OSError:
            return
        finally:
            try:
                c.close()
            except OSError:
                pass

    @staticmethod
    def _command(f):
        line = f.readline()
        if not line.startswith(b"*"):
            return None
        args = []
        for _ in range(int(line[1:])):
            n = int(f.readline()[1:])
            args.append(f.read(n + 2)[:-2])
        return args

    def stop(self):
        self.stopped = True
        self.sock.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


@pytest.fixture
def fake_redis():
    made = []

    def factory(mode):
        r = FakeRedis(mode)
        made.append(r)
        return r

    yield factory
    for r in made:
        r.stop()


def traffic(url, clients, seconds, during=lambda: time.sleep(0)):
    """`clients` keep-alive clients asking `url` in a loop while `during` runs, then for
    `seconds` more; the (status, seconds taken) of every request."""
    stop = threading.Event()
    results = []

    def client():
        s = requests.Session()
        while not stop.is_set():
            t0 = time.monotonic()
            results.append((s.get(url, timeout=5).status_code, time.monotonic() - t0))

    with ThreadPoolExecutor(clients) as pool:
        futures = [pool.submit(client) for _ in range(clients)]
        during()
        time.sleep(seconds)
        stop.set()
        for f in futures:
            f.result()
    return results


@pytest.mark.parametrize("mode", ["garbage", "wrong type", "half", "unasked"])
def test_misbehaving_redis_is_decided_locally_in_time(gateway, upstream, fake_redis, mode):
    r = fake_redis(mode)
    gw = gateway(doc(upstream.url, r.port, limit={"minute": 3}, timeout="100ms"))
    times, statuses = [], []
    for _ in range(6):
        t0 = time.monotonic()
        statuses.append(requests.get(gw.url + "/headers", timeout=5).status_code)
        times.append(time.monotonic() - t0)
    assert max(times) < 1, times
    if mode == "unasked":
        # Out of step from the start: never used, so every request is counted locally.
        assert r.checks == 0
    assert statuses == [200, 200, 200, 429, 429, 429], statuses
    assert metric(gw, "vorn_redis_fallbacks_total") >= 6


@pytest.mark.parametrize("mode", ["garbage", "half", "unasked"])
def test_connection_that_fails_after_coming_up_reconnects_with_backoff(gateway, upstream, fake_redis, mode):
    # The server accepts and loads the script, then breaks the connection (at once, or on
    # each check): the gateway must wait before dialling again, not spin on connect.
    r = fake_redis(mode)
    gw = gateway(doc(upstream.url, r.port, limit={"minute": 1000}, timeout="50ms"))
    results = traffic(gw.url + "/headers", 2, 1.5)
    assert results and max(t for _, t in results) < 1
    # Backoff from 50 ms doubling: about six attempts in 1.5 s; at once it would be hundreds.
    assert r.accepted <= 15, r.accepted
    assert len(gw.records("redis available: shared limits in use")) <= 15


def test_reload_replacing_redis_while_checks_wait(gateway, upstream, fake_redis, tmp_path):
    # Checks are waiting on a Redis that never answers when a reload moves to another one,
    # each request ends in time, and stopping the gateway closes every client.
    silent = fake_redis("silent")
    other = fake_redis("silent")
    config = doc(upstream.url, silent.port, limit={"minute": 1000}, timeout="300ms")
    gw = gateway(config, env={"RELOAD_INTERVAL": "100ms"})

    def reloads():
        for n, port in enumerate([other.port, silent.port, other.port], start=1):
            time.sleep(0.4)
            config = doc(upstream.url, port, limit={"minute": 1000}, timeout="300ms")
            config["server"]["listen"] = gw.listen
            gw.config_path.write_text(json.dumps(config))
            wait_until(lambda: len(gw.records("config reloaded")) == n, timeout=10)

    results = traffic(gw.url + "/headers", 8, 0.5, during=reloads)
    assert results and all(s == 200 for s, _ in results), {s for s, _ in results}
    assert max(t for _, t in results) < 2
    assert requests.get(gw.url + "/headers", timeout=5).status_code == 200
