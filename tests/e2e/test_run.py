"""The run path up to the loaded configuration: where log lines go, in which order, and the
exit status of each outcome."""

import json
from pathlib import Path

import pytest

from conftest import VERSION, service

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


def test_valid_config_starts(vorn):
    path = vorn.write({"services": [service("a", {"r": ["/a"], "s": ["/b"]}), service("b", {"r": ["/c"]})]})
    r = vorn.run(env={"CONFIG_PATH": str(path)})
    assert (r.rc, r.err) == (0, "")
    recs = r.log()
    assert messages(recs) == ["vorn starting", "configuration loaded"]
    assert recs[0]["version"] == VERSION
    assert {k: recs[-1][k] for k in ("path", "services", "routes")} == {
        "path": str(path), "services": 2, "routes": 3}


def test_log_level_filters_info(vorn):
    good = vorn.write({"services": [service("a", {"r": ["/"]})]})
    r = vorn.run(env={"CONFIG_PATH": str(good), "LOG_LEVEL": "warn"})
    assert (r.rc, r.out, r.err) == (0, "", "")
    r = vorn.run(env={"CONFIG_PATH": str(vorn.tmp / "missing.json"), "LOG_LEVEL": "WARN"})
    assert r.rc == 1
    assert [(x["level"], x["msg"]) for x in r.log()] == [("ERROR", "invalid gateway config")]


def _cgroup_limit():
    try:
        v = int(Path("/sys/fs/cgroup/memory.max").read_text().strip())
    except (OSError, ValueError):
        return None
    return v // 10 * 9 if v > 0 else None


def test_memory_limit(vorn):
    good = vorn.write({"services": [service("a", {"r": ["/"]})]})
    r = vorn.run(env={"CONFIG_PATH": str(good)})
    mem = [x for x in r.log() if x["msg"] == MEMORY_LINE]
    expected = _cgroup_limit()
    if expected is None:
        assert mem == []
    else:
        assert [(x["level"], x["bytes"]) for x in mem] == [("INFO", expected)]
        # The line comes after "vorn starting" and before the configuration is loaded.
        assert [x["msg"] for x in r.log()] == ["vorn starting", MEMORY_LINE, "configuration loaded"]
    # An operator's own limit replaces the cgroup's, silently, whatever its value.
    for value in ("512MB", "unlimited", "bogus"):
        r = vorn.run(env={"CONFIG_PATH": str(good), "VORN_MEMORY_LIMIT": value})
        assert r.rc == 0
        assert MEMORY_LINE not in [x["msg"] for x in r.log()]
