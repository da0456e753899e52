"""Faults provoked from outside the real binary, as a client, an upstream or an attacker would:
streamed uploads abandoned or still being read when the answer starts, small bodies after a
refused connect, trailers that name fields only the gateway may set, fragments, upgrades in
HTTP/1.0, broken upstream framing, "*" targets, and tunnels left idle or open at shutdown.

Run under the sanitizer build these also prove that nothing touches freed memory: the fixture
fails a test whose gateway reported anything."""

import asyncio
import json
import socket
import threading
import time
from types import SimpleNamespace

import h2.events
import pytest
import requests
import websockets

from gateway_proc import gateway, refused_port  # noqa: F401  (fixture)
from h2_client import H2Client
from upstream import scripted, upstream  # noqa: F401  (fixtures)


def svc(url, routes=None, server=None):
    s = {"name": "app", "url": url, "routes": routes or [{"name": "all", "paths": ["/"]}]}
    return {"server": server or {}, "services": [s]}


def recv_until(s, buf, marker):
    while marker not in buf:
        b = s.recv(65536)
        assert b, f"connection closed before {marker!r}: {buf[:300]!r}"
        buf += b
    return buf


def read_all(s):
    """Everything until the peer closes (or resets) the connection."""
    out = b""
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            return out
        if not b:
            return out
        out += b


def dechunk(data):
    """Decodes a complete chunked body; returns (body, trailer lines, complete)."""
    body = b""
    while True:
        line, sep, data = data.partition(b"\r\n")
        if not sep:
            return body, [], False
        size = int(line.split(b";")[0], 16)
        if size == 0:
            block, sep, _ = data.partition(b"\r\n\r\n") if not data.startswith(b"\r\n") else (b"", b"x", b"")
            return body, [l for l in block.split(b"\r\n") if l], bool(sep)
        if len(data) < size + 2:
            return body, [], False
        body += data[:size]
        data = data[size + 2:]


def read_chunked(c, data):
    """Reads a chunked body whose first bytes are `data`: (body, trailer lines, complete)."""
    while True:
        body, trailers, complete = dechunk(data)
        if complete:
            return body, trailers, complete
        b = c.recv(65536)
        if not b:
            return body, trailers, complete
        data += b


def read_head(c):
    buf = recv_until(c, b"", b"\r\n\r\n")
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head, rest


def h2_conn(gw):
    return H2Client(SimpleNamespace(host="127.0.0.1", port=gw.port))


def alive(gw):
    assert gw.proc.poll() is None, "the gateway died"
    assert requests.get(gw.url + "/_health", timeout=5).text == "ok"


# ---- streamed uploads ----

def answer_early_then_close(c, record):
    """Answers on the request head with 10 bytes of a 100000-byte body, then hangs up."""
    read_head(c)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 10)
    time.sleep(0.05)


@pytest.mark.parametrize("proto", ["http/1.1", "h2c"])
def test_upload_abandoned_while_streaming_is_stopped_before_its_request_dies(gateway, scripted, proto):
    up = scripted(answer_early_then_close)
    gw = gateway(svc(up.url, server={"h2c": True}))
    for _ in range(3):
        if proto == "h2c":
            h = h2_conn(gw)
            sid = h.conn.get_next_available_stream_id()
            h.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", "x"),
                                      (":path", "/up"), ("content-length", "1000000")])
            h.conn.send_data(sid, b"a" * 100)
            h.flush()
            h.until(lambda c: c.ended(sid) or c.closed)
            h.close()
        else:
            with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as s:
                s.sendall(b"POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + b"a" * 100)
                got = read_all(s)
                # Never an answer that passes for complete.
                assert b"Content-Length: 100000\r\n" not in got or len(got.partition(b"\r\n\r\n")[2]) < 100000
        alive(gw)


def answer_then_read_to_the_end(c, record):
    """Answers 200 with a 64 KiB chunk at once, then reads the chunked request body to its end
    and reports the byte count in the last chunk."""
    head, rest = read_head(c)
    c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + b"y" * 65536 + b"\r\n")
    body, _, complete = read_chunked(c, rest)
    record((len(body), complete))
    report = b"count=%d" % len(body)
    c.sendall(b"%x\r\n%s\r\n0\r\n\r\n" % (len(report), report))


def test_chunked_upload_is_never_cut_when_the_answer_starts_first(gateway, scripted):
    up = scripted(answer_then_read_to_the_end)
    gw = gateway(svc(up.url))
    for i in range(3):
        with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as s:
            s.sendall(b"POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                      b"X-Request-Id: up-600-%d\r\n\r\n" % i + b"1\r\na\r\n" * 600 + b"0\r\n\r\n")
            got = read_all(s)
        head, _, rest = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), head
        body, _, complete = dechunk(rest)
        assert complete and body.endswith(b"count=600"), body[-40:]
        assert gw.access(f"up-600-{i}")["bytes_in"] == 600
    assert up.results == [(600, True)] * 3


