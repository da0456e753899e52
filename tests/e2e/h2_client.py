"""A small HTTP/2 client over Python h2 for the end-to-end tests: frame-level control
(headers h2 itself would refuse to send, resets, pings, windows) plus raw frames."""

import socket
import ssl
import struct

import hpack
import h2.config
import h2.connection
import h2.events
import h2.settings


def frame(ftype, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream_id) + payload


def raw_frames(data):
    """Splits bytes into (type, flags, stream id, payload) tuples; returns (frames, rest)."""
    out = []
    while len(data) >= 9:
        n = int.from_bytes(data[:3], "big")
        if len(data) < 9 + n:
            break
        out.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + n]))
        data = data[9 + n:]
    return out, data


class H2Client:
    """One HTTP/2 connection. Events are collected per stream in .events; .closed becomes
    true when the server ends the connection."""

    def __init__(self, srv, tls_ca=None, window=None, timeout=10):
        raw = socket.create_connection((srv.host, srv.port), timeout=timeout)
        if tls_ca is not None:
            ctx = ssl.create_default_context(cafile=str(tls_ca))
            ctx.set_alpn_protocols(["h2"])
            raw = ctx.wrap_socket(raw, server_hostname="localhost")
            assert raw.selected_alpn_protocol() == "h2"
        self.sock = raw
        cfg = h2.config.H2Configuration(client_side=True, validate_outbound_headers=False,
                                        normalize_outbound_headers=False, validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=cfg)
        self.conn.initiate_connection()
        if window is not None:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.flush()
        self.events = []
        self.closed = False
        self.remote_settings = {}

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path, method="GET", extra=(), body=None, authority="localhost"):
        sid = self.conn.get_next_available_stream_id()
        headers = [(":method", method), (":scheme", "http"), (":authority", authority), (":path", path), *extra]
        self.conn.send_headers(sid, headers, end_stream=body is None)
        if body is not None:
            self.conn.send_data(sid, body, end_stream=True)
        self.flush()
        return sid

    def pump(self):
        """Reads once from the socket and records the events; False once closed."""
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            data = b""
        if not data:
            self.closed = True
            return False
        for ev in self.conn.receive_data(data):
            self.events.append(ev)
            if isinstance(ev, h2.events.RemoteSettingsChanged):
                self.remote_settings.update({k: v.new_value for k, v in ev.changed_settings.items()})
            if isinstance(ev, h2.events.DataReceived):
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        self.flush()
        return True

    def until(self, cond):
        """Reads until cond(self) holds; fails when the connection ends or times out first."""
        while not cond(self):
            if not self.pump():
                assert cond(self), f"connection closed before the condition held: {self.events}"
                return
        return

    def stream_events(self, sid, kind=None):
        return [e for e in self.events if getattr(e, "stream_id", None) == sid and (kind is None or isinstance(e, kind))]

    def ended(self, sid):
        return bool(self.stream_events(sid, h2.events.StreamEnded) or self.stream_events(sid, h2.events.StreamReset))

    def response(self, sid):
        """Waits for the stream to end; returns (status, headers dict, body, trailers dict)."""
        self.until(lambda c: c.ended(sid))
        heads = self.stream_events(sid, h2.events.ResponseReceived)
        assert heads, f"stream {sid}: no response: {self.stream_events(sid)}"
        hdrs = {k.decode(): v.decode() for k, v in heads[0].headers}
        body = b"".join(e.data for e in self.stream_events(sid, h2.events.DataReceived))
        trailers = {}
        for e in self.stream_events(sid, h2.events.TrailersReceived):
            trailers.update({k.decode(): v.decode() for k, v in e.headers})
        return int(hdrs[":status"]), hdrs, body, trailers

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 7, 8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1


class RawConn:
    """A raw-frame connection that completes the SETTINGS exchange. Received frames are
    (type, flags, stream id, payload) tuples in .frames; nothing is checked or answered,
    so a test can break any rule h2's state machine would keep."""

    def __init__(self, srv, timeout=20):
        self.sock = socket.create_connection((srv.host, srv.port), timeout=timeout)
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
        self.buf = b""
        self.frames = []
        self.eof = False
        self.wait_for(lambda f: f[0] == SETTINGS and not f[1] & ACK)
        self.sock.sendall(frame(SETTINGS, ACK, 0))
        self.enc = hpack.Encoder()

    def read(self):
        try:
            chunk = self.sock.recv(1 << 16)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.eof = True
            return False
        got, self.buf = raw_frames(self.buf + chunk)
        self.frames += got
        return True

    def wait_for(self, pred):
        while not any(pred(f) for f in self.frames):
            if not self.read():
                return None
        return next(f for f in self.frames if pred(f))

    def read_to_eof(self, limit=1 << 26):
        n = 0
        while n < limit and self.read():
            n += 1

    def block(self, fields):
        return self.enc.encode(fields)

    def request_fields(self, path, method="GET"):
        return [(":method", method), (":scheme", "http"), (":authority", "x"), (":path", path)]

    def request(self, sid, path, method="GET", end=True, extra=()):
        """Sends a request's HEADERS (END_STREAM unless `end` is false)."""
        flags = END_HEADERS | (END_STREAM if end else 0)
        self.sock.sendall(frame(HEADERS, flags, sid, self.block(self.request_fields(path, method) + list(extra))))

    def stream_frames(self, sid, ftype=None):
        return [f for f in self.frames if f[2] == sid and (ftype is None or f[0] == ftype)]

    def ended(self, sid):
        """True once the stream has a frame with END_STREAM or an RST_STREAM."""
        return any(f[0] == RST_STREAM or (f[0] in (DATA, HEADERS) and f[1] & END_STREAM) for f in self.stream_frames(sid))

    def reset_code(self, sid):
        """The error code of the stream's RST_STREAM, or None."""
        rst = self.stream_frames(sid, RST_STREAM)
        return int.from_bytes(rst[0][3][:4], "big") if rst else None

    def body(self, sid):
        return b"".join(f[3] for f in self.stream_frames(sid, DATA))

    def close(self):
        self.sock.close()
