#!/usr/bin/python3
"""Fail-over run: the gateway in front of two upstreams, one of which is killed in the middle
of the run and started again later, under steady load from a few keep-alive clients.

Reports the requests that failed (any answer other than 200, or no answer), how long after
the kill the last request still reached or failed on the killed target (time to move away),
how long after the restart the first request was answered by it again (time to come back),
and the retry, failure and breaker series from /metrics.

    /usr/bin/python3 bench/load/failover_load.py [--bin build/vorn] [--seconds 12] [--clients 8]

The upstreams are small threaded Python HTTP/1.1 servers (keep-alive, "ok" and an
X-Upstream header naming them; /healthz for the health checks). The target is killed with
SIGKILL at one third of the run and restarted on the same port at two thirds.
"""

import argparse
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

UPSTREAM = r'''
import socket
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
name, port = sys.argv[1], int(sys.argv[2])
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        super().setup()
        # Head and body leave in two writes: without this, Nagle holds the body back.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    def do_GET(self):
        body = b"ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Upstream", name)
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
ThreadingHTTPServer.allow_reuse_address = True
ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise SystemExit(f"port {port} did not open")


def start_upstream(name, port):
    p = subprocess.Popen([sys.executable, "-c", UPSTREAM, name, str(port)])
    wait_port(port)
    return p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(Path(__file__).resolve().parents[2] / "build" / "vorn"))
    ap.add_argument("--seconds", type=float, default=12)
    ap.add_argument("--clients", type=int, default=8)
    args = ap.parse_args()

    ports = {"a": free_port(), "b": free_port()}
    ups = {n: start_upstream(n, p) for n, p in ports.items()}
    gw_port, admin = free_port(), free_port()
    doc = {"server": {"listen": f"127.0.0.1:{gw_port}", "access_log": False},
           "services": [{"name": "app", "targets": [f"http://127.0.0.1:{p}" for p in ports.values()],
                         "retries": 2, "connect_timeout": "500ms",
                         "circuit_breaker": {"threshold": 5, "timeout": "2s"},
                         "health_check": {"path": "/healthz", "interval": "500ms", "timeout": "300ms"},
                         "routes": [{"name": "all", "paths": ["/"]}]}]}
    tmp = Path(tempfile.mkdtemp(prefix="failover-"))
    (tmp / "vorn.json").write_text(json.dumps(doc))
    env = {"CONFIG_PATH": str(tmp / "vorn.json"), "ADMIN_ADDR": f"127.0.0.1:{admin}", "LOG_LEVEL": "info",
           "DRAIN_DELAY": "0s", "SHUTDOWN_TIMEOUT": "2s", "PATH": os.environ.get("PATH", "")}
    log = open(tmp / "vorn.log", "w")
    gw = subprocess.Popen([args.bin], env=env, stdout=log, stderr=subprocess.STDOUT)
    wait_port(gw_port)

    results = []  # (time, status or 0, upstream name)
    lock = threading.Lock()
    stop = threading.Event()

    def client():
        conn = None
        mine = []
        while not stop.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", gw_port, timeout=5)
                conn.request("GET", "/")
                r = conn.getresponse()
                r.read()
                mine.append((time.monotonic(), r.status, r.getheader("X-Upstream", "")))
            except Exception:
                mine.append((time.monotonic(), 0, ""))
                conn = None
        with lock:
            results.extend(mine)

    threads = [threading.Thread(target=client) for _ in range(args.clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(args.seconds / 3)
    killed_at = time.monotonic()
    ups["a"].send_signal(signal.SIGKILL)
    ups["a"].wait()
    time.sleep(args.seconds / 3)
    restarted_at = time.monotonic()
    ups["a"] = start_upstream("a", ports["a"])
    time.sleep(args.seconds / 3)
    stop.set()
    for t in threads:
        t.join()
    metrics = http.client.HTTPConnection("127.0.0.1", admin)
    metrics.request("GET", "/metrics")
    text = metrics.getresponse().read().decode()

    gw.send_signal(signal.SIGTERM)
    gw.wait(10)
    for p in ups.values():
        p.kill()
        p.wait()

    results.sort()
    failed = [r for r in results if r[1] != 200]
    during = [r for r in results if killed_at <= r[0] < restarted_at]
    last_a = max((r[0] for r in during if r[2] == "a"), default=killed_at)
    last_fail = max((r[0] for r in failed if killed_at <= r[0] < restarted_at), default=killed_at)
    first_back = min((r[0] for r in results if r[0] >= restarted_at and r[2] == "a"), default=None)
    print(f"requests        {len(results)} in {time.monotonic() - start:.1f} s "
          f"({len(results) / args.seconds:.0f}/s, {args.clients} clients)")
    print(f"failed          {len(failed)} (statuses {sorted({r[1] for r in failed})})")
    print(f"move away       last answer from the killed target {1000 * (last_a - killed_at):.0f} ms after the kill, "
          f"last failure {1000 * (last_fail - killed_at):.0f} ms after it")
    if first_back is None:
        print("come back       the restarted target got no request")
    else:
        print(f"come back       first answer from the restarted target {1000 * (first_back - restarted_at):.0f} ms "
              "after the restart")
    for name in ("vorn_upstream_retries_total", "vorn_upstream_failures_total", "vorn_upstream_breaker_opens",
                 "vorn_upstream_requests_total"):
        for line in text.splitlines():
            if line.startswith(name + "{"):
                print(f"metric          {line}")
    health = [l for l in (tmp / "vorn.log").read_text().splitlines() if "target unhealthy" in l or "target healthy" in l]
    for l in health:
        rec = json.loads(l)
        print(f"log             {rec['msg']} {rec['target']}")


if __name__ == "__main__":
    main()
