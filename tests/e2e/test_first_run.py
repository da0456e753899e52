"""The first run: the example configuration in front of the demo upstream
(examples/demo_upstream.py) answers every request that examples/first-run.txt lists (and
scripts/run-example.sh prints) as written there."""

import json
import os
import re
import subprocess
import sys

import pytest

from conftest import REPO
from gateway_proc import free_port, gateway  # noqa: F401  (fixture)

EXAMPLE_PORTS = range(9001, 9007)


def first_run_requests():
    """[(command, kind, expected)] from examples/first-run.txt; kind is ">" (status) or "="."""
    out, command = [], None
    for line in (REPO / "examples/first-run.txt").read_text().splitlines():
        if line.startswith(("#>", "#=")):
            out.append((command, line[1], line[2:].strip()))
            command = None
        elif line and not line.startswith("#"):
            command = line
    return out


@pytest.fixture
def demo_upstream():
    ports = [free_port() for _ in EXAMPLE_PORTS]
    proc = subprocess.Popen([sys.executable, str(REPO / "examples/demo_upstream.py"), *map(str, ports)],
                            stderr=subprocess.PIPE, text=True)
    try:
        assert "answering on" in proc.stderr.readline()
        yield dict(zip(EXAMPLE_PORTS, ports))
    finally:
        proc.terminate()
    assert proc.wait(timeout=10) == 0  # stops cleanly on SIGTERM, as the run script stops it


def test_first_run_requests_answer_as_printed(gateway, demo_upstream):
    subprocess.run(["bash", "scripts/demo-credentials.sh"], cwd=REPO, check=True)
    text = (REPO / "examples/gateway.json").read_text().replace('"examples/', f'"{REPO}/examples/')
    for example, port in demo_upstream.items():
        text = text.replace(f"127.0.0.1:{example}", f"127.0.0.1:{port}")
    config = json.loads(text)
    config["server"].pop("listen")
    key = (REPO / "examples/keys/demo-api-key").read_text()
    gw = gateway(config, env={"DEMO_API_KEY": key})
    cases = first_run_requests()
    assert [k for _, k, _ in cases].count("=") >= 1 and len(cases) >= 4
    for command, kind, want in cases:
        command = command.replace("http://127.0.0.1:8080", gw.url)
        if kind == ">":
            command += " -s -o /dev/null -w '%{http_code}'"
        p = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=60,
                           env={**os.environ, "DEMO_API_KEY": key})
        got = " / ".join(re.sub(r"\s+", " ", l).strip() for l in p.stdout.strip().splitlines())
        assert got == want, command
