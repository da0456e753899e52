#!/usr/bin/python3
"""System calls and user-space instructions per proxied request.

Counts, over a fixed number of requests, what the CPU-per-request figures of proxy_load.py
only show in sum:

  - system calls per request of each proxy (strace -c -f attached to the proxy's processes
    while h2load sends --requests requests; the calls of the warm-up are not counted), with the
    five most frequent calls,
  - user-space instructions per request of vorn (vorn run under valgrind's callgrind with
    collection switched on only while the counted requests run, via callgrind_control).

The set-up is proxy_load.py's: the same upstream (one nginx worker), the same proxy
configurations, the proxy pinned to core 0 and the client on core 1. HTTP/1.1 uses h2load
--h1 with 64 connections (wrk cannot send a fixed number of requests), h2c h2load with 16
connections of 16 streams.

Usage:

    /usr/bin/python3 bench/load/per_request.py [--bin build/vorn] [--only vorn,nginx,haproxy]
        [--scenarios h1,h2c] [--requests 20000] [--no-callgrind] [--vorn-mode gateway|auth]
        [--access-log on|off] [--callgrind-out DIR]
"""

import argparse
import glob
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import proxy_load as pl  # noqa: E402

KINDS = {"h1": "h1", "h2c": "h2c", "tls-h1": "tls", "close": "h1"}


def client_cmd(scenario, url, n, headers):
    extra = [arg for h in headers for arg in ("-H", h)]
    if scenario in ("h1", "tls-h1"):
        return ["h2load", "--h1", "-t1", "-c64", "-n", str(n), *extra, url]
    if scenario == "close":
        return ["h2load", "--h1", "-t1", "-c16", "-n", str(n), "-H", "Connection: close", *extra, url]
    return ["h2load", "-t1", "-c16", "-m16", "-n", str(n), *extra, url]


def load(scenario, url, n, headers):
    cmd = ["taskset", "-c", str(pl.LOAD_CORE), *client_cmd(scenario, url, n, headers)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600).stdout
    codes = re.search(r"status codes: (\d+) 2xx", out)
    ok = int(codes.group(1)) if codes else 0
    if ok < n * 0.99:
        raise RuntimeError(f"only {ok} of {n} requests answered 2xx:\n{out[-800:]}")
    return ok


