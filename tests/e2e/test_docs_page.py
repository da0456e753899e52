"""The admin API page in a real browser with no network beyond loopback: headless Chromium
(the system's package, driven by playwright-core) opens "/docs" and Swagger UI lists the
configuration's routes, with nothing fetched from elsewhere and nothing blocked by the
page's own Content-Security-Policy."""

import json
import shutil
import subprocess

import pytest

from conftest import REPO, service
from gateway_proc import gateway  # noqa: F401  (fixture)

CHROMIUM = shutil.which("chromium")
IDP_DIR = REPO / "tests" / "e2e" / "idp"

pytestmark = pytest.mark.skipif(
    CHROMIUM is None or not (IDP_DIR / "node_modules" / "playwright-core").is_dir(),
    reason="chromium or playwright-core not installed (scripts/install-deps.sh)")


def test_docs_page_lists_the_routes_offline(gateway):
    shop = service("shop", {"items": ["/items", "/items/{id}"]})
    shop["routes"][0]["methods"] = ["GET", "POST"]
    users = service("users", {"me": ["/me"]})
    users["routes"][0]["methods"] = ["GET"]
    gw = gateway({"services": [shop, users]}, env={"DOCS": "true"})
    p = subprocess.run(["node", str(IDP_DIR / "docs_page.mjs"), CHROMIUM, gw.admin_url + "/docs"],
                       capture_output=True, timeout=120, cwd=IDP_DIR)
    assert p.returncode == 0, p.stderr.decode()
    seen = json.loads(p.stdout.decode().strip().splitlines()[-1])
    assert "error" not in seen, seen
    assert set(seen["paths"]) == {"/items", "/items/{id}", "/me"}
    assert seen["blocked"] == [] and seen["violations"] == [], seen
    assert seen["errors"] == [], seen
