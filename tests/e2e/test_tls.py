"""TLS on the test server (--tls CERT KEY) with real clients: ALPN h2 and HTTP/1.1 with curl, a
client without ALPN, old versions and CBC-only suites refused, and a certificate replaced at
run time (files rewritten, SIGHUP) presented on the next handshake."""

import json
import signal
import socket
import ssl
import subprocess

import pytest
import trustme

from http_server import http_server  # noqa: F401  (fixture)


@pytest.fixture
def ca():
    return trustme.CA()


@pytest.fixture
def tls_files(tmp_path, ca):
    """Writes a certificate chain for localhost and its key; returns (cert, key, ca file)."""
    cert, key, ca_file = tmp_path / "cert.pem", tmp_path / "key.pem", tmp_path / "ca.pem"
    _write_cert(ca.issue_cert("localhost", "127.0.0.1"), cert, key)
    ca.cert_pem.write_to_path(str(ca_file))
    return cert, key, ca_file


def _write_cert(leaf, cert, key):
    cert.write_bytes(b"".join(blob.bytes() for blob in leaf.cert_chain_pems))
    key.write_bytes(leaf.private_key_pem.bytes())


def _client_context(ca_file=None, alpn=None):
    ctx = ssl.create_default_context(cafile=str(ca_file)) if ca_file else ssl._create_unverified_context()
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def _handshake(srv, ctx):
    """Opens a TLS connection to the server; returns the wrapped socket."""
    raw = socket.create_connection((srv.host, srv.port), timeout=10)
    try:
        return ctx.wrap_socket(raw, server_hostname="localhost")
    except BaseException:
        raw.close()
        raise


def _curl(srv, ca_file, *args):
    port = srv.port
    p = subprocess.run(["curl", "-sS", "--max-time", "10", "--cacert", str(ca_file),
                        "--resolve", f"localhost:{port}:127.0.0.1", *args,
                        "-w", "\n%{http_version}", f"https://localhost:{port}/headers"],
                       capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    body, _, version = p.stdout.decode().rpartition("\n")
    return json.loads(body), version


@pytest.mark.parametrize("flag,version,alpn,proto", [
    ("--http2", "2", "h2", "HTTP/2.0"),
    ("--http1.1", "1.1", "http/1.1", "HTTP/1.1"),
])
def test_curl_over_tls(http_server, tls_files, flag, version, alpn, proto):
    cert, key, ca_file = tls_files
    srv = http_server(["--tls", str(cert), str(key)])
    got, http_version = _curl(srv, ca_file, flag)
    assert http_version == version
    assert (got["alpn"], got["proto"], got["scheme"]) == (alpn, proto, "https")
    assert got["tls_version"] == "TLSv1.3"


def test_client_without_alpn_is_served_http11(http_server, tls_files):
    cert, key, ca_file = tls_files
    srv = http_server(["--tls", str(cert), str(key)])
    with _handshake(srv, _client_context(ca_file)) as s:
        assert s.selected_alpn_protocol() is None
        s.sendall(b"GET /headers HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head
    got = json.loads(body)
    assert (got["alpn"], got["proto"]) == ("", "HTTP/1.1")


@pytest.mark.filterwarnings("ignore:ssl.TLSVersion:DeprecationWarning")
def test_old_versions_and_cbc_suites_are_refused(http_server, tls_files):
    cert, key, ca_file = tls_files
    srv = http_server(["--tls", str(cert), str(key)])

    # A TLS 1.1 client (the lowest security level lets this client offer it at all).
    ctx = _client_context()
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.minimum_version = ssl.TLSVersion.TLSv1
    ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    with pytest.raises(ssl.SSLError):
        _handshake(srv, ctx).close()
    srv.wait_stderr("unsupported protocol")

    # A TLS 1.2 client offering only CBC suites.
    p = subprocess.run(["openssl", "s_client", "-connect", srv.addr, "-servername", "localhost",
                        "-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert p.returncode != 0, p.stdout
    srv.wait_stderr("no shared cipher")

    # The same client with an AEAD suite gets through.
    p = subprocess.run(["openssl", "s_client", "-connect", srv.addr, "-servername", "localhost",
                        "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    assert b"Cipher is ECDHE-" in p.stdout and b"GCM-SHA256" in p.stdout


def test_certificate_replaced_at_run_time(http_server, tls_files, ca):
    cert, key, ca_file = tls_files
    srv = http_server(["--tls", str(cert), str(key)])
    ctx = _client_context(ca_file)

    def presented():
        with _handshake(srv, ctx) as s:
            return s.getpeercert(binary_form=True)

    def leaf_on_disk():
        return ssl.PEM_cert_to_DER_cert(cert.read_text().split("-----END CERTIFICATE-----")[0]
                                        + "-----END CERTIFICATE-----\n")

    first = presented()
    assert first == leaf_on_disk()

    # A connection opened before the change keeps working on the certificate it got.
    before = _handshake(srv, ctx)
    _write_cert(ca.issue_cert("localhost", "127.0.0.1"), cert, key)
    srv.signal(signal.SIGHUP)
    srv.wait_stderr("certificate reloaded")
    second = presented()
    assert second != first
    assert second == leaf_on_disk()
    with before:
        before.sendall(b"GET /headers HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        assert before.recv(12) == b"HTTP/1.1 200"
