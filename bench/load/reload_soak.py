#!/usr/bin/python3
"""Reload soak: vorn under continuous load while its configuration is rewritten every second.

Load, all at once for the whole run:
  - HTTP/1.1 keep-alive: wrk -t1 -c32 --latency on "/",
  - HTTP/2 (h2c prior knowledge): h2load -c8 -m8 on "/",
  - a few WebSocket connections (--websockets, default 4) opened at the start and kept open to
    the end, each sending a message every 0.5 s and checking the echo.

The configuration alternates between two valid documents that differ in routes and in the
targets of both services (the HTTP service and the WebSocket service), so every rewrite
replaces both pools: the pools of the first document are retired (closed 120 s after their
replacement) while the WebSocket tunnels opened on them are still open, once the run lasts
longer than two minutes (--seconds, default 150).

First a baseline of the same load without rewrites (--baseline, default 20 s), then the soak.
Reported: failed requests (non-2xx answers and socket errors of wrk and h2load, WebSocket
echoes missed or connections lost; the aim is 0), p99 latency of wrk and h2load with and
without reloads, the number of successful and failed reloads (from vorn's metrics), and vorn's
RSS at the start, the middle and the end of the soak (the aim: flat once retirement has
caught up).

vorn runs pinned to core 0; the upstream nginx, the load generators and this script on core
1. RELOAD_INTERVAL is 100ms so that each rewrite is picked up promptly.

Usage:

    /usr/bin/python3 bench/load/reload_soak.py [--bin build/vorn] [--seconds 150] [--baseline 20]
        [--websockets 4] [--json out.json]
"""

import argparse
import asyncio
import json
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import websockets

sys.path.insert(0, str(Path(__file__).resolve().parent))
from proxy_load import (LOAD_CORE, PROXY_CORE, REPO, SMALL_BODY, Proc, free_port, nginx_main,  # noqa: E402
                        nginx_prefix, parse_h2load, parse_wrk, start_nginx_process, stop_all)
from server_load import rss_kib  # noqa: E402


def start_upstreams(tmp):
    """One nginx answering the small body on two ports (the two documents' targets)."""
    prefix = nginx_prefix(tmp, "upstream")
    ports = [free_port(), free_port()]
    servers = "".join(f"""
    server {{
        listen 127.0.0.1:{p} backlog=4096;
        location / {{ default_type text/plain; return 200 "{SMALL_BODY[:-1]}\\n"; }}
    }}""" for p in ports)
    proc = start_nginx_process("upstream nginx", prefix, nginx_main(prefix, servers), LOAD_CORE)
    for p in ports:
        proc.wait_port(p)
    return proc, ports


class EchoServers:
    """WebSocket echo servers on two ports, on a thread of their own."""

    def __init__(self):
        self.ports = [free_port(), free_port()]
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def echo(ws, *_):
            async for msg in ws:
                await ws.send(msg)

        async def main():
            self.servers = [await websockets.serve(echo, "127.0.0.1", p) for p in self.ports]
            self.ready.set()
            await asyncio.Event().wait()

        try:
            self.loop.run_until_complete(main())
        except RuntimeError:
            pass

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)


def document(port, http_port, ws_port, flip):
    routes = [{"name": "root", "paths": ["/"]}]
    if flip:
        routes = [{"name": "root-b", "paths": ["/"]}, {"name": "extra", "paths": ["/extra/{id}"], "methods": ["GET"]}]
    return {
        "server": {"listen": f"127.0.0.1:{port}", "h2c": True, "access_log": False},
        "services": [
            {"name": "web", "url": f"http://127.0.0.1:{http_port}", "routes": routes},
            {"name": "ws", "url": f"http://127.0.0.1:{ws_port}",
             "routes": [{"name": "ws" + ("-b" if flip else ""), "paths": ["/ws"], "websocket": True}]},
        ],
    }


def metric(admin_port, series):
    import urllib.request
    text = urllib.request.urlopen(f"http://127.0.0.1:{admin_port}/metrics", timeout=5).read().decode()
    for line in text.splitlines():
        if line.startswith(series + " "):
            return int(float(line.split()[-1]))
    return 0


def run_load(kind, url, seconds, tmp, results):
    if kind == "wrk":
        cmd = ["taskset", "-c", str(LOAD_CORE), "wrk", "-t1", "-c32", f"-d{seconds}s", "--latency", url]
    else:
        log = tmp / f"h2load-{time.monotonic_ns()}.log"
        cmd = ["taskset", "-c", str(LOAD_CORE), "h2load", "-t1", "-c8", "-m8", "-D", str(seconds),
               f"--log-file={log}", url]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    if kind == "wrk":
        ok, failed, _, p99 = parse_wrk(out)
    else:
        ok, failed, _, p99 = parse_h2load(out, log)
        # Answers other than 2xx count as failures too.
        m = re.search(r"requests: (\d+) total, \d+ started, (\d+) done", out)
        if m:
            failed += max(0, int(m.group(2)) - ok - failed)
    results[kind] = {"requests": ok, "failed": failed, "p99_ms": p99}


