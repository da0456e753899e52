"""The gateway end to end: the real `vorn` binary in front of a real upstream, driven by real
clients. Covers the upstream pool (paths, Host, User-Agent, response clean-up, error
answers, the bulkhead), the router (not found, redirects) and the route checks that exist
without authentication (methods, upgrades, body limits, forwarding headers)."""

import asyncio
import http.client
import json
import socket
import subprocess
import threading
import time

import pytest
import requests
import websockets
from aiohttp import web

from conftest import REPO
from gateway_proc import gateway, refused_port  # noqa: F401  (fixture)
from upstream import upstream  # noqa: F401  (fixture)


def svc(url, routes, **extra):
    s = {"name": "app", "url": url, "routes": routes}
    s.update(extra)
    return {"services": [s]}


def route(name, paths, **extra):
    r = {"name": name, "paths": paths}
    r.update(extra)
    return r


def test_requests_and_bodies_pass_both_ways(gateway, upstream):
    gw = gateway(svc(upstream.url, [route("all", ["/"])]))
    r = requests.get(gw.url + "/headers?x=1", headers={"X-Request-Id": "get-1"})
    assert r.status_code == 200
    seen = r.json()
    assert seen["path"] == "/headers" and seen["query"] == "x=1"
    body = b"payload " * 10000
    r = requests.post(gw.url + "/echo", data=body, headers={"Content-Type": "application/octet-stream"})
    assert r.status_code == 200 and r.content == body
    # A body of unknown length (chunked) too.
    r = requests.post(gw.url + "/echo", data=iter([b"a" * 1000, b"b" * 1000]))
    assert r.content == b"a" * 1000 + b"b" * 1000
    rec = gw.access("get-1")
    assert rec["route"] == "app/all" and rec["upstream"] == upstream.addr and rec["status"] == 200


@pytest.mark.parametrize("base,path,expect", [
    ("/api/", "/users/7", "/api/users/7"),
    ("/api", "/", "/api/"),
    ("", "/users/7", "/users/7"),
])
def test_the_target_base_path_is_joined(gateway, upstream, base, path, expect):
    gw = gateway(svc(upstream.url + base, [route("all", ["/"])]))
    requests.get(gw.url + path)
    assert upstream.requests[-1].path == expect


def test_host_user_agent_and_forwarding_headers(gateway, upstream):
    gw = gateway(svc(upstream.url, [route("all", ["/"])]))
    # http.client sends no User-Agent of its own.
    conn = http.client.HTTPConnection("127.0.0.1", gw.port)
    conn.request("GET", "/headers", headers={"X-Auth-Subject": "mallory", "X-Forwarded-For": "6.6.6.6",
                                             "X-Request-Id": "fw-1",
                                             "Traceparent": "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"})
    assert conn.getresponse().status == 200
    conn.close()
    seen = upstream.requests[-1]
    assert seen.header("Host") == upstream.addr
    assert seen.header("User-Agent") is None
    assert seen.header("X-Auth-Subject") is None
    # An untrusted peer's forwarding headers are replaced; the engine appends the peer.
    assert seen.header("X-Forwarded-For") == "127.0.0.1"
    # TLS ends at a load balancer in front ("ssl_handoff" "external", the default).
    assert seen.header("X-Forwarded-Proto") == "https"
    assert seen.header("X-Forwarded-Host") == f"127.0.0.1:{gw.port}"
    assert seen.header("X-Real-Ip") == "127.0.0.1"
    assert seen.header("X-Request-Id") == "fw-1"
    tp = seen.header("Traceparent")
    assert tp.startswith("00-0af7651916cd43dd8448eb211c80319c-") and tp.endswith("-01")
    assert tp.split("-")[2] != "b7ad6b7169203331"  # the gateway's own span is the parent now
    assert dict(gw.access("fw-1"))["span_id"] == tp.split("-")[2]

    gw2 = gateway(svc(upstream.url, [route("all", ["/"])], preserve_host=True))
    requests.get(gw2.url + "/headers", headers={"Host": "client.example"})
    assert upstream.requests[-1].header("Host") == "client.example"


