"""Route authentication through the real binary: bearer JWTs (shared secrets, a static ES256
key) and API keys (route keys, consumers, groups, "*"), with tokens and keys made by PyJWT and
cryptography. Covers every answer of the authentication step with its status, body, challenge
and counter, the identity and claim headers with their limits, the headers and trailers that
only the gateway may set, the credential kept from the upstream unless forwarded, and the
lockout of repeated bad credentials."""

import json
import re
import shlex
import socket
import subprocess
import time
from types import SimpleNamespace

import jwt
import pytest
import requests
from aiohttp import web
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from conftest import REPO
from gateway_proc import gateway  # noqa: F401  (fixture)
from h2_client import H2Client
from test_exchange_faults import read_chunked, read_head
from upstream import scripted, upstream  # noqa: F401  (fixtures)

SECRET_A = "a" * 32 + "-first-shared-secret"
SECRET_B = "b" * 32 + "-rotated-secret"
ALICE_KEY = "alice-key-0123456789abcdefghij"
BOB_KEY = "bob-key-0123456789abcdefghijkl"
ROUTE_KEY = "route-key-0123456789abcdefghi"
CLAIM_HEADERS = {"email": "x-user-email", "roles": "X-Roles", "tenant": "X-Tenant"}


@pytest.fixture(scope="module")
def es_key():
    return ec.generate_private_key(ec.SECP256R1())


def token(payload=None, key=SECRET_A, alg="HS256", exp_in=3600, **headers):
    claims = {"sub": "user-1", "exp": int(time.time()) + exp_in}
    claims.update(payload or {})
    return jwt.encode(claims, key, algorithm=alg, headers=headers or None)


def auth(**block):
    return {"name": "auth", "config": {"auth": block}}


def document(url, pub_path, extra_routes=()):
    return {
        "consumers": [
            {"name": "alice", "api_keys": [ALICE_KEY], "metadata": {"team": "blue"}},
            {"name": "bob", "api_keys": [BOB_KEY], "groups": ["partners"]},
        ],
        "services": [{"name": "app", "url": url, "routes": [
            {"name": "hs", "paths": ["/hs/"], "plugins": [
                auth(type="jwt", secrets=[SECRET_A, SECRET_B], claim_headers=CLAIM_HEADERS)]},
            {"name": "es", "paths": ["/es/"], "plugins": [
                auth(type="jwt", algorithm="ES256", public_key_file=str(pub_path),
                     required_scopes=["read", "write"], forward=True)]},
            {"name": "keys", "paths": ["/keys/"], "plugins": [
                auth(type="apikey", keys=[ROUTE_KEY], consumers=["alice"])]},
            {"name": "group", "paths": ["/group/"], "plugins": [
                auth(type="apikey", consumer_groups=["partners"], header="X-Partner-Key", forward=True)]},
            {"name": "anyone", "paths": ["/anyone/"], "plugins": [auth(type="apikey", consumers=["*"])]},
            {"name": "open", "paths": ["/open/"]},
            *extra_routes,
        ]}],
    }


@pytest.fixture
def authgw(gateway, upstream, es_key, tmp_path):
    pub = tmp_path / "es256.pub.pem"
    pub.write_bytes(es_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                     serialization.PublicFormat.SubjectPublicKeyInfo))
    for name in ("hs", "es", "keys", "group", "anyone", "open"):
        upstream.route(f"/{name}/x", lambda req: web.Response(text="ok"))
    return gateway(document(upstream.url, pub))


def rejected(gw):
    text = requests.get(gw.admin_url + "/metrics", timeout=5).text
    return {m[0]: int(m[1]) for m in re.findall(r'^vorn_rejected_total\{reason="(\w+)"\} (\d+)$', text, re.M)}


def es(es_key, scope):
    return token({"scope": scope}, key=es_key, alg="ES256")


