"""Browser login through the real binary against a scripted provider (aiohttp on loopback):
a full login (PKCE checked by the provider), the session reaching the upstream as identity
headers without its cookies, and hostile callbacks: replayed, forged, tampered, denied, with
provider trouble, open-redirect attempts and login-cookie floods; logout; and the coalesced
refresh of an expiring access token."""

import base64
import concurrent.futures
import hashlib
import time
import urllib.parse

import jwt
import pytest
import requests
from aiohttp import web

from gateway_proc import gateway  # noqa: F401  (fixture)
from procs import wait_until
from test_identity import idp  # noqa: F401  (fixture)
from upstream import upstream  # noqa: F401  (fixture)

SESSION = "__Host-vorn_session"
LOGIN = SESSION + "-login-"
NAV = {"Sec-Fetch-Mode": "navigate", "Accept": "text/html"}


class Provider:
    """The scripted provider's authorization server side: codes issued by `authorize`, the
    token endpoint checking PKCE and handing out ID tokens, refresh grants counted."""

    def __init__(self, idp):
        self.idp = idp
        self.codes = {}  # code -> dict(challenge, nonce, used)
        self.token_calls = []
        self.id_claims = {}  # extra or replaced ID token claims
        self.token_answer = None  # None: normal; else callable(form) -> response
        self.expires_in = 3600
        self.access_token = "at-1"
        self.refresh_delay = 0.0
        idp.up.route("/token", self._token)
        doc = idp.document

        def document():
            return {**doc(), "authorization_endpoint": idp.issuer + "/authorize",
                    "end_session_endpoint": idp.issuer + "/logout"}
        idp.document = document

    def authorize(self, location):
        """What the browser would get back from the provider's login page: a code for the
        authorization request in `location`."""
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(location).query))
        code = "code-" + q["state"][:8]
        self.codes[code] = {"challenge": q["code_challenge"], "nonce": q["nonce"], "used": False}
        return code, q

    def id_token(self, nonce):
        body = {"sub": "alice", "iss": self.idp.issuer, "aud": "gw", "exp": int(time.time()) + 300,
                "nonce": nonce, "email": "alice@example.test"}
        body.update(self.id_claims)
        body = {k: v for k, v in body.items() if v is not None}
        return jwt.encode(body, self.idp.keys["k1"], algorithm="ES256", headers={"kid": "k1"})

    async def _token(self, req):
        form = dict(await req.post())
        self.token_calls.append(form)
        if self.token_answer:
            return self.token_answer(form)
        if form.get("grant_type") == "refresh_token":
            import asyncio
            await asyncio.sleep(self.refresh_delay)
            return web.json_response({"access_token": "at-refreshed", "token_type": "Bearer",
                                      "expires_in": 3600, "refresh_token": "rt-2"})
        c = self.codes.get(form.get("code"))
        verifier = form.get("code_verifier", "")
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        if c is None or c["used"] or challenge != c["challenge"]:
            return web.json_response({"error": "invalid_grant"}, status=400)
        c["used"] = True
        return web.json_response({"access_token": self.access_token, "token_type": "Bearer", "expires_in": self.expires_in,
                                  "refresh_token": "rt-1", "id_token": self.id_token(c["nonce"])})


def set_cookies(r):
    """name -> (value, attributes text) of every Set-Cookie of a response."""
    out = {}
    for line in r.raw.headers.getlist("Set-Cookie"):
        nv, _, attrs = line.partition(";")
        name, _, value = nv.partition("=")
        out[name] = (value, attrs)
    return out


def cookie_header(cookies):
    return "; ".join(f"{k}={v}" for k, v in cookies.items())