async def websocket_clients(port, n, stop_at, stats):
    async def one(i):
        try:
            async with websockets.connect(f"ws://127.0.0.1:{port}/ws") as ws:
                k = 0
                while time.monotonic() < stop_at:
                    msg = f"c{i}-{k}"
                    await ws.send(msg)
                    got = await asyncio.wait_for(ws.recv(), 10)
                    if got == msg:
                        stats["echoes"] += 1
                    else:
                        stats["missed"] += 1
                    k += 1
                    await asyncio.sleep(0.5)
        except Exception as e:  # a lost tunnel counts as a failure
            stats["lost"] += 1
            stats.setdefault("errors", []).append(repr(e))

    await asyncio.gather(*(one(i) for i in range(n)))


def phase(name, port, seconds, tmp, websockets_n, rewrite=None, on_tick=None):
    results = {}
    threads = [threading.Thread(target=run_load, args=("wrk", f"http://127.0.0.1:{port}/", seconds, tmp, results)),
               threading.Thread(target=run_load, args=("h2load", f"http://127.0.0.1:{port}/", seconds, tmp, results))]
    ws_stats = {"echoes": 0, "missed": 0, "lost": 0}
    stop_at = time.monotonic() + seconds
    ws_thread = threading.Thread(target=lambda: asyncio.run(websocket_clients(port, websockets_n, stop_at, ws_stats)))
    for t in threads:
        t.start()
    ws_thread.start()
    start = time.monotonic()
    tick = 0
    while time.monotonic() - start < seconds:
        time.sleep(1)
        tick += 1
        if rewrite:
            rewrite(tick)
        if on_tick:
            on_tick(tick, time.monotonic() - start)
    for t in threads:
        t.join()
    ws_thread.join()
    return {"name": name, "wrk": results.get("wrk"), "h2load": results.get("h2load"), "websocket": ws_stats}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=str(REPO / "build" / "vorn"))
    ap.add_argument("--seconds", type=int, default=150)
    ap.add_argument("--baseline", type=int, default=20)
    ap.add_argument("--websockets", type=int, default=4)
    ap.add_argument("--json")
    args = ap.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="vorn-soak-"))
    echo = None
    try:
        up, http_ports = start_upstreams(tmp)
        echo = EchoServers()
        port, admin = free_port(), free_port()
        docs = [document(port, http_ports[0], echo.ports[0], False), document(port, http_ports[1], echo.ports[1], True)]
        cfg = tmp / "gateway.json"
        cfg.write_text(json.dumps(docs[0], indent=2))
        env = {"CONFIG_PATH": str(cfg), "ADMIN_ADDR": f"127.0.0.1:{admin}", "RELOAD_INTERVAL": "100ms",
               "LOG_LEVEL": "warn", "DRAIN_DELAY": "0s", "SHUTDOWN_TIMEOUT": "5s"}
        vorn = Proc("vorn", [args.bin], PROXY_CORE, env=env, stdout="log")
        vorn.wait_port(port)

        base = phase("baseline", port, args.baseline, tmp, args.websockets)
        rss = {}
        pid = vorn.p.pid

        def rewrite(tick):
            # As configuration managers do: a complete new file renamed over the old one.
            tmp_cfg = cfg.with_suffix(".new")
            tmp_cfg.write_text(json.dumps(docs[tick % 2], indent=2))
            tmp_cfg.replace(cfg)

        def sample(tick, elapsed):
            if tick == 2:
                rss["start"] = rss_kib(pid)
            if "middle" not in rss and elapsed >= args.seconds / 2:
                rss["middle"] = rss_kib(pid)

        soak = phase("soak", port, args.seconds, tmp, args.websockets, rewrite, sample)
        rss["end"] = rss_kib(pid)
        reloads = {r: metric(admin, f'vorn_config_reloads_total{{result="{r}"}}') for r in ("success", "failure")}
        alive = vorn.p.poll() is None
        vorn.stop()
        report = {"baseline": base, "soak": soak, "reloads": reloads, "rss_kib": rss, "vorn_alive_at_end": alive,
                  "vorn_exit": vorn.p.returncode, "vorn_log_tail": vorn.stderr[-10:]}
        for ph in (base, soak):
            print(f"{ph['name']:9s} wrk: {ph['wrk']['requests']} req, {ph['wrk']['failed']} failed, "
                  f"p99 {ph['wrk']['p99_ms']:.2f} ms | h2load: {ph['h2load']['requests']} req, "
                  f"{ph['h2load']['failed']} failed, p99 {ph['h2load']['p99_ms']:.2f} ms | websocket: {ph['websocket']}")
        print(f"reloads: {reloads}; RSS KiB: {rss}; vorn alive at the end: {alive}")
        if args.json:
            Path(args.json).write_text(json.dumps(report, indent=2))
    finally:
        if echo:
            echo.stop()
        stop_all()


if __name__ == "__main__":
    main()