def test_response_headers_are_cleaned(gateway, upstream):
    upstream.route("/branded", lambda req: web.Response(text="x", headers={
        "Server": "upstream/1.0", "X-Powered-By": "php", "X-AspNet-Version": "4", "X-AspNetMvc-Version": "5"}))
    upstream.route("/typed", lambda req: web.Response(text="x", headers={"X-Content-Type-Options": "other"}))
    gw = gateway(svc(upstream.url, [route("all", ["/"])]))
    r = requests.get(gw.url + "/branded")
    for h in ("Server", "X-Powered-By", "X-AspNet-Version", "X-AspNetMvc-Version"):
        assert h not in r.headers, h
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert requests.get(gw.url + "/typed").headers["X-Content-Type-Options"] == "other"


def test_not_found_and_redirects(gateway, upstream):
    gw = gateway(svc(upstream.url, [route("api", ["/api/"]), route("items", ["/items/{id}"])]))
    r = requests.get(gw.url + "/nothing", headers={"X-Request-Id": "nf-1"})
    assert r.status_code == 404 and r.json() == {"error": "not found", "request_id": "nf-1"}
    assert dict(gw.access("nf-1"))["route"] == "_unmatched"
    r = requests.get(gw.url + "/api?q=1", allow_redirects=False)
    assert r.status_code == 301 and r.headers["Location"] == "/api/?q=1"
    r = requests.get(gw.url + "/api//x", allow_redirects=False)
    assert r.status_code == 301 and r.headers["Location"] == "/api/x"
    assert requests.get(gw.url + "/items/7").status_code == 404  # the upstream's own 404
    assert upstream.requests[-1].path == "/items/7"
    metrics = requests.get(gw.admin_url + "/metrics").text
    assert 'vorn_rejected_total{reason="not_found"} 1' in metrics


def test_route_checks(gateway, upstream):
    gw = gateway(svc(upstream.url, [route("rw", ["/rw"], methods=["GET", "POST"], max_body_bytes=1024),
                                    route("count", ["/count"], max_body_bytes=1024)]))
    r = requests.delete(gw.url + "/rw")
    assert r.status_code == 405 and r.headers["Allow"] == "GET, POST"
    assert r.json()["error"] == "method not allowed"
    r = requests.post(gw.url + "/rw", data=b"x" * 1025)
    assert r.status_code == 413 and r.headers["Connection"].lower() == "close"
    assert r.json()["error"] == "request body too large"
    # A chunked body that grows past the limit is refused by the pool while it streams (to an
    # upstream that answers only once it has the whole body).
    r = requests.post(gw.url + "/count", data=iter([b"x" * 1000, b"y" * 1000]))
    assert r.status_code == 413 and r.json()["error"] == "request body too large"
    r = requests.get(gw.url + "/rw", headers={"Connection": "Upgrade", "Upgrade": "h2c"})
    assert r.status_code == 400 and r.json()["error"] == "upgrade not allowed"


def test_websocket_through_a_route_that_allows_it(gateway, upstream):
    gw = gateway(svc(upstream.url, [route("ws", ["/ws"], websocket=True), route("plain", ["/"])]))

    async def talk(url):
        async with websockets.connect(url) as ws:
            await ws.send("hello")
            return await ws.recv()

    assert asyncio.run(talk(f"ws://127.0.0.1:{gw.port}/ws")) == "hello"
    with pytest.raises(Exception):
        asyncio.run(talk(f"ws://127.0.0.1:{gw.port}/other"))


def test_upstream_failures_answer_with_their_statuses(gateway, upstream):
    dead = refused_port()
    gw = gateway({"services": [
        {"name": "dead", "url": f"http://127.0.0.1:{dead}", "routes": [route("d", ["/dead"])]},
        {"name": "slow", "url": upstream.url, "timeout": "300ms", "routes": [route("s", ["/sleep", "/hang"])]},
    ]})
    r = requests.get(gw.url + "/dead", headers={"X-Request-Id": "e-502"})
    assert r.status_code == 502 and r.json() == {"error": "bad gateway", "request_id": "e-502"}
    rec = gw.access("e-502")
    assert rec["upstream"] == f"127.0.0.1:{dead}" and "refused" in rec["upstream_error"].lower()
    assert rec["level"] == "WARN"
    r = requests.get(gw.url + "/sleep?ms=3000", headers={"X-Request-Id": "e-504"})
    assert r.status_code == 504 and r.json()["error"] == "upstream timeout"

    # A client that gives up is logged with 499 and no upstream error.
    with pytest.raises(requests.exceptions.ReadTimeout):
        requests.get(gw.url + "/hang", headers={"X-Request-Id": "e-499"}, timeout=0.2)
    rec = gw.access("e-499")
    assert rec["status"] == 499 and rec["level"] == "INFO" and "upstream_error" not in rec
    upstream.wait_for(lambda u: "closed /hang" in u.events, what="the upstream saw the close")


