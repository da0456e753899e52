#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Usage: fuzz/make_seeds.py   (from anywhere; needs python3-jwt and python3-cryptography)
The keys in fuzz/keys/ exist only to sign seed tokens for fuzz_jwt, whose verifiers hold the
public halves; they are made once when absent. Tokens are issued at 1700000000, the clock
fuzz_jwt runs at.
"""
import json
import os
import shutil

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")
NOW = 1700000000


def seeds(target, items):
    d = os.path.join(CORPUS, target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for name, data in items.items():
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def crlf(text):
    return text.replace("\n", "\r\n")


seeds("fuzz_h1_request", {
    "get": crlf("GET /users?id=7&x=%20y HTTP/1.1\nHost: api.example.test\nUser-Agent: curl/7.88\n"
                "Accept: */*\n\n"),
    "post-length": crlf("POST /orders HTTP/1.1\nHost: api.example.test:8080\nContent-Type: application/json\n"
                        "Content-Length: 13\n\n") + '{"item": "a"}',
    "chunked": crlf("PUT /upload HTTP/1.1\nHost: h\nTransfer-Encoding: chunked\nTrailer: X-Sum\n\n"
                    "5\nhello\n0\nX-Sum: 1\n\n"),
    "expect": crlf("POST /big HTTP/1.1\nHost: h\nContent-Length: 100000\nExpect: 100-continue\n\n"),
    "upgrade": crlf("GET /chat HTTP/1.1\nHost: h\nConnection: keep-alive, Upgrade\nUpgrade: websocket\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\nSec-WebSocket-Version: 13\n\n"),
    "http10-keepalive": crlf("HEAD / HTTP/1.0\nConnection: keep-alive\nX-Drop: 1\nConnection: X-Drop\n\n"),
    "absolute-form": crlf("GET http://api.example.test/a/../b%2Fc?q HTTP/1.1\nHost: api.example.test\n\n"),
    "options-star": crlf("OPTIONS * HTTP/1.1\nHost: h\n\n"),
    "connect": crlf("CONNECT api.example.test:443 HTTP/1.1\nHost: api.example.test:443\n\n"),
    "pipelined": crlf("\nGET /a HTTP/1.1\nHost: h\n\nGET /b HTTP/1.1\nHost: h\nConnection: close\n\n"),
})

seeds("fuzz_h1_chunked", {
    "simple": crlf("5\nhello\n6\n world\n0\n\n"),
    "extensions": crlf("4;name=value;q=\"quoted ext\"\nwiki\n5 ; ext\npedia\n0;last\n\n"),
    "trailers": crlf("a\n0123456789\n0\nX-Checksum: abc\nServer-Timing: db;dur=53\n\n"),
    "hex-upper": crlf("1A\nabcdefghijklmnopqrstuvwxyz\n00\n\n"),
    "empty": crlf("0\n\n"),
    "binary": b"3\r\n\x00\xff\r\r\n0\r\n\r\n",
})

seeds("fuzz_h1_response", {
    "length": crlf("HTTP/1.1 200 OK\nContent-Type: text/plain\nContent-Length: 5\n\n") + "hello",
    "chunked": crlf("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\nTrailer: X-Sum\n\n5\nhello\n0\n\n"),
    "close": crlf("HTTP/1.0 200 OK\nServer: old\n\nbody until close"),
    "keepalive-10": crlf("HTTP/1.0 204 No Content\nConnection: keep-alive\n\n"),
    "interim": crlf("HTTP/1.1 100 Continue\n\nHTTP/1.1 103 Early Hints\nLink: </s.css>; rel=preload\n\n"
                    "HTTP/1.1 201 Created\nLocation: /o/1\nContent-Length: 0\n\n"),
    "switching": crlf("HTTP/1.1 101 Switching Protocols\nConnection: Upgrade\nUpgrade: websocket\n\n"),
    "not-modified": crlf("HTTP/1.1 304 Not Modified\nETag: \"x\"\nContent-Length: 99\n\n"),
    "no-reason": crlf("HTTP/1.1 404 \nConnection: close, X-Hop\nX-Hop: a\n\n"),
})

CLAIMS = {"sub": "alice", "iss": "https://issuer.test", "aud": "api", "iat": NOW, "exp": NOW + 3600,
          "scope": "read write"}
seeds("fuzz_claims", {
    "token": json.dumps(CLAIMS),
    "arrays": json.dumps({"sub": "bob", "aud": ["api", "web"], "scp": ["a", "b"], "roles": ["x", 1, True],
                          "nbf": NOW - 10, "exp": "1700003600"}),
    "escapes": '{"sub":"\\u00e9l\\ud83d\\ude00\\ud800","email":"a\\"b@c","admin":true,"n":null}',
    "numbers": '{"exp":1.7e9,"iat":1700000000.123456789,"nbf":-1,"big":123456789012345678901234567890}',
    "nested": '{"sub":"c","tenant":{"id":7,"tags":[{"k":"v"}]},"sub":"last"}',
    "null": "null",
})

# Keys for the token seeds.
keys = os.path.join(HERE, "keys")
os.makedirs(keys, exist_ok=True)


def load_or_make(name, make):
    path = os.path.join(keys, name)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(make().private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


ec_key = load_or_make("ec-p256.pem", lambda: ec.generate_private_key(ec.SECP256R1()))
rsa_key = load_or_make("rsa-2048.pem", lambda: rsa.generate_private_key(public_exponent=65537, key_size=2048))
S1 = "fuzz-secret-one-0123456789abcdef"
S2 = "fuzz-secret-two-0123456789abcdef"
src = dict(CLAIMS)
del src["aud"]
seeds("fuzz_jwt", {
    "hs256": jwt.encode(CLAIMS, S1, algorithm="HS256"),
    "hs256-second-secret": jwt.encode(dict(CLAIMS, roles=["admin"]), S2, algorithm="HS256"),
    "hs256-expired": jwt.encode(dict(CLAIMS, exp=NOW - 100), S1, algorithm="HS256"),
    "hs384": jwt.encode(CLAIMS, S1, algorithm="HS384"),
    "es256-static": jwt.encode({"sub": "svc", "nbf": NOW}, ec_key, algorithm="ES256"),
    "es256-kid": jwt.encode(src, ec_key, algorithm="ES256", headers={"kid": "ec-1"}),
    "rs256-kid": jwt.encode(src, rsa_key, algorithm="RS256", headers={"kid": "rsa-1"}),
    "ps256-kid": jwt.encode(dict(src, scp=["a", "b"]), rsa_key, algorithm="PS256", headers={"kid": "rsa-1"}),
    "none": jwt.encode(CLAIMS, None, algorithm="none"),
    "bad-signature": jwt.encode(CLAIMS, S1, algorithm="HS256")[:-4] + "AAAA",
})

# Configuration documents: the examples and the end-to-end suite's documents, plus small ones
# for expansion and the validation errors.
cfg = {}
for rel in ["examples/minimal.json", "examples/gateway.json", "tests/e2e/data/full-document.json",
            "tests/e2e/data/every-fault.json"]:
    with open(os.path.join(ROOT, rel), "rb") as f:
        cfg[os.path.basename(rel)] = f.read()
cfg["env"] = ('{"server":{"listen":":${PORT}"},"services":[{"name":"s","url":"${UPSTREAM}",'
              '"routes":[{"name":"r","paths":["/a/{id}","/b/*"],"headers":{"X-K":"${SECRET}"}}]}]}')
cfg["unset-env"] = '{"services":[{"name":"s","url":"${NOPE}","routes":[]}]}'
cfg["bad-values"] = ('{"server":{"listen":"nope","read_header_timeout":"-1s","max_body_bytes":"1ZB"},'
                     '"services":[{"name":"s","url":"ftp://x","routes":[{"name":"r","paths":["a"]}]}]}')
seeds("fuzz_config", cfg)

for name, key in [("ec", ec_key), ("rsa", rsa_key)]:
    pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    with open(os.path.join(keys, name + ".pub.pem"), "wb") as f:
        f.write(pem)
