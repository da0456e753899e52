"""Client certificates through the real binary, with certificates and revocation lists made by
cryptography for the run: the handshake modes (optional, require) with no certificate and
with every kind of bad certificate, over HTTP/1.1 and HTTP/2 with curl; the identity and
"cert_" claim headers of mtls routes; consumers matched by name, DNS name, URI, e-mail and
key pin, and an ambiguous match refused; certificates forwarded by a load balancer in every
format, believed only from trusted peers and never passed upstream; a reload that revokes a
certificate."""

import datetime
import hashlib
import json
import subprocess
import urllib.parse
from types import SimpleNamespace

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from aiohttp import web

from gateway_proc import gateway  # noqa: F401  (fixture)
from procs import wait_until
from upstream import upstream as plain_upstream  # noqa: F401  (fixture)

NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


class Issued:
    def __init__(self, cert, key):
        self.cert, self.key = cert, key

    def pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM).decode()

    def der(self):
        return self.cert.public_bytes(serialization.Encoding.DER)


def issue(cn, issuer=None, ca=False, eku=(ExtendedKeyUsageOID.CLIENT_AUTH,), not_before=NOW - DAY,
          not_after=NOW + DAY, serial=None, sans=(), org=None):
    key = ec.generate_private_key(ec.SECP256R1())
    attrs = ([x509.NameAttribute(NameOID.ORGANIZATION_NAME, org)] if org else []) + [
        x509.NameAttribute(NameOID.COMMON_NAME, cn)]
    name = x509.Name(attrs)
    b = (x509.CertificateBuilder().subject_name(name)
         .issuer_name(issuer.cert.subject if issuer else name)
         .public_key(key.public_key()).serial_number(serial or x509.random_serial_number())
         .not_valid_before(not_before).not_valid_after(not_after)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                          content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, encipher_only=False,
                                          decipher_only=False), critical=True)
    elif eku:
        b = b.add_extension(x509.ExtendedKeyUsage(list(eku)), critical=False)
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(list(sans)), critical=False)
    return Issued(b.sign(issuer.key if issuer else key, hashes.SHA256()), key)