BEARER_REALM = 'Bearer realm="vorn"'
INVALID = 'Bearer realm="vorn", error="invalid_token"'
# (path, request headers (callable of the ES key), status, error message, WWW-Authenticate, counter)
CASES = [
    ("/hs/x", lambda k: {}, 401, "unauthorized", BEARER_REALM, "auth"),
    ("/hs/x", lambda k: {"Authorization": "Bearer"}, 401, "unauthorized", BEARER_REALM, "auth"),
    ("/hs/x", lambda k: {"Authorization": "Bearer    "}, 401, "unauthorized", BEARER_REALM, "auth"),
    ("/hs/x", lambda k: {"Authorization": "Basic dXNlcjpwYXNz"}, 401, "unauthorized", BEARER_REALM, "auth"),
    ("/hs/x", lambda k: {"Authorization": "BEARER " + token()}, 200, None, None, None),
    ("/hs/x", lambda k: {"Authorization": "bearer  " + token(key=SECRET_B) + "  "}, 200, None, None, None),
    ("/hs/x", lambda k: {"Authorization": "Bearer " + token(key="c" * 40)}, 401, "unauthorized", INVALID, "auth"),
    ("/hs/x", lambda k: {"Authorization": "Bearer " + token(exp_in=-3600)}, 401, "unauthorized", INVALID, "auth"),
    ("/hs/x", lambda k: {"Authorization": "Bearer " + token(alg="HS384")}, 401, "unauthorized", INVALID, "auth"),
    ("/hs/x", lambda k: {"Authorization": "Bearer not.a.token"}, 401, "unauthorized", INVALID, "auth"),
    ("/es/x", lambda k: {"Authorization": "Bearer " + es(k, "read")}, 403, "insufficient scope",
     'Bearer realm="vorn", error="insufficient_scope", scope="read write"', "auth"),
    ("/es/x", lambda k: {"Authorization": "Bearer " + es(k, "write read")}, 200, None, None, None),
    ("/es/x", lambda k: {"Authorization": "Bearer " + token({"scope": "read write"})}, 401, "unauthorized",
     INVALID, "auth"),
    ("/keys/x", lambda k: {}, 401, "unauthorized", None, "auth"),
    ("/keys/x", lambda k: {"X-Api-Key": "x" * 30}, 401, "unauthorized", None, "auth"),
    ("/keys/x", lambda k: {"X-Api-Key": ALICE_KEY}, 200, None, None, None),
    ("/keys/x", lambda k: {"X-Api-Key": ROUTE_KEY}, 200, None, None, None),
    ("/keys/x", lambda k: {"X-Api-Key": BOB_KEY}, 403, "forbidden", None, "auth"),
    ("/group/x", lambda k: {"X-Partner-Key": BOB_KEY}, 200, None, None, None),
    ("/group/x", lambda k: {"X-Partner-Key": ALICE_KEY}, 403, "forbidden", None, "auth"),
    ("/group/x", lambda k: {"X-Api-Key": BOB_KEY}, 401, "unauthorized", None, "auth"),
    ("/anyone/x", lambda k: {"X-Api-Key": BOB_KEY}, 200, None, None, None),
    ("/anyone/x", lambda k: {"X-Api-Key": ROUTE_KEY}, 401, "unauthorized", None, "auth"),
]


def test_every_answer_of_the_authentication_step(authgw, upstream, es_key):
    gw = authgw
    for i, (path, hdrs, status, message, challenge, counter) in enumerate(CASES):
        case = f"case {i}: {path} {status}"
        rid = f"auth-{i}"
        before = rejected(gw)
        seen_before = len(upstream.requests)
        r = requests.get(gw.url + path, headers={**hdrs(es_key), "X-Request-Id": rid}, timeout=10)
        assert r.status_code == status, case
        assert r.headers.get("WWW-Authenticate") == challenge, case
        after = rejected(gw)
        if message is None:
            assert len(upstream.requests) == seen_before + 1, case
            assert after == before, case
        else:
            assert r.json() == {"error": message, "request_id": rid}, case
            assert r.headers["Content-Type"] == "application/json", case
            assert len(upstream.requests) == seen_before, case  # never forwarded
            delta = {k: after[k] - before.get(k, 0) for k in after if after[k] != before.get(k, 0)}
            assert delta == {counter: 1}, case
        assert gw.access(rid)["status"] == status, case


