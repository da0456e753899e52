"""Configuration reload through the real binary: the content fingerprint (identical bytes and
touched files trigger nothing), rejected documents (logged once, the running generation keeps
serving, a restored file reloads), SIGHUP (at any time, rate-limit counts start afresh), pool
carry-over by fingerprint (a route-only change keeps the upstream connections, a target change
replaces the pool), the restart-only warning, the served certificate renewed on the next
handshake, the API document following each reload, and requests, streams and tunnels of the
old generation finishing on it."""

import asyncio
import json
import os
import signal
import socket
import ssl
import threading
import time

import pytest
import requests
import trustme
import websockets
from aiohttp import web

from gateway_proc import free_port, gateway  # noqa: F401  (fixture)
from procs import wait_until
from upstream import Upstream, scripted, upstream  # noqa: F401  (fixtures)

FAST = {"RELOAD_INTERVAL": "100ms"}


def doc(url, routes=None, **server):
    return {"server": server, "services": [{"name": "app", "url": url,
                                            "routes": routes or [{"name": "all", "paths": ["/"]}]}]}


def replace_file(path, data):
    """Writes `data` beside `path` and renames it over: a reload tick never reads a half-written
    file (a truncated document or certificate would be one more rejected attempt)."""
    tmp = path.with_name(path.name + ".new")
    tmp.write_bytes(data.encode() if isinstance(data, str) else data)
    os.replace(tmp, path)


def rewrite(gw, config):
    config = json.loads(json.dumps(config))
    config.setdefault("server", {}).setdefault("listen", gw.listen)
    replace_file(gw.config_path, json.dumps(config, indent=2))


def count(gw, msg):
    return len(gw.records(msg))


def wait_count(gw, msg, n, timeout=10):
    wait_until(lambda: count(gw, msg) >= n, timeout, what=f"{n} x {msg!r}")


def reloads(gw):
    text = requests.get(gw.admin_url + "/metrics", timeout=5).text
    out = {}
    for result in ("success", "failure"):
        line = next(l for l in text.splitlines() if l.startswith(f'vorn_config_reloads_total{{result="{result}"}}'))
        out[result] = int(line.split()[-1])
    return out


def test_only_content_changes_reload(gateway, upstream):
    config = doc(upstream.url)
    gw = gateway(config, env=FAST)
    before = gw.config_path.read_bytes()
    gw.config_path.write_bytes(before)  # identical bytes
    os.utime(gw.config_path, (time.time() + 10, time.time() + 10))  # touched only
    time.sleep(0.6)
    assert count(gw, "config reloaded") == 0 and reloads(gw) == {"success": 0, "failure": 0}

    config["services"][0]["routes"].append({"name": "extra", "paths": ["/extra/"], "methods": ["GET"]})
    rewrite(gw, config)
    wait_count(gw, "config reloaded", 1)
    assert gw.records("config reloaded")[0]["services"] == 1
    assert reloads(gw) == {"success": 1, "failure": 0}
    assert requests.post(gw.url + "/extra/x", timeout=5).status_code == 405  # the new route is in force
    time.sleep(0.5)
    assert count(gw, "config reloaded") == 1


def test_a_rejected_document_is_logged_once_and_the_old_generation_serves(gateway, upstream, tmp_path):
    ca = trustme.CA()
    ca_file = tmp_path / "upstream-ca.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    config = doc(upstream.url)
    config["services"][0]["tls"] = {"ca_file": str(ca_file)}
    gw = gateway(config, env=FAST)
    assert requests.get(gw.url + "/headers", timeout=5).status_code == 200

    ca_file.unlink()
    wait_count(gw, "config reload rejected, keeping current config", 1)
    time.sleep(0.5)  # ticks go on; the same broken state is not retried
    rejected = gw.records("config reload rejected, keeping current config")
    assert len(rejected) == 1 and rejected[0]["level"] == "ERROR" and "upstream-ca.pem" in rejected[0]["error"]
    assert requests.get(gw.url + "/headers", timeout=5).status_code == 200
    assert reloads(gw) == {"success": 0, "failure": 1}

    # Broken JSON: rejected too; the old generation still serves. One change at a time, each
    # seen before the next: a tick between two writes would try a state the test never meant.
    replace_file(gw.config_path, "{ not json")
    wait_count(gw, "config reload rejected, keeping current config", 2)
    assert requests.get(gw.url + "/headers", timeout=5).status_code == 200
    # The CA file back: a file the running generation names changed, so the document is tried
    # again, and is still broken.
    replace_file(ca_file, ca.cert_pem.bytes())
    wait_count(gw, "config reload rejected, keeping current config", 3)
    assert requests.get(gw.url + "/headers", timeout=5).status_code == 200

    rewrite(gw, config)  # everything restored
    wait_count(gw, "config reloaded", 1)
    assert reloads(gw) == {"success": 1, "failure": 3}


