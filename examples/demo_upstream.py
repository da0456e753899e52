#!/usr/bin/env python3
"""The demo upstream of the first run: one small HTTP server per port (by default the
upstream ports of examples/gateway.json, 9001-9006) that answers every request with what it
received, as JSON, so that a newcomer sees what the gateway forwarded (path, method, the
identity and forwarding headers it added). "/healthz" answers "ok" for the health checks.
Standard library only; stops on SIGINT or SIGTERM.

Usage: demo_upstream.py [port ...]
"""

import json
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORTS = [9001, 9002, 9003, 9004, 9005, 9006]
SHOWN = ("host", "x-forwarded-for", "x-forwarded-host", "x-forwarded-proto", "x-real-ip", "x-request-id",
         "x-auth-subject", "x-plan", "x-user-email", "traceparent")


class Echo(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/healthz":
            out, kind = b"ok", "text/plain"
        else:
            seen = {"upstream": f"127.0.0.1:{self.server.server_port}", "method": self.command, "path": self.path,
                    "headers": {k: v for k, v in self.headers.items() if k.lower() in SHOWN},
                    "body_bytes": len(body)}
            out, kind = (json.dumps(seen, indent=2) + "\n").encode(), "application/json"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(out)

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = answer

    def log_message(self, *args):
        pass  # the gateway's access log already shows every request


def main():
    ports = [int(p) for p in sys.argv[1:]] or PORTS
    servers = [ThreadingHTTPServer(("127.0.0.1", p), Echo) for p in ports]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("demo upstream: answering on " + ", ".join(f"127.0.0.1:{p}" for p in ports), file=sys.stderr, flush=True)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    main()
