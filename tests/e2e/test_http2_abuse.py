"""HTTP/2 abuse against the test server: rapid resets, a CONTINUATION flood, 100,000 tiny
header fields and zero-window downloads. Each time the process stays up, its memory stays
bounded (peak RSS printed, checked only against a generous bound) and a fresh client is
served."""

import hpack

from h2_client import H2Client, RawConn, frame
from http_server import http_server  # noqa: F401  (fixture)

HEADERS, RST_STREAM, GOAWAY, CONTINUATION = 1, 3, 7, 9
END_STREAM, END_HEADERS = 0x1, 0x4
RSS_BOUND_KB = 200 * 1024


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"{key} missing")


def still_serves(srv):
    c = H2Client(srv)
    status, _, body, _ = c.response(c.request("/hello"))
    c.close()
    assert (status, body) == (200, b"hello\n")


def report(srv, what):
    peak = status_kb(srv.proc.pid, "VmHWM")
    print(f"\n{what}: peak RSS {peak} KiB, now {status_kb(srv.proc.pid, 'VmRSS')} KiB")
    assert peak < RSS_BOUND_KB


def test_rapid_resets(http_server):
    srv = http_server(["--h2c", "--quiet"])
    c = RawConn(srv)
    out = b""
    for i in range(1500):
        sid = 2 * i + 1
        out += frame(HEADERS, END_HEADERS | END_STREAM, sid, c.block(c.request_fields("/wait-cancel")))
        out += frame(RST_STREAM, 0, sid, (8).to_bytes(4, "big"))
        if len(out) > 32768:
            try:
                c.sock.sendall(out)
            except (BrokenPipeError, ConnectionResetError):
                break
            out = b""
    if out:
        try:
            c.sock.sendall(out)
        except (BrokenPipeError, ConnectionResetError):
            pass
    # More resets than the burst allows: the server answers with GOAWAY and closes.
    goaway = c.wait_for(lambda f: f[0] == GOAWAY)
    assert goaway is not None, c.frames[-5:]
    c.read_to_eof()
    c.close()
    still_serves(srv)
    report(srv, "rapid resets")


def test_continuation_flood(http_server):
    srv = http_server(["--h2c", "--quiet"])
    c = RawConn(srv)
    c.sock.sendall(frame(HEADERS, 0, 1, c.block(c.request_fields("/hello"))))
    sent = 0
    try:
        for _ in range(200):
            c.sock.sendall(b"".join(frame(CONTINUATION, 0, 1, c.block([("x-fill", "y" * 100)])) for _ in range(100)))
            sent += 100
    except (BrokenPipeError, ConnectionResetError):
        pass
    goaway = c.wait_for(lambda f: f[0] == GOAWAY)
    assert goaway is not None, f"no GOAWAY after {sent} CONTINUATION frames"
    c.read_to_eof()
    assert c.eof
    c.close()
    still_serves(srv)
    report(srv, "CONTINUATION flood")


def test_many_tiny_headers(http_server):
    srv = http_server(["--h2c", "--quiet"])
    c = RawConn(srv)
    block = c.block(c.request_fields("/hello") + [("a", "b")] * 100000)
    # Frames of at most the default size, so nothing depends on our SETTINGS being acked.
    parts = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    out = frame(HEADERS, END_STREAM | (END_HEADERS if len(parts) == 1 else 0), 1, parts[0])
    for i, p in enumerate(parts[1:], 2):
        out += frame(CONTINUATION, END_HEADERS if i == len(parts) else 0, 1, p)
    c.sock.sendall(out)
    head = c.wait_for(lambda f: f[2] == 1 and f[0] in (HEADERS, RST_STREAM, GOAWAY))
    assert head is not None and head[0] == HEADERS, c.frames
    assert dict(hpack.Decoder().decode(head[3]))[":status"] == "431"
    c.close()
    still_serves(srv)
    report(srv, "100,000 tiny headers")


def test_zero_window_downloads(http_server):
    srv = http_server(["--h2c", "--quiet"])
    # 200 streams, each asking for 100 MB with no window: each waits in a bounded buffer.
    c = H2Client(srv, window=0)
    sids = [c.request("/big?bytes=100000000") for _ in range(200)]
    # Every stream has its response head (HEADERS need no window).
    c.until(lambda c: all(c.stream_events(s) for s in sids))
    still_serves(srv)
    report(srv, "200 zero-window downloads of 100 MB on one connection")
    # Opening one stream's window lets its bytes flow while the others keep waiting.
    c.conn.increment_flow_control_window(1 << 20, stream_id=sids[0])
    c.conn.increment_flow_control_window(1 << 20)
    c.flush()
    c.until(lambda c: sum(len(e.data) for e in c.stream_events(sids[0]) if hasattr(e, "data")) >= 1 << 20)
    c.close()
    still_serves(srv)