def test_sighup_reloads_unchanged_files_and_limits_start_afresh(gateway, upstream):
    limited = [{"name": "all", "paths": ["/"],
                "plugins": [{"name": "rate-limiting", "config": {"minute": 2, "limit_by": "ip"}}]}]
    gw = gateway(doc(upstream.url, limited), wait=False)
    # SIGHUP as early as the process has logged anything: held, never fatal.
    gw.wait_line(lambda l: '"msg":"vorn starting"' in l)
    gw.proc.send_signal(signal.SIGHUP)
    gw.wait_line(lambda l: '"msg":"vorn started"' in l, timeout=20)
    wait_count(gw, "config reloaded", 1)

    statuses = [requests.get(gw.url + "/headers", timeout=5).status_code for _ in range(3)]
    assert statuses == [200, 200, 429]
    # Several signals while one is pending merge; each reload is a fresh generation.
    for _ in range(3):
        gw.proc.send_signal(signal.SIGHUP)
    wait_count(gw, "config reloaded", 2)
    assert requests.get(gw.url + "/headers", timeout=5).status_code == 200
    time.sleep(0.5)
    assert 2 <= count(gw, "config reloaded") <= 4
    assert gw.proc.poll() is None


def test_route_changes_keep_the_pool_and_target_changes_replace_it(gateway, upstream):
    gw = gateway(doc(upstream.url), env=FAST)
    s = requests.Session()
    assert s.get(gw.url + "/headers", timeout=5).status_code == 200
    ports = set(upstream.peer_ports())
    assert len(ports) == 1

    rewrite(gw, doc(upstream.url, [{"name": "renamed", "paths": ["/"]}]))
    wait_count(gw, "config reloaded", 1)
    assert s.get(gw.url + "/headers", timeout=5).status_code == 200
    assert set(upstream.peer_ports()) == ports  # the same upstream connection, kept by the pool

    other = Upstream().start()
    try:
        rewrite(gw, doc(other.url, [{"name": "renamed", "paths": ["/"]}]))
        wait_count(gw, "config reloaded", 2)
        n = len(upstream.requests)
        assert s.get(gw.url + "/headers", timeout=5).status_code == 200
        assert len(upstream.requests) == n and len(other.requests) == 1
        metrics = requests.get(gw.admin_url + "/metrics", timeout=5).text
        assert f'vorn_upstream_healthy{{service="app",target="{other.addr}"}} 1' in metrics
    finally:
        other.stop()


def test_listener_changes_need_a_restart(gateway, upstream):
    gw = gateway(doc(upstream.url), env=FAST)
    rewrite(gw, doc(upstream.url, listen=f"127.0.0.1:{free_port()}", h2c=True))
    wait_count(gw, "config reloaded", 1)
    warn = gw.records("listener settings changed; restart required for listen, ssl_handoff, h2c, reuse_port, "
                      "read_header_timeout, idle_timeout, max_header_bytes")
    assert len(warn) == 1 and warn[0]["level"] == "WARN"
    assert requests.get(gw.url + "/headers", timeout=5).status_code == 200  # the old address


def served_cert_serial(port, ca):
    ctx = ssl.create_default_context()
    ca.configure_trust(ctx)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            der = s.getpeercert(binary_form=True)
    from cryptography import x509
    return x509.load_der_x509_certificate(der).serial_number


def test_a_renewed_certificate_is_served_on_the_next_handshake(gateway, upstream, tmp_path):
    ca = trustme.CA()
    cert_file, key_file = tmp_path / "cert.pem", tmp_path / "key.pem"

    def issue():
        leaf = ca.issue_cert("localhost")
        leaf.cert_chain_pems[0].write_to_path(str(cert_file))
        leaf.private_key_pem.write_to_path(str(key_file))
        from cryptography import x509
        return x509.load_pem_x509_certificate(leaf.cert_chain_pems[0].bytes()).serial_number

    first = issue()
    config = doc(upstream.url, ssl_handoff="internal", tls={"cert_file": str(cert_file), "key_file": str(key_file)})
    gw = gateway(config, env=FAST)
    assert served_cert_serial(gw.port, ca) == first
    renewed = issue()
    wait_count(gw, "config reloaded", 1)
    assert served_cert_serial(gw.port, ca) == renewed

    # A key that does not belong to the certificate: refused, the renewed pair stays.
    key_file.write_bytes(trustme.CA().issue_cert("localhost").private_key_pem.bytes())
    wait_count(gw, "config reload rejected, keeping current config", 1)
    assert served_cert_serial(gw.port, ca) == renewed


