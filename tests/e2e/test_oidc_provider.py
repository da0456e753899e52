"""Provider-backed routes against a real OpenID provider (oidc-provider from npm, installed into
tests/e2e/idp by scripts/install-deps.sh) run on loopback: discovery, its key set, JWT access
tokens of the client_credentials grant, opaque tokens checked by introspection, and a key
rotation (the provider restarted with a new signing key) picked up without a gateway restart."""

import json
import os
import pathlib
import subprocess
import time

import pytest
import requests
from aiohttp import web
from cryptography.hazmat.primitives.asymmetric import ec
from jwt.algorithms import ECAlgorithm

from gateway_proc import gateway  # noqa: F401  (fixture)
from procs import wait_until
from upstream import upstream  # noqa: F401  (fixture)
from test_identity import metric

IDP_DIR = pathlib.Path(__file__).parent / "idp"
CLIENT = ("gw", "gw-secret-0123456789")

pytestmark = pytest.mark.skipif(not (IDP_DIR / "node_modules" / "oidc-provider").is_dir(),
                                reason="oidc-provider not installed (scripts/install-deps.sh)")


def private_jwk(kid):
    jwk = json.loads(ECAlgorithm.to_jwk(ec.generate_private_key(ec.SECP256R1())))
    return {**jwk, "kid": kid, "use": "sig", "alg": "ES256"}


class RealIdP:
    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.proc = None
        self.port = 0
        self.env = None  # extra environment of the provider process

    def start(self, keys):
        path = self.tmp / f"idp-keys-{len(keys)}-{keys[0]['kid']}.json"
        path.write_text(json.dumps(keys))
        self.proc = subprocess.Popen(["node", str(IDP_DIR / "server.mjs"), str(path), str(self.port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=IDP_DIR,
                                     env={**os.environ, **(self.env or {})})
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("oidc-provider did not start: " + self.proc.stderr.read().decode())
        self.issuer = json.loads(line)["issuer"]
        self.port = int(self.issuer.rsplit(":", 1)[1])
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def token(self, resource):
        r = requests.post(self.issuer + "/token", auth=CLIENT, timeout=10,
                          data={"grant_type": "client_credentials", "scope": "read", "resource": resource})
        assert r.status_code == 200, r.text
        return r.json()["access_token"]


@pytest.fixture
def real_idp(tmp_path):
    idp = RealIdP(tmp_path)
    yield idp
    idp.stop()


def test_real_provider_jwt_introspection_and_rotation(gateway, upstream, real_idp):
    k1 = private_jwk("key-1")
    idp = real_idp.start([k1])
    for p in ("/jwt/x", "/opaque/x"):
        upstream.route(p, lambda req: web.Response(text="ok"))
    auth = lambda **b: [{"name": "auth", "config": {"auth": b}}]  # noqa: E731
    gw = gateway({
        "identity_providers": [{"name": "real", "issuer": idp.issuer, "allow_http": True,
                                "client_id": CLIENT[0], "client_secret": CLIENT[1]}],
        "services": [{"name": "app", "url": upstream.url, "routes": [
            {"name": "jwt", "paths": ["/jwt/"], "plugins": auth(type="jwt", provider="real", audience="api",
                                                              required_scopes=["read"])},
            {"name": "opaque", "paths": ["/opaque/"], "plugins": auth(type="introspection", provider="real")},
        ]}],
    })
    # A provider that is slow to answer its first requests (a cold start of node) costs a few
    # retries of 1, 2, 4, 8 s: room for them, and the gateway's complaints when it still fails.
    try:
        wait_until(lambda: metric(gw, "vorn_idp_ready", provider="real") == 1, 40, what="provider ready")
    except AssertionError as e:
        warned = [r for r in gw.records() if r.get("level") in ("warn", "error")]
        raise AssertionError(f"{e}; gateway warnings: {warned}") from None

    jwt_token = idp.token("https://api.example")
    assert jwt_token.count(".") == 2
    r = requests.get(gw.url + "/jwt/x", headers={"Authorization": "Bearer " + jwt_token}, timeout=10)
    assert r.status_code == 200, r.text
    assert upstream.requests[-1].header("X-Auth-Subject") == CLIENT[0]

    opaque = idp.token("https://opaque.example")
    assert opaque.count(".") == 0
    r = requests.get(gw.url + "/opaque/x", headers={"Authorization": "Bearer " + opaque}, timeout=10)
    assert r.status_code == 200, r.text
    r = requests.get(gw.url + "/opaque/x", headers={"Authorization": "Bearer not-issued-here"}, timeout=10)
    assert r.status_code == 401

    # Rotation: the provider comes back with a new signing key (the old one still published).
    idp.stop()
    idp.start([private_jwk("key-2"), k1])
    rotated = idp.token("https://api.example")
    r = requests.get(gw.url + "/jwt/x", headers={"Authorization": "Bearer " + rotated}, timeout=10)
    assert r.status_code == 200, r.text
    r = requests.get(gw.url + "/jwt/x", headers={"Authorization": "Bearer " + jwt_token}, timeout=10)
    assert r.status_code == 200  # tokens of the older key still verify while it is published
