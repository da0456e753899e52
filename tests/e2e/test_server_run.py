"""The server run end to end: the stop sequence (drain flag, delay, graceful and forced
shutdown), listener failures and port reuse, the admin endpoints, the profiling endpoints
and the public listener's protocols (TLS with ALPN, cleartext HTTP/2)."""

import json
import re
import signal
import socket
import struct
import subprocess
import threading
import time
from datetime import datetime

import pytest
import requests
import trustme

from conftest import service
from gateway_proc import Gateway, free_port, gateway  # noqa: F401  (fixture)
from h2_client import H2Client
from procs import REPO, base_env, binary_path, wait_until
from upstream import upstream  # noqa: F401  (fixture)


def one_service(url="http://127.0.0.1:9", paths=("/",)):
    return {"services": [service("app", {"all": list(paths)}, url=url)]}


def log_time(rec):
    """A log record's time as seconds (nanosecond text cut to microseconds)."""
    t = re.sub(r"(\.\d{6})\d*Z$", r"\1Z", rec["time"]).replace("Z", "+00:00")
    if "." not in t:
        t = t.replace("+00:00", ".000000+00:00")
    return datetime.fromisoformat(t).timestamp()


# --- the stop sequence ---


def test_sigterm_drains_then_stops(gateway, upstream):
    gw = gateway(one_service(upstream.url), env={"DRAIN_DELAY": "2s"})
    keep = requests.Session()
    assert keep.get(gw.url + "/headers").headers.get("Connection", "").lower() != "close"
    assert requests.get(gw.admin_url + "/readyz").text == "ready"

    gw.proc.send_signal(signal.SIGTERM)
    draining = json.loads(gw.wait_line(lambda l: '"msg":"draining"' in l))
    assert (draining["level"], draining["delay"]) == ("INFO", 2_000_000_000)

    # During the delay: not ready, still alive, still serving, every answer closing.
    r = requests.get(gw.admin_url + "/readyz")
    assert (r.status_code, r.text, r.headers["Content-Type"], r.headers["X-Content-Type-Options"]) == (
        503, "draining\n", "text/plain; charset=utf-8", "nosniff")
    r = requests.get(gw.admin_url + "/healthz")
    assert (r.status_code, r.text) == (200, "ok")
    r = requests.get(gw.url + "/_health")
    assert (r.status_code, r.json()["error"], r.headers["Connection"]) == (503, "draining", "close")
    r = keep.get(gw.url + "/headers")  # the connection opened before the signal
    assert (r.status_code, r.headers["Connection"]) == (200, "close")

    # A second signal does not cut the drain short.
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.proc.wait(timeout=30) == 0
    gw.wait_line(lambda l: '"msg":"vorn stopped"' in l)
    recs = gw.records()
    assert recs[-1]["msg"] == "vorn stopped" and list(recs[-1]) == ["time", "level", "msg"]
    assert log_time(recs[-1]) - log_time(draining) >= 1.9
    assert gw.records("public shutdown incomplete, closing") == []


def test_request_outliving_shutdown_timeout_is_cut(gateway, upstream):
    gw = gateway(one_service(upstream.url), env={"SHUTDOWN_TIMEOUT": "1s"})
    outcome = {}

    def slow_request():
        try:
            outcome["response"] = requests.get(gw.url + "/hang", timeout=30)
        except requests.RequestException as e:
            outcome["error"] = e

    t = threading.Thread(target=slow_request)
    t.start()
    upstream.wait_for(lambda u: any(r.path == "/hang" for r in u.requests), what="/hang reached upstream")
    started = time.monotonic()
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.proc.wait(timeout=30) == 0
    t.join(timeout=10)
    assert "error" in outcome, outcome  # the connection was cut, no answer
    assert time.monotonic() - started >= 0.9
    gw.wait_line(lambda l: '"msg":"vorn stopped"' in l)
    warn = gw.records("public shutdown incomplete, closing")
    assert [(w["level"], w["error"]) for w in warn] == [("WARN", "context deadline exceeded")]
    assert gw.records()[-1]["msg"] == "vorn stopped"


def test_request_finishing_within_shutdown_timeout_completes(gateway, upstream):
    gw = gateway(one_service(upstream.url), env={"SHUTDOWN_TIMEOUT": "20s"})
    outcome = {}
    t = threading.Thread(target=lambda: outcome.update(r=requests.get(gw.url + "/sleep?ms=1500", timeout=30)))
    t.start()
    upstream.wait_for(lambda u: any(r.path == "/sleep" for r in u.requests), what="/sleep reached upstream")
    gw.proc.send_signal(signal.SIGTERM)
    assert gw.proc.wait(timeout=30) == 0
    t.join(timeout=10)
    assert (outcome["r"].status_code, outcome["r"].text) == (200, "slept\n")
    assert gw.records("public shutdown incomplete, closing") == []


