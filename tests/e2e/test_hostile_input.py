"""Hostile or huge configuration files end in a report or an ok line, never in a crash or a
hang: exit 0 or 1 with the matching output, for both `check` and the run path."""

import json
import os

import pytest

from conftest import service


def _nested(tmp):
    return b"[" * 100_000 + b"]" * 100_000


def _nested_in_service(tmp):
    return b'{"services": [{"name": "a", "url": "http://127.0.0.1:1", "routes": ' + \
        b"[" * 100_000 + b"]" * 100_000 + b"}]}"


def _random(tmp):
    return os.urandom(100 * 1024 * 1024)


def _invalid_utf8(tmp):
    doc = json.dumps({"services": [service("svc-NAME", {"r": ["/x"]})]}).encode()
    return doc.replace(b"NAME", b"\xff\xfe\xc3")


def _many_services(tmp):
    return json.dumps({"services": [service(f"s{i}", {"r": [f"/s{i}/"]}) for i in range(10_000)]})


@pytest.mark.parametrize("make,ok", [
    (lambda tmp: b"", False),
    (lambda tmp: b"   \n", False),
    (lambda tmp: b"null", False),
    (lambda tmp: b"\x00" * 1024, False),
    (_nested, False),
    (_nested_in_service, False),
    (_random, False),
    (_invalid_utf8, True),  # replaced by U+FFFD, then valid
    (_many_services, True),
], ids=["empty", "blank", "null", "nul-bytes", "nested-arrays", "nested-in-service",
        "random-100MB", "invalid-utf8", "10000-services"])
def test_bad_input_never_crashes(vorn, make, ok):
    path = vorn.write(make(vorn.tmp))
    try:
        _check_and_run(vorn, path, ok)
    finally:
        path.unlink()  # pytest keeps recent temporary directories; do not keep 100 MB in them


def _check_and_run(vorn, path, ok):
    r = vorn.run("check", str(path), timeout=120)
    assert r.rc == (0 if ok else 1), r.err[:2000]
    if ok:
        assert r.out.startswith(f"{path}: ok (") and r.err == ""
    else:
        assert r.out == "" and r.err.startswith(f"{path}: invalid\n") and len(r.err.splitlines()) >= 2

    if ok:
        return  # check has built the whole gateway from it; serving it is the server tests' part
    r = vorn.run(env={"CONFIG_PATH": str(path)}, timeout=120)
    assert r.rc == 1 and r.err == ""
    assert r.log()[-1]["msg"] == "invalid gateway config"
