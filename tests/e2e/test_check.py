"""`vorn check`: which file is checked, the ok line, the invalid report and the server
certificate check with real certificates."""

import datetime
import subprocess
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from conftest import REPO, service

DEFAULT_PATH = "/etc/gateway/gateway.json"


def ok_line(path, services, routes, handoff="external", consumers=0, providers=0):
    return (f"{path}: ok (ssl_handoff {handoff}, {services} services, {routes} routes, "
            f"{consumers} consumers, {providers} identity providers)\n")


@pytest.mark.parametrize("name,counts", [("minimal.json", (1, 1, 0, 0)), ("gateway.json", (5, 10, 1, 0))])
def test_examples_pass(vorn, name, counts):
    services, routes, consumers, providers = counts
    path = f"examples/{name}"
    # The example's credentials are made on the machine that runs it, as the run script does.
    subprocess.run(["bash", "scripts/demo-credentials.sh"], cwd=REPO, check=True)
    key = (REPO / "examples/keys/demo-api-key").read_text()
    r = vorn.run("check", path, cwd=REPO, env={"DEMO_API_KEY": key})
    assert (r.rc, r.out, r.err) == (0, ok_line(path, services, routes, consumers=consumers, providers=providers), "")


def test_the_full_document_builds(vorn):
    # Every auth type (the OIDC login included), identity providers, client certificates and
    # transformers: the whole document is built, not only validated.
    path = "tests/e2e/data/full-document.json"
    r = vorn.run("check", path, cwd=REPO)
    assert (r.rc, r.out, r.err) == (0, ok_line(path, 6, 11, consumers=2, providers=1), "")


def test_routes_are_summed_over_services(vorn):
    path = vorn.write({"services": [
        service("a", {"one": ["/a/1"], "two": ["/a/2"], "three": ["/a/3"]}),
        service("b", {"one": ["/b/1", "/b/one"], "two": ["/b/2"]}),
    ]})
    r = vorn.run("check", str(path), "ignored", "args")
    assert (r.rc, r.out, r.err) == (0, ok_line(path, 2, 5), "")


def test_invalid_document_lists_every_problem(vorn):
    path = vorn.write({
        "server": {"max_concurrency": -1, "max_header_bytes": 512},
        "services": [{"name": "a", "routes": []}],
    })
    r = vorn.run("check", str(path))
    assert r.rc == 1 and r.out == ""
    assert r.err == (f"{path}: invalid\n"
                     "server.max_concurrency must be >= 1\n"
                     "server.max_header_bytes must be between 1KiB and 1MiB\n"
                     "service a: url or targets is required\n"
                     "service a: at least one route is required\n")


def test_path_choice(vorn):
    if Path(DEFAULT_PATH).exists():
        pytest.skip(f"{DEFAULT_PATH} exists on this machine")
    good = vorn.write({"services": [service("a", {"r": ["/"]})]})
    missing = (f"{DEFAULT_PATH}: invalid\n"
               f"reading config: open {DEFAULT_PATH}: No such file or directory\n")
    cases = [
        # (arguments after check, CONFIG_PATH or None, expected rc, stdout, stderr)
        ([], None, 1, "", missing),
        ([], "", 1, "", missing),
        ([], str(good), 0, ok_line(good, 1, 1), ""),
        ([""], str(good), 1, "", missing),  # an empty argument does not fall back to CONFIG_PATH
        ([str(good)], "/nonexistent.json", 0, ok_line(good, 1, 1), ""),
    ]
    for args, config_path, rc, out, err in cases:
        env = {} if config_path is None else {"CONFIG_PATH": config_path}
        r = vorn.run("check", *args, env=env)
        assert (r.rc, r.out, r.err) == (rc, out, err), (args, config_path)


def test_check_ignores_other_process_settings(vorn):
    path = vorn.write({"services": [service("a", {"r": ["/"]})]})
    r = vorn.run("check", str(path), env={"LOG_LEVEL": "verbose", "DRAIN_DELAY": "x"})
    assert (r.rc, r.out) == (0, ok_line(path, 1, 1))


# Certificates generated for each test: a CA, a leaf signed by it, and unrelated keys.

def _key():
    return ec.generate_private_key(ec.SECP256R1())


def _cert(subject_key, subject, issuer_key, issuer, ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder()
         .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
         .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
         .public_key(subject_key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(minutes=5))
         .not_valid_after(now + datetime.timedelta(days=1))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    return b.sign(issuer_key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)


def _key_pem(key, password=None):
    enc = (serialization.BestAvailableEncryption(password) if password
           else serialization.NoEncryption())
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, enc)