def continue_then_answer_at_once(c, record):
    """Invites the body and answers a large 200 in the same breath, then takes the body."""
    read_head(c)
    c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n" + b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n" +
              b"z" * 1000000)
    time.sleep(0.5)


def test_interim_continue_never_interleaves_with_the_answer(gateway, scripted):
    up = scripted(continue_then_answer_at_once)
    gw = gateway(svc(up.url))
    for _ in range(5):
        with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as s:
            s.sendall(b"POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 20000\r\n"
                      b"Connection: close\r\n\r\n")
            got = b""
            sent = False
            while True:
                b = s.recv(65536)
                if not b:
                    break
                got += b
                if not sent and (b"100 Continue" in got or len(got) > 100000):
                    s.sendall(b"b" * 20000)
                    sent = True
        # At most one interim answer, before the final one, and then the body whole.
        if got.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"):
            got = got[len(b"HTTP/1.1 100 Continue\r\n\r\n"):]
        head, _, body = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK"), head[:200]
        assert b"Content-Length: 1000000" in head
        assert body == b"z" * 1000000


def test_small_post_goes_to_the_next_target_after_a_refused_connect(gateway, upstream):
    dead = refused_port()
    gw = gateway({"services": [{"name": "app", "targets": [f"http://127.0.0.1:{dead}", upstream.url],
                                "retries": 2, "routes": [{"name": "all", "paths": ["/"]}]}]})
    statuses = [requests.post(gw.url + "/echo", data=b"hello", timeout=10).status_code for _ in range(40)]
    assert statuses == [200] * 40


# ---- trailers ----

FORGED = [("host", "evil.example"), ("authorization", "Bearer x"), ("x-auth-subject", "admin"),
          ("x-forwarded-for", "6.6.6.6"), ("cookie", "s=1"), ("content-type", "text/evil")]
# HTTP/1.1 trailers may also try the framing fields (HTTP/2 refuses those as malformed itself).
FRAMING = [("content-length", "5"), ("transfer-encoding", "gzip")]


def read_chunked_request(c, record):
    head, rest = read_head(c)
    body, trailers, _ = read_chunked(c, rest)
    record((head, body, [t.decode().lower() for t in trailers]))
    c.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")


@pytest.mark.parametrize("proto", ["http/1.1", "h2c"])
def test_request_trailers_cannot_carry_fields_only_the_gateway_may_set(gateway, scripted, proto):
    up = scripted(read_chunked_request)
    gw = gateway(svc(up.url, server={"h2c": True}))
    if proto == "h2c":
        h = h2_conn(gw)
        sid = h.conn.get_next_available_stream_id()
        h.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", "x"),
                                  (":path", "/t"), ("trailer", "x-checksum")])
        h.conn.send_data(sid, b"hello")
        h.conn.send_headers(sid, [("x-checksum", "abc"), *FORGED], end_stream=True)
        h.flush()
        status, _, _, _ = h.response(sid)
        h.close()
    else:
        with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as s:
            s.sendall(b"POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n"
                      b"Connection: close\r\n\r\n5\r\nhello\r\n0\r\nX-Checksum: abc\r\n" +
                      b"".join(f"{k}: {v}\r\n".encode() for k, v in FORGED + FRAMING) + b"\r\n")
            status = int(read_all(s).split(b" ")[1])
    assert status == 204
    _, body, trailers = up.results[0]
    assert body == b"hello"
    assert trailers == ["x-checksum: abc"]


# ---- request targets and upgrades ----

@pytest.mark.parametrize("target", [b"/api/x#frag", b"/api/x?q=1#frag", b"/#"])
def test_a_target_with_a_fragment_is_refused(gateway, upstream, target):
    gw = gateway(svc(upstream.url))
    before = len(upstream.requests)
    with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as s:
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        got = read_all(s)
    assert got.startswith(b"HTTP/1.1 400 "), got[:200]
    assert len(upstream.requests) == before


@pytest.mark.parametrize("method", [b"GET", b"OPTIONS"])
def test_asterisk_targets_get_the_gateways_own_answer(gateway, upstream, method):
    gw = gateway(svc(upstream.url))
    with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as s:
        s.sendall(method + b" * HTTP/1.1\r\nHost: x\r\nX-Request-Id: star-1\r\nConnection: close\r\n\r\n")
        got = read_all(s)
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 400 "), head
    assert b"\r\nX-Request-Id: star-1" in head
    assert json.loads(body) == {"error": "invalid request path", "request_id": "star-1"}


