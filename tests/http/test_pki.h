// Certificates made for a test run (a root, an intermediate, server and client leaves, a
// foreign authority), written as PEM files into a temporary directory.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "http/tls.h"

namespace vorn::http {
namespace {

namespace fs = std::filesystem;

// --- certificates made for the test run ---

struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// Issues a P-256 certificate for `cn`, signed by `issuer`, or self-signed when `issuer` is null;
// CA certificates get only basic constraints, while leaves also get a DNS name equal to `cn` and,
// when given, an extended key usage.
inline KeyCert makeCert(const char* cn, const KeyCert* issuer, bool ca, const char* eku = nullptr) {
  // Shared by every call, so each certificate made in the process gets its own serial number.
  static long serial = 1;
  KeyCert kc{EVP_EC_gen("P-256"), X509_new()};
  X509* x = kc.cert;
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from 300 seconds before now until 86400 seconds (one day) after.
  X509_gmtime_adj(X509_getm_notBefore(x), -300);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, kc.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer the issuer name is the certificate's own subject, which is what makes roots
  // self-signed.
  X509_set_issuer_name(x, X509_get_subject_name(issuer != nullptr ? issuer->cert : x));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->cert : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // For example, "localhost" becomes "DNS:localhost".
  if (!ca) add(NID_subject_alt_name, fmt::format("DNS:{}", cn).c_str());
  if (eku != nullptr) add(NID_ext_key_usage, eku);
  // Signed with the issuer's key, or with the certificate's own new key when there is no issuer.
  X509_sign(x, issuer != nullptr ? issuer->key : kc.key, EVP_sha256());
  return kc;
}

// Every certificate, key and chain file of the run, in one temporary directory.
class PKI {
 public:
  PKI() {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / fmt::format("vorn-tls-test-{}", ::getpid());
    fs::create_directories(dir_);
    // Each issuer is made before the certificates it signs: "second" hangs directly off the root,
    // and the client and foreign CAs are separate roots.
    root = makeCert("test root", nullptr, true);
    inter = makeCert("test intermediate", &root, true);
    server = makeCert("localhost", &inter, false, "serverAuth");
    second = makeCert("second.example", &root, false, "serverAuth");
    clientCA = makeCert("client ca", nullptr, true);
    client = makeCert("client one", &clientCA, false, "clientAuth");
    foreignCA = makeCert("foreign ca", nullptr, true);
    foreign = makeCert("foreign client", &foreignCA, false, "clientAuth");
    write("root.pem", {root.cert});
    // Leaf first, then the intermediate, so a client that trusts only root.pem can still build the
    // chain.
    write("server-chain.pem", {server.cert, inter.cert});
    writeKey("server-key.pem", server.key);
    write("second.pem", {second.cert});
    writeKey("second-key.pem", second.key);
    write("client.pem", {client.cert});
    writeKey("client-key.pem", client.key);
    write("foreign.pem", {foreign.cert});
    writeKey("foreign-key.pem", foreign.key);
  }
  // Frees all eight key and certificate pairs; the error_code overload of remove_all keeps a
  // failed removal from throwing out of the destructor.
  ~PKI() {
    for (auto* kc : {&root, &inter, &server, &second, &clientCA, &client, &foreignCA, &foreign}) {
      X509_free(kc->cert);
      EVP_PKEY_free(kc->key);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  KeyCert root, inter, server, second, clientCA, client, foreignCA, foreign;

 private:
  // Appends the certificates to one PEM file in the order given.
  void write(const char* name, std::initializer_list<X509*> certs) {
    FILE* f = std::fopen(path(name).c_str(), "w");
    for (X509* c : certs) PEM_write_X509(f, c);
    std::fclose(f);
  }
  void writeKey(const char* name, EVP_PKEY* k) {
    FILE* f = std::fopen(path(name).c_str(), "w");
    // The key is written without encryption, so it loads with no passphrase.
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  fs::path dir_;
};

// DER bytes of a certificate, used to compare the certificates a peer presented with the ones made
// here.
inline std::string der(X509* x) {
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

// A certificate of the run with its key, loaded as the server loads its own.
inline std::shared_ptr<const Certificate> LoadCert(const PKI& pki, const char* cert, const char* key) {
  // A load failure becomes a test failure, and the caller gets null instead of a certificate.
  auto c = Certificate::Load(pki.path(cert), pki.path(key));
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// A server configuration serving the "localhost" chain (null on failure, reported).
inline std::shared_ptr<TLSServerConfig> LocalhostServerConfig(const PKI& pki) {
  auto c = TLSServerConfig::New();
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return nullptr;
  (*c)->SetCertificate(LoadCert(pki, "server-chain.pem", "server-key.pem"));
  return *c;
}

}  // namespace
}  // namespace vorn::http