def strace_counts(pids, run):
    """Runs run() with strace -c -f attached to pids; returns (total calls, {name: calls})."""
    out = Path(tempfile.mktemp(prefix="strace-"))
    args = ["strace", "-c", "-f", "-o", str(out)]
    for p in pids:
        args += ["-p", str(p)]
    st = subprocess.Popen(args, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attach
    try:
        result = run()
    finally:
        time.sleep(0.3)
        st.send_signal(signal.SIGINT)
        st.wait(30)
    calls = {}
    for line in out.read_text().splitlines():
        cols = line.split()
        # % time, seconds, usecs/call, calls, [errors], syscall
        if len(cols) >= 5 and cols[0][0].isdigit() and cols[-1] != "total":
            calls[cols[-1]] = int(cols[3])
    out.unlink()
    return sum(calls.values()), calls, result


def callgrind_vorn(ctx, scenario, n):
    """vorn under callgrind: instructions of the process while n requests run."""
    kind = KINDS[scenario]
    proc, port = pl.start_vorn(ctx, kind)  # writes the configuration; stopped at once
    proc.stop()
    conf = ctx.tmp / f"vorn-{kind}.json"
    admin = pl.free_port()
    env = {"CONFIG_PATH": str(conf), "ADMIN_ADDR": f"127.0.0.1:{admin}", "LOG_LEVEL": "info" if ctx.access_log else "warn",
           "DRAIN_DELAY": "0s", "SHUTDOWN_TIMEOUT": "2s"}
    out_dir = ctx.tmp / "callgrind"
    out_dir.mkdir(exist_ok=True)
    for f in out_dir.glob("*"):
        f.unlink()
    cmd = ["valgrind", "--tool=callgrind", "--instr-atstart=no", f"--callgrind-out-file={out_dir}/cg.%p",
           str(ctx.binary)]
    stdout = ctx.tmp / "vorn-cg.log" if ctx.access_log else "log"
    vg = pl.Proc("vorn (callgrind)", cmd, pl.PROXY_CORE, env=env, stdout=stdout)
    try:
        vg.wait_port(port, timeout=120)
        url = f"{'https' if kind == 'tls' else 'http'}://127.0.0.1:{port}/"
        load(scenario, url, 500, ctx.request_headers())  # warm-up, not collected
        pid = vg.p.pid  # taskset execs valgrind
        subprocess.run(["callgrind_control", "-i", "on", str(pid)], capture_output=True, check=True)
        ok = load(scenario, url, n, ctx.request_headers())
        subprocess.run(["callgrind_control", "-i", "off", str(pid)], capture_output=True, check=True)
        subprocess.run(["callgrind_control", "-d", str(pid)], capture_output=True, check=True)
    finally:
        vg.stop()
    total = 0
    for f in glob.glob(str(out_dir / "cg.*")):
        for line in open(f):
            if line.startswith("totals:"):  # "summary:" stays 0 in files dumped on request
                total += int(line.split()[1])
                break
    if ctx.callgrind_out:
        keep = Path(ctx.callgrind_out)
        keep.mkdir(parents=True, exist_ok=True)
        for f in glob.glob(str(out_dir / "cg.*")):
            shutil.copy(f, keep / f"{scenario}.{Path(f).name}")
    return total / ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=str(pl.REPO / "build" / "vorn"))
    ap.add_argument("--vorn-mode", choices=("gateway", "auth"), default="gateway")
    ap.add_argument("--access-log", choices=("on", "off"))
    ap.add_argument("--only", default="vorn,nginx,haproxy")
    ap.add_argument("--scenarios", default="h1,h2c")
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--no-callgrind", action="store_true")
    ap.add_argument("--callgrind-out", help="keep callgrind's output files here (for callgrind_annotate)")
    a = ap.parse_args()
    if a.access_log is None:
        a.access_log = "on" if a.vorn_mode == "auth" else "off"
    for tool in ("h2load", "strace", "taskset", "nginx") + (() if a.no_callgrind else ("valgrind", "callgrind_control")):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing")
    proxies = [p for p in a.only.split(",") if p]
    scenarios = [s for s in a.scenarios.split(",") if s]
    rows = []
    with tempfile.TemporaryDirectory(prefix="per-request-") as t:
        tmp = Path(t)
        try:
            cert, key, combined = pl.make_certs(tmp)
            upstream, up_port = pl.start_upstream(tmp)
            ctx = pl.Ctx(tmp, up_port, cert, key, combined, a.bin, a.vorn_mode, a.access_log == "on")
            ctx.callgrind_out = a.callgrind_out
            for scenario in scenarios:
                for proxy in proxies:
                    print(f"{scenario}: {proxy} ...", file=sys.stderr, flush=True)
                    proc, port = pl.PROXIES[proxy](ctx, KINDS[scenario])
                    url = f"{'https' if KINDS[scenario] == 'tls' else 'http'}://127.0.0.1:{port}/"
                    headers = ctx.request_headers()
                    try:
                        load(scenario, url, 2000, headers)
                        total, calls, ok = strace_counts(proc.pids(), lambda: load(scenario, url, a.requests, headers))
                    finally:
                        proc.stop()
                    top = sorted(calls.items(), key=lambda kv: -kv[1])[:12]
                    row = {"scenario": scenario, "proxy": proxy, "syscalls": total / ok,
                           "top": ", ".join(f"{k} {v / ok:.2f}" for k, v in top), "instr": None}
                    if proxy == "vorn" and not a.no_callgrind:
                        row["instr"] = callgrind_vorn(ctx, scenario, a.requests // 4)
                    rows.append(row)
        finally:
            pl.stop_all()
    print(f"\n{'scenario':8} {'proxy':8} {'syscalls/req':>12} {'instr/req':>10}  top calls per request")
    for r in rows:
        instr = f"{r['instr']:.0f}" if r["instr"] else "-"
        print(f"{r['scenario']:8} {r['proxy']:8} {r['syscalls']:12.2f} {instr:>10}  {r['top']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
