"""Fixtures for the end-to-end tests: the built binary, run with a controlled environment.

The binary is $VORN_BIN (default build/vorn, relative to the repository root). Each run gets a
clean environment holding only the variables a test names (plus the sanitizer options, so a
sanitizer build reports the same way under test), captures both streams and is killed if it
outlives its timeout. Only processes started here are ever killed.
"""

import json
import subprocess
from dataclasses import dataclass

import pytest

from procs import REPO, base_env, binary_path  # noqa: F401  (REPO for the tests)

VERSION = "1.0.0-alpha.4"


@dataclass
class Run:
    rc: int
    out: str
    err: str

    def log(self):
        """The standard-output log as parsed JSON records."""
        return [json.loads(line) for line in self.out.split("\n") if line]


class Vorn:
    def __init__(self, binary, tmp_path):
        self.binary = binary
        self.tmp = tmp_path

    def run(self, *args, env=None, timeout=60, cwd=None):
        try:
            p = subprocess.run([str(self.binary), *args], env=base_env(env), cwd=cwd or self.tmp,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            # subprocess.run has already killed and reaped the child.
            pytest.fail(f"vorn {' '.join(args)} did not finish within {timeout}s: {e.stderr!r}")
        return Run(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))

    def write(self, content, name="gateway.json"):
        """Writes a configuration (a dict as JSON, or text/bytes as given) and returns its path."""
        path = self.tmp / name
        if isinstance(content, dict):
            content = json.dumps(content, indent=2)
        if isinstance(content, str):
            content = content.encode()
        path.write_bytes(content)
        return path


@pytest.fixture(scope="session")
def vorn_binary():
    b = binary_path()
    if not b.is_file():
        pytest.fail(f"vorn binary not found at {b}; build it or set VORN_BIN")
    return b


@pytest.fixture
def vorn(vorn_binary, tmp_path):
    return Vorn(vorn_binary, tmp_path)


def service(name, routes, url="http://127.0.0.1:9000"):
    """A service record whose routes are given as {route name: [paths]}."""
    return {"name": name, "url": url,
            "routes": [{"name": r, "paths": paths} for r, paths in routes.items()]}
