"""The run path: where log lines go, in which order, and the exit status of each outcome."""

import json
from pathlib import Path

import pytest
import requests

from conftest import VERSION, service
from gateway_proc import Gateway
from procs import wait_until

MEMORY_LINE = "memory limit set from cgroup"


def messages(records):
    return [r["msg"] for r in records if r["msg"] != MEMORY_LINE]


def test_invalid_environment_is_reported_on_stderr_before_any_output(vorn):
    r = vorn.run(env={"LOG_LEVEL": "verbose", "DRAIN_DELAY": "x", "CONFIG_PATH": "/nonexistent"})
    assert r.rc == 1
    assert r.out == ""
    lines = r.err.splitlines()
    assert len(lines) == 1, r.err
    rec = json.loads(lines[0])
    assert list(rec) == ["time", "level", "msg", "error"]
    assert rec["level"] == "ERROR" and rec["msg"] == "invalid environment"
    assert rec["error"] == ("invalid environment: DRAIN_DELAY must be a duration (e.g. 5s); "
                            "LOG_LEVEL must be debug, info, warn or error")


@pytest.mark.parametrize("content,error_start", [
    (None, "reading config: open "),
    ('{"services": []}', "at least one service is required"),
    ('{"services": [', "parsing config: "),
])
def test_invalid_config_is_logged_on_stdout(vorn, content, error_start):
    path = vorn.tmp / "gateway.json" if content is None else vorn.write(content)
    r = vorn.run(env={"CONFIG_PATH": str(path)})
    assert r.rc == 1
    assert r.err == ""
    recs = r.log()
    assert messages(recs) == ["vorn starting", "invalid gateway config"]
    assert recs[0]["level"] == "INFO" and recs[0]["version"] == VERSION
    assert list(recs[0]) == ["time", "level", "msg", "version"]
    last = recs[-1]
    assert list(last) == ["time", "level", "msg", "path", "error"]
    assert last["level"] == "ERROR" and last["path"] == str(path)
    assert last["error"].startswith(error_start), last["error"]


def test_valid_config_starts_and_stops(tmp_path):
    gw = Gateway({"services": [service("a", {"r": ["/a"], "s": ["/b"]}), service("b", {"r": ["/c"]})]}, tmp_path)
    assert gw.stop() == 0
    recs = gw.records()
    assert messages(recs) == ["vorn starting", "vorn started", "draining", "vorn stopped"]
    assert recs[0]["version"] == VERSION
    started = gw.records("vorn started")[0]
    assert {k: started[k] for k in ("services", "ssl_handoff", "h2c")} == {
        "services": 2, "ssl_handoff": "external", "h2c": False}
    assert gw.stderr() == ""


def test_log_level_filters_info(vorn, tmp_path):
    gw = Gateway({"services": [service("a", {"r": ["/"]})]}, tmp_path, env={"LOG_LEVEL": "warn"}, wait=False,
                 fixed_ports=True)  # logs nothing to read its ports from
    wait_ready(gw)
    assert gw.stop() == 0
    assert (gw.lines, gw.stderr()) == ([], "")
    r = vorn.run(env={"CONFIG_PATH": str(vorn.tmp / "missing.json"), "LOG_LEVEL": "WARN"})
    assert r.rc == 1
    assert [(x["level"], x["msg"]) for x in r.log()] == [("ERROR", "invalid gateway config")]


def wait_ready(gw, timeout=20):
    """Waits until the admin listener answers (for runs that log nothing)."""
    def answers():
        assert gw.proc.poll() is None, gw.stderr()
        try:
            return requests.get(gw.admin_url + "/healthz", timeout=1).status_code == 200
        except requests.ConnectionError:
            return False
    wait_until(answers, timeout, what="an answer from the admin listener")


def _cgroup_limit():
    try:
        v = int(Path("/sys/fs/cgroup/memory.max").read_text().strip())
    except (OSError, ValueError):
        return None
    return v // 10 * 9 if v > 0 else None


def test_memory_limit(tmp_path):
    cfg = {"services": [service("a", {"r": ["/"]})]}
    gw = Gateway(cfg, tmp_path)
    assert gw.stop() == 0
    mem = gw.records(MEMORY_LINE)
    expected = _cgroup_limit()
    if expected is None:
        assert mem == []
    else:
        assert [(x["level"], x["bytes"]) for x in mem] == [("INFO", expected)]
        # The line comes after "vorn starting" and before the gateway starts.
        assert [x["msg"] for x in gw.records()][:3] == ["vorn starting", MEMORY_LINE, "vorn started"]
    # An operator's own limit replaces the cgroup's, silently, whatever its value.
    for value in ("512MB", "unlimited", "bogus"):
        gw = Gateway(cfg, tmp_path, env={"VORN_MEMORY_LIMIT": value})
        assert gw.stop() == 0
        assert gw.records(MEMORY_LINE) == []
