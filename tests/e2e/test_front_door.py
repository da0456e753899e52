"""The front door on real connections: health, early refusals with the JSON error body,
request ids and trace ids on every answer, the access-log line, the concurrency gate,
unexpected failures and draining. Served by tests/tools/frontdoor_server.cpp, whose handler
answers from a fixed table."""

import json
import re
import signal
import socket
import threading
import time

import pytest
import requests

from procs import ManagedProcess, binary_path

ULID = re.compile(r"^[0-9A-HJKMNP-TV-Z]{26}$")
HEX32 = re.compile(r"^[0-9a-f]{32}$")
ACCESS_KEYS = ["method", "path", "status", "duration_ms", "bytes_in", "bytes_out", "client_ip", "route",
               "request_id", "trace_id", "span_id"]


class FrontDoor(ManagedProcess):
    def __init__(self, args):
        b = binary_path("frontdoor_server")
        if not b.is_file():
            pytest.fail(f"frontdoor_server not found at {b}")
        super().__init__([b, *args])
        first = self.wait_line(lambda l: l.startswith("listening "), timeout=10)
        self.addr = first.split(" ", 1)[1].strip()
        self.url = f"http://{self.addr}"

    def access(self, request_id, timeout=10):
        """The access-log record of the request with this id (keys kept in order)."""
        line = self.wait_line(lambda l: '"msg":"request"' in l and f'"request_id":"{request_id}"' in l, timeout)
        return json.loads(line, object_pairs_hook=lambda pairs: pairs)

    def metrics(self):
        return requests.get(self.url + "/metrics").text


@pytest.fixture
def front_door():
    started = []

    def factory(*args):
        f = FrontDoor(list(args))
        started.append(f)
        return f

    yield factory
    for f in started:
        f.stop()


def metric(text, series):
    for line in text.splitlines():
        if line.startswith(series + " "):
            return float(line.split(" ")[1])
    return None


def test_health_answers_before_the_method_check_and_every_answer_carries_ids(front_door):
    fd = front_door()
    for method in ("GET", "POST"):
        r = requests.request(method, fd.url + "/_health")
        assert (r.status_code, r.text) == (200, "ok")
        assert ULID.match(r.headers["X-Request-Id"])
        assert HEX32.match(r.headers["X-Trace-Id"])
        assert "Connection" not in r.headers or r.headers["Connection"].lower() != "close"


@pytest.mark.parametrize("method,path,status,message,reason", [
    ("TRACE", "/ok", 501, "method not supported", "method"),
    ("GET", "/a/../b", 400, "invalid request path", "bad_request"),
    ("GET", "/nothing-here", 404, "not found", "not_found"),
])
def test_early_refusals_answer_the_json_error_body_and_count(front_door, method, path, status, message, reason):
    fd = front_door()
    # A raw request, so that the path reaches the server exactly as written.
    host, port = fd.addr.rsplit(":", 1)
    with socket.create_connection((host, int(port))) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\nX-Request-Id: req-{status}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(f"HTTP/1.1 {status} ".encode()), head
    assert b"Content-Type: application/json" in head
    assert b"X-Content-Type-Options: nosniff" in head and b"Cache-Control: no-store" in head
    assert body == (json.dumps({"error": message, "request_id": f"req-{status}"}, separators=(",", ":")) + "\n").encode()
    rec = dict(fd.access(f"req-{status}"))
    assert rec["status"] == status and rec["route"] == "_unmatched"
    assert metric(fd.metrics(), f'vorn_rejected_total{{reason="{reason}"}}') == 1


def test_request_ids_are_echoed_or_replaced(front_door):
    fd = front_door()
    good = "a" * 60 + "-._9"
    for sent, kept in [(good, True), (good + "x", False), ("has space", False), ("", False)]:
        r = requests.get(fd.url + "/nothing", headers={"X-Request-Id": sent})
        got = r.headers["X-Request-Id"]
        if kept:
            assert got == sent
        else:
            assert ULID.match(got), got
        assert r.json()["request_id"] == got
        assert dict(fd.access(got))["request_id"] == got