@pytest.fixture
def site(gateway, upstream, idp):
    def start(**extra):
        prov = Provider(idp)
        upstream.route("/app/page", lambda req: web.Response(text="page"))
        block = {"type": "oidc", "provider": "corp", "redirect_url": "https://app.example.test/oauth2/callback",
                 "logout_path": "/oauth2/logout", "post_logout_redirect_url": "/", "scopes": ["email", "profile"],
                 "session_secrets": ["s" * 40], "claim_headers": {"email": "X-User-Email"}}
        block.update(extra)
        doc = {
            "identity_providers": [{"name": "corp", "issuer": idp.issuer, "allow_http": True, "client_id": "gw",
                                    "client_secret": "s3cret", "timeout": "2s"}],
            "services": [{"name": "app", "url": upstream.url, "routes": [
                {"name": "app", "paths": ["/app/"], "plugins": [{"name": "auth", "config": {"auth": block}}]}]}],
        }
        gw = gateway(doc)
        gw.doc, gw.block = doc, block
        # Discovery and keys are fetched in the background: wait until a login can start.
        deadline = time.monotonic() + 15
        while True:
            r = requests.get(gw.url + "/app/page", headers=NAV, allow_redirects=False, timeout=5)
            if r.status_code == 302 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        return gw, prov
    return start


def begin(gw, path="/app/page", cookies=None):
    headers = dict(NAV)
    if cookies:
        headers["Cookie"] = cookie_header(cookies)
    r = requests.get(gw.url + path, headers=headers, allow_redirects=False, timeout=5)
    assert r.status_code == 302, r.text
    login = {k: v for k, (v, a) in set_cookies(r).items() if k.startswith(LOGIN) and "Max-Age=600" in a}
    assert len(login) == 1
    return r, login


def callback(gw, query, cookies):
    return requests.get(gw.url + "/oauth2/callback?" + urllib.parse.urlencode(query),
                        headers={"Cookie": cookie_header(cookies)} if cookies else {},
                        allow_redirects=False, timeout=5)


def log_in(gw, prov, path="/app/page"):
    r, login = begin(gw, path)
    code, q = prov.authorize(r.headers["Location"])
    cb = callback(gw, {"code": code, "state": q["state"]}, login)
    assert cb.status_code == 302, cb.text
    sc = set_cookies(cb)
    return cb, {SESSION: sc[SESSION][0]}


def test_login_reaches_the_upstream_with_identity_and_without_session_cookies(site, upstream):
    gw, prov = site()
    r, login = begin(gw, "/app/page?x=1")
    loc = r.headers["Location"]
    assert loc.startswith(prov.idp.issuer + "/authorize?")
    assert r.headers["Cache-Control"] == "no-store"
    code, q = prov.authorize(loc)
    assert q["scope"] == "openid email profile"
    assert (q["response_type"], q["client_id"], q["code_challenge_method"]) == ("code", "gw", "S256")
    assert q["redirect_uri"] == "https://app.example.test/oauth2/callback"
    assert list(login)[0] == LOGIN + q["state"][:16]

    cb = callback(gw, {"code": code, "state": q["state"]}, login)
    assert cb.status_code == 302 and cb.headers["Location"] == "/app/page?x=1"
    sc = set_cookies(cb)
    assert sc[list(login)[0]][1].startswith(" Path=/; Max-Age=0"), "the login cookie is single use"
    assert "Secure; HttpOnly; SameSite=Lax" in sc[SESSION][1]
    assert prov.token_calls[-1]["grant_type"] == "authorization_code"

    r = requests.get(gw.url + "/app/page", timeout=5,
                     headers={"Cookie": f"a=1; {SESSION}={sc[SESSION][0]}; b=2", "Authorization": "Bearer forged"})
    assert r.status_code == 200 and r.text == "page"
    seen = upstream.requests[-1]
    assert seen.header("X-Auth-Subject") == "alice"
    assert seen.header("X-User-Email") == "alice@example.test"
    assert seen.header_all("Cookie") == ["a=1; b=2"]
    assert seen.header("Authorization") is None, "no access token kept without forward_access_token"


