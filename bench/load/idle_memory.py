#!/usr/bin/python3
"""Memory per idle client connection of vorn and its peers as reverse proxies.

For each proxy (proxy_load.py's set-up: the same upstream and configurations) and each kind of
listener — HTTP/1.1, h2c (HTTP/2 with prior knowledge) and TLS (HTTP/1.1 over TLS 1.3) — the
script opens --count client connections, sends one request on each and reads the answer (so
that every connection has been used, as an idle keep-alive connection has), then measures the
proxy's resident memory (VmRSS of its whole process tree) and reports the growth per
connection over the proxy's memory before the connections opened.

Usage:

    /usr/bin/python3 bench/load/idle_memory.py [--bin build/vorn] [--only vorn,nginx,haproxy]
        [--kinds h1,h2c,tls] [--count 2000]
"""

import argparse
import resource
import socket
import ssl
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import proxy_load as pl  # noqa: E402

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"  # empty SETTINGS
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"
# HEADERS, stream 1, END_STREAM|END_HEADERS: :method GET, :scheme http, :path /, :authority x
# (static-table indexes 2, 6, 4 and a literal authority)
_block = b"\x82\x86\x84\x41\x01x"
BODY_TAIL = pl.SMALL_BODY.encode()[-10:]
H2_GET = len(_block).to_bytes(3, "big") + b"\x01\x05\x00\x00\x00\x01" + _block


def rss_tree(proc):
    return pl.sum_over(proc.pids(), lambda pid: pl.rss_kib(pid, "VmRSS"))


def read_until(s, marker, limit=1 << 20):
    data = b""
    while marker not in data and len(data) < limit:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    return data


def open_idle(kind, port, count):
    socks = []
    ctx = None
    if kind == "tls":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if ctx:
            s = ctx.wrap_socket(s, server_hostname="localhost")
        if kind == "h2c":
            s.sendall(H2_PREFACE + SETTINGS + SETTINGS_ACK + H2_GET)
        else:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        read_until(s, BODY_TAIL)  # the whole answer is in
        socks.append(s)
    return socks


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=str(pl.REPO / "build" / "vorn"))
    ap.add_argument("--only", default="vorn,nginx,haproxy")
    ap.add_argument("--kinds", default="h1,h2c,tls")
    ap.add_argument("--count", type=int, default=2000)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rows = []
    with tempfile.TemporaryDirectory(prefix="idle-memory-") as t:
        tmp = Path(t)
        try:
            cert, key, combined = pl.make_certs(tmp)
            upstream, up_port = pl.start_upstream(tmp)
            ctx = pl.Ctx(tmp, up_port, cert, key, combined, a.bin, "gateway")
            for kind in a.kinds.split(","):
                for proxy in a.only.split(","):
                    print(f"{kind}: {proxy} ...", file=sys.stderr, flush=True)
                    proc, port = pl.PROXIES[proxy](ctx, kind)
                    try:
                        open_idle(kind, port, 20)  # warm: first-use allocations out of the figure
                        time.sleep(0.5)
                        before = rss_tree(proc)
                        socks = open_idle(kind, port, a.count)
                        time.sleep(1.0)
                        after = rss_tree(proc)
                        for s in socks:
                            s.close()
                    finally:
                        proc.stop()
                    rows.append((kind, proxy, before, after, (after - before) / a.count))
        finally:
            pl.stop_all()
    print(f"\n{a.count} idle connections, each used for one request; RSS of the proxy's processes")
    print(f"{'kind':6} {'proxy':8} {'before KiB':>10} {'after KiB':>10} {'KiB/conn':>9}")
    for kind, proxy, before, after, per in rows:
        print(f"{kind:6} {proxy:8} {before:10} {after:10} {per:9.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
