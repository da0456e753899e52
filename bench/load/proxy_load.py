#!/usr/bin/python3
"""Load comparison of vorn against nginx, HAProxy and Caddy as reverse proxies in front of the
same upstream.

Every proxy runs pinned to core 0 (taskset -c 0), with one worker; the load generator (wrk,
h2load) and the upstream (one nginx worker answering a ~100-byte body on "/" and a 1 MiB file on
"/1m") share core 1. Each proxy is started afresh for each scenario, warmed up, then measured
for --seconds. Per scenario and proxy the script reports:

  - requests/s (only 2xx answers count as completed requests),
  - p50 and p99 latency (wrk --latency; for h2load the percentiles come from its per-request
    --log-file, since h2load itself prints only min/max/mean),
  - CPU microseconds per completed request: utime+stime of the proxy's processes (nginx master
    and worker, the whole process tree of the others) from /proc/<pid>/stat before and after the
    measured run, divided by the completed requests; for the 1 MiB scenario this is per MiB,
  - peak RSS: VmHWM of the proxy's processes, summed, at the end of the run.

The "CPU %" column is the proxy's share of its core during the run: well below 100 % means the
load generator's core was the limit, so requests/s and latency say more about that core than
about the proxy, while CPU per request still compares the proxies.

Then it prints vorn's ratios against each peer (CPU per request, p99, peak RSS): below 1.0 vorn
is better. Only ratios taken inside one run mean much; timings vary by ±25 % between runs on
these machines, so --repeat N runs N rounds over everything and reports the medians.

The peers are set up as one would for this job: one worker (nginx worker_processes 1, HAProxy
nbthread 1, Caddy GOMAXPROCS=1), no access logs, upstream connections kept alive (nginx
keepalive 256 with HTTP/1.1 upstream, HAProxy http-reuse always, Caddy 256 idle connections),
no per-connection request limit. nginx keeps its default proxy buffers but never spools
answers to a temporary file (proxy_max_temp_file_size 0).

Scenarios (--scenarios, comma-separated, default all):
  h1      HTTP/1.1 keep-alive, wrk -t1 -c64, small response
  h2c     cleartext HTTP/2 with prior knowledge, h2load -c16 -m16 (HTTP/1.1 to the upstream)
  tls-h1  HTTP/1.1 over TLS (ECDSA P-256 certificate), wrk -t1 -c64
  tls-h2  HTTP/2 over TLS (ALPN h2), h2load -c16 -m16
  1m      1 MiB responses over HTTP/1.1 keep-alive, wrk -t1 -c16
  close   a new connection per request ("Connection: close"), wrk -t1 -c16

vorn is started by start_vorn(): in --vorn-mode gateway (the default) it is --bin itself with a
generated configuration document (one service whose url is the upstream, one route "/"), with
the access log off or on (--access-log); in --vorn-mode thin it is the thin proxy program
`thin_proxy` found next to --bin (the reverse-proxy engine alone, without the gateway's
pipeline).

--vorn-mode auth measures what an authenticated API route costs: the same gateway, but its
route "/" verifies a bearer JWT signed with ES256 (a P-256 key pair made for the run, one token
minted with PyJWT that expires hours later) and applies a per-client rate limit set so high
that it never refuses (rate-limiting, second 1000000, limit_by ip), with the access log on
unless --access-log off says otherwise. Every request of every proxy then carries
"Authorization: Bearer <token>" (wrk -H, h2load -H), so all proxies read the same bytes; the
peers stay bare proxies and ignore it. Before each vorn run one request with the token must
be answered 2xx and one without it 401, else the script stops: only 2xx count as completed,
so a token vorn refuses would otherwise show as zero throughput. Each request pays for one
ECDSA P-256 signature check (tens of microseconds of CPU here), which dominates vorn's CPU
per request against the peers.

--auth-keys provider (auth mode) takes the route's key from an identity provider instead of a
PEM file: the script serves a discovery document and a key set holding the run's key on
loopback (read by vorn at start and on its refresh interval, not per request), and the route is
"jwt" with that provider, so the figures compare a provider-backed route with a static-key one.

--client-certs measures what client certificates add to a new TLS connection per request
(vorn only, gateway mode; no peers, no other scenario). wrk and h2load cannot present a client
certificate, so the client here is a Python loop on the load core: for --seconds it opens one
TLS connection after another (TLS 1.3, full handshakes: vorn does not resume sessions where it
asks for certificates, and the loop never offers one), sends one "Connection: close" request
and reads the answer. It runs twice against a fresh vorn each time: without "client_tls", and
with "client_tls" mode require (a P-256 client certificate made for the run, its CA trusted, a
CRL of the CA loaded) presenting the certificate. It reports connections per second and vorn's
CPU microseconds per connection for both.

Usage:

    /usr/bin/python3 bench/load/proxy_load.py [--bin build/vorn] [--vorn-mode thin|gateway|auth]
        [--access-log off|on] [--seconds 10] [--warmup 2] [--repeat 1] [--only vorn,nginx,haproxy,caddy]
        [--scenarios h1,h2c,tls-h1,tls-h2,1m,close] [--json out.json] [--baseline other/vorn]

--baseline BIN runs a second vorn binary (an earlier build, say) as the proxy "baseline" beside
vorn in every round, so that a change is measured before and after in the same run; the ratio
table then also shows vorn / baseline.

Needs wrk, h2load, taskset, openssl and nginx (the upstream); auth mode also needs curl and the
Python packages jwt (PyJWT) and cryptography. Peers that are not installed are
skipped with a note. Everything runs as the current user from a temporary directory and is
stopped at the end, also on errors and Ctrl-C.
"""