def test_hostile_callbacks_are_refused_without_reaching_the_provider(site, upstream):
    gw, prov = site()
    r, login = begin(gw)
    code, q = prov.authorize(r.headers["Location"])
    name, sealed = next(iter(login.items()))
    state = q["state"]
    forged_state = state[:16] + ("A" if state[16] != "A" else "B") + state[17:]
    raw = bytearray(base64.urlsafe_b64decode(sealed + "=" * (-len(sealed) % 4)))
    raw[20] ^= 1
    tampered = base64.urlsafe_b64encode(bytes(raw)).rstrip(b"=").decode()
    cases = [
        ({"code": code, "state": state[:15]}, login, 400, "invalid login state"),
        ({"code": code, "state": "Z" * 43}, login, 400, "login expired, please retry"),
        ({"code": code, "state": state}, {}, 400, "login expired, please retry"),
        ({"code": code, "state": forged_state}, login, 400, "invalid login state"),
        ({"code": code, "state": state}, {name: tampered}, 400, "invalid login state"),
        ({"code": code, "state": state}, {name: sealed[:-10]}, 400, "invalid login state"),
        ({"code": code, "state": state, "error": "access_denied"}, login, 401, "login failed"),
        ({"state": state}, login, 400, "missing authorization code"),
        ({"code": "x" * 4097, "state": state}, login, 400, "missing authorization code"),
    ]
    for query, cookies, status, message in cases:
        r = callback(gw, query, cookies)
        assert (r.status_code, r.json()["error"]) == (status, message), (query, cookies)
        assert SESSION not in set_cookies(r)
    assert prov.token_calls == []
    r = requests.post(gw.url + "/oauth2/callback", timeout=5)
    assert (r.status_code, r.headers["Allow"]) == (405, "GET")

    # The genuine callback still works once; replaying it with the same cookie reaches the
    # provider, which refuses the used code: 401, and no session.
    assert callback(gw, {"code": code, "state": state}, login).status_code == 302
    r = callback(gw, {"code": code, "state": state}, login)
    assert (r.status_code, r.json()["error"]) == (401, "login failed")
    assert SESSION not in set_cookies(r)
    assert not any(s.path == "/oauth2/callback" for s in upstream.requests)


@pytest.mark.parametrize("claims,status", [
    ({"nonce": "other"}, 401),
    ({"aud": ["gw", "other"]}, 401),
    ({"aud": ["gw", "other"], "azp": "gw"}, 302),
    ({"azp": "someone-else"}, 401),
    ({"sub": ""}, 401),
    ({"iss": "https://evil.example"}, 401),
])
def test_id_token_checks(site, claims, status):
    gw, prov = site()
    prov.id_claims = claims
    r, login = begin(gw)
    code, q = prov.authorize(r.headers["Location"])
    r = callback(gw, {"code": code, "state": q["state"]}, login)
    assert r.status_code == status, r.text
    assert (SESSION in set_cookies(r)) == (status == 302)


def test_session_too_large_for_cookies(site):
    gw, prov = site(forward_access_token=True)
    prov.access_token = "a" * 15000  # sealed with the rest, more than five cookies of 3,800 bytes
    r, login = begin(gw)
    code, q = prov.authorize(r.headers["Location"])
    r = callback(gw, {"code": code, "state": q["state"]}, login)
    assert (r.status_code, r.json()["error"]) == (500, "cannot store session")
    assert SESSION not in set_cookies(r)
    gw.wait_line(lambda l: '"msg":"cannot store session"' in l)


def test_token_endpoint_trouble_is_temporary_and_refusal_is_final(site):
    gw, prov = site()
    for answer, status, message in [(web.json_response({"error": "temporarily_unavailable"}, status=503), 503,
                                     "identity provider unavailable"),
                                    (web.json_response({"error": "invalid_grant"}, status=400), 401, "login failed")]:
        prov.token_answer = lambda form, a=answer: a
        r, login = begin(gw)
        code, q = prov.authorize(r.headers["Location"])
        r = callback(gw, {"code": code, "state": q["state"]}, login)
        assert (r.status_code, r.json()["error"]) == (status, message)


