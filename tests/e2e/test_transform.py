"""Request and response transformation through the real binary: new paths from templates,
header rules in their order, query re-encoding, JSON member edits with an exact length over
HTTP/1.1 and h2c, the bodies left alone, the 502 answers with their logged reasons, and
wildcard values that try to change the structure of what goes upstream (path escapes, header
injection)."""

import gzip
import http.client
import json
import socket
from types import SimpleNamespace

import pytest
import requests
from aiohttp import web

from gateway_proc import gateway  # noqa: F401  (fixture)
from h2_client import H2Client
from test_exchange_faults import read_head
from upstream import scripted, upstream  # noqa: F401  (fixtures)

JSON_RULES = {"remove_json": ["secret"], "rename_json": {"a": "b"}, "add_json": {"c": {"k": [1, 2]}},
              "add_headers": {"X-Resp": "yes"}}


def req_t(**cfg):
    return {"name": "request-transformer", "config": cfg}


def resp_t(**cfg):
    return {"name": "response-transformer", "config": cfg}


def document(url, h2c=False):
    routes = [
        {"name": "items", "paths": ["/items/{id}"], "plugins": [
            req_t(replace_uri="/api/items/{id}", add_headers={"X-Item": "id={id}"})]},
        {"name": "files", "paths": ["/files/{rest...}"], "plugins": [
            req_t(replace_uri="/store/{rest}", add_headers={"X-File": "{rest}"})]},
        {"name": "hdr", "paths": ["/hdr/"], "plugins": [
            req_t(remove_headers=["x-both", "X-Gone"], add_headers={"X-Both": "added", "X-Forwarded-Host": "set.example"},
                  rename_headers={"X-From": "X-To"})]},
        {"name": "query", "paths": ["/query/{id}"], "plugins": [
            req_t(remove_query=["drop"], rename_query={"old": "new"}, add_query={"id": "{id} x"})]},
        {"name": "json", "paths": ["/json/"], "plugins": [resp_t(**JSON_RULES)]},
        {"name": "small", "paths": ["/small/"], "plugins": [resp_t(remove_json=["x"], max_json_bytes=32)]},
        {"name": "echoid", "paths": ["/echoid/{id}"], "plugins": [resp_t(add_headers={"X-Id": "{id}"})]},
    ]
    doc = {"services": [{"name": "app", "url": url, "routes": routes}]}
    if h2c:
        doc["server"] = {"h2c": True}
    return doc


def get(gw, path, proto="h1", method="GET", headers=None):
    """(status, headers with lower-case names, body) over HTTP/1.1 or h2c."""
    if proto == "h1":
        r = requests.request(method, gw.url + path, headers=headers, timeout=10)
        return r.status_code, {k.lower(): v for k, v in r.headers.items()}, r.content
    c = H2Client(SimpleNamespace(host="127.0.0.1", port=gw.port))
    try:
        sid = c.request(path, method=method, extra=[(k.lower(), v) for k, v in (headers or {}).items()])
        status, hdrs, body, _ = c.response(sid)
        return status, hdrs, body
    finally:
        c.close()


def json_answer(body, ctype="application/json", **headers):
    return lambda req: web.Response(body=body.encode() if isinstance(body, str) else body,
                                    headers={"Content-Type": ctype, **headers})


async def chunked_json(req):
    resp = web.StreamResponse(headers={"Content-Type": "application/json"})
    resp.enable_chunked_encoding()
    await resp.prepare(req)
    for part in (b'{"keep": true,', b' "secret": 1}'):
        await resp.write(part)
    await resp.write_eof()
    return resp


@pytest.fixture
def tgw(gateway, upstream):
    return gateway(document(upstream.url))


# ---- request side ----

@pytest.mark.parametrize("path,upstream_raw,header", [
    ("/items/42?z=1&a=2", "/api/items/42?z=1&a=2", "id=42"),  # no query rule: the query as sent
    # A single-segment value stays one segment of data: no query, fragment or escape.
    ("/items/a%3Fb%23c%25d", "/api/items/a%3Fb%23c%25d", "id=a?b#c%d"),
    ("/items/caf%C3%A9%20x?q", "/api/items/caf%C3%A9%20x?q", "id=caf\u00c3\u00a9 x"),
    # A catch-all keeps its separators; each segment is escaped on its own.
    ("/files/a/b%3Fc/%23", "/store/a/b%3Fc/%23", None),
    ("/files/", "/store/", None),
])
@pytest.mark.parametrize("proto", ["h1", "h2"])
def test_new_paths_keep_wildcard_values_as_data(gateway, upstream, proto, path, upstream_raw, header):
    gw = gateway(document(upstream.url, h2c=proto == "h2"))
    status, _, _ = get(gw, path, proto)
    assert status == 404  # the recording upstream has no such route
    seen = upstream.requests[-1]
    assert seen.raw_path == upstream_raw
    if header is not None:
        assert seen.header("X-Item") == header