import argparse
import grp
import json
import os
import pwd
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from server_load import cpu_seconds, make_cert, rss_kib  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
PROXY_CORE, LOAD_CORE = 0, 1
PEERS = ("nginx", "haproxy", "caddy")
SMALL_BODY = "x" * 99 + "\n"  # 100 bytes

# name -> (title, client, path, listener kind)
SCENARIOS = {
    "h1": ("HTTP/1.1 keep-alive", "wrk64", "/", "h1"),
    "h2c": ("h2c prior knowledge", "h2load", "/", "h2c"),
    "tls-h1": ("TLS HTTP/1.1", "wrk64", "/", "tls"),
    "tls-h2": ("TLS HTTP/2", "h2load", "/", "tls"),
    "1m": ("1 MiB responses (per MiB)", "wrk16", "/1m", "h1"),
    "close": ("new connection per request", "wrk16close", "/", "h1"),
}

RUNNING = []  # every process started here, stopped on the way out


# ---------------------------------------------------------------- processes and /proc


def descendants(root):
    """root and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def sum_over(pids, fn):
    total = 0
    for pid in pids:
        try:
            total += fn(pid)
        except OSError:  # exited in between
            pass
    return total


def free_port():
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if not 18000 <= port <= 18999:
            return port


class Proc:
    """A process pinned to one core, in its own session so that its workers stop with it."""

    def __init__(self, name, cmd, core, env=None, stdout="discard"):
        """stdout: "discard", "line" (read_line() reads the first line), "log" (kept with
        stderr for error messages, for programs that log to standard output) or a file path
        (standard output written there, as a log collector would take it, without this
        script having to read every line)."""
        self.name = name
        full_env = dict(os.environ, **(env or {}))
        merge = stdout == "log"
        if isinstance(stdout, Path):
            out = open(stdout, "wb")
        else:
            out = subprocess.DEVNULL if stdout == "discard" else subprocess.PIPE
        self.p = subprocess.Popen(["taskset", "-c", str(core), *map(str, cmd)], env=full_env,
                                  stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT if merge else subprocess.PIPE, start_new_session=True)
        RUNNING.append(self)
        self.stderr = []
        pipe = self.p.stdout if merge else self.p.stderr
        self.drainer = threading.Thread(target=self._drain, args=(pipe, self.stderr), daemon=True)
        self.drainer.start()

    @staticmethod
    def _drain(pipe, into):
        for line in iter(pipe.readline, b""):
            if len(into) < 50:
                into.append(line.decode(errors="replace").rstrip())

    def fail(self, why):
        self.stop()
        self.drainer.join(2)
        tail = "\n  ".join(self.stderr[-10:])
        raise RuntimeError(f"{self.name}: {why}" + (f"\n  {tail}" if tail else ""))

    def read_line(self, timeout=15):
        """First stdout line (for programs that print their address when ready)."""
        deadline = time.monotonic() + timeout
        buf = b""
        while not buf.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                self.fail("no address printed")
            chunk = os.read(self.p.stdout.fileno(), 1)
            if not chunk:
                self.fail(f"exited with status {self.p.wait()}")
            buf += chunk
        threading.Thread(target=self._drain, args=(self.p.stdout, []), daemon=True).start()
        return buf.decode()

    def wait_port(self, port, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.p.poll() is not None:
                self.fail(f"exited with status {self.p.returncode}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.fail(f"port {port} not open after {timeout}s")

    def pids(self):
        return descendants(self.p.pid)

    def stop(self):
        if self in RUNNING:
            RUNNING.remove(self)
        if self.p.poll() is None:
            try:
                os.killpg(self.p.pid, signal.SIGTERM)
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()
            except ProcessLookupError:
                pass


def stop_all():
    for proc in list(RUNNING):
        proc.stop()


# ---------------------------------------------------------------- files


def make_certs(tmp):
    cert, key = make_cert(tmp)
    combined = tmp / "combined.pem"  # HAProxy wants certificate and key in one file
    combined.write_text(cert.read_text() + key.read_text())
    return cert, key, combined


def nginx_prefix(tmp, name):
    prefix = tmp / name
    for sub in ("logs", "client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        (prefix / sub).mkdir(parents=True, exist_ok=True)
    return prefix


def nginx_main(prefix, http_body):
    # As root, nginx would switch its worker to "nobody", which cannot read the private
    # temporary directory: keep the worker as the current user.
    user = f"user {pwd.getpwuid(os.geteuid()).pw_name} {grp.getgrgid(os.getegid()).gr_name};" if os.geteuid() == 0 else ""
    return f"""
{user}
worker_processes 1;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log error;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    keepalive_requests 10000000;
    keepalive_timeout 300s;
{http_body}
}}
"""


def start_nginx_process(name, prefix, conf, core):
    path = prefix / "nginx.conf"
    path.write_text(conf)
    return Proc(name, ["nginx", "-p", prefix, "-c", path, "-e", prefix / "logs" / "error.log"], core)


def start_upstream(tmp):
    prefix = nginx_prefix(tmp, "upstream")
    www = prefix / "www"
    www.mkdir()
    (www / "1m").write_bytes(os.urandom(1 << 20))
    port = free_port()
    conf = nginx_main(prefix, f"""
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        location = / {{ default_type text/plain; return 200 "{SMALL_BODY[:-1]}\\n"; }}
        location = /1m {{ root {www}; }}
    }}""")
    proc = start_nginx_process("upstream nginx", prefix, conf, LOAD_CORE)
    proc.wait_port(port)
    return proc, port


# ---------------------------------------------------------------- the proxies
#
# Each start function takes the listener kind ("h1", "h2c" with prior knowledge, "tls" with
# ALPN h2 and http/1.1) and returns (Proc, port) once the proxy accepts connections.


class Ctx:
    def __init__(self, tmp, upstream_port, cert, key, combined, binary, vorn_mode, access_log=False,
                 auth_keys="static"):
        self.tmp, self.up = tmp, upstream_port
        self.cert, self.key, self.combined = cert, key, combined
        self.binary, self.vorn_mode = Path(binary), vorn_mode
        self.access_log = access_log
        # auth mode: the verification key file and the token every request carries; with
        # provider keys, the issuer whose discovery document and key set serve the same key
        self.jwt_key, self.token, self.issuer = None, None, None
        self.client_tls = None  # "client_tls" settings for the TLS listener (--client-certs)
        self.baseline = None  # --baseline: the other vorn binary
        if vorn_mode == "auth":
            if auth_keys == "provider":
                self.issuer = start_key_server()
            self.jwt_key, self.token = make_token(tmp, self.issuer)

    def request_headers(self):
        return [f"Authorization: Bearer {self.token}"] if self.token else []


class AuthProbeError(Exception):
    """vorn in auth mode does not treat the run's token as expected: measuring would be void."""