def test_identity_reaches_the_upstream_and_credentials_only_when_forwarded(authgw, upstream, es_key):
    gw = authgw
    hs = token({"sub": "alice@example", "email": "alice@example.com", "roles": ["admin", "ops"], "tenant": 42})
    requests.get(gw.url + "/hs/x", headers={"Authorization": "Bearer " + hs, "X-Tenant": "forged"}, timeout=10)
    seen = upstream.requests[-1]
    assert seen.header("X-Auth-Subject") == "alice@example"
    assert seen.header("X-User-Email") == "alice@example.com"
    assert seen.header("X-Roles") == "admin,ops"
    assert seen.header_all("X-Tenant") == ["42"]  # the client's copy is gone
    assert seen.header("Authorization") is None  # "forward" false

    es_tok = es(es_key, "read write")
    requests.get(gw.url + "/es/x", headers={"Authorization": "Bearer " + es_tok}, timeout=10)
    assert upstream.requests[-1].header("Authorization") == "Bearer " + es_tok  # "forward" true

    requests.get(gw.url + "/keys/x", headers={"X-Api-Key": ALICE_KEY}, timeout=10)
    seen = upstream.requests[-1]
    assert seen.header("X-Auth-Subject") == "alice"
    assert seen.header("X-Api-Key") is None
    requests.get(gw.url + "/keys/x", headers={"X-Api-Key": ROUTE_KEY, "X-Auth-Subject": "admin"}, timeout=10)
    seen = upstream.requests[-1]
    assert seen.header("X-Auth-Subject") is None  # a route key names nobody
    requests.get(gw.url + "/group/x", headers={"X-Partner-Key": BOB_KEY}, timeout=10)
    assert upstream.requests[-1].header("X-Partner-Key") == BOB_KEY
    assert upstream.requests[-1].header("X-Auth-Subject") == "bob"


@pytest.mark.parametrize("claims,subject,headers", [
    ({"sub": "s" * 256}, "s" * 256, {}),
    ({"sub": "s" * 257}, None, {}),
    ({"sub": "line\nfeed"}, None, {}),
    ({"sub": "tab\there"}, None, {}),
    ({"sub": "del\x7f"}, None, {}),
    ({"email": "e" * 4096}, "user-1", {"X-User-Email": "e" * 4096}),
    ({"email": "e" * 4097}, "user-1", {"X-User-Email": None}),
    ({"email": "a\r\nX-Injected: 1"}, "user-1", {"X-User-Email": None, "X-Injected": None}),
    ({"roles": ["a", "b\nc"]}, "user-1", {"X-Roles": None}),
    ({"tenant": 1.5e3, "roles": [1, True, "x"]}, "user-1", {"X-Tenant": "1500.0", "X-Roles": "1,true,x"}),
    ({"email": {"nested": 1}}, "user-1", {"X-User-Email": None}),
])
def test_identity_header_limits(authgw, upstream, claims, subject, headers):
    tok = token(claims)
    sent = {"Authorization": "Bearer " + tok, "X-Auth-Subject": "forged", "X-User-Email": "forged",
            "X-Roles": "forged"}
    r = requests.get(authgw.url + "/hs/x", headers=sent, timeout=10)
    assert r.status_code == 200
    seen = upstream.requests[-1]
    assert seen.header("X-Auth-Subject") == subject
    for name, value in headers.items():
        assert seen.header_all(name) == ([] if value is None else [value]), name


def raw_chunked_with_trailers(gw, path, trailers):
    with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n"
                  "X-Auth-Subject: forged\r\nX-User-Email: forged\r\nConnection: close\r\n\r\n"
                  "5\r\nhello\r\n0\r\nX-Checksum: abc\r\n".encode() +
                  b"".join(f"{k}: {v}\r\n".encode() for k, v in trailers) + b"\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return int(data.split(b" ")[1])


def read_trailers(c, record):
    """A scripted upstream that records the request head and trailer lines."""
    head, rest = read_head(c)
    _, trailers, _ = read_chunked(c, rest)
    record((head.decode().lower(), [t.decode().lower() for t in trailers]))
    c.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")


# Fields the client may not plant in a trailer: the identity of the generation (any route's
# claim headers too) and what the gateway sets itself.
PLANTED = [("x-auth-subject", "admin"), ("x-user-email", "root@example"), ("x-roles", "admin"),
           ("x-tenant", "0"), ("x-real-ip", "6.6.6.6"), ("x-request-id", "forged")]