def test_the_api_document_follows_each_reload(gateway, upstream):
    gw = gateway(doc(upstream.url, [{"name": "one", "paths": ["/one"]}]), env={**FAST, "DOCS": "true"})
    assert "/one" in requests.get(gw.admin_url + "/openapi.json", timeout=5).json()["paths"]
    rewrite(gw, doc(upstream.url, [{"name": "two", "paths": ["/two"]}]))
    wait_count(gw, "config reloaded", 1)
    paths = requests.get(gw.admin_url + "/openapi.json", timeout=5).json()["paths"]
    assert "/two" in paths and "/one" not in paths


def test_requests_streams_and_tunnels_of_the_old_generation_finish_on_it(gateway, upstream):
    async def ws_echo(request):
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        async for msg in ws:
            await ws.send_str("echo:" + msg.data)
        return ws

    async def slow_stream(request):
        resp = web.StreamResponse()
        await resp.prepare(request)
        for i in range(10):
            await resp.write(f"part{i}\n".encode())
            await asyncio.sleep(0.1)
        return resp

    upstream.route("/ws", ws_echo)
    upstream.route("/stream", slow_stream)
    routes = [{"name": "ws", "paths": ["/ws"], "websocket": True}, {"name": "all", "paths": ["/"]}]
    gw = gateway(doc(upstream.url, routes), env=FAST)

    other = Upstream().start()
    streamed = {}

    def fetch_stream():
        r = requests.get(gw.url + "/stream", timeout=20)
        streamed["status"], streamed["body"] = r.status_code, r.text

    async def tunnel():
        async with websockets.connect(f"ws://127.0.0.1:{gw.port}/ws") as ws:
            await ws.send("before")
            assert await ws.recv() == "echo:before"
            # Replace the pool while the tunnel and the stream are open.
            rewrite(gw, doc(other.url, routes))
            await asyncio.get_running_loop().run_in_executor(None, wait_count, gw, "config reloaded", 1)
            for i in range(3):
                await ws.send(f"after{i}")
                assert await ws.recv() == f"echo:after{i}"

    try:
        t = threading.Thread(target=fetch_stream)
        t.start()
        time.sleep(0.15)
        asyncio.run(tunnel())
        t.join(20)
        assert streamed == {"status": 200, "body": "".join(f"part{i}\n" for i in range(10))}
        # New requests go to the new generation's pool.
        requests.get(gw.url + "/headers", timeout=5)
        assert len(other.requests) == 1
    finally:
        other.stop()
    assert gw.stop() == 0


def keep_alive_script(c, record):
    """Answers requests on one connection until the gateway closes it; "/slow" takes 1 s."""
    record("open")
    buf = b""
    while True:
        while b"\r\n\r\n" not in buf:
            data = c.recv(65536)
            if not data:
                record("closed")
                return
            buf += data
        head, buf = buf.split(b"\r\n\r\n", 1)
        if b" /slow " in head.split(b"\r\n", 1)[0]:
            time.sleep(1)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


def test_a_replaced_pool_keeps_no_idle_connections(gateway, scripted, upstream):
    old = scripted(keep_alive_script)
    gw = gateway(doc(old.url), env=FAST)
    slow = {}
    t = threading.Thread(target=lambda: slow.update(r=requests.get(gw.url + "/slow", timeout=10)))
    t.start()
    time.sleep(0.2)  # the slow request holds one connection ...
    assert requests.get(gw.url + "/a", timeout=5).text == "ok"  # ... this one leaves a second idle
    assert old.results == ["open", "open"]
    rewrite(gw, doc(upstream.url))
    wait_count(gw, "config reloaded", 1)
    t.join(10)
    assert slow["r"].status_code == 200 and slow["r"].text == "ok"  # finished on the old pool
    # Both connections close: the idle one at the swap, the busy one when its answer ended,
    # long before any idle time-out.
    wait_until(lambda: old.results.count("closed") >= 2, 5, what="both old connections closed")
    assert old.results.count("closed") == 2
    assert requests.get(gw.url + "/headers", timeout=5).status_code == 200  # the new pool