def start_key_server():
    """A tiny identity provider on loopback for --auth-keys provider: its discovery document and
    a key set (filled by make_token), read by vorn at start; returns the issuer URL."""
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            docs = {"/.well-known/openid-configuration": {"issuer": KEY_SERVER["issuer"],
                                                          "jwks_uri": KEY_SERVER["issuer"] + "/jwks"},
                    "/jwks": {"keys": KEY_SERVER["keys"]}}
            body = json.dumps(docs.get(self.path, {})).encode()
            self.send_response(200 if self.path in docs else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    KEY_SERVER["issuer"] = f"http://127.0.0.1:{srv.server_address[1]}"
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return KEY_SERVER["issuer"]


KEY_SERVER = {"issuer": None, "keys": []}


def make_token(tmp, issuer=None):
    """A P-256 key pair (the public half in a PEM file for vorn, and in the key server's key set
    when one runs) and one ES256 token that stays valid for hours, longer than any run."""
    import jwt  # PyJWT; imported here so that the other modes do without it
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    private = ec.generate_private_key(ec.SECP256R1())
    path = tmp / "jwt-es256.pub.pem"
    path.write_bytes(private.public_key().public_bytes(serialization.Encoding.PEM,
                                                       serialization.PublicFormat.SubjectPublicKeyInfo))
    if issuer:
        from jwt.algorithms import ECAlgorithm
        KEY_SERVER["keys"] = [{**json.loads(ECAlgorithm.to_jwk(private.public_key())), "kid": "bench",
                               "use": "sig", "alg": "ES256"}]
    now = int(time.time())
    claims = {"iss": issuer or "https://issuer.example.com", "sub": "bench-client-1", "aud": "api",
              "iat": now, "exp": now + 6 * 3600, "scope": "read write", "email": "bench@example.com"}
    return path, jwt.encode(claims, private, algorithm="ES256", headers={"kid": "bench"})


def probe_auth(ctx, kind, port):
    """One request with the token (must be 2xx) and one without (must be 401)."""
    scheme = "https" if kind == "tls" else "http"
    flags = {"h1": [], "h2c": ["--http2-prior-knowledge"], "tls": ["-k"]}[kind]

    def status(headers):
        cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", *flags]
        for h in headers:
            cmd += ["-H", h]
        res = subprocess.run(cmd + [f"{scheme}://127.0.0.1:{port}/"], capture_output=True, text=True)
        if res.returncode != 0:
            raise AuthProbeError(f"curl failed ({res.returncode}): {res.stderr.strip()}")
        return int(res.stdout)

    with_token = status(ctx.request_headers())
    # A provider-backed route answers 503 until the provider's keys are loaded.
    deadline = time.monotonic() + 10
    while ctx.issuer and with_token == 503 and time.monotonic() < deadline:
        time.sleep(0.1)
        with_token = status(ctx.request_headers())
    if not 200 <= with_token < 300:
        raise AuthProbeError(f"vorn answered {with_token} to a request with the run's token "
                             f"(expected 2xx): the token or the route's auth settings are wrong")
    without = status([])
    if without != 401:
        raise AuthProbeError(f"vorn answered {without} to a request without a token (expected 401): "
                             f"the route does not authenticate")


def start_vorn(ctx, kind, binary=None):
    port = free_port()
    if ctx.vorn_mode == "thin":
        binary = ctx.binary.parent / "thin_proxy"
        args = ["--listen", f"127.0.0.1:{port}", "--upstream", f"127.0.0.1:{ctx.up}", "--workers", "1", "--quiet"]
        if kind == "h2c":
            args.append("--h2c")
        elif kind == "tls":
            args += ["--tls", ctx.cert, ctx.key]
        proc = Proc("vorn (thin_proxy)", [binary, *args], PROXY_CORE, stdout="line")
        line = proc.read_line()
        m = re.match(r"listening \S+:(\d+)", line)
        if not m:
            proc.fail(f"unexpected first line {line!r}")
        return proc, int(m.group(1))
    server = {"listen": f"127.0.0.1:{port}", "access_log": ctx.access_log}
    if kind == "h2c":
        server["h2c"] = True
    elif kind == "tls":
        server["ssl_handoff"] = "internal"
        server["tls"] = {"cert_file": str(ctx.cert), "key_file": str(ctx.key)}
        if ctx.client_tls:
            server["client_tls"] = ctx.client_tls
    route = {"name": "all", "paths": ["/"]}
    doc = {}
    if ctx.vorn_mode == "auth":
        block = {"type": "jwt", "algorithm": "ES256", "public_key_file": str(ctx.jwt_key)}
        if ctx.issuer:
            block = {"type": "jwt", "provider": "bench", "algorithms": ["ES256"], "audience": "api"}
            doc["identity_providers"] = [{"name": "bench", "issuer": ctx.issuer, "allow_http": True}]
        route["plugins"] = [
            {"name": "auth", "config": {"auth": block}},
            # High enough never to refuse: the limiter's bookkeeping is what is measured.
            {"name": "rate-limiting", "config": {"second": 1000000, "limit_by": "ip"}},
        ]
    doc.update({"server": server,
                "services": [{"name": "up", "url": f"http://127.0.0.1:{ctx.up}", "routes": [route]}]})
    path = ctx.tmp / f"vorn-{kind}.json"
    path.write_text(json.dumps(doc, indent=2))
    # With the access log on, every request writes its line (to the log file of the run).
    env = {"CONFIG_PATH": str(path), "ADMIN_ADDR": f"127.0.0.1:{free_port()}",
           "LOG_LEVEL": "info" if ctx.access_log else "warn",
           "DRAIN_DELAY": "0s", "SHUTDOWN_TIMEOUT": "2s"}
    # The access log goes to a file (reading 20,000+ lines a second through a pipe in this
    # script would slow the log writer down and measure the script).
    stdout = ctx.tmp / f"vorn-{kind}.log" if ctx.access_log else "log"
    proc = Proc("vorn", [binary or ctx.binary], PROXY_CORE, env=env, stdout=stdout)
    proc.wait_port(port)
    if ctx.vorn_mode == "auth":
        try:
            probe_auth(ctx, kind, port)
        except AuthProbeError:
            proc.stop()
            raise
    return proc, port


def start_nginx(ctx, kind):
    prefix = nginx_prefix(ctx.tmp, f"nginx-{kind}")
    port = free_port()
    listen = {"h1": "", "h2c": " http2", "tls": " ssl http2"}[kind]
    tls = (f"ssl_certificate {ctx.cert}; ssl_certificate_key {ctx.key};" if kind == "tls" else "")
    # proxy_max_temp_file_size 0: large answers stream through memory buffers instead of being
    # spooled to a temporary file, as the other proxies do.
    conf = nginx_main(prefix, f"""
    upstream up {{ server 127.0.0.1:{ctx.up}; keepalive 256; keepalive_requests 10000000; }}
    server {{
        listen 127.0.0.1:{port}{listen} backlog=4096;
        {tls}
        location / {{
            proxy_pass http://up;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_max_temp_file_size 0;
        }}
    }}""")
    proc = start_nginx_process("nginx", prefix, conf, PROXY_CORE)
    proc.wait_port(port)
    return proc, port


def start_haproxy(ctx, kind):
    port = free_port()
    bind = {"h1": "", "h2c": " proto h2", "tls": f" ssl crt {ctx.combined} alpn h2,http/1.1"}[kind]
    conf = f"""
global
    nbthread 1
    maxconn 4096
defaults
    mode http
    timeout connect 5s
    timeout client 60s
    timeout server 60s
    http-reuse always
frontend f
    bind 127.0.0.1:{port}{bind}
    default_backend b
backend b
    server up 127.0.0.1:{ctx.up}
"""
    path = ctx.tmp / f"haproxy-{kind}.cfg"
    path.write_text(conf)
    proc = Proc("haproxy", ["haproxy", "-db", "-f", path], PROXY_CORE)
    proc.wait_port(port)
    return proc, port


def start_caddy(ctx, kind):
    port = free_port()
    server = {
        "listen": [f"127.0.0.1:{port}"],
        "protocols": ["h1", "h2", "h2c"] if kind != "h1" else ["h1"],
        "automatic_https": {"disable": True},
        "routes": [{"handle": [{
            "handler": "reverse_proxy",
            "transport": {"protocol": "http", "keep_alive": {"max_idle_conns_per_host": 256}},
            "upstreams": [{"dial": f"127.0.0.1:{ctx.up}"}],
        }]}],
    }
    apps = {"http": {"servers": {"bench": server}}}
    if kind == "tls":
        server["protocols"] = ["h1", "h2"]
        server["tls_connection_policies"] = [{}]
        apps["tls"] = {"certificates": {"load_files": [{"certificate": str(ctx.cert), "key": str(ctx.key)}]}}
    doc = {"admin": {"disabled": True}, "logging": {"logs": {"default": {"level": "ERROR"}}}, "apps": apps}
    path = ctx.tmp / f"caddy-{kind}.json"
    path.write_text(json.dumps(doc))
    home = ctx.tmp / "caddy-home"
    home.mkdir(exist_ok=True)
    env = {"GOMAXPROCS": "1", "HOME": str(home), "XDG_DATA_HOME": str(home), "XDG_CONFIG_HOME": str(home)}
    proc = Proc("caddy", ["caddy", "run", "--config", path], PROXY_CORE, env=env)
    proc.wait_port(port)
    return proc, port


def start_baseline(ctx, kind):
    """--baseline: another vorn binary (an earlier build) run exactly as vorn is."""
    return start_vorn(ctx, kind, binary=ctx.baseline)


PROXIES = {"vorn": start_vorn, "nginx": start_nginx, "haproxy": start_haproxy, "caddy": start_caddy,
           "baseline": start_baseline}


# ---------------------------------------------------------------- load generators


def duration_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    if not m:
        return float("nan")
    return float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[m.group(2)]


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def load_command(client, url, seconds, log_file, headers=()):
    extra = [arg for h in headers for arg in ("-H", h)]
    if client.startswith("wrk"):
        conns = "64" if client.startswith("wrk64") else "16"
        cmd = ["wrk", "-t1", f"-c{conns}", "-d", f"{seconds}s", "--latency", *extra]
        if client.endswith("close"):
            cmd += ["-H", "Connection: close"]
        return cmd + [url]
    return ["h2load", "-t1", "-c16", "-m16", "-D", str(seconds), f"--log-file={log_file}", *extra, url]


def parse_wrk(out):
    total = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errors = (int(bad.group(1)) if bad else 0) + (sum(map(int, socket_errors.groups())) if socket_errors else 0)
    ok = total - (int(bad.group(1)) if bad else 0)
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    return ok, errors, duration_ms(p50.group(1)) if p50 else float("nan"), duration_ms(p99.group(1)) if p99 else float("nan")


def parse_h2load(out, log_file):
    m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored", out)
    codes = re.search(r"status codes: (\d+) 2xx", out)
    ok = int(codes.group(1)) if codes else 0
    errors = (int(m.group(2)) + int(m.group(3))) if m else 0
    times = []
    with open(log_file) as f:
        for line in f:
            cols = line.split("\t")
            if len(cols) >= 3 and cols[1].startswith("2"):
                times.append(int(cols[2]))
    times.sort()
    return ok, errors, percentile(times, 0.50) / 1e3, percentile(times, 0.99) / 1e3


def run_client(client, url, seconds, log_file, headers=()):
    cmd = ["taskset", "-c", str(LOAD_CORE), *load_command(client, url, seconds, log_file, headers)]
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds * 3 + 60)
    if res.returncode != 0:
        raise RuntimeError(f"{cmd[3]} failed ({res.returncode}): {res.stderr.strip()[-500:]}")
    return res.stdout