def test_the_access_log_line_has_its_keys_in_order(front_door):
    fd = front_door()
    tp = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"
    r = requests.post(fd.url + "/echo", data=b"x" * 1000, headers={"X-Request-Id": "log-1", "Traceparent": tp})
    assert r.status_code == 200 and len(r.content) == 1000
    assert r.headers["X-Trace-Id"] == "0af7651916cd43dd8448eb211c80319c"
    rec = fd.access("log-1")
    keys = [k for k, _ in rec]
    assert keys[:3] == ["time", "level", "msg"]
    assert keys[3:] == ACCESS_KEYS + ["parent_id"]
    d = dict(rec)
    assert d["level"] == "INFO" and d["method"] == "POST" and d["path"] == "/echo" and d["status"] == 200
    assert d["bytes_in"] == 1000 and d["bytes_out"] == 1000 and d["client_ip"] == "127.0.0.1"
    assert d["route"] == "svc/echo" and d["trace_id"] == "0af7651916cd43dd8448eb211c80319c"
    assert d["parent_id"] == "b7ad6b7169203331" and re.match(r"^[0-9a-f]{16}$", d["span_id"])
    assert d["span_id"] != d["parent_id"]
    # Whole microseconds divided by 1000: at most three decimals.
    assert round(d["duration_ms"] * 1000) == pytest.approx(d["duration_ms"] * 1000, abs=1e-6)

    requests.get(fd.url + "/upstream-error", headers={"X-Request-Id": "log-2"})
    rec = fd.access("log-2")
    assert [k for k, _ in rec][3:] == ACCESS_KEYS + ["upstream", "retries", "upstream_error"]
    d = dict(rec)
    assert d["level"] == "WARN" and d["status"] == 502
    assert (d["upstream"], d["retries"]) == ("127.0.0.1:9", 2)
    assert d["upstream_error"] == "dial tcp 127.0.0.1:9: connection refused"

    requests.get(fd.url + "/client-gone", headers={"X-Request-Id": "log-3"})
    d = dict(fd.access("log-3"))
    assert d["status"] == 499 and d["level"] == "INFO" and "upstream_error" not in d

    requests.get(fd.url + "/interim", headers={"X-Request-Id": "log-4"})
    assert dict(fd.access("log-4"))["status"] == 201


def test_unexpected_failures_are_stopped_logged_and_counted(front_door):
    fd = front_door()
    r = requests.get(fd.url + "/panic", headers={"X-Request-Id": "p-1"})
    assert r.status_code == 500 and r.json() == {"error": "internal error", "request_id": "p-1"}
    rec = fd.wait_line(lambda l: '"msg":"panic recovered"' in l)
    d = json.loads(rec)
    assert list(d)[3:] == ["panic", "request_id", "stack"]
    assert d["panic"] == "boom" and d["request_id"] == "p-1" and d["stack"]
    assert dict(fd.access("p-1"))["status"] == 500

    r = requests.get(fd.url + "/panic-after-write", headers={"X-Request-Id": "p-2"})
    assert r.status_code == 200 and r.text == "partial"
    assert dict(fd.access("p-2"))["status"] == 200
    assert metric(fd.metrics(), "vorn_panics_total") == 2
    # The process keeps serving.
    assert requests.get(fd.url + "/ok").text == "hello"


def test_the_abort_signal_cuts_the_response_without_counting_a_failure(front_door):
    fd = front_door()
    with pytest.raises(requests.exceptions.RequestException):
        requests.get(fd.url + "/abort", headers={"X-Request-Id": "ab-1"}).content
    assert dict(fd.access("ab-1"))["status"] == 200
    assert metric(fd.metrics(), "vorn_panics_total") == 0
    assert not fd.records("panic recovered")


def test_a_full_gate_answers_server_busy(front_door):
    fd = front_door("--max-concurrency", "1", "--queue-timeout", "50ms")
    slow = threading.Thread(target=requests.get, args=(fd.url + "/slow?ms=3000",))
    slow.start()
    try:
        # Once the slow request holds the only slot, the next one waits 50 ms and is refused.
        deadline = time.monotonic() + 10
        while True:
            r = requests.get(fd.url + "/ok", headers={"X-Request-Id": "busy-1"})
            if r.status_code != 200 or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        assert r.status_code == 503 and r.headers["Retry-After"] == "1"
        assert r.json() == {"error": "server busy", "request_id": "busy-1"}
        # Health costs no slot.
        assert requests.get(fd.url + "/_health").status_code == 200
    finally:
        slow.join()
    assert metric(fd.metrics(), 'vorn_rejected_total{reason="concurrency"}') >= 1
    assert requests.get(fd.url + "/ok").status_code == 200


def test_draining_closes_connections_and_fails_health(front_door):
    fd = front_door()
    fd.proc.send_signal(signal.SIGUSR1)
    deadline = time.monotonic() + 10
    while True:
        r = requests.get(fd.url + "/_health", headers={"X-Request-Id": "d-1"})
        if r.status_code == 503 or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    assert r.status_code == 503 and r.json() == {"error": "draining", "request_id": "d-1"}
    assert r.headers["Connection"].lower() == "close"
    r = requests.get(fd.url + "/ok")
    assert r.status_code == 200 and r.headers["Connection"].lower() == "close"


def test_without_access_log_statistics_are_still_recorded(front_door):
    fd = front_door("--access-log", "off")
    for _ in range(3):
        requests.get(fd.url + "/ok")
    text = fd.metrics()
    assert 'route="svc/ok"' in text
    time.sleep(0.2)  # the log writer flushes every 50 ms
    assert not fd.records("request")


def test_a_trusted_proxy_reports_the_client(front_door):
    fd = front_door("--trusted-proxies", "127.0.0.0/8", "--cert-header", "X-Client-Cert")
    requests.get(fd.url + "/ok", headers={"X-Request-Id": "t-1", "X-Forwarded-For": "203.0.113.7, 127.0.0.2"})
    assert dict(fd.access("t-1"))["client_ip"] == "203.0.113.7"
    fd2 = front_door()
    requests.get(fd2.url + "/ok", headers={"X-Request-Id": "t-2", "X-Forwarded-For": "203.0.113.7"})
    assert dict(fd2.access("t-2"))["client_ip"] == "127.0.0.1"
