"""Rate limits and the lockout shared through a real redis-server by two vorn processes: one
limit admitted in total, a lockout seen on both instances, Redis stopped in the middle of
traffic (local limiting, no failed or stuck request, the shared policy back after a
restart), and a Redis slower than the time-out (each check decided locally in time)."""

import json
import shutil
import socket
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from gateway_proc import free_port, gateway, refused_port  # noqa: F401  (fixture)
from procs import wait_until
from upstream import upstream  # noqa: F401  (fixture)

pytestmark = pytest.mark.skipif(shutil.which("redis-server") is None, reason="redis-server not installed")


class Redis:
    """A redis-server on a loopback port, without persistence; stop and start keep the port."""

    def __init__(self, tmp_path):
        self.port = free_port()
        self.dir = tmp_path
        tmp_path.mkdir(parents=True, exist_ok=True)
        self.proc = None
        self.start()

    def start(self):
        for attempt in range(5):
            self.proc = subprocess.Popen(
                ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                 "--enable-debug-command", "yes", "--dir", str(self.dir)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    if self.command("PING") == "PONG":
                        return
                except OSError:
                    time.sleep(0.02)
            self.stop()
            self.port = free_port()  # taken by someone else meanwhile
        raise AssertionError("redis-server did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def command(self, *args, timeout=5):
        """One command; the reply as text, integer or list (enough for these tests)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(f"*{len(args)}\r\n".encode() + b"".join(
                f"${len(str(a).encode())}\r\n{a}\r\n".encode() for a in args))
            f = s.makefile("rb")
            return self._reply(f)

    def _reply(self, f):
        line = f.readline().rstrip(b"\r\n").decode()
        kind, rest = line[0], line[1:]
        if kind in "+-":
            return rest
        if kind == ":":
            return int(rest)
        if kind == "$":
            return None if rest == "-1" else f.read(int(rest) + 2)[:-2].decode()
        return [self._reply(f) for _ in range(int(rest))]


@pytest.fixture
def redis(tmp_path):
    r = Redis(tmp_path)
    yield r
    r.stop()


def doc(upstream_url, redis_port, policy="cluster", limit=None, lockout="cluster", timeout="50ms"):
    limit = limit or {"minute": 10}
    return {
        "server": {"redis": {"address": f"127.0.0.1:{redis_port}", "timeout": timeout, "key_prefix": "t:"},
                   "lockout": {"policy": lockout}},
        "consumers": [{"name": "alice", "api_keys": ["alice-key-0123456789abcdef0123"]}],
        "services": [{"name": "app", "url": upstream_url, "routes": [
            {"name": "limited", "paths": ["/headers"],
             "plugins": [{"name": "rate-limiting", "config": {**limit, "policy": policy}}]},
            {"name": "keys", "paths": ["/keys"],
             "plugins": [{"name": "auth", "config": {"auth": {"type": "apikey", "consumers": ["alice"]}}}]},
        ]}],
    }


def wait_connected(gw, timeout=10):
    """Until a shared check has run and the instance reports Redis as in use."""
    def in_use():
        requests.get(gw.url + "/keys", timeout=5)  # no key: touches only the lockout's shared check
        return gw.records("redis available: shared limits in use")
    wait_until(in_use, timeout, interval=0.05, what="redis in use")


def metric(gw, name):
    for line in requests.get(gw.admin_url + "/metrics", timeout=5).text.splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            return float(line.rsplit(" ", 1)[1])
    return None


# 10 per minute: one more request every 6 s, so the wait rounds to "6" or "7". With a burst
# of 4 on 1 per second beside 5 per minute, the second's window refuses first (wait <= 1 s).
@pytest.mark.parametrize("policy, limit, admitted, waits", [
    ("cluster", {"minute": 10}, 10, {"6", "7"}),
    ("local", {"minute": 10}, 20, {"6", "7"}),
    ("cluster", {"second": 1, "burst": 4, "minute": 5}, 4, {"1", "2"}),
])
def test_two_instances_share_one_limit(gateway, upstream, redis, policy, limit, admitted, waits):
    a = gateway(doc(upstream.url, redis.port, policy=policy, limit=limit))
    b = gateway(doc(upstream.url, redis.port, policy=policy, limit=limit))
    for gw in (a, b):
        wait_connected(gw)
    statuses, retry = [], set()
    for i in range(30):
        r = requests.get((a if i % 2 else b).url + "/headers", timeout=5)
        statuses.append(r.status_code)
        if r.status_code == 429:
            retry.add(r.headers["Retry-After"])
    assert statuses.count(200) == admitted and statuses.count(429) == 30 - admitted
    assert retry <= waits
    keys = redis.command("KEYS", "t:rl:*")
    if policy == "cluster":
        # One key for the client, expiring with its budget (at most a minute ahead).
        assert len(keys) == 1 and 0 < redis.command("PTTL", keys[0]) <= 60000, keys
    else:
        assert keys == []


def test_lockout_through_one_instance_holds_on_the_other(gateway, upstream, redis):
    a = gateway(doc(upstream.url, redis.port))
    b = gateway(doc(upstream.url, redis.port))
    for gw in (a, b):
        wait_connected(gw)
    for i in range(20):
        r = requests.get(a.url + "/keys", headers={"X-Api-Key": f"wrong-{i:04d}-0123456789abcdef"}, timeout=5)
        assert r.status_code == 401
    r = requests.get(b.url + "/keys", headers={"X-Api-Key": "alice-key-0123456789abcdef0123"}, timeout=5)
    assert (r.status_code, r.headers.get("Retry-After")) == (429, "61")


def test_redis_stopped_mid_traffic_limits_locally_then_shares_again(gateway, upstream, redis):
    gw = gateway(doc(upstream.url, redis.port, limit={"second": 1000}))
    wait_connected(gw)
    stop = threading.Event()
    results = []

    def client():
        s = requests.Session()
        while not stop.is_set():
            t0 = time.monotonic()
            try:
                results.append((s.get(gw.url + "/headers", timeout=5).status_code, time.monotonic() - t0))
            except requests.RequestException as e:
                results.append((repr(e), time.monotonic() - t0))

    with ThreadPoolExecutor(4) as pool:
        for _ in range(4):
            pool.submit(client)
        time.sleep(0.5)
        redis.stop()
        gw.wait_line(lambda l: "redis unavailable: limiting locally" in l)
        time.sleep(0.5)
        assert metric(gw, "vorn_redis_connected") == 0
        redis.start()
        wait_until(lambda: len(gw.records("redis available: shared limits in use")) == 2, timeout=15)
        time.sleep(0.3)
        stop.set()
    assert results and all(status == 200 for status, _ in results), {s for s, _ in results}
    assert max(t for _, t in results) < 2
    # The change of state was logged once each way, and counted.
    assert len(gw.records("redis unavailable: limiting locally")) == 1
    assert metric(gw, "vorn_redis_fallbacks_total") > 0
    assert metric(gw, "vorn_redis_connected") == 1
    # The checks run on the restarted server again, and on one that lost the script.
    assert calls(redis, "evalsha") > 0
    redis.command("SCRIPT", "FLUSH")
    for _ in range(4):
        assert requests.get(gw.url + "/headers", timeout=5).status_code == 200
    assert calls(redis, "eval") > 0 and metric(gw, "vorn_redis_connected") == 1


def calls(redis, command):
    for line in redis.command("INFO", "commandstats").splitlines():
        if line.startswith(f"cmdstat_{command}:"):
            return int(line.split("calls=")[1].split(",")[0])
    return 0


def test_redis_slower_than_the_timeout_falls_back_per_request(gateway, upstream, redis):
    gw = gateway(doc(upstream.url, redis.port, limit={"minute": 3}, timeout="100ms"))
    wait_connected(gw)
    sleeper = threading.Thread(target=redis.command, args=("DEBUG", "SLEEP", "2"), kwargs={"timeout": 10})
    sleeper.start()
    time.sleep(0.1)
    times, statuses = [], []
    for _ in range(6):
        t0 = time.monotonic()
        statuses.append(requests.get(gw.url + "/headers", timeout=5).status_code)
        times.append(time.monotonic() - t0)
    sleeper.join()
    # Each request waited at most about the time-out, and the local limiter held the limit.
    assert max(times) < 0.5, times
    assert statuses == [200, 200, 200, 429, 429, 429]
    assert gw.records("redis unavailable: limiting locally")
    # Once Redis answers again the shared policy comes back by itself.
    wait_until(lambda: len(gw.records("redis available: shared limits in use")) == 2, timeout=10)


def test_reload_switches_policy_and_redis(gateway, upstream, redis, tmp_path):
    other = Redis(tmp_path / "other")
    try:
        gw = gateway(doc(upstream.url, redis.port, policy="local", limit={"minute": 100}), env={"RELOAD_INTERVAL": "100ms"})
        requests.get(gw.url + "/headers", timeout=5)
        assert redis.command("KEYS", "t:rl:*") == []
        for n, (port, policy) in enumerate([(redis.port, "cluster"), (other.port, "cluster")], start=1):
            config = doc(upstream.url, port, policy=policy, limit={"minute": 100})
            config["server"]["listen"] = gw.listen
            gw.config_path.write_text(json.dumps(config))
            wait_until(lambda: len(gw.records("config reloaded")) == n, timeout=10)
            wait_until(lambda: requests.get(gw.url + "/headers", timeout=5).status_code == 200 and
                       Redis.command(other if n == 2 else redis, "KEYS", "t:rl:*") != [], timeout=10)
    finally:
        other.stop()


def test_redis_down_from_the_start_limits_locally(gateway, upstream):
    gw = gateway(doc(upstream.url, refused_port(), limit={"minute": 2}))
    statuses = [requests.get(gw.url + "/headers", timeout=5).status_code for _ in range(4)]
    assert statuses == [200, 200, 429, 429]
    wait_until(lambda: len(gw.records("redis unavailable: limiting locally")) == 1, timeout=5)
    assert metric(gw, "vorn_redis_connected") == 0 and metric(gw, "vorn_redis_fallbacks_total") >= 4


def test_rejected_reload_to_another_redis_keeps_the_gauge(gateway, upstream, redis, tmp_path):
    # The new configuration names another Redis but fails to compile (a key that does not
    # parse): the running client stays in use, and so does its vorn_redis_connected.
    gw = gateway(doc(upstream.url, redis.port), env={"RELOAD_INTERVAL": "100ms"})
    wait_connected(gw)
    assert metric(gw, "vorn_redis_connected") == 1
    bad_key = tmp_path / "bad.pem"
    bad_key.write_text("-----BEGIN PUBLIC KEY-----\nnonsense\n-----END PUBLIC KEY-----\n")
    config = doc(upstream.url, refused_port())
    config["server"]["listen"] = gw.listen
    config["services"][0]["routes"][1]["plugins"] = [
        {"name": "auth", "config": {"auth": {"type": "jwt", "algorithm": "RS256", "public_key_file": str(bad_key)}}}]
    gw.config_path.write_text(json.dumps(config))
    gw.wait_line(lambda l: "config reload rejected" in l)
    assert metric(gw, "vorn_redis_connected") == 1
