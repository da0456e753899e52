"""Both sides turn hostile in the middle of an exchange: a client that resets while its upload
streams or its answer arrives, an upstream that answers early and then resets, a tunnel whose
ends vanish, a shutdown during a streamed upload. The gateway must go on serving, and under the
sanitizer build the fixture fails any test whose gateway reported a memory fault."""

import socket
import struct
import time

import pytest

from gateway_proc import gateway  # noqa: F401  (fixture)
from test_exchange_faults import alive, h2_conn, read_all, read_head, svc
from upstream import scripted  # noqa: F401  (fixture)


def reset(s):
    """Closes with a TCP reset (linger 0)."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def early_then_reset(c, record):
    read_head(c)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 70000)
    time.sleep(0.05)
    reset(c)


def early_then_trickle(c, record):
    read_head(c)
    c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
    for _ in range(40):
        c.sendall(b"400\r\n" + b"y" * 1024 + b"\r\n")
        time.sleep(0.01)
    c.sendall(b"0\r\n\r\n")


def reads_then_answers(c, record):
    head, rest = read_head(c)
    got = len(rest)
    while got < 300000:
        b = c.recv(65536)
        if not b:
            return
        got += len(b)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


UPLOAD = b"POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"


@pytest.mark.parametrize("upstream_script,client", [
    (early_then_reset, "waits"),         # the upstream resets mid-answer, the upload half sent
    (early_then_trickle, "resets"),      # the client resets mid-upload while the answer streams
    (reads_then_answers, "resets"),      # the client resets while the upstream still reads
])
def test_http1_upload_with_a_peer_that_vanishes(gateway, scripted, upstream_script, client):
    up = scripted(upstream_script)
    gw = gateway(svc(up.url))
    for _ in range(3):
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
        s.sendall(UPLOAD + b"a" * 200000)
        if client == "resets":
            time.sleep(0.1)
            reset(s)
        else:
            read_all(s)
            s.close()
    time.sleep(0.3)
    alive(gw)


def test_h2c_upload_reset_by_the_client_while_the_answer_streams(gateway, scripted):
    up = scripted(early_then_trickle)
    gw = gateway(svc(up.url, server={"h2c": True}))
    for how in ("rst_stream", "drop_connection"):
        h = h2_conn(gw)
        sid = h.conn.get_next_available_stream_id()
        h.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", "x"),
                                  (":path", "/up"), ("content-length", "1000000")])
        for _ in range(3):
            h.conn.send_data(sid, b"a" * 16000)
        h.flush()
        h.until(lambda c: c.stream_events(sid))
        if how == "rst_stream":
            h.conn.reset_stream(sid)
            h.flush()
            time.sleep(0.2)
            h.close()
        else:
            reset(h.sock)
    time.sleep(0.3)
    alive(gw)


def test_shutdown_during_a_streamed_upload_answered_early(gateway, scripted):
    up = scripted(early_then_trickle)
    gw = gateway(svc(up.url), env={"DRAIN_DELAY": "0s", "SHUTDOWN_TIMEOUT": "1s"})
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
    s.sendall(UPLOAD + b"a" * 100000)
    s.recv(100)  # the answer has started; the upload is still streaming
    assert gw.stop() == 0
    s.close()


def switch_then_reset(c, record):
    read_head(c)
    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    c.recv(100)
    c.sendall(b"pong")
    time.sleep(0.05)
    reset(c)


def switch_then_echo(c, record):
    read_head(c)
    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
    while True:
        b = c.recv(65536)
        if not b:
            return
        c.sendall(b)


UPGRADE = (b"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


@pytest.mark.parametrize("upstream_script,client", [
    (switch_then_reset, "waits"),   # the upstream end of the tunnel resets
    (switch_then_echo, "resets"),   # the client end resets with bytes in flight
])
def test_tunnel_whose_end_vanishes(gateway, scripted, upstream_script, client):
    up = scripted(upstream_script)
    gw = gateway(svc(up.url, [{"name": "ws", "paths": ["/ws"], "websocket": True}]))
    for _ in range(3):
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
        s.sendall(UPGRADE)
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
        assert head.startswith(b"HTTP/1.1 101"), head
        s.sendall(b"ping" * 1000)
        if client == "resets":
            reset(s)
            continue
        read_all(s)
        s.close()
    time.sleep(0.3)
    alive(gw)
