"""The reverse-proxy engine end to end: real clients (requests, curl, raw sockets, h2,
websockets) through the thin proxy to real upstreams on loopback (aiohttp, and raw sockets
where aiohttp cannot say what a test needs: trailers, broken answers)."""

import asyncio
import json
import socket
import ssl
import subprocess
import time

import h2.events
import pytest
import requests
import trustme
import websockets

from gateway_proc import refused_port
from h2_client import H2Client
from thin_proxy import sanitized_build, thin_proxy  # noqa: F401  (fixture)
from upstream import ScriptedUpstream, Upstream, upstream  # noqa: F401  (fixture)

GIB = 1 << 30


# ---- helpers ----

def connect(p, timeout=10):
    s = socket.create_connection((p.host, p.port), timeout=timeout)
    s.settimeout(timeout)
    return s


def recv_until(s, buf, marker):
    while marker not in buf:
        b = s.recv(65536)
        assert b, f"connection closed before {marker!r}: {buf!r}"
        buf += b
    return buf


def parse_fields(block):
    out = []
    for line in block.decode("latin-1").split("\r\n"):
        if line:
            k, _, v = line.partition(":")
            out.append((k.strip().lower(), v.strip()))
    return out


def read_message(s, buf=b"", head_only_body=False):
    """Reads one HTTP/1.1 message (request or response) with a Content-Length or chunked body.
    Returns (start line, [(name, value)] lower-cased names, body, trailers, rest)."""
    buf = recv_until(s, buf, b"\r\n\r\n")
    head, _, buf = buf.partition(b"\r\n\r\n")
    first, _, fields = head.partition(b"\r\n")
    hdrs = parse_fields(fields)
    get = dict(hdrs)
    if head_only_body:
        return first.decode(), hdrs, b"", [], buf
    if get.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            buf = recv_until(s, buf, b"\r\n")
            size_line, _, buf = buf.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                if not buf.startswith(b"\r\n"):
                    buf = recv_until(s, buf, b"\r\n\r\n")
                    block, _, buf = buf.partition(b"\r\n\r\n")
                    return first.decode(), hdrs, body, parse_fields(block), buf
                return first.decode(), hdrs, body, [], buf[2:]
            while len(buf) < size + 2:
                b = s.recv(65536)
                assert b, "connection closed inside a chunk"
                buf += b
            body += buf[:size]
            buf = buf[size + 2:]
    n = int(get.get("content-length", "0"))
    while len(buf) < n:
        b = s.recv(65536)
        assert b, "connection closed inside the body"
        buf += b
    return first.decode(), hdrs, buf[:n], [], buf[n:]


def names(fields):
    return {k.lower() for k, _ in fields}


class RawUpstream(ScriptedUpstream):
    """An upstream on a plain socket: each connection reads one request and answers with the
    bytes `answer(request)` returns (then closes), for answers aiohttp cannot produce."""

    def __init__(self, answer):
        self.seen = []  # (start line, fields, body, trailers)

        def script(c, record):
            msg = read_message(c)
            self.seen.append(msg[:4])
            c.sendall(answer(msg))

        super().__init__(script)


@pytest.fixture
def raw_upstream():
    made = []

    def factory(answer):
        u = RawUpstream(answer)
        made.append(u)
        return u

    yield factory
    for u in made:
        u.close()


def refused_addr():
    return "127.0.0.1:%d" % refused_port()


# ---- bodies ----

def large_size():
    # The sanitizer build copies every byte several times slower: a smaller body there still
    # shows whether memory stays flat.
    return 64 << 20 if sanitized_build() else GIB