def test_the_bulkhead_refuses_at_once(gateway, upstream):
    gw = gateway(svc(upstream.url, [route("all", ["/"])], max_concurrency=1))
    t = threading.Thread(target=requests.get, args=(gw.url + "/sleep?ms=1500",))
    t.start()
    try:
        upstream.wait_for(lambda u: any(s.path == "/sleep" for s in u.requests), what="the slow request")
        r = requests.get(gw.url + "/headers", headers={"X-Request-Id": "bh-1"})
        assert r.status_code == 503 and r.headers["Retry-After"] == "1"
        assert r.json() == {"error": "service unavailable", "request_id": "bh-1"}
        assert gw.access("bh-1")["upstream_error"] == "upstream concurrency limit reached"
    finally:
        t.join()


def test_metrics_show_route_and_upstream_series(gateway, upstream):
    gw = gateway(svc(upstream.url, [route("all", ["/"])]))
    with requests.Session() as client:  # one client connection: one worker, one upstream pool
        for _ in range(3):
            client.get(gw.url + "/headers")
    text = requests.get(gw.admin_url + "/metrics").text
    target = upstream.addr
    assert f'vorn_upstream_requests_total{{service="app",target="{target}"}} 3' in text
    assert f'vorn_upstream_healthy{{service="app",target="{target}"}} 1' in text
    assert 'route="app/all"' in text
    # One upstream connection carried the three requests.
    assert len(upstream.peer_ports()) == 1


def test_rate_limits_answer_too_many_requests(gateway, upstream):
    limit = {"name": "rate-limiting", "config": {"minute": 2, "limit_by": "ip"}}
    gw = gateway(svc(upstream.url, [route("limited", ["/headers"], plugins=[limit]), route("free", ["/"])]))
    assert [requests.get(gw.url + "/headers").status_code for _ in range(2)] == [200, 200]
    r = requests.get(gw.url + "/headers", headers={"X-Request-Id": "rl-1"})
    assert r.status_code == 429 and r.json() == {"error": "rate limit exceeded", "request_id": "rl-1"}
    # The next request is admitted in 30 s: whole seconds of the wait, plus one.
    assert 29 <= int(r.headers["Retry-After"]) <= 31
    assert requests.get(gw.url + "/other").status_code == 404  # another route, no limit
    text = requests.get(gw.admin_url + "/metrics").text
    assert 'vorn_rejected_total{reason="rate_limit"} 1' in text


def test_a_mapped_deny_prefix_refuses_ipv4_clients(gateway, upstream):
    """The client on 127.0.0.1 is judged as IPv4; a deny entry written in the mapped form
    ::ffff:127.0.0.0/104 is the prefix 127.0.0.0/8 and refuses it."""
    deny = {"name": "ip-filter", "config": {"deny": ["::ffff:127.0.0.0/104"]}}
    gw = gateway(svc(upstream.url, [route("closed", ["/headers"], plugins=[deny]), route("open", ["/"])]))
    r = requests.get(gw.url + "/headers", headers={"X-Request-Id": "deny-1"})
    assert r.status_code == 403 and r.json() == {"error": "forbidden", "request_id": "deny-1"}
    assert requests.get(gw.url + "/echo").status_code == 200
    assert not [q for q in upstream.requests if q.path == "/headers"]


@pytest.mark.parametrize("name,path,route_name", [("minimal.json", "/anything", "echo/all"),
                                                  ("gateway.json", "/users", "users/list")])
def test_examples_start_and_serve(gateway, name, path, route_name):
    subprocess.run(["bash", "scripts/demo-credentials.sh"], cwd=REPO, check=True)
    # Key files are named relative to the repository, where the run script starts vorn.
    text = (REPO / "examples" / name).read_text().replace('"examples/', f'"{REPO}/examples/')
    config = json.loads(text)
    config.get("server", {}).pop("listen", None)  # a free port instead of the example's own
    gw = gateway(config, env={"DEMO_API_KEY": (REPO / "examples/keys/demo-api-key").read_text()})
    assert requests.get(gw.url + "/_health").text == "ok"
    r = requests.get(gw.url + path, headers={"X-Request-Id": "ex-1"})
    assert r.headers["X-Request-Id"] == "ex-1"
    assert gw.access("ex-1")["route"] == route_name
