"""A real browser login end to end: headless Chromium (the system's package, driven by
playwright-core) opens a protected route through vorn over TLS, is sent to a real OpenID
provider (oidc-provider), signs in on its development login form, comes back through the
callback with the session cookie and reaches the upstream with the identity headers; logout
ends the session at the provider, so the next visit asks for a login again. The final page
is saved as a screenshot artefact."""

import json
import os
import shutil
import subprocess

import pytest
import trustme
from aiohttp import web

from conftest import REPO
from gateway_proc import free_port, gateway  # noqa: F401  (fixture)
from test_oidc_provider import IDP_DIR, CLIENT, private_jwk, real_idp  # noqa: F401  (fixture)
from upstream import upstream  # noqa: F401  (fixture)

CHROMIUM = shutil.which("chromium")
ARTEFACTS = os.environ.get("VORN_ARTEFACT_DIR", str(REPO / "build" / "e2e-artefacts"))

pytestmark = pytest.mark.skipif(
    CHROMIUM is None or not (IDP_DIR / "node_modules" / "playwright-core").is_dir()
    or not (IDP_DIR / "node_modules" / "oidc-provider").is_dir(),
    reason="chromium, playwright-core or oidc-provider not installed (scripts/install-deps.sh)")


def test_browser_login_and_logout(gateway, upstream, real_idp, tmp_path):
    port = free_port()
    base = f"https://127.0.0.1:{port}"
    real_idp.env = {"VORN_IDP_LOGIN": json.dumps({"redirect_uri": base + "/oauth2/callback",
                                                  "post_logout_redirect_uri": base + "/bye"})}
    idp = real_idp.start([private_jwk("key-1")])

    def page(req):
        who = {h: req.headers.get(h, "") for h in ("X-Auth-Subject", "X-User-Email")}
        return web.Response(text=f"hello {who['X-Auth-Subject']} ({who['X-User-Email']})",
                            content_type="text/html")
    upstream.route("/app/page", page)
    upstream.route("/bye", lambda req: web.Response(text="signed out", content_type="text/html"))

    ca = trustme.CA()
    leaf = ca.issue_cert("127.0.0.1", "localhost")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    cert.write_bytes(b"".join(b.bytes() for b in leaf.cert_chain_pems))
    key.write_bytes(leaf.private_key_pem.bytes())
    block = {"type": "oidc", "provider": "real", "redirect_url": base + "/oauth2/callback",
             "logout_path": "/oauth2/logout", "post_logout_redirect_url": base + "/bye",
             "scopes": ["email"], "session_secrets": ["b" * 40], "claim_headers": {"email": "X-User-Email"}}
    gateway({
        "server": {"listen": f"127.0.0.1:{port}", "tls": {"cert_file": str(cert), "key_file": str(key)}},
        "identity_providers": [{"name": "real", "issuer": idp.issuer, "allow_http": True,
                                "client_id": CLIENT[0], "client_secret": CLIENT[1]}],
        "services": [{"name": "app", "url": upstream.url, "routes": [
            {"name": "app", "paths": ["/app/"], "plugins": [{"name": "auth", "config": {"auth": block}}]},
            {"name": "bye", "paths": ["/bye"]}]}],
    })

    os.makedirs(ARTEFACTS, exist_ok=True)
    shot = os.path.join(ARTEFACTS, "browser-login.png")
    p = subprocess.run(["node", str(IDP_DIR / "browser_login.mjs"), CHROMIUM, base, "/app/page", shot],
                       capture_output=True, timeout=120, cwd=IDP_DIR)
    assert p.returncode == 0, p.stderr.decode()
    seen = json.loads(p.stdout.decode().strip().splitlines()[-1])
    assert "error" not in seen, (seen.get("error"), seen.get("stuckAt"), seen.get("stuckBody"))

    assert seen["loginPage"].startswith(idp.issuer + "/interaction/")
    assert seen["afterLogin"] == base + "/app/page"
    assert seen["body"].strip() == "hello alice (alice@example.test)"
    session = [c for c in seen["cookies"] if c["name"] == "__Host-vorn_session"]
    assert session == [{"name": "__Host-vorn_session", "secure": True, "httpOnly": True}]
    assert not any(c["name"].startswith("__Host-vorn_session-login-") for c in seen["cookies"])
    assert os.path.getsize(shot) > 0

    upstream_saw = [r for r in upstream.requests if r.path == "/app/page"]
    assert upstream_saw and all("vorn_session" not in (r.header("Cookie") or "") for r in upstream_saw)

    assert seen["endSession"].startswith(idp.issuer)
    assert seen["afterLogout"] == base + "/bye"
    assert "__Host-vorn_session" not in seen["cookiesAfterLogout"]
    assert seen["again"].startswith(idp.issuer + "/interaction/") and seen["loginFormAgain"]