def test_no_open_redirect_and_login_cookie_flood(site):
    gw, prov = site()
    # A return path that would leave the site never comes back from the callback.
    for target in ["/app/..%2F..%2F%2Fevil.example", "/app/page?next=//evil.example"]:
        r = requests.get(gw.url + target, headers=NAV, allow_redirects=False, timeout=5)
        if r.status_code != 302 or not r.headers["Location"].startswith(prov.idp.issuer):
            assert not r.headers.get("Location", "/").startswith("//")
            continue
        login = {k: v for k, (v, a) in set_cookies(r).items() if k.startswith(LOGIN)}
        code, q = prov.authorize(r.headers["Location"])
        cb = callback(gw, {"code": code, "state": q["state"]}, login)
        loc = cb.headers["Location"]
        assert loc.startswith("/") and not loc.startswith("//") and "\\" not in loc, loc

    # Five logins in progress are kept; a sixth starts afresh and deletes them.
    pending = {}
    for _ in range(5):
        _, login = begin(gw, cookies=pending)
        pending.update(login)
    r, login = begin(gw, cookies=pending)
    sc = set_cookies(r)
    deleted = {k for k, (v, a) in sc.items() if "Max-Age=0" in a}
    assert deleted == set(pending)
    # A flood of junk login cookies does the same and still logs in.
    junk = {f"{LOGIN}{i:016d}": "x" * 40 for i in range(30)}
    r, login = begin(gw, cookies=junk)
    assert {k for k, (v, a) in set_cookies(r).items() if "Max-Age=0" in a} == set(junk)


def test_requests_without_a_usable_session(site):
    gw, prov = site()
    _, session = log_in(gw, prov)
    bad = session[SESSION][:-4] + ("AAAA" if not session[SESSION].endswith("AAAA") else "BBBB")
    for headers, status in [({"Accept": "application/json"}, 401),
                            ({"Sec-Fetch-Mode": "cors", "Accept": "text/html"}, 401),
                            ({**NAV, "Cookie": f"{SESSION}={bad}"}, 302),
                            ({"Cookie": f"{SESSION}={bad}"}, 401),
                            ({"Cookie": f"{SESSION}_1={session[SESSION]}"}, 401),
                            ({"Cookie": f"{LOGIN}x={session[SESSION]}"}, 401)]:
        r = requests.get(gw.url + "/app/page", headers=headers, allow_redirects=False, timeout=5)
        assert r.status_code == status, headers
    r = requests.post(gw.url + "/app/page", headers=NAV, allow_redirects=False, timeout=5)
    assert r.status_code == 401


def test_logout_ends_the_session_at_the_provider(site):
    gw, prov = site()
    _, session = log_in(gw, prov)
    r = requests.get(gw.url + "/oauth2/logout", allow_redirects=False, timeout=5,
                     headers={"Cookie": f"{SESSION}={session[SESSION]}; {LOGIN}abc=1"})
    assert r.status_code == 303
    assert r.headers["Location"] == prov.idp.issuer + "/logout?client_id=gw"
    sc = set_cookies(r)
    assert sc[SESSION][1].startswith(" Path=/; Max-Age=0") and LOGIN + "abc" in sc
    r = requests.put(gw.url + "/oauth2/logout", timeout=5)
    assert (r.status_code, r.headers["Allow"]) == (405, "GET, POST")


def test_expiring_access_token_is_refreshed_once_for_concurrent_requests(site, upstream):
    gw, prov = site(forward_access_token=True)
    prov.expires_in = 20  # within the 30 s margin: the next request refreshes
    _, session = log_in(gw, prov)
    prov.refresh_delay = 0.5
    hdr = {"Cookie": f"{SESSION}={session[SESSION]}"}
    with concurrent.futures.ThreadPoolExecutor(3) as ex:
        rs = list(ex.map(lambda _: requests.get(gw.url + "/app/page", headers=hdr, timeout=10), range(3)))
    assert [r.status_code for r in rs] == [200, 200, 200]
    refreshes = [c for c in prov.token_calls if c["grant_type"] == "refresh_token"]
    assert len(refreshes) == 1 and refreshes[0]["refresh_token"] == "rt-1"
    assert all(SESSION in set_cookies(r) for r in rs), "every answer carries the rewritten session"
    assert all(s.header("Authorization") == "Bearer at-refreshed" for s in upstream.requests[-3:])
    # A later request with the old cookie reuses the outcome without asking again.
    r = requests.get(gw.url + "/app/page", headers=hdr, timeout=10)
    assert r.status_code == 200
    assert len([c for c in prov.token_calls if c["grant_type"] == "refresh_token"]) == 1
    # The new cookie needs no refresh.
    fresh = set_cookies(r)[SESSION][0]
    r = requests.get(gw.url + "/app/page", headers={"Cookie": f"{SESSION}={fresh}"}, timeout=10)
    assert r.status_code == 200 and SESSION not in set_cookies(r)