@pytest.mark.parametrize("proto", ["http/1.1", "h2c"])
def test_identity_headers_are_stripped_on_every_route_headers_and_trailers(gateway, scripted, es_key, tmp_path,
                                                                           proto):
    up = scripted(read_trailers)
    doc = document(up.url, tmp_path / "unused.pem")
    doc["services"][0]["routes"] = [r for r in doc["services"][0]["routes"] if r["name"] in ("hs", "open")]
    doc["server"] = {"h2c": True}
    gw = gateway(doc)
    if proto == "h2c":
        h = H2Client(SimpleNamespace(host="127.0.0.1", port=gw.port))
        sid = h.conn.get_next_available_stream_id()
        h.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", "x"),
                                  (":path", "/open/t"), ("x-auth-subject", "forged"), ("x-user-email", "forged"),
                                  ("trailer", "x-checksum")])
        h.conn.send_data(sid, b"hello")
        h.conn.send_headers(sid, [("x-checksum", "abc"), *PLANTED], end_stream=True)
        h.flush()
        status = h.response(sid)[0]
        h.sock.close()
    else:
        status = raw_chunked_with_trailers(gw, "/open/t", PLANTED)
    assert status == 204
    head, trailers = up.results[0]
    assert "x-auth-subject" not in head and "x-user-email" not in head
    assert trailers == ["x-checksum: abc"]


def test_repeated_bad_credentials_lock_the_client_out(authgw, upstream, es_key):
    gw = authgw
    # Missing credentials and refusals of valid identities never count.
    for _ in range(25):
        assert requests.get(gw.url + "/keys/x", timeout=10).status_code == 401
        assert requests.get(gw.url + "/keys/x", headers={"X-Api-Key": BOB_KEY}, timeout=10).status_code == 403
        assert requests.get(gw.url + "/es/x", headers={"Authorization": "Bearer " + es(es_key, "read")},
                            timeout=10).status_code == 403
    assert rejected(gw).get("auth_lockout", 0) == 0
    # Twenty rejected credentials, then the client is locked out: even a good key is not
    # examined, and routes without authentication still serve it.
    for i in range(20):
        r = requests.get(gw.url + "/keys/x", headers={"X-Api-Key": f"wrong-key-{i:04d}-0123456789abcdef"}, timeout=10)
        assert r.status_code == 401, i
    for path, hdrs in [("/keys/x", {"X-Api-Key": ALICE_KEY}), ("/hs/x", {"Authorization": "Bearer " + token()}),
                       ("/keys/x", {})]:
        r = requests.get(gw.url + path, headers={**hdrs, "X-Request-Id": "locked"}, timeout=10)
        assert r.status_code == 429, path
        assert r.headers["Retry-After"] == "61"
        assert r.json() == {"error": "rate limit exceeded", "request_id": "locked"}
    assert rejected(gw)["auth_lockout"] == 3
    assert requests.get(gw.url + "/open/x", timeout=10).status_code == 200
    # One attempt comes back every 3 s.
    time.sleep(3.2)
    assert requests.get(gw.url + "/keys/x", headers={"X-Api-Key": ALICE_KEY}, timeout=10).status_code == 200


def test_the_example_routes_take_the_documented_token_and_key(gateway, upstream):
    subprocess.run(["bash", "scripts/demo-credentials.sh"], cwd=REPO, check=True)
    mint = next(l for l in (REPO / "docs/authentication.md").read_text().splitlines() if l.startswith("python3 -c"))
    tok = subprocess.run(["/usr/bin/python3", "-c", shlex.split(mint)[2]], cwd=REPO, check=True,
                         capture_output=True, text=True).stdout.strip()
    config = json.loads((REPO / "examples/gateway.json").read_text().replace('"examples/', f'"{REPO}/examples/'))
    config["server"].pop("listen")
    account = next(s for s in config["services"] if s["name"] == "account")
    account["url"] = upstream.url
    upstream.route("/account/me", lambda req: web.Response(text="me"))
    upstream.route("/reports/7", lambda req: web.Response(text="report"))
    gw = gateway(config, env={"DEMO_API_KEY": (REPO / "examples/keys/demo-api-key").read_text()})
    assert requests.get(gw.url + "/account/me", timeout=10).status_code == 401
    r = requests.get(gw.url + "/account/me", headers={"Authorization": "Bearer " + tok}, timeout=10)
    assert r.status_code == 200 and r.text == "me"
    assert upstream.requests[-1].header("X-User-Email") == "alice@example.com"
    key = (REPO / "examples/keys/demo-api-key").read_text()
    r = requests.get(gw.url + "/reports/7", headers={"X-Api-Key": key}, timeout=10)
    assert r.status_code == 200 and r.text == "report"
    assert upstream.requests[-1].header("X-Plan") == "trial"
    assert upstream.requests[-1].header("X-Auth-Subject") == "demo"