@pytest.fixture
def certs(tmp_path):
    ca_key, leaf_key = _key(), _key()
    ca = _cert(ca_key, "test ca", ca_key, "test ca", True)
    leaf = _cert(leaf_key, "localhost", ca_key, "test ca", False)
    files = {
        "leaf.pem": leaf,
        "chain.pem": leaf + ca,
        "key.pem": _key_pem(leaf_key),
        "other-key.pem": _key_pem(_key()),
        "encrypted-key.pem": _key_pem(leaf_key, b"secret"),
        "garbage.pem": b"-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n",
        "garbage-key.pem": b"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n",
        "empty.pem": b"",
    }
    d = tmp_path / "tls"
    d.mkdir()
    for name, data in files.items():
        (d / name).write_bytes(data)
    return d


def _tls_doc(cert, key):
    return {"server": {"tls": {"cert_file": str(cert), "key_file": str(key)}},
            "services": [service("a", {"r": ["/"]})]}


@pytest.mark.parametrize("cert,key", [("leaf.pem", "key.pem"), ("chain.pem", "key.pem")])
def test_internal_tls_pair_ok(vorn, certs, cert, key):
    path = vorn.write(_tls_doc(certs / cert, certs / key))
    r = vorn.run("check", str(path))
    assert (r.rc, r.out, r.err) == (0, ok_line(path, 1, 1, handoff="internal"), "")


@pytest.mark.parametrize("cert,key,reason", [
    ("leaf.pem", "missing-key.pem", "open {key}: No such file or directory"),
    ("missing.pem", "key.pem", "open {cert}: No such file or directory"),
    ("leaf.pem", "other-key.pem", "private key in {key} does not match the certificate in {cert}"),
    ("chain.pem", "other-key.pem", "private key in {key} does not match the certificate in {cert}"),
    ("empty.pem", "key.pem", "no PEM certificate in {cert}"),
    ("key.pem", "key.pem", "no PEM certificate in {cert}"),
    ("leaf.pem", "empty.pem", "no PEM private key in {key}"),
    ("leaf.pem", "leaf.pem", "no PEM private key in {key}"),
    ("garbage.pem", "key.pem", "parsing certificate 1 in {cert}: "),
    ("leaf.pem", "garbage-key.pem", "parsing private key in {key}: "),
    # An encrypted key is refused, never prompted for (stdin is closed; a prompt would hang).
    ("leaf.pem", "encrypted-key.pem", "private key in {key} is encrypted"),
])
def test_internal_tls_pair_invalid(vorn, certs, cert, key, reason):
    cert, key = certs / cert, certs / key
    path = vorn.write(_tls_doc(cert, key))
    r = vorn.run("check", str(path), timeout=20)
    assert r.rc == 1 and r.out == ""
    head = f"{path}: invalid\nserver.tls: " + reason.format(cert=cert, key=key)
    assert r.err.startswith(head), r.err
    assert r.err.endswith("\n") and r.err.count("\n") == 2, r.err


def test_every_kind_of_fault_is_reported_in_check_order(vorn):
    """Faults in the server, consumers, providers, global plugins, service plugins, routes,
    templates and path patterns, plus both cross-checks: one line each, in check order."""
    path = REPO / "tests/e2e/data/every-fault.json"
    r = vorn.run("check", str(path))
    assert (r.rc, r.out) == (1, "")
    assert r.err == f"""{path}: invalid
server.max_concurrency must be >= 1
consumers[0]: name must be 1-64 letters, digits, '.', '_' or '-'
consumer bad name: api keys must be 24 to 512 characters
identity provider idp: issuer must use https (set allow_http for an in-cluster provider)
identity provider idp: client_id and client_secret go together
plugins: auth must be configured on a service or route
plugins: rate-limiting needs second, minute or hour
service a.plugins: cors must be configured globally
service a.plugins: cors origin "*" cannot be combined with credentials
service a.plugins: oidc needs client_id and client_secret on provider idp
service a.plugins: session_secrets must be at least 32 bytes
service a.routes[1]: method "get" is not allowed
service a.routes[1]: {{id}} is not a wildcard of path "/users/{{name}}"
service a.routes[1]: {{id}} is not a wildcard of path "/cb"
routes: path "/users/{{name}}": pattern "/users/{{name}}" conflicts with pattern "/users/{{id}}": /users/{{name}} matches the same requests as /users/{{id}}
oidc path "/cb" is also routed by a/r2
service a.plugins: rename_headers target "X-Sub" is a claim header
"""