@pytest.mark.parametrize("path", ["/items/a%0D%0AX-Evil:%201", "/items/a%7Fb", "/items/tab%09",
                                  "/items/a%2Fb", "/items/%2E%2E", "/files/a/%2E%2E/b", "/echoid/a%0Ab"])
def test_values_that_would_change_structure_never_reach_a_template(tgw, upstream, path):
    # Control bytes, encoded separators and dot segments are refused at the front door, so a
    # template never sees them (the template code drops such header values on its own too).
    with socket.create_connection(("127.0.0.1", tgw.port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        head, _ = read_head(s)
    assert head.startswith(b"HTTP/1.1 400"), head
    assert upstream.requests == []


def test_header_rules_run_remove_rename_add_in_order(tgw, upstream):
    requests.get(tgw.url + "/hdr/x", headers={"X-Both": "client", "X-Gone": "1", "X-From": "moved",
                                               "X-To": "replaced"}, timeout=10)
    seen = upstream.requests[-1]
    assert seen.header_all("X-Both") == ["added"]
    assert seen.header("X-Gone") is None and seen.header("X-From") is None
    assert seen.header_all("X-To") == ["moved"]
    # The transformation runs after the gateway's own forwarding headers, so it can set them.
    assert seen.header("X-Forwarded-Host") == "set.example"


@pytest.mark.parametrize("query,expect", [
    ("b=1&a=2", "a=2&b=1&id=7+x"),
    ("drop=1&old=o1&new=n&old=o2&id=client", "id=7+x&new=o1&new=o2"),
    ("a=%zz&b=x;y&c=%2F+d", "c=%2F+d&id=7+x"),  # malformed pairs are dropped, the rest re-encoded
    ("", "id=7+x"),
])
def test_query_rules_reencode_the_whole_query(tgw, upstream, query, expect):
    conn = http.client.HTTPConnection("127.0.0.1", tgw.port, timeout=10)  # sends the target as written
    conn.request("GET", "/query/7" + ("?" + query if query else ""))
    assert conn.getresponse().status == 404
    conn.close()
    assert upstream.requests[-1].raw_path == "/query/7?" + expect


# ---- response side ----

EDITED = '{"keep":1,"n":{"deep": [1, 2]},"c":{"k":[1,2]}}'
# (upstream body, content type, what the client gets, edited)
JSON_CASES = [
    ('{"keep": 1, "secret": "s", "n": {"deep": [1, 2]}, "secret": 2}', "application/json", EDITED, True),
    ('{"b":1,"a":2}', "application/json", '{"b":2,"c":{"k":[1,2]}}', True),
    ('{"a":1}', "application/problem+json", '{"b":1,"c":{"k":[1,2]}}', True),
    ('{"a":1}', "application/json; charset=utf-8", '{"b":1,"c":{"k":[1,2]}}', True),
    ('{"x\\u00e9\\"y":1}', "application/json", '{"x\u00e9\\"y":1,"c":{"k":[1,2]}}', True),
    ('[{"secret": 1}]', "application/json", '[{"secret": 1}]', False),
    ('{"secret": 1} {"more": 2}', "application/json", '{"secret": 1} {"more": 2}', False),
    ('{"secret": 1', "application/json", '{"secret": 1', False),
    ('{"secret": 1}', "text/plain", '{"secret": 1}', False),
    ('{"secret": 1}', "text/json", '{"secret": 1}', False),
]


@pytest.mark.parametrize("proto", ["h1", "h2"])
def test_json_members_are_edited_with_an_exact_length(gateway, upstream, proto):
    gw = gateway(document(upstream.url, h2c=proto == "h2"))
    for i, (body, ctype, want, edited) in enumerate(JSON_CASES):
        upstream.route(f"/json/{i}", json_answer(body, ctype, ETag='"v1"', Digest="sha-256=x"))
        status, hdrs, got = get(gw, f"/json/{i}", proto)
        assert status == 200 and got.decode() == want, (i, got)
        assert hdrs["content-length"] == str(len(want.encode())), i
        assert hdrs["x-resp"] == "yes"
        assert ("etag" in hdrs) is not edited and ("digest" in hdrs) is not edited, (i, hdrs)
    # A body of unknown length is read whole and sent with its length.
    upstream.route("/json/chunked", chunked_json)
    status, hdrs, got = get(gw, "/json/chunked", proto)
    assert got == b'{"keep":true,"c":{"k":[1,2]}}' and hdrs["content-length"] == str(len(got))
    assert "transfer-encoding" not in hdrs
    # JSON rules ask the upstream for an uncompressed answer.
    get(gw, "/json/0", proto, headers={"Accept-Encoding": "gzip"})
    assert upstream.requests[-1].header("Accept-Encoding") is None


@pytest.mark.parametrize("method,status", [("HEAD", 200), ("GET", 204), ("GET", 304)])
def test_answers_without_a_body_are_left_alone(tgw, upstream, method, status):
    upstream.route("/json/nobody", lambda req: web.Response(
        status=status, headers={"Content-Type": "application/json", "ETag": '"v1"'},
        body=b'{"secret": 1}' if status == 200 else None))
    r = requests.request(method, tgw.url + "/json/nobody", timeout=10)
    assert r.status_code == status and r.content == b""
    assert r.headers["ETag"] == '"v1"' and r.headers["X-Resp"] == "yes"
    if method == "HEAD":
        assert r.headers["Content-Length"] == "13"


def chunked_answer(body):
    return lambda req: _chunks(req, body)


async def _chunks(req, body):
    resp = web.StreamResponse(headers={"Content-Type": "application/json"})
    resp.enable_chunked_encoding()
    await resp.prepare(req)
    await resp.write(body)
    await resp.write_eof()
    return resp


@pytest.mark.parametrize("proto", ["h1", "h2"])
def test_bodies_that_cannot_be_edited_are_bad_gateways(gateway, upstream, proto):
    gw = gateway(document(upstream.url, h2c=proto == "h2"))
    exact = b'{"x":1,"keep":"' + b"k" * 15 + b'"}'
    assert len(exact) == 32
    over = exact[:-2] + b'k"}'
    upstream.route("/small/exact", json_answer(exact))
    upstream.route("/small/over", json_answer(over))
    upstream.route("/small/over-chunked", chunked_answer(over))
    upstream.route("/json/gzip", json_answer(gzip.compress(b'{"secret":1}'), **{"Content-Encoding": "gzip"}))
    status, hdrs, got = get(gw, "/small/exact", proto)
    assert status == 200 and got == b'{"keep":"' + b"k" * 15 + b'"}'
    cases = [("/small/over", "response-transformer: JSON body over max_json_bytes"),
             ("/small/over-chunked", "response-transformer: JSON body over max_json_bytes"),
             ("/json/gzip", "response-transformer: JSON body is content-encoded")]
    for i, (path, reason) in enumerate(cases):
        rid = f"bad-{proto}-{i}"
        status, hdrs, got = get(gw, path, proto, headers={"X-Request-Id": rid})
        assert status == 502 and json.loads(got) == {"error": "bad gateway", "request_id": rid}
        rec = gw.access(rid)
        assert rec["status"] == 502 and rec["upstream_error"] == reason


# ---- hostile upstreams ----

HOSTILE = [
    # Announces more than it sends, then hangs up.
    (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":", "close"),
    # Resets the connection in the middle of a chunked body.
    (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":",
     "reset"),
    # Announces less than it sends: the rest is not read as part of the body.
    (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}{\"b\":2}", "close"),
]


@pytest.mark.parametrize("proto", ["h1", "h2"])
@pytest.mark.parametrize("answer,end", HOSTILE)
def test_hostile_upstreams_never_pass_a_broken_json_body(gateway, scripted, proto, answer, end):
    def script(c, record):
        read_head(c)
        c.sendall(answer)
        if end == "reset":
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        c.close()
    up = scripted(script)
    gw = gateway(document(up.url, h2c=proto == "h2"))
    rid = f"hostile-{proto}"
    status, hdrs, got = get(gw, "/json/x", proto, headers={"X-Request-Id": rid})
    if b"Content-Length: 7" in answer:
        assert status == 200 and got == b'{"b":1,"c":{"k":[1,2]}}'
        assert hdrs["content-length"] == str(len(got))
    else:
        assert status == 502 and json.loads(got)["error"] == "bad gateway"
        assert gw.access(rid)["upstream_error"]
    assert requests.get(gw.url + "/_health", timeout=5).text == "ok"
