"""HTTP/2 stream rules at the frame level against the test server: the concurrent-stream
limit (one stream past it is refused alone) and frames a client sends on streams it has
closed itself (answered with STREAM_CLOSED, with the connection window kept exact)."""

import os
import struct

import pytest

from h2_client import DATA, END_STREAM, GOAWAY, HEADERS, RST_STREAM, SETTINGS, WINDOW_UPDATE, RawConn, frame
from http_server import http_server  # noqa: F401  (fixture)

LIMIT = 250  # the server's SETTINGS_MAX_CONCURRENT_STREAMS
REFUSED_STREAM, STREAM_CLOSED, CANCEL = 7, 5, 8
CONN_WINDOW, STREAM_WINDOW = 65535, 256 << 10  # before the server's WINDOW_UPDATEs


@pytest.fixture
def h2c(http_server):
    return http_server(["--h2c"])


def open_windows(c):
    """Lets the server send without waiting for the client's WINDOW_UPDATEs."""
    c.sock.sendall(frame(SETTINGS, 0, 0, struct.pack(">HI", 4, (1 << 31) - 1)) +
                   frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", (1 << 31) - 1 - 65535)))


def credit(c, sid, initial):
    return initial + sum(int.from_bytes(f[3][:4], "big") & 0x7FFFFFFF
                         for f in c.frames if f[0] == WINDOW_UPDATE and f[2] == sid)


def send_within_window(c, sid, data, end, stream_window=True):
    """Sends `data` in DATA frames no larger than the windows the server has opened (the
    connection's, and the stream's when `stream_window`), reading while they are shut.
    c.conn_sent counts every DATA byte sent on the connection."""
    sent = 0
    while True:
        room = credit(c, 0, CONN_WINDOW) - c.conn_sent
        if stream_window:
            room = min(room, credit(c, sid, STREAM_WINDOW) - sent)
        n = min(16384, len(data) - sent, room)
        if n <= 0 and sent < len(data):
            assert c.read(), f"connection closed with {sent} of {len(data)} bytes sent"
            continue
        last = sent + n == len(data)
        c.sock.sendall(frame(DATA, END_STREAM if last and end else 0, sid, data[sent:sent + n]))
        sent += n
        c.conn_sent += n
        if last:
            return


def test_stream_past_the_limit_is_refused_alone(h2c):
    c = RawConn(h2c, timeout=10)
    for i in range(LIMIT):
        c.request(2 * i + 1, "/slow?ms=1000")
    extra = 2 * LIMIT + 1
    c.request(extra, "/hello?refused", method="POST", end=False)
    c.wait_for(lambda f: f[0] == RST_STREAM and f[2] == extra)
    assert c.reset_code(extra) == REFUSED_STREAM
    # DATA the client sends after the refusal is dropped without another answer.
    c.sock.sendall(frame(DATA, END_STREAM, extra, b"x" * 100))
    # Every stream under the limit completes, and the connection takes new streams.
    while not all(c.ended(2 * i + 1) for i in range(LIMIT)):
        assert c.read(), "connection closed"
    assert all(c.body(2 * i + 1) == b"slow done\n" for i in range(LIMIT))
    c.request(extra + 2, "/hello?after")
    c.wait_for(lambda f: f[2] == extra + 2 and f[1] & END_STREAM)
    assert c.body(extra + 2) == b"hello\n"
    assert not [f for f in c.frames if f[0] == GOAWAY]
    assert len(c.stream_frames(extra, RST_STREAM)) == 1
    out = h2c.wait_stderr("handler GET /hello?after")
    assert "/hello?refused" not in out
    c.close()


@pytest.mark.parametrize("path", ["/slow?ms=1000", "/hello"], ids=["half-closed", "closed"])
@pytest.mark.parametrize("kind", ["data", "headers"])
def test_frames_after_end_stream_end_the_connection(h2c, path, kind):
    c = RawConn(h2c, timeout=10)
    c.request(1, path)
    if path == "/hello":
        c.wait_for(lambda f: f[2] == 1 and f[1] & END_STREAM)
    late = frame(DATA, 0, 1, b"late") if kind == "data" else frame(HEADERS, 0x5, 1, c.block([("x-late", "1")]))
    c.sock.sendall(late)
    goaway = c.wait_for(lambda f: f[0] == GOAWAY)
    assert goaway is not None, c.frames
    assert int.from_bytes(goaway[3][4:8], "big") == STREAM_CLOSED
    c.read_to_eof()
    c.close()
    fresh = RawConn(h2c, timeout=10)
    fresh.request(1, "/hello")
    fresh.wait_for(lambda f: f[2] == 1 and f[1] & END_STREAM)
    assert fresh.body(1) == b"hello\n"
    fresh.close()


def test_frames_after_reset_get_stream_closed_and_keep_the_window(h2c):
    c = RawConn(h2c, timeout=10)
    open_windows(c)
    c.conn_sent = 0
    # DATA on a stream the client reset, well past the connection window in total: each
    # byte must go back to the connection window, or the sending stalls.
    c.request(1, "/echo", method="POST", end=False)
    c.sock.sendall(frame(RST_STREAM, 0, 1, struct.pack(">I", CANCEL)))
    for _ in range(3):
        send_within_window(c, 1, b"d" * (1 << 20), end=False, stream_window=False)
    c.request(3, "/echo", method="POST", end=False)
    c.sock.sendall(frame(RST_STREAM, 0, 3, struct.pack(">I", CANCEL)))
    c.sock.sendall(frame(HEADERS, 0x5, 3, c.block([("x-late", "1")])))
    # A large body on a new stream still gets through, echoed whole.
    body = os.urandom(3 << 20)
    c.request(5, "/echo", method="POST", end=False)
    send_within_window(c, 5, body, end=True)
    c.wait_for(lambda f: f[2] == 5 and f[0] == DATA and f[1] & END_STREAM)
    assert c.body(5) == body
    # Each stream the client reset got one STREAM_CLOSED, however many frames followed.
    assert [c.reset_code(s) for s in (1, 3)] == [STREAM_CLOSED, STREAM_CLOSED]
    assert len(c.stream_frames(1, RST_STREAM)) == 1
    assert not [f for f in c.frames if f[0] == GOAWAY]
    c.close()
