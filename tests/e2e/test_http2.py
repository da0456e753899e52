"""HTTP/2 serving, end to end: curl, nghttp and Python h2 against the test server, in
cleartext with prior knowledge and over TLS with ALPN "h2"."""

import json
import os
import signal
import subprocess

import h2.events
import pytest
import trustme

from h2_client import H2Client, raw_frames
from http_server import http_server  # noqa: F401  (fixture)
from procs import wait_until


@pytest.fixture
def h2c(http_server):
    return http_server(["--h2c"])


@pytest.fixture
def tls_server(http_server, tmp_path):
    ca = trustme.CA()
    cert, key, ca_file = tmp_path / "cert.pem", tmp_path / "key.pem", tmp_path / "ca.pem"
    leaf = ca.issue_cert("localhost", "127.0.0.1")
    cert.write_bytes(b"".join(blob.bytes() for blob in leaf.cert_chain_pems))
    key.write_bytes(leaf.private_key_pem.bytes())
    ca.cert_pem.write_to_path(str(ca_file))
    return http_server(["--tls", str(cert), str(key)]), ca_file


def wait_count(srv, text, n, timeout=10):
    """Waits until `n` lines of the server's stderr contain `text`."""
    wait_until(lambda: srv.count(text) >= n, timeout, what=f"{n} x {text!r}")


def curl(*args, timeout=60):
    p = subprocess.run(["curl", "-sS", "--max-time", "30", *args], capture_output=True, timeout=timeout)
    assert p.returncode == 0, p.stderr.decode()
    return p.stdout


def test_curl_prior_knowledge_request_model(h2c):
    out = curl("--http2-prior-knowledge", "-H", "X-Multi: a", "-H", "x-multi: b", "-H", "Cookie: a=1",
               f"http://{h2c.addr}/headers/a%20b?x=1&y")
    got = json.loads(out)
    assert (got["method"], got["proto"], got["scheme"]) == ("GET", "HTTP/2.0", "http")
    assert (got["target"], got["raw_path"], got["path"]) == ("/headers/a%20b?x=1&y", "/headers/a%20b", "/headers/a b")
    assert (got["query"], got["has_query"], got["host"]) == ("x=1&y", True, h2c.addr)
    assert got["content_length"] == 0
    hs = [tuple(h) for h in got["headers"]]
    assert ("X-Multi", "a") in hs and ("X-Multi", "b") in hs
    assert ("User-Agent", "curl/" + curl("--version").split()[1].decode()) in hs
    assert not any(name == "Host" for name, _ in hs)


def test_curl_echoes_a_large_body(h2c, tmp_path):
    body = os.urandom(5 << 20)
    f = tmp_path / "body"
    f.write_bytes(body)
    out = curl("--http2-prior-knowledge", "--data-binary", f"@{f}", "-H", "Content-Type: application/octet-stream",
               "-D", str(tmp_path / "head"), f"http://{h2c.addr}/echo")
    assert out == body
    head = (tmp_path / "head").read_text().lower()
    assert head.startswith("http/2 200")
    assert f"content-length: {len(body)}" in head


