"""HTTP/1.1 serving, end to end: real clients (curl, raw sockets) against the test server."""

import json
import signal
import socket
import subprocess
import threading
import time

import pytest

from http_server import http_server, start_server  # noqa: F401  (fixture)


def connect(srv, timeout=5):
    s = socket.create_connection((srv.host, srv.port), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_until_close(s, limit=1 << 22):
    """Reads until the server closes; returns the bytes (fails on a time-out)."""
    out = b""
    while len(out) < limit:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        out += b
    return out


def read_response(s, buf=b""):
    """Reads one response with a Content-Length or chunked body; returns (status, headers,
    body, rest). Header names are lower-cased."""
    while b"\r\n\r\n" not in buf:
        b = s.recv(65536)
        assert b, f"connection closed before a full head: {buf!r}"
        buf += b
    head, _, buf = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), v.strip())
    if headers.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            while b"\r\n" not in buf:
                buf += s.recv(65536)
            size_line, _, buf = buf.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                while not (buf.startswith(b"\r\n") or b"\r\n\r\n" in buf):
                    buf += s.recv(65536)
                buf = buf[2:] if buf.startswith(b"\r\n") else buf.partition(b"\r\n\r\n")[2]
                return status, headers, body, buf
            while len(buf) < size + 2:
                buf += s.recv(65536)
            body += buf[:size]
            buf = buf[size + 2:]
    n = int(headers.get("content-length", "0"))
    if status in (204, 304) or 100 <= status < 200:
        n = 0
    while len(buf) < n:
        b = s.recv(65536)
        assert b, "connection closed inside the body"
        buf += b
    return status, headers, buf[:n], buf[n:]


def closed_by_server(s, timeout=5):
    """True when the server closes the connection (EOF or reset) within `timeout`."""
    s.settimeout(timeout)
    try:
        while True:
            b = s.recv(65536)
            if not b:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


@pytest.fixture(scope="module")
def srv():
    s = start_server(["--max-header-bytes", "8192"])
    yield s
    s.stop()


# ---- real clients ----

