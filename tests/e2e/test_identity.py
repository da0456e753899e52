"""Identity providers through the real binary, against a scripted provider on loopback (aiohttp):
provider-backed JWT routes (discovery, key sets, unknown key ids, rotation), introspection
routes (verdicts, coalescing, unreadable answers), a provider that is down at start, and answers
that must fail cleanly (oversized, slow, redirecting, non-JSON, wrong types)."""

import asyncio
import base64
import concurrent.futures
import re
import time

import jwt
import pytest
import requests
from aiohttp import web
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from gateway_proc import gateway  # noqa: F401  (fixture)
from procs import wait_until
from upstream import Upstream, upstream  # noqa: F401  (fixtures)


def b64u(n, size=None):
    raw = n.to_bytes(size or (n.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def jwk_of(key, kid):
    pub = key.public_key().public_numbers()
    if isinstance(key, rsa.RSAPrivateKey):
        return {"kty": "RSA", "kid": kid, "use": "sig", "alg": "RS256", "n": b64u(pub.n), "e": b64u(pub.e)}
    return {"kty": "EC", "kid": kid, "crv": "P-256", "x": b64u(pub.x, 32), "y": b64u(pub.y, 32)}


class Scripted:
    """The provider: behaviour per endpoint set by the test, every request counted."""

    def __init__(self):
        self.up = Upstream().start()
        self.issuer = self.up.url
        self.keys = {}  # kid -> private key
        self.discovery = None  # None: the normal document; else a callable(request) -> response
        self.jwks = None
        self.introspect = lambda req, form: web.json_response({"active": False})
        self.calls = {"discovery": 0, "jwks": 0, "introspect": 0}
        self.up.route("/.well-known/openid-configuration", self._discovery)
        self.up.route("/jwks", self._jwks)
        self.up.route("/introspect", self._introspect)

    def document(self):
        return {"issuer": self.issuer, "jwks_uri": self.issuer + "/jwks",
                "introspection_endpoint": self.issuer + "/introspect",
                "token_endpoint": self.issuer + "/token"}

    async def _discovery(self, req):
        self.calls["discovery"] += 1
        if self.discovery:
            return await _maybe(self.discovery(req))
        return web.json_response(self.document())

    async def _jwks(self, req):
        self.calls["jwks"] += 1
        if self.jwks:
            return await _maybe(self.jwks(req))
        return web.json_response({"keys": [jwk_of(k, kid) for kid, k in self.keys.items()]})

    async def _introspect(self, req):
        self.calls["introspect"] += 1
        form = dict(await req.post())
        return await _maybe(self.introspect(req, form))

    def token(self, kid, exp_in=300, **claims):
        body = {"sub": "svc-1", "iss": self.issuer, "aud": "api", "exp": int(time.time()) + exp_in, **claims}
        key = self.keys.get(kid) or ec.generate_private_key(ec.SECP256R1())
        alg = "RS256" if isinstance(key, rsa.RSAPrivateKey) else "ES256"
        return jwt.encode(body, key, algorithm=alg, headers={"kid": kid})


async def _maybe(r):
    return await r if asyncio.iscoroutine(r) else r


@pytest.fixture
def idp():
    s = Scripted()
    s.keys["k1"] = ec.generate_private_key(ec.SECP256R1())
    yield s
    s.up.stop()


def document(up_url, idp, **provider):
    prov = {"name": "corp", "issuer": idp.issuer, "allow_http": True, "client_id": "gw", "client_secret": "s3cret",
            "timeout": "1s"}
    prov.update(provider)
    auth = lambda **b: [{"name": "auth", "config": {"auth": b}}]  # noqa: E731
    return {
        "identity_providers": [prov],
        "services": [{"name": "app", "url": up_url, "routes": [
            {"name": "jwt", "paths": ["/jwt/"], "plugins": auth(type="jwt", provider="corp", audience="api")},
            {"name": "opaque", "paths": ["/opaque/"], "plugins": auth(type="introspection", provider="corp",
                                                                    required_scopes=["read"])},
            {"name": "open", "paths": ["/open/"]},
        ]}],
    }


@pytest.fixture
def app(upstream):
    for p in ("/jwt/x", "/opaque/x", "/open/x"):
        upstream.route(p, lambda req: web.Response(text="ok"))
    return upstream


def metric(gw, name, **labels):
    text = requests.get(gw.admin_url + "/metrics", timeout=5).text
    sel = ",".join(f'{k}="{v}"' for k, v in labels.items())
    m = re.search(rf"^{name}\{{{re.escape(sel)}\}} (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


def get(gw, path, tok=None):
    h = {"Authorization": "Bearer " + tok} if tok else {}
    return requests.get(gw.url + path, headers=h, timeout=10)


def test_provider_backed_jwt_keys_unknown_kids_and_rotation(gateway, app, idp):
    gw = gateway(document(app.url, idp))
    wait_until(lambda: metric(gw, "vorn_idp_ready", provider="corp") == 1, 15, what="provider ready")
    assert idp.calls["discovery"] == 1

    assert get(gw, "/jwt/x", idp.token("k1")).status_code == 200
    fetches = idp.calls["jwks"]
    # Remembered tokens cost no fetch, and a token of another issuer is refused.
    assert get(gw, "/jwt/x", idp.token("k1")).status_code == 200
    r = get(gw, "/jwt/x", jwt.encode({"sub": "x", "iss": "https://other", "aud": "api", "exp": int(time.time()) + 60},
                                     idp.keys["k1"], algorithm="ES256", headers={"kid": "k1"}))
    assert r.status_code == 401 and 'error="invalid_token"' in r.headers["WWW-Authenticate"]

    # Rotation: a new key appears at the provider; the first token naming it forces one fetch.
    idp.keys["k2"] = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    assert get(gw, "/jwt/x", idp.token("k2")).status_code == 200
    assert idp.calls["jwks"] == fetches + 1

    # A storm of unknown key ids within the interval adds no fetch at all (kept under the
    # lockout's 20 failed attempts).
    with concurrent.futures.ThreadPoolExecutor(15) as pool:
        codes = list(pool.map(lambda i: get(gw, "/jwt/x", idp.token(f"rogue-{i}")).status_code, range(15)))
    assert codes == [401] * 15
    assert idp.calls["jwks"] == fetches + 1
    # A token without a key id whose key is missing never forces a fetch either.
    stranger = jwt.encode({"sub": "x", "iss": idp.issuer, "aud": "api", "exp": int(time.time()) + 60},
                          ec.generate_private_key(ec.SECP256R1()), algorithm="ES256")
    assert get(gw, "/jwt/x", stranger).status_code == 401
    assert idp.calls["jwks"] == fetches + 1
    assert metric(gw, "vorn_idp_refresh_total", provider="corp", result="success") >= 1


def test_provider_down_at_start_answers_503_then_recovers(gateway, app, idp):
    idp.discovery = lambda req: web.Response(status=503, text="starting")
    gw = gateway(document(app.url, idp))
    assert get(gw, "/open/x").status_code == 200  # the gateway serves other routes meanwhile
    for path in ("/jwt/x", "/opaque/x"):
        r = get(gw, path, idp.token("k1"))
        assert r.status_code == 503, path
        assert r.json()["error"] == "authentication unavailable"
        assert r.headers["Retry-After"] == "5"
    assert metric(gw, "vorn_idp_ready", provider="corp") == 0
    rec = gw.wait_line(lambda l: "identity provider refresh failed" in l)
    assert "discovery: " in rec and "status 503" in rec and '"provider":"corp"' in rec
    idp.discovery = None
    wait_until(lambda: metric(gw, "vorn_idp_ready", provider="corp") == 1, timeout=20, what="ready after recovery")
    assert get(gw, "/jwt/x", idp.token("k1")).status_code == 200
    assert metric(gw, "vorn_idp_refresh_total", provider="corp", result="failure") >= 1


def active(sub="svc-7", **extra):
    return lambda req, form: web.json_response({"active": True, "sub": sub, "scope": "read", **extra})


def test_introspection_verdicts_coalescing_and_unreadable_answers(gateway, app, idp):
    gw = gateway(document(app.url, idp))
    wait_until(lambda: metric(gw, "vorn_idp_ready", provider="corp") == 1, 15, what="provider ready")
    seen = []

    async def slow_active(req, form):
        seen.append((req.headers.get("Authorization"), form))
        await asyncio.sleep(0.5)
        return web.json_response({"active": True, "sub": "svc-7", "scope": "read", "iss": idp.issuer})

    idp.introspect = slow_active
    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        codes = list(pool.map(lambda i: get(gw, "/opaque/x", "opaque-token-1").status_code, range(50)))
    assert codes == [200] * 50
    assert idp.calls["introspect"] == 1
    auth, form = seen[0]
    assert auth == "Basic " + base64.b64encode(b"gw:s3cret").decode()
    assert form == {"token": "opaque-token-1", "token_type_hint": "access_token"}
    assert app.requests[-1].header("X-Auth-Subject") == "svc-7"
    assert app.requests[-1].header("Authorization") is None

    # (answer, status): inactive forms are 401; scope missing is 403.
    cases = [
        (lambda r, f: web.json_response({"active": False}), 401),
        (lambda r, f: web.json_response({"active": "true", "sub": "x", "scope": "read"}), 401),
        (lambda r, f: web.json_response({"active": True, "exp": int(time.time()), "scope": "read"}), 401),
        (lambda r, f: web.json_response({"active": True, "iss": "https://elsewhere", "scope": "read"}), 401),
        (active(scope="write"), 403),
        (lambda r, f: web.json_response({"error": "invalid_client"}, status=401), 503),
        (lambda r, f: web.Response(status=503), 503),
        (lambda r, f: web.Response(status=429), 503),
    ]
    for i, (answer, status) in enumerate(cases):
        idp.introspect = answer
        r = get(gw, "/opaque/x", f"case-token-{i}")
        assert r.status_code == status, i
        if status == 503:
            assert r.headers["Retry-After"] == "5" and r.json()["error"] == "authentication unavailable"


def rejected(gw, reason):
    return metric(gw, "vorn_rejected_total", reason=reason) or 0


@pytest.mark.parametrize("body", ["<html>oops</html>", "[1, 2]", "null", '"active"', '{"active": true'])
def test_unreadable_introspection_answer_is_unavailable_not_invalid(gateway, app, idp, body):
    # A 200 whose body is not a JSON object is provider trouble: 503, not cached, and never a
    # failed-credential event (25 of them would otherwise lock the client out with 429).
    gw = gateway(document(app.url, idp))
    wait_until(lambda: metric(gw, "vorn_idp_ready", provider="corp") == 1, 15, what="provider ready")
    idp.introspect = lambda req, form: web.Response(text=body, content_type="application/json")
    for _ in range(25):
        r = get(gw, "/opaque/x", "tok-unreadable")
        assert r.status_code == 503 and r.headers["Retry-After"] == "5"
        assert "WWW-Authenticate" not in r.headers
    assert idp.calls["introspect"] == 25
    assert rejected(gw, "auth_unavailable") == 25
    assert rejected(gw, "auth") == 0 and rejected(gw, "auth_lockout") == 0
    idp.introspect = active()
    assert get(gw, "/opaque/x", "tok-unreadable").status_code == 200


def big(req):
    return web.Response(body=b"{" + b" " * (1 << 20) + b"}", content_type="application/json")


async def slow(req):
    await asyncio.sleep(3)
    return web.json_response({})


# (which endpoint misbehaves, its answer, text the refresh failure log must hold)
FAULTS = [
    ("jwks", big, "jwks: response too large"),
    ("jwks", lambda r: web.Response(status=302, headers={"Location": "/elsewhere"}), "/jwks: status 302"),
    ("jwks", slow, "jwks: "),
    ("jwks", lambda r: web.Response(text="not json at all"), "jwks: "),
    ("jwks", lambda r: web.json_response({"keys": "k1"}), "jwks: "),
    ("jwks", lambda r: web.json_response({"keys": [{"kty": "RSA", "n": "AQAB", "e": "AQAB"}]}),
     "jwks: no usable signing keys"),
    ("discovery", lambda r: web.json_response({"issuer": 5}), "discovery: cannot read number as a string"),
    ("discovery", lambda r: web.json_response({"issuer": "https://evil"}), "discovery: issuer"),
    ("discovery", lambda r: web.Response(status=301, headers={"Location": "/x"}), "status 301"),
    ("discovery", big, "discovery: response too large"),
]


@pytest.mark.parametrize("endpoint,answer,logged", FAULTS, ids=[f"{e}-{i}" for i, (e, _, _) in enumerate(FAULTS)])
def test_bad_provider_answers_fail_cleanly(gateway, app, idp, endpoint, answer, logged):
    setattr(idp, endpoint, answer)
    gw = gateway(document(app.url, idp))
    line = gw.wait_line(lambda l: "identity provider refresh failed" in l, timeout=15)
    assert logged in line, line
    r = get(gw, "/jwt/x", idp.token("k1"))
    assert r.status_code == 503 and r.headers["Retry-After"] == "5"
    assert metric(gw, "vorn_idp_ready", provider="corp") == 0
    assert get(gw, "/open/x").status_code == 200
