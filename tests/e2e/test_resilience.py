"""Retries, circuit breakers and active health checks through the real binary, with real
upstreams that fail on command."""

import re
import socket
import time

import pytest
import requests
from aiohttp import web

from gateway_proc import gateway, refused_port  # noqa: F401  (fixture)
from upstream import Upstream


@pytest.fixture
def upstreams():
    started = []

    def factory(n):
        for _ in range(n):
            started.append(Upstream().start())
        return started[-n:]

    yield factory
    for u in started:
        u.stop()


def service(targets, **extra):
    s = {"name": "app", "targets": targets, "routes": [{"name": "all", "paths": ["/"]}]}
    s.update(extra)
    return {"services": [s]}


def metric(gw, name, target):
    text = requests.get(gw.admin_url + "/metrics").text
    m = re.search(rf'^{name}{{service="app",target="{re.escape(target)}"}} (\S+)$', text, re.M)
    return float(m.group(1)) if m else None


def answering(u, attempts, status):
    """Routes /work on `u` to answer `status` (a list cell, changeable later) and record when."""
    def handler(request):
        attempts.append((u.addr, time.monotonic()))
        return web.Response(status=status[0], text="from upstream\n")
    u.route("/work", handler)


def work_requests(u):
    return [r for r in u.requests if r.path == "/work"]


def test_idempotent_503_is_retried_on_the_other_target_until_retries_run_out(gateway, upstreams):
    a, b = upstreams(2)
    attempts = []
    for u in (a, b):
        answering(u, attempts, [503])
    gw = gateway(service([a.url, b.url], retries=2))
    r = requests.get(gw.url + "/work", headers={"X-Request-Id": "r-get"})
    assert r.status_code == 503 and r.text == "from upstream\n"  # the last attempt's own answer
    rec = gw.access("r-get")
    assert rec["retries"] == 2
    order = [t for t, _ in attempts]
    assert len(order) == 3 and order[0] != order[1] and order[2] == order[0]
    assert rec["upstream"] == order[2]
    # Each retry waited its back-off first: at least 2.5 ms, then at least 5 ms.
    assert attempts[1][1] - attempts[0][1] >= 0.0025
    assert attempts[2][1] - attempts[1][1] >= 0.005
    assert 'vorn_upstream_retries_total{service="app"} 2' in requests.get(gw.admin_url + "/metrics").text


@pytest.mark.parametrize("method,body", [("POST", None), ("GET", b"payload")])
def test_503_is_not_retried_for_a_post_or_a_request_with_a_body(gateway, upstreams, method, body):
    a, b = upstreams(2)
    attempts = []
    for u in (a, b):
        answering(u, attempts, [503])
    gw = gateway(service([a.url, b.url], retries=2))
    r = requests.request(method, gw.url + "/work", data=body, headers={"X-Request-Id": "r-1"})
    assert r.status_code == 503
    assert len(attempts) == 1
    assert "retries" not in gw.access("r-1")


def test_a_refused_connection_is_retried_with_the_unread_post_body(gateway, upstreams):
    (live,) = upstreams(1)
    dead = f"127.0.0.1:{refused_port()}"
    gw = gateway(service([f"http://{dead}", live.url], retries=1))
    body = b"0123456789" * 5000
    retried = []
    with requests.Session() as s:
        for i in range(20):
            r = s.post(gw.url + "/echo", data=body, headers={"X-Request-Id": f"p-{i}"})
            assert r.status_code == 200 and r.content == body
            rec = gw.access(f"p-{i}")
            assert rec["upstream"] == live.addr
            retried += [rec] if rec.get("retries") == 1 else []
    # Target choice is random: some request met the refused target first and went on.
    assert retried
    assert metric(gw, "vorn_upstream_failures_total", dead) >= 1


@pytest.mark.parametrize("body,attempts_made", [(None, 2), (b"read by the first attempt", 1)])
def test_a_body_read_by_one_attempt_is_never_sent_again(gateway, upstreams, body, attempts_made):
    a, b = upstreams(2)
    attempts = []

    async def read_then_drop(request):
        attempts.append(await request.read())
        request.transport.close()  # no answer: a failure on an open connection
        return web.Response(text="never sent\n")

    for u in (a, b):
        u.route("/drop", read_then_drop)
    gw = gateway(service([a.url, b.url], retries=1))
    r = requests.get(gw.url + "/drop", data=body, headers={"X-Request-Id": "drop"})
    assert r.status_code == 502
    assert len(attempts) == attempts_made
    assert gw.access("drop").get("retries", 0) == attempts_made - 1


def test_a_client_disconnect_leaves_the_breaker_alone(gateway, upstreams):
    (u,) = upstreams(1)
    gw = gateway(service([u.url], circuit_breaker={"threshold": 1, "timeout": "1h"}))
    with socket.create_connection(("127.0.0.1", gw.port)) as c:
        c.sendall(b"GET /hang HTTP/1.1\r\nHost: x\r\nX-Request-Id: gone\r\n\r\n")
        u.wait_for(lambda s: any(r.path == "/hang" for r in s.requests), what="the upstream request")
    u.wait_for(lambda s: "closed /hang" in s.events, what="the upstream request ended")
    assert gw.access("gone")["status"] == 499
    assert metric(gw, "vorn_upstream_breaker_state", u.addr) == 0
    assert metric(gw, "vorn_upstream_failures_total", u.addr) == 0
    assert requests.get(gw.url + "/headers").status_code == 200