def test_curl_reuses_a_keep_alive_connection(srv):
    r = subprocess.run(["curl", "-sv", f"http://{srv.addr}/hello", f"http://{srv.addr}/hello"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0
    assert r.stdout == "hello\nhello\n"
    assert "Re-using existing connection" in r.stderr
    assert "Content-Length: 6" in r.stderr


def test_curl_chunked_upload_is_echoed(srv, tmp_path):
    data = bytes(range(256)) * 4000  # ~1 MB, every byte value
    f = tmp_path / "body"
    f.write_bytes(data)
    r = subprocess.run(["curl", "-s", "-H", "Transfer-Encoding: chunked", "-H", "Content-Type: application/x-test",
                        "--data-binary", f"@{f}", "-D", "-", "-o", str(tmp_path / "out"), f"http://{srv.addr}/echo"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0
    assert "content-type: application/x-test" in r.stdout.lower()
    assert (tmp_path / "out").read_bytes() == data


def test_curl_expect_continue_with_a_large_body(srv, tmp_path):
    data = b"z" * (3 << 20)
    f = tmp_path / "body"
    f.write_bytes(data)
    r = subprocess.run(["curl", "-sv", "-H", "Expect: 100-continue", "--data-binary", f"@{f}",
                        "-o", str(tmp_path / "out"), f"http://{srv.addr}/echo"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0
    assert "HTTP/1.1 100 Continue" in r.stderr
    assert (tmp_path / "out").read_bytes() == data


def test_expect_continue_answered_without_reading_closes(srv):
    s = connect(srv)
    s.sendall(b"POST /status?code=201 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n")
    status, headers, _, _ = read_response(s)
    assert status == 201  # no "100 Continue" first: the handler never read
    assert headers["connection"] == "close"
    assert closed_by_server(s)


# ---- strict framing: 400 (or the given status), connection closed, handler not called ----

BAD_REQUESTS = [
    ("cl_and_te", b"POST /echo?case=cl_and_te HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    ("two_cl", b"POST /echo?case=two_cl HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"),
    ("cl_list", b"POST /echo?case=cl_list HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\nabc"),
    ("cl_sign", b"POST /echo?case=cl_sign HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc"),
    ("cl_text", b"POST /echo?case=cl_text HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"),
    ("te_gzip", b"POST /echo?case=te_gzip HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc"),
    ("te_gzip_chunked", b"POST /echo?case=te_gzip_chunked HTTP/1.1\r\nHost: x\r\n"
                        b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"),
    ("te_twice", b"POST /echo?case=te_twice HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    ("te_http10", b"POST /echo?case=te_http10 HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    ("obs_fold", b"GET /hello?case=obs_fold HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  continued\r\n\r\n"),
    ("cr_in_value", b"GET /hello?case=cr_in_value HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n"),
    ("nul_in_value", b"GET /hello?case=nul_in_value HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n"),
    ("bare_lf", b"GET /hello?case=bare_lf HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n"),
    ("space_before_colon", b"GET /hello?case=space_before_colon HTTP/1.1\r\nHost: x\r\nX-A : 1\r\n\r\n"),
    ("bad_name", b"GET /hello?case=bad_name HTTP/1.1\r\nHost: x\r\nX(A): 1\r\n\r\n"),
    ("double_space", b"GET  /hello?case=double_space HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("no_version", b"GET /hello?case=no_version\r\nHost: x\r\n\r\n"),
    ("bad_version", b"GET /hello?case=bad_version HTTP/1.x\r\nHost: x\r\n\r\n"),
    ("missing_host", b"GET /hello?case=missing_host HTTP/1.1\r\nX-A: 1\r\n\r\n"),
    ("two_hosts", b"GET /hello?case=two_hosts HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"),
    ("long_chunk_ext", b"POST /echo?case=long_chunk_ext HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"3;" + b"e" * 5000 + b"\r\nabc\r\n0\r\n\r\n"),
    ("bad_chunk_size", b"POST /echo?case=bad_chunk_size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"zz\r\nabc\r\n0\r\n\r\n"),
    ("chunk_no_crlf", b"POST /echo?case=chunk_no_crlf HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"3\r\nabcX0\r\n\r\n"),
    ("http2_on_h1", b"GET /hello?case=http2_on_h1 HTTP/2.0\r\nHost: x\r\n\r\n", 505),
    ("unknown_expect", b"GET /hello?case=unknown_expect HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417),
]


@pytest.mark.parametrize("case", BAD_REQUESTS, ids=[c[0] for c in BAD_REQUESTS])
def test_malformed_requests_are_refused_before_the_handler(srv, case):
    name, raw = case[0], case[1]
    want = case[2] if len(case) > 2 else 400
    s = connect(srv)
    s.sendall(raw)
    got = read_until_close(s)
    assert got.startswith(f"HTTP/1.1 {want} ".encode()), got[:200]
    assert b"Connection: close" in got
    # A request that does reach the handler afterwards proves the log is current.
    s2 = connect(srv)
    s2.sendall(f"GET /hello?after={name} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert read_response(s2)[0] == 200
    srv.wait_stderr(f"after={name}")
    assert f"case={name}" not in srv.stderr()


def test_header_block_above_the_limit_gets_431(srv):
    s = connect(srv)
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n")
    got = read_until_close(s)
    assert got.startswith(b"HTTP/1.1 431 ")
    # Just under the limit is served.
    s = connect(srv)
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 7000 + b"\r\n\r\n")
    assert read_response(s)[:3:2] == (200, b"hello\n")


# ---- keep-alive, pipelining, protocol variants ----

# The first body is never read by its handler: it must be skipped, not taken for a request.
PIPELINE = (b"POST /status?code=201 HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nGET /bad/ H"
            b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst"
            b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\n\r\n"
            b"GET /status?code=204 HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET /status?code=304 HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET /status?code=202 HTTP/1.1\r\nHost: x\r\n\r\n")
PIPELINE_ANSWERS = [(201, b""), (200, b"first"), (200, b"second"), (204, b""), (304, b""), (202, b"")]


def pipeline(srv):
    s = connect(srv)
    s.sendall(PIPELINE)
    rest = b""
    got = []
    for _ in PIPELINE_ANSWERS:
        status, headers, body, rest = read_response(s, rest)
        if status in (204, 304):
            assert "content-length" not in headers and "transfer-encoding" not in headers
        got.append((status, body))
    assert rest == b""
    return got


def test_pipelined_requests_are_answered_in_order(srv):
    assert pipeline(srv) == PIPELINE_ANSWERS


def test_cleartext_h2_listener_still_serves_http1(http_server):
    # The server peeks at the first bytes for the HTTP/2 preface; HTTP/1.1 must not notice.
    srv = http_server(["--h2c"])
    assert pipeline(srv) == PIPELINE_ANSWERS
    r = subprocess.run(["curl", "-s", f"http://{srv.addr}/hello"], capture_output=True, timeout=30)
    assert r.stdout == b"hello\n"


def test_close_switch_ends_every_connection_after_its_answer(http_server):
    srv = http_server(["--close-connections"])
    s = connect(srv)
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
    got = read_until_close(s)
    assert got.count(b"HTTP/1.1 200") == 1 and b"Connection: close\r\n" in got


def test_head_has_the_length_but_no_body(srv):
    s = connect(srv)
    s.sendall(b"HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
    buf = b""
    while buf.count(b"\r\n\r\n") < 2 or not buf.endswith(b"hello\n"):
        buf += s.recv(4096)
    first, _, second = buf.partition(b"\r\n\r\n")
    assert b"Content-Length: 6" in first
    assert second.startswith(b"HTTP/1.1 200 OK")  # nothing between the two heads


def test_http10_closes_unless_keep_alive_is_asked(srv):
    s = connect(srv)
    s.sendall(b"GET /hello HTTP/1.0\r\n\r\n")
    got = read_until_close(s)
    assert got.startswith(b"HTTP/1.1 200 OK") and got.endswith(b"hello\n")
    s = connect(srv)
    s.sendall(b"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    status, headers, body, _ = read_response(s)
    assert (status, headers["connection"], body) == (200, "keep-alive", b"hello\n")
    s.sendall(b"GET /hello HTTP/1.0\r\n\r\n")
    assert read_until_close(s).endswith(b"hello\n")


def test_close_request_answer_survives_bytes_sent_after_it(srv):
    # Unread bytes at close would make the kernel reset the connection and could destroy the
    # answer; a client that sent nothing more is simply closed.
    for extra in (b"", b"x" * 200_000):
        s = connect(srv)
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + extra)
        got = read_until_close(s)
        assert got.startswith(b"HTTP/1.1 200 OK") and got.endswith(b"hello\n"), (len(extra), got[:200])


def test_connection_named_fields_are_removed_before_the_handler(srv):
    s = connect(srv)
    s.sendall(b"GET /headers HTTP/1.1\r\nHost: x\r\nConnection: X-Foo, keep-alive\r\nX-Foo: 1\r\nX-Bar: 2\r\n\r\n")
    _, _, body, _ = read_response(s)
    names = [k for k, _ in json.loads(body)["headers"]]
    assert "X-Foo" not in names and "X-Bar" in names and "Connection" in names


def test_request_fields_reach_the_handler(srv):
    s = connect(srv)
    s.sendall(b"GET http://example.test:81/headers/a%20b?x=1&y HTTP/1.1\r\nHost: ignored\r\nx-lower: v\r\n\r\n")
    _, _, body, _ = read_response(s)
    got = json.loads(body)
    assert (got["host"], got["path"], got["raw_path"], got["query"], got["proto"], got["scheme"]) == \
        ("example.test:81", "/headers/a b", "/headers/a%20b", "x=1&y", "HTTP/1.1", "http")
    assert ["X-Lower", "v"] in got["headers"]
    assert got["remote_addr"].startswith("127.0.0.1:")


def test_chunked_request_trailers_reach_the_handler(srv):
    s = connect(srv)
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
              b"4;ext=1\r\nwiki\r\n5\r\npedia\r\n0\r\nX-Sum: 42\r\n\r\n")
    status, _, body, _ = read_response(s)
    assert (status, body) == (200, b"wikipedia")
    srv.wait_stderr("trailer X-Sum: 42")


def test_streamed_response_is_chunked_with_trailers(srv):
    s = connect(srv)
    s.sendall(b"GET /trailers HTTP/1.1\r\nHost: x\r\n\r\n")
    buf = b""
    while not buf.endswith(b"\r\n\r\n") or buf.count(b"\r\n\r\n") < 2:
        buf += s.recv(4096)
    assert b"Transfer-Encoding: chunked" in buf
    assert buf.endswith(b"0\r\nX-Extra: yes\r\nX-Checksum: abc123\r\n\r\n")


def test_interim_answer_precedes_the_final_one(srv):
    s = connect(srv)
    s.sendall(b"GET /interim HTTP/1.1\r\nHost: x\r\n\r\n")
    status, headers, _, rest = read_response(s)
    assert status == 103 and headers["link"].startswith("</style.css>")
    status, headers, body, _ = read_response(s, rest)
    assert (status, body) == (200, b"interim done\n") and "link" not in headers


def test_upgrade_hands_the_connection_over(srv):
    s = connect(srv)
    s.sendall(b"GET /upgrade HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly")
    status, headers, _, rest = read_response(s)
    assert status == 101 and headers["upgrade"] == "echo"
    while len(rest) < 5:
        rest += s.recv(100)
    assert rest == b"early"  # bytes sent after the head belong to the new protocol
    s.sendall(b"ping")
    assert s.recv(100) == b"ping"


def test_a_failing_handler_cuts_the_connection_and_the_server_goes_on(srv):
    s = connect(srv)
    s.sendall(b"GET /panic HTTP/1.1\r\nHost: x\r\n\r\n")
    assert read_until_close(s) == b""
    srv.wait_stderr("http: panic serving 127.0.0.1:")
    s = connect(srv)
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
    assert read_response(s)[0] == 200


# ---- time-outs and cancellation ----

def test_response_controller_deadlines_end_stalled_reads_and_writes(srv):
    s = connect(srv)
    s.sendall(b"POST /echo?read_deadline_ms=200 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf.")
    srv.wait_stderr("body error i/o timeout")
    assert closed_by_server(s)
    s = connect(srv)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /big?bytes=100000000&write_deadline_ms=300 HTTP/1.1\r\nHost: x\r\n\r\n")
    srv.wait_stderr("write error i/o timeout")  # the client reads nothing

def test_slow_header_trickle_is_cut_at_the_read_header_timeout(http_server):
    srv = http_server(["--read-header-timeout", "1s"])
    s = connect(srv)
    start = time.monotonic()
    s.sendall(b"GET /hello?case=slowloris HTTP/1.1\r\n")
    closed = False
    for i in range(40):  # a header line every 100 ms, never the blank line
        try:
            s.sendall(f"X-{i}: 1\r\n".encode())
        except (BrokenPipeError, ConnectionResetError):
            closed = True
            break
        if closed_by_server(s, 0.1):
            closed = True
            break
    assert closed
    assert time.monotonic() - start < 3.5
    assert "case=slowloris" not in srv.stderr()


def test_idle_keep_alive_connection_is_closed(http_server):
    srv = http_server(["--idle-timeout", "500ms"])
    s = connect(srv)
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
    assert read_response(s)[0] == 200
    start = time.monotonic()
    assert closed_by_server(s, 5)
    assert time.monotonic() - start >= 0.4


def test_client_going_away_cancels_the_request_context(srv):
    s = connect(srv)
    s.sendall(b"GET /wait-cancel HTTP/1.1\r\nHost: x\r\n\r\n")
    srv.wait_stderr("handler GET /wait-cancel")
    s.close()
    srv.wait_stderr("cancelled /wait-cancel")


def slow_request(srv, ms, out):
    try:
        s = connect(srv, timeout=30)
        s.sendall(f"GET /slow?ms={ms} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        out.append(read_response(s)[:3])
        out.append(closed_by_server(s))
    except (AssertionError, OSError) as e:
        out.append(e)


def test_graceful_shutdown_lets_an_active_request_finish(http_server):
    srv = http_server(["--shutdown-after-signal", "10s"])
    idle = connect(srv)
    idle.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
    assert read_response(idle)[0] == 200
    out = []
    t = threading.Thread(target=slow_request, args=(srv, 1000, out))
    t.start()
    srv.wait_stderr("handler GET /slow")
    srv.signal(signal.SIGTERM)
    assert closed_by_server(idle, 5)  # the idle keep-alive connection goes at once
    t.join(15)
    status, headers, body = out[0]
    assert (status, body, headers.get("connection")) == (200, b"slow done\n", "close")
    assert out[1] is True
    assert srv.wait(10) == 0
    assert "shutdown ok" in srv.stderr()


def test_graceful_shutdown_cuts_what_outlives_the_deadline(http_server):
    srv = http_server(["--shutdown-after-signal", "500ms"])
    out = []
    t = threading.Thread(target=slow_request, args=(srv, 30000, out))
    t.start()
    srv.wait_stderr("handler GET /slow")
    srv.signal(signal.SIGTERM)
    t.join(15)
    assert isinstance(out[0], (AssertionError, OSError))  # cut without an answer
    assert srv.wait(10) == 0
    err = srv.stderr()
    assert "shutdown incomplete" in err and "cancelled /slow" in err


# ---- over TLS ----

def test_tls_requests_carry_scheme_and_client_certificate(http_server, tmp_path):
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    server, client = ca.issue_cert("localhost"), ca.issue_cert("client.example")
    files = {}
    for name, blob in [("cert", b"".join(b.bytes() for b in server.cert_chain_pems)),
                       ("key", server.private_key_pem.bytes()), ("ca", ca.cert_pem.bytes()),
                       ("client", b"".join(b.bytes() for b in client.cert_chain_pems) + client.private_key_pem.bytes())]:
        files[name] = tmp_path / f"{name}.pem"
        files[name].write_bytes(blob)
    srv = http_server(["--tls", str(files["cert"]), str(files["key"]), "--client-ca", str(files["ca"]),
                       "--client-mode", "require"])

    def curl(*extra):
        return subprocess.run(["curl", "-sS", "--http1.1", "--max-time", "10", "--cacert", str(files["ca"]),
                               "--resolve", f"localhost:{srv.port}:127.0.0.1", *extra,
                               f"https://localhost:{srv.port}/headers"], capture_output=True, timeout=30)

    assert curl().returncode != 0  # no client certificate: no handshake
    r = curl("--cert", str(files["client"]))
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    assert (got["scheme"], got["proto"], got["alpn"]) == ("https", "HTTP/1.1", "http/1.1")
    assert got["peer_certs"] >= 1 and got["tls_version"].startswith("TLSv1.")
