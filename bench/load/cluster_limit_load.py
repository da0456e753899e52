#!/usr/bin/python3
"""Load comparison of a rate-limited route with the local policy and with the cluster policy
(the limit shared through Redis), in one run.

vorn runs pinned to core 0 with its route "/" limited per client address, so high that it never
refuses (second 1000000): what is measured is the limiter's bookkeeping. The upstream (one nginx
worker), redis-server and wrk share core 1. For each policy vorn is started afresh, warmed up,
then measured with wrk -t1 -c<N> for each concurrency in --conns. Per run the script reports
requests/s, p50 and p99 latency, vorn's CPU microseconds per completed request (utime+stime from
/proc) and, for the cluster policy, Redis round trips per request: the batches written to Redis
over the checks made ("vorn_redis_batches_total" / "vorn_redis_checks_total"), and the share of
checks that fell back to the local limiter. --repeat N reports medians.

    bench/load/cluster_limit_load.py --bin build/vorn --seconds 5 --conns 1,16,64
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from proxy_load import (LOAD_CORE, PROXY_CORE, Proc, free_port, parse_wrk, start_upstream,  # noqa: E402
                        stop_all, sum_over)
from server_load import cpu_seconds  # noqa: E402


def start_redis(tmp):
    port = free_port()
    proc = Proc("redis-server", ["redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                                 "--appendonly", "no", "--dir", tmp], LOAD_CORE)
    proc.wait_port(port)
    return proc, port


def start_vorn(binary, tmp, up_port, redis_port, policy):
    port, admin = free_port(), free_port()
    doc = {"server": {"listen": f"127.0.0.1:{port}", "access_log": False,
                      "redis": {"address": f"127.0.0.1:{redis_port}", "timeout": "50ms"}},
           "services": [{"name": "up", "url": f"http://127.0.0.1:{up_port}", "routes": [
               {"name": "all", "paths": ["/"], "plugins": [
                   {"name": "rate-limiting", "config": {"second": 1000000, "limit_by": "ip", "policy": policy}}]}]}]}
    path = tmp / f"vorn-{policy}.json"
    path.write_text(json.dumps(doc))
    env = {"CONFIG_PATH": str(path), "ADMIN_ADDR": f"127.0.0.1:{admin}", "LOG_LEVEL": "warn",
           "DRAIN_DELAY": "0s", "SHUTDOWN_TIMEOUT": "2s"}
    proc = Proc("vorn", [binary], PROXY_CORE, env=env, stdout="log")
    proc.wait_port(port)
    return proc, port, admin


def metrics(admin):
    out = {}
    for line in requests.get(f"http://127.0.0.1:{admin}/metrics", timeout=5).text.splitlines():
        if line.startswith("vorn_redis_"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


def wrk(url, conns, seconds):
    cmd = ["taskset", "-c", str(LOAD_CORE), "wrk", "-t1", f"-c{conns}", "-d", f"{seconds}s", "--latency", url]
    return subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=seconds * 3 + 60).stdout


def measure(binary, tmp, up_port, redis_port, policy, conns, seconds, warmup):
    proc, port, admin = start_vorn(binary, tmp, up_port, redis_port, policy)
    try:
        url = f"http://127.0.0.1:{port}/"
        wrk(url, conns, warmup)
        before_m = metrics(admin)
        pids = proc.pids()
        before = sum_over(pids, cpu_seconds)
        started = time.monotonic()
        out = wrk(url, conns, seconds)
        elapsed = time.monotonic() - started
        used = sum_over(pids, cpu_seconds) - before
        after_m = metrics(admin)
        ok, errors, p50, p99 = parse_wrk(out)
        delta = {k: after_m.get(k, 0) - before_m.get(k, 0) for k in after_m}
        checks = delta.get("vorn_redis_checks_total", 0)
        trips = delta.get("vorn_redis_batches_total", 0) / checks if checks else float("nan")
        fallback = delta.get("vorn_redis_fallbacks_total", 0) / checks if checks else float("nan")
        return {"rps": ok / elapsed, "errors": errors, "p50": p50, "p99": p99,
                "cpu_us": used / ok * 1e6 if ok else float("nan"), "trips": trips, "fallback": fallback}
    finally:
        proc.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build/vorn")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--conns", default="1,16,64")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    binary = str(Path(args.bin).resolve())
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        try:
            upstream, up_port = start_upstream(tmp)
            redis, redis_port = start_redis(tmp)
            rows = {}
            for _ in range(args.repeat):
                for conns in map(int, args.conns.split(",")):
                    for policy in ("local", "cluster"):
                        r = measure(binary, tmp, up_port, redis_port, policy, conns, args.seconds, args.warmup)
                        rows.setdefault((conns, policy), []).append(r)
            print(f"{'conns':>5} {'policy':>8} {'req/s':>9} {'p50 ms':>7} {'p99 ms':>7} {'CPU us/req':>10} "
                  f"{'trips/req':>9} {'fallback':>8} {'errors':>6}")
            for (conns, policy), runs in rows.items():
                med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
                print(f"{conns:>5} {policy:>8} {med['rps']:>9.0f} {med['p50']:>7.2f} {med['p99']:>7.2f} "
                      f"{med['cpu_us']:>10.1f} {med['trips']:>9.3f} {med['fallback']:>8.3f} {med['errors']:>6.0f}")
        finally:
            stop_all()


if __name__ == "__main__":
    main()