# --- listener failures and port reuse ---


def run_once(tmp_path, config, env, timeout=30):
    """Runs vorn to its end (it must stop on its own); returns (status, records)."""
    path = tmp_path / f"once-{time.monotonic_ns()}.json"
    path.write_text(json.dumps(config))
    full = base_env({"CONFIG_PATH": str(path), "DRAIN_DELAY": "0s", **env})
    p = subprocess.run([str(binary_path())], env=full, capture_output=True, timeout=timeout, cwd=tmp_path)
    return p.returncode, [json.loads(l) for l in p.stdout.decode().splitlines() if l]


def test_admin_port_taken_fails_and_releases_public_port(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        admin = f"127.0.0.1:{taken.getsockname()[1]}"
        port = free_port()
        cfg = one_service()
        cfg["server"] = {"listen": f"127.0.0.1:{port}"}
        rc, recs = run_once(tmp_path, cfg, {"ADMIN_ADDR": admin})
    assert rc == 1
    assert [r["msg"] for r in recs if r["msg"] != "memory limit set from cgroup"] == [
        "vorn starting", "server failed"]
    assert recs[-1]["level"] == "ERROR"
    assert recs[-1]["error"].startswith(f"listen admin {admin}: "), recs[-1]
    assert "in use" in recs[-1]["error"]
    with socket.socket() as again:  # the public port is free again
        again.bind(("127.0.0.1", port))


def test_public_port_taken_fails(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        addr = f"127.0.0.1:{taken.getsockname()[1]}"
        cfg = one_service()
        cfg["server"] = {"listen": addr}
        rc, recs = run_once(tmp_path, cfg, {"ADMIN_ADDR": f"127.0.0.1:{free_port()}"})
    assert rc == 1
    assert recs[-1]["msg"] == "server failed" and recs[-1]["error"].startswith(f"listen {addr}: ")


def test_reuse_port_lets_two_processes_share_an_address(gateway, tmp_path):
    cfg = one_service()
    cfg["server"] = {"listen": "127.0.0.1:0", "reuse_port": True}
    first = gateway(cfg)
    port = first.port
    cfg["server"]["listen"] = f"127.0.0.1:{port}"
    second = gateway(cfg)
    for g in (first, second):
        assert requests.get(f"http://127.0.0.1:{port}/_health").status_code == 200
        assert g.proc.poll() is None
    # Without the option the address stays taken.
    cfg["server"]["reuse_port"] = False
    rc, recs = run_once(tmp_path, cfg, {"ADMIN_ADDR": f"127.0.0.1:{free_port()}"})
    assert rc == 1 and recs[-1]["error"].startswith(f"listen 127.0.0.1:{port}: ")


# --- admin endpoints ---


def test_admin_endpoints(gateway):
    gw = gateway(one_service())
    a = gw.admin_url
    r = requests.get(a + "/metrics")
    assert r.status_code == 200 and r.headers["Content-Type"] == "text/plain; version=0.0.4"
    families = set(re.findall(r"^# TYPE (\S+) ", r.text, re.M))
    assert {"vorn_config_reloads_total", "vorn_log_lines_dropped", "vorn_inflight_requests"} <= families
    assert 'vorn_config_reloads_total{result="success"} 0' in r.text
    assert "X-Request-Id" not in r.headers  # the admin side bypasses the front door

    for path, body in (("/healthz", "ok"), ("/readyz", "ready")):
        r = requests.get(a + path)
        assert (r.status_code, r.text) == (200, body)
    for path in ("/healthz", "/readyz", "/metrics"):
        r = requests.head(a + path)
        assert (r.status_code, r.content) == (200, b""), path
        for method in ("POST", "PUT", "DELETE"):
            r = requests.request(method, a + path)
            assert (r.status_code, r.headers["Allow"]) == (405, "GET, HEAD"), (method, path)
            assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    # Off by default: profiling and the API document; unknown paths.
    for path in ("/debug/pprof/", "/debug/pprof/profile", "/openapi.json", "/docs", "/nope", "/_health"):
        r = requests.get(a + path)
        assert (r.status_code, r.headers["Content-Type"]) == (404, "text/plain; charset=utf-8"), path
    gw.stop()


def test_docs_paths_when_enabled(gateway):
    gw = gateway(one_service(paths=("/things",)), env={"DOCS": "true"})
    r = requests.get(gw.admin_url + "/openapi.json")
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    assert "/things" in r.json()["paths"]
    r = requests.post(gw.admin_url + "/docs")  # every method
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/html")


def test_docs_page_loads_only_from_the_admin_listener(gateway):
    """The page works on an admin network without internet: every file it names is served
    by vorn with its content type, and its policy allows no other origin."""
    gw = gateway(one_service(), env={"DOCS": "true"})
    r = requests.get(gw.admin_url + "/docs")
    csp = r.headers["Content-Security-Policy"]
    assert "default-src 'self'" in csp and "http" not in csp and "unsafe-inline" not in csp
    refs = re.findall(r'(?:src|href)="([^"]*)"', r.text)
    types = {".css": "text/css", ".js": "text/javascript"}
    assert sorted(refs) == ["/docs/docs.js", "/docs/swagger-ui-bundle.js", "/docs/swagger-ui.css"]
    for ref in refs:
        a = requests.get(gw.admin_url + ref)
        assert a.status_code == 200, ref
        assert a.headers["Content-Type"].split(";")[0] == types[ref[ref.rindex("."):]], ref
        assert a.headers["X-Content-Type-Options"] == "nosniff"
    bundle = requests.get(gw.admin_url + "/docs/swagger-ui-bundle.js").content
    assert bundle == (REPO / "third_party/swagger-ui/node_modules/swagger-ui-dist/swagger-ui-bundle.js").read_bytes()


# --- profiling ---


def test_profiling_endpoints(gateway, tmp_path):
    profdir = tmp_path / "profiles"
    profdir.mkdir()
    gw = gateway(one_service(), env={"PPROF": "1", "TMPDIR": str(profdir)})
    a = gw.admin_url + "/debug/pprof"
    r = requests.get(a, allow_redirects=False)
    assert (r.status_code, r.headers["Location"]) == (301, "/debug/pprof/")
    index = requests.get(a + "/").text
    for name in ("cmdline", "heap", "profile", "symbol", "trace"):
        assert f'href="{name}' in index
    assert requests.get(a + "/goroutine").status_code == 404
    assert requests.get(a + "/cmdline").text == str(binary_path())
    assert requests.get(a + "/heap").text.startswith("<malloc")

    # A CPU profile the pprof tool reads, while a second one is refused.
    prof = {}
    t = threading.Thread(target=lambda: prof.update(r=requests.get(a + "/profile?seconds=2", timeout=30)))
    t.start()
    wait_until(lambda: list(profdir.iterdir()), what="the profile's temporary file")
    for second in ("/profile?seconds=1", "/trace?seconds=1"):
        r = requests.get(a + second)
        assert (r.status_code, r.headers["Content-Type"]) == (500, "text/plain; charset=utf-8")
    for bad in ("0", "x", "-1", "60"):
        assert requests.get(a + "/profile?seconds=" + bad).status_code == 400, bad
    with requests.Session() as busy:  # some work to sample
        while t.is_alive():
            busy.get(gw.admin_url + "/metrics")
    r = prof["r"]
    assert list(profdir.iterdir()) == []  # the temporary file is gone
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/octet-stream"
    words = struct.unpack("<5Q", r.content[:40])
    assert words[:3] == (0, 3, 0) and words[3] > 0  # the CPU profile header: sampling period in us
    path = tmp_path / "cpu.prof"
    path.write_bytes(r.content)
    p = subprocess.run(["google-pprof", "--text", str(binary_path()), str(path)], capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert re.search(rb"Total: [1-9]\d* samples", p.stdout), p.stdout + p.stderr

    # Symbols: the form pprof asks for, with an address of the running executable.
    assert requests.get(a + "/symbol").text == "num_symbols: 1\n"
    base = next(int(l.split("-")[0], 16) for l in open(f"/proc/{gw.proc.pid}/maps") if l.rstrip().endswith(
        str(binary_path())))
    nm = subprocess.run(["nm", str(binary_path())], capture_output=True, text=True, check=True).stdout
    main = int(re.search(r"^([0-9a-f]+) [Tt] main$", nm, re.M).group(1), 16)
    r = requests.post(a + "/symbol", data=f"{base + main + 1:#x}+0x0+junk")
    assert r.text == f"num_symbols: 1\n{base + main + 1:#x} main\n"

    # The trace: per-thread events over the requested time.
    r = requests.get(a + "/trace?seconds=1", timeout=30)
    doc = r.json()
    names = [e for e in doc["traceEvents"] if e["ph"] == "M"]
    assert len(names) >= 2 and all(e["pid"] == gw.proc.pid for e in names)
    assert all(e["dur"] > 0 for e in doc["traceEvents"] if e["ph"] == "X")
    gw.stop()


def test_symbol_lookups_are_capped(gateway):
    """A symbol request names at most 4096 addresses and sends at most 128 KiB: more is
    refused before any lookup, so one request cannot keep the process busy for long."""
    gw = gateway(one_service(), env={"PPROF": "1"})
    a = gw.admin_url + "/debug/pprof/symbol"
    base = next(int(l.split("-")[0], 16) for l in open(f"/proc/{gw.proc.pid}/maps") if l.rstrip().endswith(
        str(binary_path())))
    nm = subprocess.run(["nm", str(binary_path())], capture_output=True, text=True, check=True).stdout
    main = base + int(re.search(r"^([0-9a-f]+) [Tt] main$", nm, re.M).group(1), 16)
    # At the cap every address is looked up, however many repeat.
    r = requests.post(a, data="+".join([f"{main:#x}"] * 4096))
    assert r.status_code == 200
    assert r.text == "num_symbols: 1\n" + f"{main:#x} main\n" * 4096
    # One more, by POST or GET, is refused as a whole.
    for r in (requests.post(a, data="+".join([f"{main:#x}"] * 4097)),
              requests.get(a + "?" + "+".join(["1"] * 4097))):
        assert (r.status_code, r.text) == (400, "too many addresses: at most 4096 per request\n")
    r = requests.post(a, data=b"0" * (128 * 1024 + 1))
    assert (r.status_code, r.text) == (413, "request body too large\n")
    # The process still serves both listeners afterwards.
    assert requests.post(a, data=f"{main:#x}").text == f"num_symbols: 1\n{main:#x} main\n"
    assert requests.get(gw.url + "/_health").text == "ok"


# --- the public listener's protocols ---


def test_tls_with_alpn(gateway, tmp_path):
    ca = trustme.CA()
    leaf = ca.issue_cert("localhost", "127.0.0.1")
    cert, key, ca_file = tmp_path / "cert.pem", tmp_path / "key.pem", tmp_path / "ca.pem"
    cert.write_bytes(b"".join(b.bytes() for b in leaf.cert_chain_pems))
    key.write_bytes(leaf.private_key_pem.bytes())
    ca.cert_pem.write_to_path(str(ca_file))
    cfg = one_service()
    cfg["server"] = {"tls": {"cert_file": str(cert), "key_file": str(key)}}
    gw = gateway(cfg)
    assert gw.records("vorn started")[0]["ssl_handoff"] == "internal"
    for flag, version in (("--http2", "2"), ("--http1.1", "1.1")):
        p = subprocess.run(["curl", "-sS", "--max-time", "10", "--cacert", str(ca_file), flag,
                            "--resolve", f"localhost:{gw.port}:127.0.0.1", "-w", "\n%{http_version}",
                            f"https://localhost:{gw.port}/_health"], capture_output=True, timeout=30)
        assert p.returncode == 0, p.stderr
        assert p.stdout.decode().split("\n") == ["ok", version]
    # Plain HTTP on the TLS port gets no answer.
    with pytest.raises(requests.ConnectionError):
        requests.get(gw.url + "/_health", timeout=5)


class _Addr:
    def __init__(self, port):
        self.host, self.port = "127.0.0.1", port


@pytest.mark.parametrize("h2c", [True, False])
def test_cleartext_http2_only_when_configured(gateway, h2c):
    cfg = one_service()
    cfg["server"] = {"h2c": h2c}
    gw = gateway(cfg)
    assert gw.records("vorn started")[0]["h2c"] is h2c
    c = H2Client(_Addr(gw.port))
    try:
        if h2c:
            status, _, body, _ = c.response(c.request("/_health"))
            assert (status, body) == (200, b"ok")
        else:
            # The preface is not an HTTP/1.1 request: the HTTP/1.1 codec refuses it.
            with pytest.raises(Exception):
                c.response(c.request("/_health"))
    finally:
        c.close()
    assert requests.get(gw.url + "/_health").text == "ok"  # HTTP/1.1 either way
