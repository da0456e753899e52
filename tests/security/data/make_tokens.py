#!/usr/bin/python3
"""Keys and tokens for the token verifier tests, made with PyJWT and cryptography.

Usage: make_tokens.py OUTDIR
Writes PEM files (public keys, a certificate, a private key) and tokens.txt, one token per
line as "name token". Claims are issued at NOW (1700000000) and expire an hour later.
"""
import base64
import datetime
import hashlib
import hmac
import json
import os
import sys

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID

NOW = 1700000000
SECRET_A = b"a" * 32 + b"-first-secret"
SECRET_B = b"b" * 32 + b"-second-secret"
CLAIMS = {"sub": "alice", "iss": "https://issuer.test", "aud": "api", "iat": NOW,
          "exp": NOW + 3600, "scope": "read write"}

out = sys.argv[1]
tokens = []


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def spki(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def add(name, token):
    tokens.append(f"{name} {token}")


def raw_hs(header_text, payload_text, secret=SECRET_A, digest=hashlib.sha256):
    """HS token over exact header and payload texts (no re-serialisation)."""
    signing = b64(header_text.encode()) + "." + b64(payload_text.encode())
    return signing + "." + b64(hmac.new(secret, signing.encode(), digest).digest())


rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
rsa_small = rsa.generate_private_key(public_exponent=65537, key_size=1024)
ec_keys = {"ES256": ec.generate_private_key(ec.SECP256R1()),
           "ES384": ec.generate_private_key(ec.SECP384R1()),
           "ES512": ec.generate_private_key(ec.SECP521R1())}
ed_key = ed25519.Ed25519PrivateKey.generate()

write("rsa.pem", spki(rsa_key))
write("rsa_pkcs1.pem", rsa_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                          serialization.PublicFormat.PKCS1))
write("rsa1024.pem", spki(rsa_small))
write("ec256.pem", spki(ec_keys["ES256"]))
write("ec384.pem", spki(ec_keys["ES384"]))
write("ec521.pem", spki(ec_keys["ES512"]))
write("ed25519.pem", spki(ed_key))
write("rsa_private.pem", rsa_key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "issuer.test")])
when = datetime.datetime(2020, 1, 1)
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
        .public_key(rsa_key.public_key()).serial_number(7)
        .not_valid_before(when).not_valid_after(when + datetime.timedelta(days=1))
        .sign(rsa_key, hashes.SHA256()))
write("rsa_cert.pem", cert.public_bytes(serialization.Encoding.PEM))
write("secrets.txt", SECRET_A + b"\n" + SECRET_B + b"\n")

# Valid tokens, one per algorithm.
for alg in ("RS256", "RS384", "RS512", "PS256", "PS384", "PS512"):
    add(alg, jwt.encode(CLAIMS, rsa_key, algorithm=alg, headers={"kid": "rsa-1"}))
for alg, key in ec_keys.items():
    add(alg, jwt.encode(CLAIMS, key, algorithm=alg, headers={"kid": "ec-" + alg}))
add("EdDSA", jwt.encode(CLAIMS, ed_key, algorithm="EdDSA", headers={"kid": "ed-1"}))
for alg in ("HS256", "HS384", "HS512"):
    add(alg, jwt.encode(CLAIMS, SECRET_A, algorithm=alg))
add("HS256-secret-b", jwt.encode(CLAIMS, SECRET_B, algorithm="HS256"))

# Algorithm confusion and unsigned tokens.
add("none", jwt.encode(CLAIMS, None, algorithm="none"))
pub_pem = spki(rsa_key)
head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
body = b64(json.dumps(CLAIMS).encode())
add("HS256-rsa-pem-secret",
    head + "." + body + "." + b64(hmac.new(pub_pem, f"{head}.{body}".encode(), hashlib.sha256).digest()))

# ECDSA signature forms: DER instead of r||s, zero r and s, one byte short or long.
es = jwt.encode(CLAIMS, ec_keys["ES256"], algorithm="ES256", headers={"kid": "ec-ES256"}).split(".")
signing = f"{es[0]}.{es[1]}".encode()
der = ec_keys["ES256"].sign(signing, ec.ECDSA(hashes.SHA256()))
r, s = decode_dss_signature(der)
raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")
add("ES256-der", f"{es[0]}.{es[1]}.{b64(der)}")
add("ES256-zero", f"{es[0]}.{es[1]}.{b64(bytes(64))}")
add("ES256-63", f"{es[0]}.{es[1]}.{b64(raw[:63])}")
add("ES256-65", f"{es[0]}.{es[1]}.{b64(raw + bytes(1))}")
order = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
add("ES256-s-order", f"{es[0]}.{es[1]}.{b64(raw[:32] + order.to_bytes(32, 'big'))}")