def test_refresh_trouble_is_retried_and_refusal_ends_the_session(site):
    gw, prov = site(forward_access_token=True)
    prov.expires_in = 20
    _, session = log_in(gw, prov)
    hdr = {"Cookie": f"{SESSION}={session[SESSION]}"}
    refreshes = lambda: len([c for c in prov.token_calls if c["grant_type"] == "refresh_token"])  # noqa: E731
    prov.token_answer = lambda form: web.json_response({"error": "temporarily_unavailable"}, status=503)
    for n in (1, 2):
        r = requests.get(gw.url + "/app/page", headers=hdr, timeout=10)
        assert r.status_code == 503 and SESSION not in set_cookies(r)
        assert refreshes() == n, "an unavailable outcome is not reused"
    prov.token_answer = lambda form: web.json_response({"error": "invalid_grant"}, status=400)
    r = requests.get(gw.url + "/app/page", headers=hdr, allow_redirects=False, timeout=10)
    assert r.status_code == 401
    r = requests.get(gw.url + "/app/page", headers={**hdr, **NAV}, allow_redirects=False, timeout=10)
    assert r.status_code == 302 and r.headers["Location"].startswith(prov.idp.issuer + "/authorize?")
    assert refreshes() == 3, "a refusal is reused for the same refresh token"


def test_bearer_tokens_on_an_oidc_route(site, upstream):
    gw, prov = site(allow_bearer=True, audience="api")
    token = prov.idp.token("k1", sub="svc-9")
    r = requests.get(gw.url + "/app/page", headers={"Authorization": "Bearer " + token}, timeout=5)
    assert r.status_code == 200 and upstream.requests[-1].header("X-Auth-Subject") == "svc-9"
    assert upstream.requests[-1].header("Authorization") is None
    r = requests.get(gw.url + "/app/page", headers={"Authorization": "Bearer x.y.z"}, timeout=5)
    assert r.status_code == 401 and "invalid_token" in r.headers["WWW-Authenticate"]
    r = requests.get(gw.url + "/app/page", timeout=5)
    assert (r.status_code, r.headers["WWW-Authenticate"]) == (401, 'Bearer realm="vorn"')


def seal(secret, purpose, name, plaintext):
    """Seals a cookie value as the gateway does (HKDF-SHA-256 per secret and purpose,
    AES-256-GCM with the cookie name as associated data): cookies a test makes itself. The key
    label is fixed for good: every cookie in a browser depends on it, so this breaks if it moves."""
    import os
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"",
               info=b"vorn oidc cookie " + purpose.encode()).derive(secret.encode())
    nonce = os.urandom(12)
    raw = nonce + AESGCM(key).encrypt(nonce, plaintext.encode(), name.encode())
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def test_cookies_sealed_outside_the_gateway(site, upstream):
    import json
    gw, prov = site(session_secrets=["n" * 40, "s" * 40])
    now = int(time.time())

    def session_cookie(secret="s" * 40, purpose="session", **fields):
        body = {"v": 1, "sub": "bob", "exp": now + 600, "c": {"email": "bob@x"}, **fields}
        return {SESSION: seal(secret, purpose, SESSION, json.dumps(body))}

    # A session sealed under the older secret still opens (rotation) ...
    r = requests.get(gw.url + "/app/page", headers={"Cookie": cookie_header(session_cookie())}, timeout=5)
    assert r.status_code == 200 and upstream.requests[-1].header("X-User-Email") == "bob@x"
    # ... but not one sealed for logins, under an unknown secret, expired, of another
    # version or without a subject.
    for cookies in [session_cookie(purpose="login"), session_cookie(secret="x" * 40), session_cookie(exp=now - 1),
                    session_cookie(v=2), session_cookie(sub="")]:
        r = requests.get(gw.url + "/app/page", headers={"Cookie": cookie_header(cookies)}, timeout=5)
        assert r.status_code == 401, cookies

    # A login state whose sealed expiry has passed is refused even though its cookie is there.
    state = "S" * 43
    name = LOGIN + state[:16]
    expired = {"s": state, "n": "n", "v": "v" * 43, "r": "/app/page", "e": now - 1}
    r = callback(gw, {"code": "c", "state": state}, {name: seal("n" * 40, "login", name, json.dumps(expired))})
    assert (r.status_code, r.json()["error"]) == (400, "invalid login state")
    assert prov.token_calls == []