def test_streaming_response_arrives_chunk_by_chunk(h2c):
    p = subprocess.Popen(["curl", "-sSN", "--http2-prior-knowledge", f"http://{h2c.addr}/stream?chunks=3&ms=700"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first = p.stdout.readline()
        # The first chunk is out while the handler still sleeps before the next ones.
        assert first == b"chunk 0\n"
        assert p.poll() is None
        rest = p.stdout.read()
        assert rest == b"chunk 1\nchunk 2\n"
        assert p.wait(timeout=30) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def test_nghttp_sees_the_settings_and_a_response(h2c):
    p = subprocess.run(["nghttp", "-nv", "-t", "10", f"http://{h2c.addr}/hello"], capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr.decode()
    out = p.stdout.decode()
    assert "[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):250]" in out
    assert "[SETTINGS_MAX_FRAME_SIZE(0x05):1048576]" in out
    assert "[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):" in out
    assert ":status: 200" in out


@pytest.mark.parametrize("field", [
    ("connection", "keep-alive"),
    ("transfer-encoding", "chunked"),
    ("upgrade", "websocket"),
    ("proxy-connection", "keep-alive"),
    ("te", "gzip"),
    ("x-split", "a\r\nInjected: yes"),
    ("x-lf", "a\nb"),
    ("x-nul", "a\x00b"),
], ids=lambda f: f[0])
def test_malformed_fields_are_refused(h2c, field):
    c = H2Client(h2c)
    sid = c.request("/hello", extra=[field])
    c.until(lambda c: c.ended(sid))
    resets = c.stream_events(sid, h2.events.StreamReset)
    assert resets and resets[0].error_code == 1, c.stream_events(sid)  # PROTOCOL_ERROR
    # The connection goes on, and the refused request never reached the handler.
    status, _, body, _ = c.response(c.request("/hello?after"))
    assert (status, body) == (200, b"hello\n")
    out = h2c.wait_stderr("handler GET /hello?after")
    assert "handler GET /hello\n" not in out
    c.close()


@pytest.mark.parametrize("method,path", [
    ("GET", "/hello#frag"),
    ("GET", "/hello?x=1#frag"),
    ("GET", "/#"),
    ("GET", "hello"),
    ("GET", "http://localhost/hello"),
    ("GET", "*"),
    ("OPTIONS", "*#frag"),
])
def test_malformed_paths_are_refused(h2c, method, path):
    c = H2Client(h2c)
    sid = c.request(path, method=method)
    c.until(lambda c: c.ended(sid))
    resets = c.stream_events(sid, h2.events.StreamReset)
    assert resets and resets[0].error_code == 1, c.stream_events(sid)  # PROTOCOL_ERROR
    # The connection goes on, OPTIONS "*" is served, and the refused request never ran.
    c.response(c.request("*", method="OPTIONS"))
    status, _, body, _ = c.response(c.request("/hello?after"))
    assert (status, body) == (200, b"hello\n")
    out = h2c.wait_stderr("handler GET /hello?after")
    assert "handler OPTIONS *\n" in out
    assert out.count("handler ") == 2, out
    c.close()


def test_reset_cancels_the_handler_context(h2c):
    c = H2Client(h2c)
    sid = c.request("/wait-cancel")
    h2c.wait_stderr("handler GET /wait-cancel")
    c.conn.reset_stream(sid, error_code=8)  # CANCEL
    c.flush()
    h2c.wait_stderr("cancelled /wait-cancel")
    c.close()


def test_connection_loss_cancels_every_handler(h2c):
    c = H2Client(h2c)
    for _ in range(3):
        c.request("/wait-cancel")
    wait_count(h2c, "handler GET /wait-cancel", 3)
    c.close()
    wait_count(h2c, "cancelled /wait-cancel", 3)


def test_trailers_interim_and_ping(h2c):
    c = H2Client(h2c)
    status, hdrs, body, trailers = c.response(c.request("/trailers"))
    assert (status, body) == (200, b"body with trailers\n")
    assert trailers == {"x-checksum": "abc123", "x-extra": "yes"}
    # No Content-Type from the handler: guessed from the first bytes, as on HTTP/1.1.
    assert hdrs["content-type"] == "text/plain; charset=utf-8" and hdrs["date"].endswith(" GMT")

    sid = c.request("/interim")
    status, hdrs, body, _ = c.response(sid)
    interim = c.stream_events(sid, h2.events.InformationalResponseReceived)
    assert len(interim) == 1
    ih = dict((k.decode(), v.decode()) for k, v in interim[0].headers)
    assert ih[":status"] == "103" and ih["link"] == "</style.css>; rel=preload; as=style"
    assert (status, body) == (200, b"interim done\n") and "link" not in hdrs

    status, hdrs, body, _ = c.response(c.request("/status?code=204"))
    assert (status, body) == (204, b"")
    status, hdrs, body, _ = c.response(c.request("/hello", method="HEAD"))
    assert (status, body) == (200, b"")

    c.conn.ping(b"12345678")
    c.flush()
    c.until(lambda c: any(isinstance(e, h2.events.PingAckReceived) and e.ping_data == b"12345678" for e in c.events))
    c.close()


def test_post_body_with_trailers_reaches_the_handler(h2c):
    c = H2Client(h2c)
    sid = c.conn.get_next_available_stream_id()
    c.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", "x"), (":path", "/echo")])
    c.conn.send_data(sid, b"abc")
    c.conn.send_headers(sid, [("x-sum", "42")], end_stream=True)
    c.flush()
    status, hdrs, body, _ = c.response(sid)
    assert (status, body) == (200, b"abc")
    h2c.wait_stderr("trailer X-Sum: 42")
    c.close()


def test_content_length_mismatch_is_refused(h2c):
    c = H2Client(h2c)
    sid = c.request("/echo", method="POST", extra=[("content-length", "10")], body=b"abc")
    c.until(lambda c: c.ended(sid))
    resets = c.stream_events(sid, h2.events.StreamReset)
    assert resets and resets[0].error_code == 1, c.stream_events(sid)
    c.close()


def test_graceful_shutdown_finishes_open_streams(http_server):
    srv = http_server(["--h2c"])
    c = H2Client(srv)
    sid = c.request("/slow?ms=800")
    srv.wait_stderr("handler GET /slow")
    srv.signal(signal.SIGTERM)
    # Read frames raw: h2 stops processing anything after a GOAWAY.
    data, frames = b"", []
    while chunk := c.sock.recv(65536):
        got, data = raw_frames(data + chunk)
        frames += got
    kinds = [(t, sid_) for t, _, sid_, _ in frames if t in (0, 1, 7)]
    goaway = [p for t, _, _, p in frames if t == 7]
    assert goaway and int.from_bytes(goaway[0][:4], "big") == sid and int.from_bytes(goaway[0][4:8], "big") == 0
    # GOAWAY first, then the response of the stream it let finish, then the close.
    assert kinds.index((7, 0)) < kinds.index((1, sid)), kinds
    assert b"".join(p for t, _, i, p in frames if t == 0 and i == sid) == b"slow done\n"
    assert srv.wait(timeout=15) == 0
    assert "shutdown ok" in srv.stderr()
    c.close()


def test_h2_over_tls(tls_server):
    srv, ca_file = tls_server
    out = curl("--http2", "--cacert", str(ca_file), "--resolve", f"localhost:{srv.port}:127.0.0.1",
               "-w", "%{http_version}", f"https://localhost:{srv.port}/big?bytes=3000000")
    assert out[:-1] == b"x" * 3000000 and out[-1:] == b"2"
    c = H2Client(srv, tls_ca=ca_file)
    status, _, body, trailers = c.response(c.request("/trailers"))
    assert (status, trailers["x-checksum"]) == (200, "abc123")
    sid = c.request("/wait-cancel")
    srv.wait_stderr("handler GET /wait-cancel")
    c.conn.reset_stream(sid)
    c.flush()
    srv.wait_stderr("cancelled /wait-cancel")
    c.close()