def measure(ctx, proxy, scenario, seconds, warmup):
    title, client, path, kind = SCENARIOS[scenario]
    proc, port = PROXIES[proxy](ctx, kind)
    try:
        scheme = "https" if kind == "tls" else "http"
        url = f"{scheme}://127.0.0.1:{port}{path}"
        log_file = ctx.tmp / "h2load.log"
        headers = ctx.request_headers()
        if warmup:
            run_client(client, url, warmup, log_file, headers)
        pids = proc.pids()
        before = sum_over(pids, cpu_seconds)
        started = time.monotonic()
        out = run_client(client, url, seconds, log_file, headers)
        elapsed = time.monotonic() - started
        pids = sorted(set(pids) | set(proc.pids()))
        used = sum_over(pids, cpu_seconds) - before
        peak = sum_over(pids, lambda pid: rss_kib(pid, "VmHWM"))
        if proc.p.poll() is not None:
            proc.fail(f"exited during the run with status {proc.p.returncode}")
    finally:
        proc.stop()
    if client.startswith("wrk"):
        ok, errors, p50, p99 = parse_wrk(out)
    else:
        ok, errors, p50, p99 = parse_h2load(out, log_file)
    cpu_us = used / ok * 1e6 if ok else float("nan")
    return {"scenario": scenario, "title": title, "proxy": proxy, "requests": ok, "errors": errors,
            "rps": ok / elapsed if elapsed else 0.0, "p50_ms": p50, "p99_ms": p99, "cpu_us": cpu_us,
            "cpu_util": used / elapsed, "peak_rss_kib": peak, "processes": len(pids)}