def crl(issuer, serials, signer=None):
    b = (x509.CertificateRevocationListBuilder().issuer_name(issuer.cert.subject)
         .last_update(NOW - DAY).next_update(NOW - datetime.timedelta(hours=1)))  # stale: still used
    for s in serials:
        b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(s)
                                      .revocation_date(NOW - DAY).build())
    return b.sign((signer or issuer).key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    root = issue("mtls root", ca=True)
    inter = issue("mtls intermediate", root, ca=True)
    foreign = issue("foreign root", ca=True)
    foreign_inter = issue("foreign intermediate", foreign, ca=True)
    server_root = issue("server root", ca=True)
    server = issue("localhost", server_root, eku=(ExtendedKeyUsageOID.SERVER_AUTH,),
                   sans=[x509.DNSName("localhost")])
    leaves = {
        "alice": issue("alice", root, org="Example", sans=[x509.DNSName("alice.example")]),
        "bob": issue("bob", inter, sans=[x509.DNSName("bob.example")]),
        "dave": issue("dave", root, sans=[x509.UniformResourceIdentifier("spiffe://example/dave")]),
        "erin": issue("erin", root, sans=[x509.RFC822Name("erin@example.com")]),
        "pinned": issue("pinned", root),
        "carol": issue("carol", root),
        "anon": issue("anon", root),
        "nobody": issue("nobody", root, sans=[x509.UniformResourceIdentifier("spiffe://example/nobody")]),
        "expired": issue("expired", root, not_before=NOW - 3 * DAY, not_after=NOW - DAY),
        "notyet": issue("notyet", root, not_before=NOW + DAY, not_after=NOW + 2 * DAY),
        "serverusage": issue("serverusage", root, eku=(ExtendedKeyUsageOID.SERVER_AUTH,)),
        "revoked": issue("revoked", root, serial=0x7e57),
        "stranger": issue("stranger", foreign),
        "understranger": issue("understranger", foreign_inter),
    }
    chains = {"bob": [inter], "understranger": [foreign_inter]}
    files = {}
    for name, leaf in leaves.items():
        cert, key = d / f"{name}.pem", d / f"{name}-key.pem"
        cert.write_text(leaf.pem() + "".join(i.pem() for i in chains.get(name, [])))
        key.write_bytes(leaf.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        files[name] = (cert, key)
    (d / "ca.pem").write_text(root.pem())
    (d / "server-ca.pem").write_text(server_root.pem())
    (d / "server.pem").write_text(server.pem())
    (d / "server-key.pem").write_bytes(server.key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    # The root's list revokes "revoked"; a list under the root's name signed by a stranger
    # revoking alice is ignored.
    (d / "crl.pem").write_bytes(crl(root, [0x7e57]) + crl(root, [leaves["alice"].cert.serial_number], foreign))
    pin = hashlib.sha256(leaves["pinned"].cert.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)).hexdigest()
    return SimpleNamespace(dir=d, root=root, inter=inter, leaves=leaves, chains=chains, files=files, pin=pin)


@pytest.fixture
def upstream(plain_upstream):
    for path in ("/any/x", "/members/x", "/open/x"):
        plain_upstream.route(path, lambda req: web.Response(text="ok"))
    return plain_upstream


def auth(**block):
    return {"name": "auth", "config": {"auth": block}}


CLAIMS = {"cert_cn": "X-Cert-Cn", "cert_uri": "X-Cert-Uri", "cert_dns": "X-Cert-Dns", "cert_email": "X-Cert-Email",
          "cert_serial": "X-Cert-Serial", "cert_fingerprint": "X-Cert-Fingerprint",
          "cert_subject": "X-Cert-Subject", "cert_spki_sha256": "X-Cert-Spki", "consumer": "X-Consumer"}


def document(pki, url, server):
    return {
        "server": server,
        "consumers": [
            {"name": "alice", "certificates": [{"common_name": "alice"}], "metadata": {"team": "blue"}},
            {"name": "bob", "certificates": [{"dns_name": "BOB.example"}], "groups": ["partners"]},
            {"name": "dave", "certificates": [{"uri": "spiffe://example/dave"}]},
            {"name": "erin", "certificates": [{"email": "ERIN@example.com"}]},
            {"name": "pinned", "certificates": [{"spki_sha256": pki.pin}]},
            {"name": "carol-1", "certificates": [{"common_name": "carol"}]},
            {"name": "carol-2", "certificates": [{"common_name": "zed"}, {"common_name": "carol"}]},
        ],
        "services": [{"name": "app", "url": url, "routes": [
            {"name": "any", "paths": ["/any/"], "plugins": [auth(type="mtls", claim_headers=CLAIMS)]},
            {"name": "members", "paths": ["/members/"], "plugins": [
                auth(type="mtls", consumers=["alice"], consumer_groups=["partners"])]},
            {"name": "open", "paths": ["/open/"]},
        ]}],
    }


def internal(pki, mode):
    return {"tls": {"cert_file": str(pki.dir / "server.pem"), "key_file": str(pki.dir / "server-key.pem")},
            "client_tls": {"ca_file": str(pki.dir / "ca.pem"), "crl_file": str(pki.dir / "crl.pem"), "mode": mode}}


def curl(pki, gw, path, cert=None, proto="--http1.1", headers=(), tls=True):
    args = ["curl", "-sS", "--max-time", "10", proto, "-o", "-", "-w", "\n%{http_code} %{http_version}"]
    for h in headers:
        args += ["-H", h]
    if tls:
        args += ["--cacert", str(pki.dir / "server-ca.pem"), "--resolve", f"localhost:{gw.port}:127.0.0.1"]
        if cert:
            args += ["--cert", str(pki.files[cert][0]), "--key", str(pki.files[cert][1])]
        url = f"https://localhost:{gw.port}{path}"
    else:
        url = f"{gw.url}{path}"
    p = subprocess.run(args + [url], capture_output=True, timeout=30)
    if p.returncode != 0:
        return None  # the handshake (or the connection) was refused
    body, _, tail = p.stdout.decode().rpartition("\n")
    status, version = tail.split()
    return int(status), version, body


BAD = ["stranger", "understranger", "expired", "notyet", "serverusage", "revoked"]


@pytest.mark.parametrize("mode", ["optional", "require"])
def test_handshake_modes(gateway, upstream, pki, mode):
    gw = gateway(document(pki, upstream.url, internal(pki, mode)))
    for proto, version in (("--http1.1", "1.1"), ("--http2", "2")):
        # Without a certificate: served in mode optional (but not by an mtls route), refused in require.
        got = curl(pki, gw, "/open/x", proto=proto)
        assert got == ((200, version, got[2]) if mode == "optional" else None), (proto, got)
        if mode == "optional":
            assert curl(pki, gw, "/any/x", proto=proto)[0] == 401
        # A certificate is verified whenever one is sent: every bad one ends the handshake.
        for name in BAD:
            assert curl(pki, gw, "/open/x", name, proto) is None, (proto, name)
        for name in ("alice", "bob"):
            assert curl(pki, gw, "/any/x", name, proto)[:2] == (200, version), (proto, name)


def test_identity_and_certificate_claims_reach_the_upstream(gateway, upstream, pki):
    gw = gateway(document(pki, upstream.url, internal(pki, "optional")))
    spoofed = ["X-Auth-Subject: mallory", "X-Cert-Cn: mallory", "X-Consumer: mallory"]
    for proto in ("--http1.1", "--http2"):
        assert curl(pki, gw, "/any/x", "alice", proto, spoofed)[0] == 200
        seen = upstream.requests[-1]
        alice = pki.leaves["alice"].cert
        want = {
            "X-Auth-Subject": "alice", "X-Consumer": "alice", "X-Cert-Cn": "alice", "X-Cert-Dns": "alice.example",
            "X-Cert-Serial": format(alice.serial_number, "x"),
            "X-Cert-Fingerprint": hashlib.sha256(pki.leaves["alice"].der()).hexdigest(),
            "X-Cert-Subject": "CN=alice,O=Example",
            "X-Cert-Spki": hashlib.sha256(alice.public_key().public_bytes(
                serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)).hexdigest(),
        }
        for h, v in want.items():
            assert seen.header_all(h) == [v], (proto, h)
        assert seen.header("X-Cert-Uri") is None and seen.header("X-Cert-Email") is None

    # Without a consumer the subject is the first URI name, else the common name.
    for name, subject, consumer in (("anon", "anon", None), ("nobody", "spiffe://example/nobody", None),
                                    ("dave", "dave", "dave")):
        assert curl(pki, gw, "/any/x", name)[0] == 200
        seen = upstream.requests[-1]
        assert (seen.header("X-Auth-Subject"), seen.header("X-Consumer")) == (subject, consumer)
    # The handshake's certificate, not a forwarded one, is what counts here.
    assert curl(pki, gw, "/any/x", "anon", headers=["X-Client-Cert: " + pki.leaves["alice"].pem().replace("\n", " ")])[0] == 200
    assert upstream.requests[-1].header("X-Auth-Subject") == "anon"


def test_consumer_matching_and_admission(gateway, upstream, pki):
    gw = gateway(document(pki, upstream.url, internal(pki, "optional")))
    cases = [  # certificate, status on /any/, subject there, status on /members/
        ("alice", 200, "alice", 200),     # common name
        ("bob", 200, "bob", 200),         # DNS name, other case; admitted by group
        ("dave", 200, "dave", 403),       # URI; not admitted
        ("erin", 200, "erin", 403),       # e-mail, other case
        ("pinned", 200, "pinned", 403),   # key pin
        ("anon", 200, "anon", 403),       # no consumer: its own subject, but no admission
        ("carol", 403, None, 403),        # two consumers match: refused everywhere
    ]
    for name, any_status, subject, members_status in cases:
        got = curl(pki, gw, "/any/x", name)
        assert got[0] == any_status, name
        if subject:
            assert upstream.requests[-1].header("X-Auth-Subject") == subject
        assert curl(pki, gw, "/members/x", name)[0] == members_status, name


def external(pki, trusted):
    return {"ssl_handoff": "external", "h2c": True, "trusted_proxies": [trusted], "max_header_bytes": 262144,
            "client_tls": {"ca_file": str(pki.dir / "ca.pem"), "crl_file": str(pki.dir / "crl.pem"),
                           "header": "x-client-cert"}}


def forwarded_formats(pki):
    def b64(i):
        import base64
        return base64.b64encode(i.der()).decode()

    bob, inter = pki.leaves["bob"], pki.inter
    bob_pem = bob.pem() + inter.pem()
    return {
        "url-encoded PEM": urllib.parse.quote(bob_pem, safe=""),
        "form-encoded PEM": urllib.parse.quote_plus(bob_pem, safe=""),
        "PEM on one line": bob_pem.replace("\n", " ").strip(),
        "base64 DER list": f"{b64(bob)},{b64(inter)}",
        "XFCC Cert and Chain": (f'By=spiffe://lb;Hash=00;Cert="{urllib.parse.quote(bob.pem(), safe="")}";'
                                f'Chain="{urllib.parse.quote(bob_pem, safe="")}";Subject="CN=bob"'),
    }


def test_forwarded_certificates_from_a_trusted_peer(gateway, upstream, pki):
    gw = gateway(document(pki, upstream.url, external(pki, "127.0.0.1/32")))
    import base64
    for proto in ("--http1.1", "--http2-prior-knowledge"):
        for fmt, value in forwarded_formats(pki).items():
            got = curl(pki, gw, "/any/x", proto=proto, headers=[f"X-Client-Cert: {value}"], tls=False)
            assert got[0] == 200, (proto, fmt)
            seen = upstream.requests[-1]
            assert (seen.header("X-Auth-Subject"), seen.header("X-Cert-Cn")) == ("bob", "bob"), (proto, fmt)
            assert seen.header("X-Client-Cert") is None  # never reaches the upstream
        refused = {
            "revoked": base64.b64encode(pki.leaves["revoked"].der()).decode(),
            "expired": base64.b64encode(pki.leaves["expired"].der()).decode(),
            "unknown authority": base64.b64encode(pki.leaves["stranger"].der()).decode(),
            "intermediate missing": base64.b64encode(pki.leaves["bob"].der()).decode(),
            "malformed": "Hash=00;By=spiffe://lb",
            "not base64": "@@@",
        }
        for what, value in refused.items():
            assert curl(pki, gw, "/any/x", proto=proto, headers=[f"X-Client-Cert: {value}"], tls=False)[0] == 401, what
        # Too long: refused unparsed (a valid value padded past 65,536 bytes). Over HTTP/1.1
        # only: curl does not send a header this large over HTTP/2.
        if proto == "--http1.1":
            long_value = forwarded_formats(pki)["PEM on one line"]
            long_value += " " * (65536 - len(long_value)) + "x"
            assert curl(pki, gw, "/any/x", proto=proto, headers=[f"X-Client-Cert: {long_value}"], tls=False)[0] == 401
        assert curl(pki, gw, "/any/x", proto=proto, tls=False)[0] == 401
        # An admitted consumer on the members route, through the trusted header.
        assert curl(pki, gw, "/members/x", proto=proto, headers=[
            "X-Client-Cert: " + base64.b64encode(pki.leaves["alice"].der()).decode()], tls=False)[0] == 200


def test_forwarded_certificates_from_an_untrusted_peer_are_ignored_and_dropped(gateway, upstream, pki):
    gw = gateway(document(pki, upstream.url, external(pki, "10.0.0.0/8")))
    for proto in ("--http1.1", "--http2-prior-knowledge"):
        for fmt, value in forwarded_formats(pki).items():
            hdr = [f"X-Client-Cert: {value}"]
            assert curl(pki, gw, "/any/x", proto=proto, headers=hdr, tls=False)[0] == 401, (proto, fmt)
            assert curl(pki, gw, "/open/x", proto=proto, headers=hdr, tls=False)[0] == 200
            assert upstream.requests[-1].header("X-Client-Cert") is None


def test_a_reload_with_a_new_revocation_list_refuses_the_next_handshake(gateway, upstream, pki, tmp_path):
    crl_path = tmp_path / "crl.pem"
    crl_path.write_bytes((pki.dir / "crl.pem").read_bytes())
    server = internal(pki, "require")
    server["client_tls"]["crl_file"] = str(crl_path)
    gw = gateway(document(pki, upstream.url, server), env={"RELOAD_INTERVAL": "100ms"})
    assert curl(pki, gw, "/any/x", "alice", "--http2")[0] == 200
    crl_path.write_bytes(crl(pki.root, [pki.leaves["alice"].cert.serial_number]))
    gw.wait_line(lambda l: '"msg":"config reloaded"' in l, timeout=10)
    wait_until(lambda: curl(pki, gw, "/any/x", "alice", "--http2") is None, 10, interval=0.1,
               what="alice refused after the reload")
    assert curl(pki, gw, "/any/x", "bob", "--http2")[0] == 200