def test_a_failing_target_opens_its_breaker_and_is_probed_after_the_cool_down(gateway, upstreams):
    (u,) = upstreams(1)
    attempts, status = [], [500]
    answering(u, attempts, status)
    gw = gateway(service([u.url], circuit_breaker={"threshold": 5, "timeout": "300ms"}))
    assert [requests.get(gw.url + "/work").status_code for _ in range(5)] == [500] * 5
    assert metric(gw, "vorn_upstream_breaker_state", u.addr) == 1
    assert metric(gw, "vorn_upstream_breaker_opens", u.addr) == 1
    r = requests.get(gw.url + "/work", headers={"X-Request-Id": "open"})
    assert r.status_code == 503 and r.headers["Retry-After"] == "1"
    assert r.json()["error"] == "service unavailable"
    assert gw.access("open")["upstream_error"] == "no healthy upstream"
    assert len(attempts) == 5  # the open breaker kept the request away
    # After the cool-down one probe goes through; failing, it opens the breaker again.
    deadline = time.monotonic() + 10
    while len(attempts) == 5 and time.monotonic() < deadline:
        requests.get(gw.url + "/work")
    assert len(attempts) == 6
    assert metric(gw, "vorn_upstream_breaker_opens", u.addr) == 2
    status[0] = 200
    deadline = time.monotonic() + 10
    while requests.get(gw.url + "/work").status_code != 200 and time.monotonic() < deadline:
        pass
    assert metric(gw, "vorn_upstream_breaker_state", u.addr) == 0
    assert [requests.get(gw.url + "/work").status_code for _ in range(3)] == [200] * 3


def health_route(u, verdict):
    u.route("/healthz", lambda request: web.Response(status=verdict[0]))


def test_a_target_failing_probes_leaves_rotation_and_comes_back(gateway, upstreams):
    a, b = upstreams(2)
    verdict = [500]
    health_route(a, verdict)
    health_route(b, [200])
    gw = gateway(service([a.url, b.url], health_check={"path": "/healthz", "interval": "50ms", "timeout": "1s"}))
    gw.wait_line(lambda l: '"msg":"target unhealthy"' in l)
    assert metric(gw, "vorn_upstream_healthy", a.addr) == 0
    before = len(work_requests(a))
    attempts = []
    for u in (a, b):
        answering(u, attempts, [200])
    for _ in range(20):
        assert requests.get(gw.url + "/work").status_code == 200
    assert len(work_requests(a)) == before and len(attempts) == 20
    probes = [r for r in a.requests if r.path == "/healthz"]
    assert probes[0].method == "GET" and probes[0].header("User-Agent") == "vorn-health-check"

    verdict[0] = 302  # a redirect answer is judged by its own status
    gw.wait_line(lambda l: '"msg":"target healthy"' in l)
    assert metric(gw, "vorn_upstream_healthy", a.addr) == 1
    deadline = time.monotonic() + 10
    while not work_requests(a) and time.monotonic() < deadline:
        requests.get(gw.url + "/work")
    assert work_requests(a)
    # Let a few more sweeps pass: only the two transitions are logged.
    n = len(a.requests)
    a.wait_for(lambda s: len(s.requests) >= n + 3, what="more probes")
    down = gw.records("target unhealthy")
    up = gw.records("target healthy")
    assert len(down) == 1 and len(up) == 1
    assert down[0]["target"] == a.addr and down[0]["status"] == 500 and down[0]["service"] == "app"
    assert down[0]["level"] == "WARN" and up[0]["level"] == "INFO" and up[0]["target"] == a.addr


def test_the_only_target_gets_traffic_and_every_retry_while_unhealthy(gateway, upstreams):
    (u,) = upstreams(1)
    health_route(u, [503])
    gw = gateway(service([u.url], retries=2,
                         health_check={"path": "/healthz", "interval": "50ms", "unhealthy_threshold": 1}))
    line = gw.wait_line(lambda l: '"msg":"target unhealthy"' in l)
    assert '"status":503' in line
    attempts = []
    answering(u, attempts, [503])
    r = requests.get(gw.url + "/work", headers={"X-Request-Id": "one"})
    assert r.status_code == 503 and r.text == "from upstream\n"
    assert gw.access("one")["retries"] == 2
    assert [t for t, _ in attempts] == [u.addr] * 3


def test_an_unreachable_health_target_is_logged_with_the_error(gateway, upstreams):
    (u,) = upstreams(1)
    dead = f"127.0.0.1:{refused_port()}"
    health_route(u, [200])
    gw = gateway(service([u.url, f"http://{dead}"],
                         health_check={"path": "/healthz", "interval": "50ms", "unhealthy_threshold": 2}))
    gw.wait_line(lambda l: '"msg":"target unhealthy"' in l)
    (rec,) = gw.records("target unhealthy")
    assert rec["target"] == dead and "refused" in rec["error"].lower() and "status" not in rec
    # Without retries, only the healthy target can answer these.
    assert all(requests.get(gw.url + "/headers").status_code == 200 for _ in range(5))
