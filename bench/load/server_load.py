#!/usr/bin/python3
"""Load run of the HTTP server layer alone: the test server answering a fixed small
response, pinned to one core, with the load generator on the other.

Reports requests/s and server CPU microseconds per request (utime+stime from /proc before
and after) for HTTP/1.1 keep-alive (wrk), cleartext HTTP/2 (h2load) and TLS (wrk over
https, h2load over TLS), then the server's RSS with many idle connections.

    /usr/bin/python3 bench/load/server_load.py [--bin build/http_testserver] [--seconds 10]
"""

import argparse
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid, key="VmRSS"):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def make_cert(tmp):
    key, cert = tmp / "key.pem", tmp / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


class TestServer:
    def __init__(self, binary, args, core):
        cmd = ["taskset", "-c", str(core), str(binary), "--listen", "127.0.0.1:0", "--workers", "1", "--quiet", *args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"listening (\S+)", line)
        if not m:
            self.stop()
            sys.exit(f"test server did not start: {line!r}")
        self.addr = m.group(1)
        self.port = int(self.addr.rsplit(":", 1)[1])

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def run_load(server, cmd, core):
    before = cpu_seconds(server.proc.pid)
    out = subprocess.run(["taskset", "-c", str(core), *cmd], capture_output=True, text=True, timeout=600).stdout
    used = cpu_seconds(server.proc.pid) - before
    if cmd[0] == "wrk":
        total = int(re.search(r"(\d+) requests in", out).group(1))
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        p99 = re.search(r"99%\s+(\S+)", out)
        p50 = re.search(r"50%\s+(\S+)", out)
        lat = f"p50 {p50.group(1) if p50 else '?'} p99 {p99.group(1) if p99 else '?'}"
    else:
        m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out)
        total = int(m.group(1)) if m else 0
        rps = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
        lat = re.search(r"time for request:\s+(.*)", out)
        lat = "request time min/max/mean/sd " + " ".join(lat.group(1).split()[:4]) if lat else ""
    us = used / total * 1e6 if total else float("nan")
    return rps, us, total, lat


def idle_connections(binary, count, h2, core, tmp):
    args = ["--h2c"] if h2 else []
    srv = TestServer(binary, args, core)
    base = rss_kib(srv.proc.pid)
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", srv.port))
            if h2:
                # Preface + empty SETTINGS; the server answers with its SETTINGS.
                s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
            else:
                s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
            socks.append(s)
        for s in socks:  # every connection answered once, then idle
            s.settimeout(10)
            s.recv(4096)
        time.sleep(1)
        after = rss_kib(srv.proc.pid)
        return base, after, (after - base) / count
    finally:
        for s in socks:
            s.close()
        srv.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(REPO / "build" / "http_testserver"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--idle-h1", type=int, default=10000)
    ap.add_argument("--idle-h2", type=int, default=1000)
    a = ap.parse_args()
    for tool in ("wrk", "h2load", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/install-deps.sh")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server_core, load_core = 0, 1
    d = f"{a.seconds}s"
    with tempfile.TemporaryDirectory() as t:
        tmp = Path(t)
        cert, key = make_cert(tmp)
        rows = []
        scenarios = [
            ("HTTP/1.1 keep-alive", [], lambda p: ["wrk", "-t1", "-c64", "-d", d, "--latency", f"http://127.0.0.1:{p}/hello"]),
            ("h2c (16 conns x 16 streams)", ["--h2c"],
             lambda p: ["h2load", "-c16", "-m16", "-D", str(a.seconds), f"http://127.0.0.1:{p}/hello"]),
            ("TLS HTTP/1.1", ["--tls", str(cert), str(key)],
             lambda p: ["wrk", "-t1", "-c64", "-d", d, "--latency", f"https://127.0.0.1:{p}/hello"]),
            ("TLS HTTP/2", ["--tls", str(cert), str(key)],
             lambda p: ["h2load", "-c16", "-m16", "-D", str(a.seconds), f"https://127.0.0.1:{p}/hello"]),
        ]
        for name, args, cmd in scenarios:
            srv = TestServer(a.bin, args, server_core)
            try:
                rps, us, total, lat = run_load(srv, cmd(srv.port), load_core)
                peak = rss_kib(srv.proc.pid, "VmHWM")
            finally:
                srv.stop()
            rows.append((name, rps, us, total, lat, peak))
        print(f"{'scenario':32} {'req/s':>10} {'CPU us/req':>11} {'requests':>10} {'peak RSS KiB':>13}  latency")
        for name, rps, us, total, lat, peak in rows:
            print(f"{name:32} {rps:10.0f} {us:11.2f} {total:10d} {peak:13d}  {lat}")
        for h2, n in ((False, a.idle_h1), (True, a.idle_h2)):
            base, after, per = idle_connections(a.bin, n, h2, server_core, tmp)
            kind = "HTTP/2" if h2 else "HTTP/1.1"
            print(f"idle {kind}: {n} connections, RSS {base} KiB -> {after} KiB, {per:.1f} KiB per connection")


if __name__ == "__main__":
    main()