def test_identical_blocks_share_one_callback(gateway, upstream, idp):
    prov = Provider(idp)
    upstream.route("/one/x", lambda req: web.Response(text="one"))
    upstream.route("/two/x", lambda req: web.Response(text="two"))
    block = {"type": "oidc", "provider": "corp", "redirect_url": "https://app.example.test/cb",
             "session_secrets": ["s" * 40]}
    auth = [{"name": "auth", "config": {"auth": block}}]
    gw = gateway({
        "identity_providers": [{"name": "corp", "issuer": idp.issuer, "allow_http": True, "client_id": "gw",
                                "client_secret": "s3cret"}],
        "services": [{"name": "app", "url": upstream.url, "routes": [
            {"name": "one", "paths": ["/one/"], "plugins": auth},
            {"name": "two", "paths": ["/two/"], "plugins": auth}]}],
    })
    wait_until(lambda: requests.get(gw.url + "/two/x", headers=NAV, allow_redirects=False, timeout=5).status_code == 302,
               15, interval=0.1, what="a login redirect")
    r = requests.get(gw.url + "/two/x", headers=NAV, allow_redirects=False, timeout=5)
    login = {k: v for k, (v, a) in set_cookies(r).items() if k.startswith(LOGIN)}
    code, q = prov.authorize(r.headers["Location"])
    r = requests.get(gw.url + "/cb?" + urllib.parse.urlencode({"code": code, "state": q["state"]}),
                     headers={"Cookie": cookie_header(login)}, allow_redirects=False, timeout=5)
    assert r.status_code == 302 and r.headers["Location"] == "/two/x"
    session = {SESSION: set_cookies(r)[SESSION][0]}
    for path, text in (("/one/x", "one"), ("/two/x", "two")):
        r = requests.get(gw.url + path, headers={"Cookie": cookie_header(session)}, timeout=5)
        assert (r.status_code, r.text) == (200, text)
    # The callback answers as its own endpoint in the metrics.
    assert '"_oidc_callback"' in requests.get(gw.admin_url + "/metrics", timeout=5).text


def test_refresh_finishes_for_others_when_its_request_goes_away(site, upstream):
    gw, prov = site(forward_access_token=True)
    prov.expires_in = 20
    _, session = log_in(gw, prov)
    prov.refresh_delay = 1.0
    hdr = {"Cookie": f"{SESSION}={session[SESSION]}"}
    with pytest.raises(requests.exceptions.ReadTimeout):
        requests.get(gw.url + "/app/page", headers=hdr, timeout=0.3)
    r = requests.get(gw.url + "/app/page", headers=hdr, timeout=10)
    assert r.status_code == 200 and upstream.requests[-1].header("Authorization") == "Bearer at-refreshed"
    assert len([c for c in prov.token_calls if c["grant_type"] == "refresh_token"]) == 1


def test_sessions_survive_reloads_until_their_secret_is_removed(site):
    import json
    import signal
    gw, prov = site()
    _, session = log_in(gw, prov)
    hdr = {"Cookie": cookie_header(session)}

    def reload_with(secrets, n):
        gw.block["session_secrets"] = secrets
        doc = {**gw.doc, "server": {"listen": gw.listen}}
        gw.config_path.write_text(json.dumps(doc))
        gw.proc.send_signal(signal.SIGHUP)
        wait_until(lambda: len(gw.records("config reloaded")) >= n, what=f"reload {n}")

    reload_with(["n" * 40, "s" * 40], 1)  # a new secret in front: the old one still opens
    r = requests.get(gw.url + "/app/page", headers=hdr, timeout=5)
    assert r.status_code == 200
    _, fresh = log_in(gw, prov)  # sealed under the new secret
    reload_with(["n" * 40], 2)  # the old secret removed
    assert requests.get(gw.url + "/app/page", headers=hdr, timeout=5).status_code == 401
    assert requests.get(gw.url + "/app/page", headers={"Cookie": cookie_header(fresh)}, timeout=5).status_code == 200