def test_upgrade_in_http10_is_an_ordinary_request(gateway, upstream):
    gw = gateway(svc(upstream.url, [{"name": "ws", "paths": ["/"], "websocket": True}]))
    with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as s:
        s.sendall(b"GET /ws HTTP/1.0\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        got = read_all(s)
    # The WebSocket endpoint refuses a request that asks for no upgrade; nothing switches.
    assert got.startswith(b"HTTP/1.1 ") and not got.startswith(b"HTTP/1.1 101"), got[:200]
    seen = upstream.requests[-1]
    assert seen.path == "/ws" and "Upgrade" not in seen.headers


# ---- broken upstream framing ----

@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello",
])
def test_upstream_framing_broken_from_the_start_is_a_bad_gateway(gateway, scripted, answer):
    def script(c, record):
        read_head(c)
        c.sendall(answer)
    up = scripted(script)
    gw = gateway(svc(up.url))
    r = requests.get(gw.url + "/x", headers={"X-Request-Id": "frame-1"}, timeout=10)
    assert r.status_code == 502
    assert r.json() == {"error": "bad gateway", "request_id": "frame-1"}


def test_upstream_body_breaking_midway_is_cut_at_the_client(gateway, scripted):
    """The head is out when the upstream hangs up mid-body: HTTP/1.1 loses the connection, an
    HTTP/2 stream is reset, and neither counts as a failure of the gateway."""
    def script(c, record):
        read_head(c)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 50000)
        time.sleep(0.05)
    up = scripted(script)
    gw = gateway(svc(up.url, server={"h2c": True}))
    with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as s:
        s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\nX-Request-Id: cut-1\r\n\r\n")
        head, _, body = read_all(s).partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200") and len(body) < 100000
    h = h2_conn(gw)
    sid = h.request("/x", extra=[("x-request-id", "cut-2")])
    h.until(lambda c: c.ended(sid))
    assert h.stream_events(sid, h2.events.StreamReset), "HTTP/2 stream not reset"
    assert not h.stream_events(sid, h2.events.StreamEnded)
    h.close()
    for rid in ("cut-1", "cut-2"):
        assert gw.access(rid)["status"] == 200
    assert not [r for r in gw.records() if "panic" in r.get("msg", "")]
    alive(gw)


# ---- tunnels ----

def test_an_idle_tunnel_ends_after_the_idle_timeout(gateway, upstream):
    gw = gateway(svc(upstream.url, [{"name": "ws", "paths": ["/ws"], "websocket": True}],
                     server={"idle_timeout": "1s"}))

    async def talk():
        async with websockets.connect(f"ws://127.0.0.1:{gw.port}/ws", ping_interval=None) as ws:
            # Traffic keeps it open past the idle time-out...
            for i in range(4):
                await ws.send(f"m{i}")
                assert await ws.recv() == f"m{i}"
                await asyncio.sleep(0.4)
            # ...silence ends it.
            start = time.monotonic()
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 10)
            return time.monotonic() - start

    assert asyncio.run(talk()) < 9


def test_shutdown_closes_open_tunnels_after_the_drain(gateway, upstream):
    gw = gateway(svc(upstream.url, [{"name": "ws", "paths": ["/ws"], "websocket": True}]),
                 env={"DRAIN_DELAY": "300ms", "SHUTDOWN_TIMEOUT": "10s"})
    opened = threading.Event()
    result = {}

    async def talk():
        async with websockets.connect(f"ws://127.0.0.1:{gw.port}/ws", ping_interval=None) as ws:
            await ws.send("hi")
            assert await ws.recv() == "hi"
            opened.set()
            start = time.monotonic()
            try:
                await asyncio.wait_for(ws.recv(), 15)
            except websockets.ConnectionClosed:
                result["closed_after"] = time.monotonic() - start

    t = threading.Thread(target=lambda: asyncio.run(talk()))
    t.start()
    assert opened.wait(10)
    start = time.monotonic()
    assert gw.stop() == 0
    took = time.monotonic() - start
    t.join(20)
    assert "closed_after" in result
    assert took < 8, "shutdown waited for the tunnel instead of closing it"
    assert not [r for r in gw.records() if r.get("msg") == "public shutdown incomplete, closing"]


def stray_after_answer(stray):
    """Answers each request with its target, then `stray` 30 ms later on the same connection:
    bytes the client never asked for (a second response, or the body of a HEAD answer)."""

    def script(c, record):
        while True:
            head, _ = read_head(c)
            method, target = head.split(b" ")[:2]
            record(target.decode())
            if method == b"HEAD":
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")
            else:
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(target), target))
            time.sleep(0.03)
            c.sendall(stray)

    return script


@pytest.mark.parametrize("first, stray", [
    ("GET", b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"),  # a response nobody asked for
    ("HEAD", b"hello"),                                               # a HEAD answered with a body
])
def test_bytes_after_an_answer_retire_the_pooled_connection(gateway, scripted, first, stray):
    # The pooled connection has unread bytes from the upstream: the next request, even one
    # parked moments ago, goes out on a fresh connection and gets its own answer.
    up = scripted(stray_after_answer(stray))
    gw = gateway(svc(up.url))
    assert requests.request(first, gw.url + "/first", timeout=5).status_code == 200
    time.sleep(0.2)
    r = requests.get(gw.url + "/second", timeout=5)
    assert (r.status_code, r.text) == (200, "/second")
    assert up.results == ["/first", "/second"]