# ---------------------------------------------------------------- client certificates


def make_client_pki(tmp):
    """A client CA (with an empty CRL) and one client certificate with its key."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)

    def issue(cn, issuer_key=None, issuer_name=None, ca=False):
        key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
        b = (x509.CertificateBuilder().subject_name(name).issuer_name(issuer_name or name)
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(now - day).not_valid_after(now + day)
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if not ca:
            b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
        return b.sign(issuer_key or key, hashes.SHA256()), key

    ca, ca_key = issue("bench client ca", ca=True)
    leaf, leaf_key = issue("bench client", ca_key, ca.subject)
    crl = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject).last_update(now - day)
           .next_update(now + day).sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    files = {name: tmp / f"client-{name}.pem" for name in ("ca", "crl", "cert", "key")}
    files["ca"].write_bytes(ca.public_bytes(pem))
    files["crl"].write_bytes(crl.public_bytes(pem))
    files["cert"].write_bytes(leaf.public_bytes(pem))
    files["key"].write_bytes(leaf_key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                                    serialization.NoEncryption()))
    return files


def connection_loop(port, seconds, cert, key, out):
    """On the load core: new TLS connections, one request each, for `seconds`."""
    import ssl
    os.sched_setaffinity(0, {LOAD_CORE})
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if cert:
        ctx.load_cert_chain(cert, key)
    request = b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
    ok = errors = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port)) as raw:
                # As wrk does: without it the client's certificate flight waits on a delayed ACK.
                raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with ctx.wrap_socket(raw) as s:
                    s.sendall(request)
                    data = b""
                    while chunk := s.recv(65536):
                        data += chunk
            ok += data.startswith(b"HTTP/1.1 200")
            errors += not data.startswith(b"HTTP/1.1 200")
        except (OSError, ssl.SSLError):
            errors += 1
    out.put((ok, errors))


def measure_client_certs(ctx, seconds, warmup):
    import multiprocessing
    files = make_client_pki(ctx.tmp)
    rows = []
    for title, client_tls, cert in (
            ("TLS, no client certificate", None, None),
            ("TLS, client certificate required", {"ca_file": str(files["ca"]), "crl_file": str(files["crl"]),
                                                  "mode": "require"}, files["cert"])):
        ctx.client_tls = client_tls
        proc, port = start_vorn(ctx, "tls")
        try:
            runs = []
            for secs in (warmup, seconds):
                if not secs:
                    continue
                q = multiprocessing.Queue()
                pids = proc.pids()
                before = sum_over(pids, cpu_seconds)
                started = time.monotonic()
                child = multiprocessing.Process(target=connection_loop,
                                                args=(port, secs, cert and str(cert), str(files["key"]), q))
                child.start()
                ok, errors = q.get()
                child.join()
                elapsed = time.monotonic() - started
                runs.append((ok, errors, elapsed, sum_over(sorted(set(pids) | set(proc.pids())), cpu_seconds) - before))
            ok, errors, elapsed, used = runs[-1]
        finally:
            proc.stop()
            ctx.client_tls = None
        rows.append({"title": title, "connections": ok, "errors": errors, "per_s": ok / elapsed,
                     "cpu_us": used / ok * 1e6 if ok else float("nan")})
    print(f"\nnew TLS 1.3 connection per request, Python client on core {LOAD_CORE}, vorn on core {PROXY_CORE}, "
          f"{seconds}s after {warmup}s warm-up")
    print(f"{'':34} {'conn/s':>8} {'errors':>7} {'vorn CPU us/conn':>17}")
    for r in rows:
        print(f"{r['title']:34} {r['per_s']:8.0f} {r['errors']:7d} {r['cpu_us']:17.0f}")
    return rows


# ---------------------------------------------------------------- report


def fmt(value, spec):
    return "-" if value != value else format(value, spec)  # NaN prints as "-"


def medians(runs, scenarios, proxies):
    """One row per scenario and proxy: the median of each figure over the rounds."""
    rows = []
    for scenario in scenarios:
        for proxy in proxies:
            mine = [r for r in runs if r["scenario"] == scenario and r["proxy"] == proxy]
            if not mine:
                continue
            row = dict(mine[0], rounds=len(mine))
            for key in ("rps", "p50_ms", "p99_ms", "cpu_us", "cpu_util", "peak_rss_kib"):
                values = sorted(r[key] for r in mine)
                mid = len(values) // 2
                row[key] = values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2
            row["peak_rss_kib"] = int(row["peak_rss_kib"])
            row["requests"] = sum(r["requests"] for r in mine)
            row["errors"] = sum(r["errors"] for r in mine)
            rows.append(row)
    return rows


def print_results(rows):
    print(f"\n{'scenario':27} {'proxy':8} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'CPU us/req':>10} "
          f"{'CPU %':>6} {'peak RSS KiB':>12} {'errors':>7}")
    last = None
    for r in rows:
        title = r["title"] if r["scenario"] != last else ""
        last = r["scenario"]
        print(f"{title:27} {r['proxy']:8} {fmt(r['rps'], '9.0f')} {fmt(r['p50_ms'], '8.3f')} "
              f"{fmt(r['p99_ms'], '8.3f')} {fmt(r['cpu_us'], '10.2f')} {fmt(r['cpu_util'] * 100, '6.0f')} "
              f"{r['peak_rss_kib']:12d} {r['errors']:7d}")


def ratios(rows):
    by = {(r["scenario"], r["proxy"]): r for r in rows}
    out = []
    for (scenario, proxy), vorn in by.items():
        if proxy != "vorn":
            continue
        for peer in PEERS + ("baseline",):
            other = by.get((scenario, peer))
            if not other:
                continue
            div = lambda a, b: a / b if b and a == a and b == b else float("nan")
            out.append({"scenario": scenario, "title": vorn["title"], "peer": peer,
                        "cpu": div(vorn["cpu_us"], other["cpu_us"]), "p99": div(vorn["p99_ms"], other["p99_ms"]),
                        "rss": div(vorn["peak_rss_kib"], other["peak_rss_kib"]),
                        "rps": div(vorn["rps"], other["rps"])})
    return out


def print_ratios(rs):
    if not rs:
        return
    print("\nvorn / peer (CPU per request, p99, peak RSS: < 1.0 means vorn is better; req/s: > 1.0)")
    print(f"{'scenario':27} {'peer':8} {'CPU/req':>8} {'p99':>8} {'RSS':>8} {'req/s':>8}")
    last = None
    for r in rs:
        title = r["title"] if r["scenario"] != last else ""
        last = r["scenario"]
        print(f"{title:27} {r['peer']:8} {fmt(r['cpu'], '8.2f')} {fmt(r['p99'], '8.2f')} "
              f"{fmt(r['rss'], '8.2f')} {fmt(r['rps'], '8.2f')}")


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=str(REPO / "build" / "vorn"), help="the vorn binary (thin_proxy is beside it)")
    ap.add_argument("--vorn-mode", choices=("thin", "gateway", "auth"), default="gateway",
                    help="auth: the gateway with an ES256 bearer-token route and a per-client rate limit")
    ap.add_argument("--auth-keys", choices=("static", "provider"), default="static",
                    help="auth mode: the route's key from a PEM file (static) or from an identity provider's key "
                         "set (provider: a discovery document and key set served on loopback by this script)")
    ap.add_argument("--access-log", choices=("on", "off"),
                    help="gateway and auth modes: the access log line per request on or off "
                         "(default: off in gateway mode, on in auth mode)")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--warmup", type=int, default=2, help="seconds of load before each measured run")
    ap.add_argument("--repeat", type=int, default=1, help="rounds over all scenarios and proxies; the tables show medians")
    ap.add_argument("--only", default=",".join(PROXIES), help="proxies to run, comma-separated")
    ap.add_argument("--scenarios", default=",".join(SCENARIOS), help="scenarios to run, comma-separated")
    ap.add_argument("--json", help="write the results and ratios to this file")
    ap.add_argument("--baseline", help="another vorn binary (say, a build before a change) measured beside vorn "
                                       "in every round as the proxy \"baseline\" (gateway mode)")
    ap.add_argument("--client-certs", action="store_true",
                    help="instead of the comparison: vorn's cost of a new TLS connection with and without "
                         "a required client certificate (see above)")
    a = ap.parse_args()
    if a.access_log is None:
        a.access_log = "on" if a.vorn_mode == "auth" else "off"
    if a.client_certs and (a.vorn_mode != "gateway" or a.only != "vorn"):
        sys.exit("--client-certs measures vorn alone in gateway mode: add --only vorn")

    for tool in ("wrk", "h2load", "taskset", "openssl", "nginx") + (("curl",) if a.vorn_mode == "auth" else ()):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/install-deps.sh")
    if os.cpu_count() < 2:
        sys.exit("needs two cores: the proxy on one, the load generator and upstream on the other")
    proxies = [p.strip() for p in a.only.split(",") if p.strip()]
    if a.baseline:
        if a.vorn_mode == "thin":
            sys.exit("--baseline compares gateway builds: not with --vorn-mode thin")
        if "baseline" not in proxies:
            proxies.insert(proxies.index("vorn") + 1 if "vorn" in proxies else 0, "baseline")
    elif "baseline" in proxies:
        sys.exit("the proxy baseline needs --baseline BIN")
    scenarios = [s.strip() for s in a.scenarios.split(",") if s.strip()]
    for p in proxies:
        if p not in PROXIES:
            sys.exit(f"unknown proxy {p!r} (known: {', '.join(PROXIES)})")
    for s in scenarios:
        if s not in SCENARIOS:
            sys.exit(f"unknown scenario {s!r} (known: {', '.join(SCENARIOS)})")
    for peer in PEERS:
        if peer in proxies and not shutil.which(peer):
            print(f"note: {peer} is not installed, skipped", file=sys.stderr)
            proxies.remove(peer)
    if "vorn" in proxies:
        need = Path(a.bin).parent / "thin_proxy" if a.vorn_mode == "thin" else Path(a.bin)
        if not need.exists():
            sys.exit(f"{need} is missing: build it first (or leave vorn out with --only)")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))

    runs, failures = [], []
    with tempfile.TemporaryDirectory(prefix="proxy-load-") as t:
        tmp = Path(t)
        try:
            cert, key, combined = make_certs(tmp)
            upstream, up_port = start_upstream(tmp)
            ctx = Ctx(tmp, up_port, cert, key, combined, a.bin, a.vorn_mode, a.access_log == "on", a.auth_keys)
            ctx.baseline = a.baseline
            if a.client_certs:
                rows = measure_client_certs(ctx, a.seconds, a.warmup)
                if a.json:
                    Path(a.json).write_text(json.dumps({"client_certs": rows}, indent=2))
                return 0
            for round_ in range(1, a.repeat + 1):
                for scenario in scenarios:
                    for proxy in proxies:
                        print(f"[{round_}/{a.repeat}] {SCENARIOS[scenario][0]}: {proxy} ...", file=sys.stderr, flush=True)
                        try:
                            runs.append(measure(ctx, proxy, scenario, a.seconds, a.warmup))
                        except AuthProbeError as e:
                            raise SystemExit(f"auth mode: {e}")
                        except RuntimeError as e:
                            failures.append(f"{scenario}/{proxy}: {e}")
                            print(f"  failed: {e}", file=sys.stderr)
        except KeyboardInterrupt:
            failures.append("interrupted")
        finally:
            stop_all()

    rows = medians(runs, scenarios, proxies)
    print(f"\nproxy on core {PROXY_CORE}, load generator and upstream on core {LOAD_CORE}; "
          f"{a.seconds}s per run after {a.warmup}s warm-up; vorn = {a.vorn_mode}"
          f"{' (access log ' + a.access_log + ')' if a.vorn_mode != 'thin' else ''}"
          + (f"; medians of {a.repeat} rounds" if a.repeat > 1 else ""))
    print_results(rows)
    rs = ratios(rows)
    print_ratios(rs)
    for f in failures:
        print(f"failed: {f}")
    if a.json:
        clean = lambda row: {k: (None if v != v else v) for k, v in row.items()}  # NaN -> null
        Path(a.json).write_text(json.dumps({"seconds": a.seconds, "warmup": a.warmup, "vorn_mode": a.vorn_mode,
                                            "results": [clean(r) for r in rows], "ratios": [clean(r) for r in rs],
                                            "runs": [clean(r) for r in runs],
                                            "failures": failures}, indent=2))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