def test_large_request_body_streams_with_flat_memory(upstream, thin_proxy):
    p = thin_proxy(upstream.addr)
    size = large_size()
    block = b"u" * (1 << 20)

    def gen():
        for _ in range(size // len(block)):
            yield block

    # Unknown length from the client: chunked in, and the count answers with a length.
    r = requests.post(f"{p.url}/count", data=gen(), timeout=300)
    assert r.status_code == 200, r.text
    assert r.json() == {"bytes": size}
    rss = p.peak_rss_kib()
    print(f"\nproxy peak RSS after a {size >> 20} MiB request body: {rss} KiB")
    assert rss < 100 * 1024


def test_large_response_body_streams_with_flat_memory(upstream, thin_proxy):
    p = thin_proxy(upstream.addr)
    size = large_size()
    got = 0
    with requests.get(f"{p.url}/bytes?n={size}", stream=True, timeout=300) as r:
        assert r.status_code == 200
        assert r.headers["Content-Length"] == str(size)
        for chunk in r.iter_content(1 << 20):
            got += len(chunk)
    assert got == size
    rss = p.peak_rss_kib()
    print(f"\nproxy peak RSS after a {size >> 20} MiB response body: {rss} KiB")
    assert rss < 100 * 1024


@pytest.mark.parametrize("send, upstream_framing, route, client_framing", [
    ("chunked", "transfer-encoding", "/count", "content-length"),
    ("length", "content-length", "/echo", "transfer-encoding"),
])
def test_body_framing_is_chosen_per_hop(upstream, thin_proxy, send, upstream_framing, route, client_framing):
    p = thin_proxy(upstream.addr)
    body = b"0123456789" * 5000
    data = iter([body[:20000], body[20000:]]) if send == "chunked" else body
    r = requests.post(f"{p.url}{route}", data=data, headers={"Content-Type": "text/plain"}, timeout=10)
    assert r.status_code == 200
    assert (r.json() == {"bytes": len(body)}) if route == "/count" else (r.content == body)
    seen = {k.lower(): v for k, v in upstream.requests[-1].headers}
    assert upstream_framing in seen
    assert not ({"content-length", "transfer-encoding"} - {upstream_framing}) & set(seen)
    assert client_framing in {k.lower() for k in r.headers}


def test_slow_client_holds_the_upstream_back_then_gets_every_byte(upstream, thin_proxy):
    p = thin_proxy(upstream.addr)
    size = 64 << 20
    s = connect(p)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    s.sendall(f"GET /bytes?n={size}&chunk=65536 HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    buf = recv_until(s, b"", b"\r\n\r\n")
    head, _, got = buf.partition(b"\r\n\r\n")
    received = len(got)
    # The client pauses (the pause is the point here): socket buffers fill up, and the
    # upstream must be held back instead of the proxy buffering the rest.
    time.sleep(1.0)
    assert not any(e.startswith("sent /bytes") for e in upstream.events), "the proxy buffered the whole body"
    while received < size:
        b = s.recv(16 << 10)  # small reads
        assert b, f"connection closed after {received} bytes"
        received += len(b)
    assert received == size
    upstream.wait_for(lambda u: any(e.startswith("sent /bytes") for e in u.events), what="upstream done")
    s.close()


def test_slow_upstream_arrives_chunk_by_chunk(upstream, thin_proxy):
    p = thin_proxy(upstream.addr)
    out = subprocess_curl(["-sS", "-N", f"{p.url}/slow?chunks=4&ms=150"])
    assert out == b"chunk 0\nchunk 1\nchunk 2\nchunk 3\n"


def subprocess_curl(args):
    return subprocess.run(["curl", "--max-time", "20", *args], check=True, capture_output=True).stdout



def test_bodiless_answers_keep_the_connection_in_step(upstream, thin_proxy):
    # HEAD keeps the length of the body it does not get; 204 and 304 have none. A proxy that
    # waited for those bytes, or sent any, would shift every later answer on the connection.
    p = thin_proxy(upstream.addr)
    s = connect(p)
    s.sendall(b"HEAD /bytes?n=1000 HTTP/1.1\r\nHost: x\r\n\r\n"
              b"GET /status?code=204 HTTP/1.1\r\nHost: x\r\n\r\n"
              b"GET /status?code=304 HTTP/1.1\r\nHost: x\r\n\r\n"
              b"GET /headers HTTP/1.1\r\nHost: x\r\n\r\n")
    start, hdrs, _, _, rest = read_message(s, head_only_body=True)
    assert start == "HTTP/1.1 200 OK" and dict(hdrs)["content-length"] == "1000"
    for status in ("204", "304"):
        start, _, body, _, rest = read_message(s, rest)
        assert start.split()[1] == status and body == b""
    start, _, body, _, rest = read_message(s, rest)
    assert start == "HTTP/1.1 200 OK" and json.loads(body)["path"] == "/headers"
    assert rest == b""
    s.close()

# ---- trailers ----

def test_trailers_pass_both_ways(raw_upstream, thin_proxy):
    # The upstream hangs up after each answer, and says so: a request body streamed on a
    # pooled connection it had closed could not be sent again.
    answer = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
              b"Trailer: X-Checksum\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: 42\r\n\r\n")
    up = raw_upstream(lambda msg: answer)
    p = thin_proxy(up.addr, ["--h2c"])

    # HTTP/1.1 client: trailers of a chunked request go up, those of the answer come down.
    s = connect(p)
    s.sendall(b"POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X-Req-Sum\r\n\r\n"
              b"3\r\nabc\r\n0\r\nX-Req-Sum: 7\r\n\r\n")
    start, hdrs, body, trailers, _ = read_message(s)
    s.close()
    assert start.startswith("HTTP/1.1 200")
    assert body == b"hello world"
    assert ("x-checksum", "42") in trailers
    assert dict(hdrs).get("trailer", "").lower() == "x-checksum"
    req_start, req_fields, req_body, req_trailers = up.seen[-1]
    assert req_start == "POST /t HTTP/1.1" and req_body == b"abc"
    assert dict(req_fields).get("transfer-encoding") == "chunked"
    assert ("x-req-sum", "7") in req_trailers

    # HTTP/2 client: request trailers in a trailing HEADERS frame go up as chunked trailers,
    # the answer's come down the same way.
    c = H2Client(p)
    sid = c.conn.get_next_available_stream_id()
    c.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", "x"), (":path", "/t")])
    c.conn.send_data(sid, b"abc")
    c.conn.send_headers(sid, [("x-req-sum", "8")], end_stream=True)
    c.flush()
    status, _, body, trailers = c.response(sid)
    c.close()
    assert status == 200 and body == b"hello world" and trailers.get("x-checksum") == "42"
    _, req_fields, req_body, req_trailers = up.seen[-1]
    assert req_body == b"abc" and dict(req_fields).get("transfer-encoding") == "chunked"
    assert ("x-req-sum", "8") in req_trailers


# ---- streaming ----

def test_event_stream_reaches_the_client_event_by_event(upstream, thin_proxy):
    p = thin_proxy(upstream.addr)
    # The head arrives while the upstream holds back its first event.
    with requests.get(f"{p.url}/sse?events=3&hold=1", stream=True, timeout=20) as r:
        assert r.headers["Content-Type"].startswith("text/event-stream")
        upstream.open_gate("sse--1")
        lines = r.iter_lines(chunk_size=1)
        for i in range(3):
            assert next(lines) == f"id: {i}".encode()
            assert next(lines) == f"data: event {i}".encode()
            assert next(lines) == b""
            # Event i is here while the upstream has not sent event i+1 (it waits for us).
            assert f"sse sent {i + 1}" not in upstream.events
            upstream.open_gate(f"sse-{i}")


# ---- upgrades ----

def test_websocket_echo_through_the_tunnel(upstream, thin_proxy):
    p = thin_proxy(upstream.addr)

    async def talk():
        async with websockets.connect(f"ws://{p.addr}/ws") as ws:
            await ws.send("hello")
            assert await ws.recv() == "hello"
            payload = bytes(range(256)) * 1024
            await ws.send(payload)
            assert await ws.recv() == payload

    asyncio.run(asyncio.wait_for(talk(), 20))
    upstream.wait_for(lambda u: "ws closed" in u.events, what="websocket closed upstream")
    seen = upstream.requests[-1]
    assert seen.header("Upgrade").lower() == "websocket"
    assert "upgrade" in seen.header("Connection").lower()

    # A tunnel still open when the proxy stops does not hold the exit up or outlive what it uses.
    s = connect(p)
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    start, _, _, _, _ = read_message(s, head_only_body=True)
    assert start.startswith("HTTP/1.1 101")
    p.stop()
    assert p.proc.returncode == 0
    s.close()


def test_refused_upgrade_is_an_ordinary_answer_on_a_kept_connection(upstream, thin_proxy):
    p = thin_proxy(upstream.addr)
    s = connect(p)
    s.sendall(b"GET /upgrade-refused HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
    start, hdrs, body, _, rest = read_message(s)
    assert start.startswith("HTTP/1.1 426") and body == b"upgrade refused\n"
    assert "upgrade" not in names(hdrs)
    # The client connection keeps its codec: a second request on it is served.
    s.sendall(b"GET /headers HTTP/1.1\r\nHost: x\r\n\r\n")
    start, _, body, _, _ = read_message(s, rest)
    assert start.startswith("HTTP/1.1 200") and json.loads(body)["path"] == "/headers"
    s.close()


def test_switch_to_another_protocol_reaches_the_error_handler(raw_upstream, thin_proxy):
    up = raw_upstream(lambda msg: b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: other\r\n\r\n")
    p = thin_proxy(up.addr)
    s = connect(p)
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
    start, _, body, _, _ = read_message(s)
    s.close()
    assert start.startswith("HTTP/1.1 502")
    assert "switch protocol" in json.loads(body)["error"]
    p.wait_stderr('proxy error: backend tried to switch protocol "other" when "websocket" was requested')


# ---- connections and errors ----

def test_sequential_requests_share_one_upstream_connection(upstream, thin_proxy):
    p = thin_proxy(upstream.addr)
    with requests.Session() as sess:
        for i in range(10):
            assert sess.get(f"{p.url}/headers?i={i}").status_code == 200
            assert sess.post(f"{p.url}/echo", data=b"x" * (i * 1000 + 1)).status_code == 200
            assert sess.get(f"{p.url}/slow?chunks=2&ms=1").text == "chunk 0\nchunk 1\n"
    # A new client connection uses the same pooled upstream connection.
    assert requests.get(f"{p.url}/bytes?n=100000").status_code == 200
    assert len(upstream.requests) == 31
    assert len(upstream.peer_ports()) == 1


def _malformed(msg):
    return b"HTTP/1.1 twohundred OK\r\nContent-Length: 0\r\n\r\n"


@pytest.mark.parametrize("case", ["header-timeout", "refused", "malformed"])
def test_upstream_failures_reach_the_error_handler(upstream, raw_upstream, thin_proxy, case):
    if case == "header-timeout":
        p = thin_proxy(upstream.addr, ["--response-header-timeout", "300ms"])
        path, status, text = "/sleep?ms=3000", 504, "timeout awaiting response headers"
    elif case == "refused":
        p = thin_proxy(refused_addr())
        path, status, text = "/x", 502, "connection refused"
    else:
        p = thin_proxy(raw_upstream(_malformed).addr)
        path, status, text = "/x", 502, "malformed"
    r = requests.get(f"{p.url}{path}", timeout=10)
    assert r.status_code == status
    assert text in r.json()["error"].lower()
    err = p.wait_stderr("proxy error: ")
    assert text in err.lower()
    assert err.count("proxy error: ") == 1


@pytest.mark.parametrize("proto", ["http1", "h2"])
def test_client_going_away_cancels_the_upstream_request(upstream, thin_proxy, proto):
    p = thin_proxy(upstream.addr, ["--h2c"])
    if proto == "http1":
        s = connect(p)
        s.sendall(b"GET /hang HTTP/1.1\r\nHost: x\r\n\r\n")
        upstream.wait_for(lambda u: any(r.path == "/hang" for r in u.requests), what="request upstream")
        s.close()
    else:
        c = H2Client(p)
        sid = c.request("/hang")
        upstream.wait_for(lambda u: any(r.path == "/hang" for r in u.requests), what="request upstream")
        c.conn.reset_stream(sid)
        c.flush()
        # The connection stays open: only the stream was cancelled.
    upstream.wait_for(lambda u: "closed /hang" in u.events, what="upstream connection closed")
    if proto == "h2":
        c.close()


def test_upstream_body_breaking_midway_never_looks_complete(raw_upstream, thin_proxy):
    cases = {
        "length": b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 50000,
        "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + b"c350\r\n" + b"x" * 50000 + b"\r\n",
    }
    for name, answer in cases.items():
        p = thin_proxy(raw_upstream(lambda msg, a=answer: a).addr, ["--h2c"])
        s = connect(p)
        s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n")
        with pytest.raises(AssertionError, match="connection closed"):
            read_message(s)
        s.close()
        c = H2Client(p)
        sid = c.request("/x")
        c.until(lambda c: c.ended(sid))
        assert c.stream_events(sid, h2.events.StreamReset), f"{name}: HTTP/2 stream not reset"
        c.close()


# ---- fields and targets ----

def test_request_fields_as_forwarded(upstream, thin_proxy):
    p = thin_proxy(upstream.addr)
    s = connect(p)
    s.sendall(b"GET /headers?b=x+y&a=1;c=3&a=0 HTTP/1.1\r\nHost: front.example\r\n"
              b"Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
              b"Proxy-Authorization: Basic eA==\r\nProxy-Connection: keep-alive\r\nTe: trailers\r\n"
              b"X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\nX-Kept: yes\r\n\r\n"
              b"GET /headers?z=1&a=2 HTTP/1.1\r\nHost: front.example\r\n\r\n")
    _, _, body, _, rest = read_message(s)
    first = json.loads(body)
    _, _, body, _, _ = read_message(s, rest)
    second = json.loads(body)
    s.close()
    got = {k.lower(): v for k, v in first["headers"]}
    assert not {"connection", "x-hop", "keep-alive", "proxy-authorization", "proxy-connection"} & set(got)
    assert got["te"] == "trailers" and got["x-kept"] == "yes" and got["host"] == "front.example"
    xff = [v for k, v in first["headers"] if k.lower() == "x-forwarded-for"]
    assert xff == ["10.0.0.1, 10.0.0.2, 127.0.0.1"]
    # A query with ";" is re-encoded (bad pairs dropped, sorted); a clean one passes as sent.
    assert first["raw_path"] == "/headers?a=0&b=x+y"
    assert second["raw_path"] == "/headers?z=1&a=2"
    assert [v for k, v in second["headers"] if k.lower() == "x-forwarded-for"] == ["127.0.0.1"]


def test_response_hop_by_hop_fields_are_removed(raw_upstream, thin_proxy):
    answer = (b"HTTP/1.1 200 OK\r\nConnection: X-Resp-Hop\r\nX-Resp-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
              b"Proxy-Authenticate: Basic\r\nUpgrade: h2c\r\nX-Kept: yes\r\nContent-Length: 2\r\n\r\nok")
    p = thin_proxy(raw_upstream(lambda msg: answer).addr)
    r = requests.get(f"{p.url}/x", timeout=10)
    assert r.status_code == 200 and r.text == "ok"
    got = {k.lower() for k in r.headers}
    assert not {"x-resp-hop", "keep-alive", "proxy-authenticate", "upgrade"} & got
    assert r.headers["X-Kept"] == "yes"


def test_http2_client_to_http1_upstream(upstream, thin_proxy):
    p = thin_proxy(upstream.addr, ["--h2c"])
    c = H2Client(p)
    get = c.request("/headers", authority="api.example:8443", extra=[("te", "trailers"), ("x-kept", "yes")])
    # Bodies within the initial windows: with and without a declared length.
    sized = c.request("/count", method="POST", body=b"z" * 16000, extra=[("content-length", "16000")])
    unsized = c.request("/count", method="POST", body=b"z" * 16000)
    status, _, body, _ = c.response(get)
    assert status == 200
    seen = json.loads(body)
    got = {k.lower(): v for k, v in seen["headers"]}
    assert got["host"] == "api.example:8443"
    assert got["x-kept"] == "yes" and got["te"] == "trailers"
    # HEADERS with END_STREAM: certainly no body, so no framing fields upstream.
    assert not {"connection", "keep-alive", "transfer-encoding", "content-length", "upgrade"} & set(got)
    for sid in (sized, unsized):
        status, _, body, _ = c.response(sid)
        assert status == 200 and json.loads(body) == {"bytes": 16000}
    framings = [next((k.lower(), v) for k, v in r.headers if k.lower() in ("content-length", "transfer-encoding"))
                for r in upstream.requests if r.method == "POST"]
    assert sorted(framings) == [("content-length", "16000"), ("transfer-encoding", "chunked")]
    assert {r.version for r in upstream.requests} == {"1.1"}
    c.close()


def test_tls_on_both_sides(thin_proxy, tmp_path):
    ca = trustme.CA()
    ca_file, cert, key = tmp_path / "ca.pem", tmp_path / "cert.pem", tmp_path / "key.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    leaf = ca.issue_cert("localhost", "127.0.0.1")
    cert.write_bytes(b"".join(blob.bytes() for blob in leaf.cert_chain_pems))
    key.write_bytes(leaf.private_key_pem.bytes())
    server_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    leaf.configure_cert(server_ctx)
    up = Upstream(ssl_context=server_ctx).start()
    try:
        p = thin_proxy(up.addr, ["--tls", str(cert), str(key), "--upstream-tls", "--upstream-ca", str(ca_file)])
        for proto in ("--http1.1", "--http2"):
            out = subprocess_curl(["-sS", proto, "--cacert", str(ca_file), "-w", "\\n%{http_version}",
                                   f"https://localhost:{p.port}/headers"])
            body, _, version = out.decode().rpartition("\n")
            assert version == ("1.1" if proto == "--http1.1" else "2")
            assert json.loads(body)["path"] == "/headers"
        assert len(up.requests) == 2
    finally:
        up.stop()