# RSA-PSS with a salt other than the hash length.
ps = jwt.encode(CLAIMS, rsa_key, algorithm="PS256", headers={"kid": "rsa-1"}).split(".")
signing = f"{ps[0]}.{ps[1]}".encode()
for label, salt in (("0", 0), ("max", padding.PSS.MAX_LENGTH)):
    sig = rsa_key.sign(signing, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=salt),
                       hashes.SHA256())
    add(f"PS256-salt-{label}", f"{ps[0]}.{ps[1]}.{b64(sig)}")

# HMAC signatures cut short or left out.
hs = jwt.encode(CLAIMS, SECRET_A, algorithm="HS256").split(".")
mac = hmac.new(SECRET_A, f"{hs[0]}.{hs[1]}".encode(), hashlib.sha256).digest()
add("HS256-truncated", f"{hs[0]}.{hs[1]}.{b64(mac[:16])}")
add("HS256-empty-sig", f"{hs[0]}.{hs[1]}.")

# Header parameters, over exact header texts (signed with secret A so only the header decides).
payload = json.dumps(CLAIMS)
headers = {
    "hdr-crit-empty": '{"alg":"HS256","crit":[]}',
    "hdr-jwk-null": '{"alg":"HS256","jwk":null}',
    "hdr-b64-false": '{"alg":"HS256","b64":false}',
    "hdr-jku-empty": '{"alg":"HS256","jku":""}',
    "hdr-jku-url": '{"alg":"HS256","jku":"https://keys.test/jwks"}',
    "hdr-x5u-url": '{"alg":"HS256","x5u":"https://keys.test/cert"}',
    "hdr-JKU-upper": '{"alg":"HS256","JKU":"https://keys.test/jwks"}',
    "hdr-jwk-kelvin": '{"alg":"HS256","jw\u212a":{}}',
    "hdr-typ-JWT": '{"alg":"HS256","typ":"JWT"}',
    "hdr-typ-AT+JWT": '{"alg":"HS256","typ":"AT+JWT"}',
    "hdr-typ-app": '{"alg":"HS256","typ":"application/at+JWT"}',
    "hdr-typ-other": '{"alg":"HS256","typ":"application/json"}',
    "hdr-typ-number": '{"alg":"HS256","typ":5}',
    "hdr-alg-later-wins": '{"alg":"none","ALG":"HS256"}',
    "hdr-alg-null": '{"alg":"HS256","alg":null}',
    "hdr-kid-257": '{"alg":"HS256","kid":"' + "k" * 257 + '"}',
    "hdr-array": '["HS256"]',
    "hdr-trailing": '{"alg":"HS256"} {}',
}
for label, text in headers.items():
    add(label, raw_hs(text, payload))
add("payload-padded", head + "." + body + "=." +
    b64(hmac.new(SECRET_A, f"{head}.{body}=".encode(), hashlib.sha256).digest()))
add("payload-not-json", raw_hs('{"alg":"HS256"}', "not json"))
add("payload-null", raw_hs('{"alg":"HS256"}', "null"))
add("payload-expired", raw_hs('{"alg":"HS256"}', json.dumps(dict(CLAIMS, exp=NOW - 31))))
add("payload-no-exp", raw_hs('{"alg":"HS256"}', json.dumps({k: v for k, v in CLAIMS.items() if k != "exp"})))
add("payload-other-iss", raw_hs('{"alg":"HS256"}', json.dumps(dict(CLAIMS, iss="https://other.test"))))
add("payload-aud-list", raw_hs('{"alg":"HS256"}', json.dumps(dict(CLAIMS, aud=["web", "api"]))))
add("payload-aud-mixed", raw_hs('{"alg":"HS256"}', json.dumps(dict(CLAIMS, aud=["api", 5]))))

# Key-source tokens with a long kid (RS256, valid signature).
add("RS256-kid-257", jwt.encode(CLAIMS, rsa_key, algorithm="RS256", headers={"kid": "k" * 257}))
add("RS256-kid-256", jwt.encode(CLAIMS, rsa_key, algorithm="RS256", headers={"kid": "k" * 256}))
add("HS256-kid-rsa", jwt.encode(CLAIMS, SECRET_A, algorithm="HS256", headers={"kid": "rsa-1"}))

write("tokens.txt", ("\n".join(tokens) + "\n").encode())
