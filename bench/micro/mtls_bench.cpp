// Client certificates per request: FromHeader of a forwarded certificate (URL-encoded PEM of
// a leaf and its intermediate, as a load balancer sends it) cold (every value new: parse,
// chain building, revocation check against a CRL of 1,000 serials) and cached (the same
// value: one digest and one lookup); FromTLS of a handshake chain from the cache; and ByCert
// over 100 consumers matched by common name (the match last), with and without a key pin.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/strings.h"
#include "security/consumers.h"
#include "security/mtls.h"

namespace {

using namespace vorn;
namespace fs = std::filesystem;

struct kc {
  EVP_PKEY* key;
  X509* cert;
};

kc make(const char* cn, const kc* issuer, bool ca) {
  kc k{EVP_EC_gen("P-256"), X509_new()};
  static long serial = 5000;
  X509_set_version(k.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(k.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(k.cert), -300);
  X509_gmtime_adj(X509_getm_notAfter(k.cert), 86400);
  X509_set_pubkey(k.cert, k.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(k.cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer != nullptr ? issuer->cert : k.cert;
  X509_set_issuer_name(k.cert, X509_get_subject_name(iss));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, iss, k.cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* v) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v);
    X509_add_ext(k.cert, e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (!ca) add(NID_ext_key_usage, "clientAuth");
  X509_sign(k.cert, issuer != nullptr ? issuer->key : k.key, EVP_sha256());
  return k;
}

std::string pemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string derOf(X509* x) {
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

std::string urlEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// 100 consumers, each matched by a common name "client-<i>".
std::vector<config::Consumer> cnConsumers() {
  std::vector<config::Consumer> list;
  for (int i = 0; i < 100; ++i) {
    config::Consumer c;
    c.name = fmt::format("consumer-{}", i);
    c.certificates.emplace_back().common_name = fmt::format("client-{}", i);
    list.push_back(std::move(c));
  }
  return list;
}

struct fixture {
  std::shared_ptr<const security::ClientCerts> v;
  std::string header;  // URL-encoded PEM of leaf and intermediate
  std::vector<std::string> chainDER;
  std::shared_ptr<const security::Consumers> consumers;
  security::CertPtr leaf;
  std::string leafPin;

  fixture() {
    kc root = make("bench root", nullptr, true);
    kc inter = make("bench intermediate", &root, true);
    kc leafKC = make("client-99", &inter, false);
    fs::path dir = fs::temp_directory_path() / fmt::format("vorn-mtls-bench-{}", ::getpid());
    fs::create_directories(dir);
    std::string ca = (dir / "ca.pem").string(), crlPath = (dir / "crl.pem").string();
    FILE* f = std::fopen(ca.c_str(), "w");
    PEM_write_X509(f, root.cert);
    std::fclose(f);
    // A list of 1,000 revoked serials from the intermediate (the leaf not among them).
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(inter.cert));
    ASN1_TIME* t = X509_gmtime_adj(nullptr, 0);
    X509_CRL_set1_lastUpdate(crl, t);
    for (long s = 100000; s < 101000; ++s) {
      X509_REVOKED* r = X509_REVOKED_new();
      ASN1_INTEGER* n = ASN1_INTEGER_new();
      ASN1_INTEGER_set(n, s);
      X509_REVOKED_set_serialNumber(r, n);
      X509_REVOKED_set_revocationDate(r, t);
      X509_CRL_add0_revoked(crl, r);
      ASN1_INTEGER_free(n);
    }
    ASN1_TIME_free(t);
    X509_CRL_sign(crl, inter.key, EVP_sha256());
    f = std::fopen(crlPath.c_str(), "w");
    PEM_write_X509_CRL(f, crl);
    std::fclose(f);
    X509_CRL_free(crl);
    auto made = security::NewClientCerts(ca, crlPath, "optional", "X-Client-Cert");
    if (!made) std::abort();
    v = *made;
    fs::remove_all(dir);

    header = urlEncode(pemOf(leafKC.cert) + pemOf(inter.cert));
    chainDER = {derOf(leafKC.cert), derOf(inter.cert)};
    leaf = security::CertPtr(X509_dup(leafKC.cert), X509_free);
    leafPin = *security::certValue(leaf.get(), "cert_spki_sha256");

    std::vector<config::Consumer> list = cnConsumers();
    config::Consumer pinned;
    pinned.name = "pinned";
    pinned.certificates.emplace_back().spki_sha256 = leafPin;
    list.insert(list.begin(), pinned);
    consumers = security::NewConsumers(list);
    for (kc* k : {&root, &inter, &leafKC}) {
      X509_free(k->cert);
      EVP_PKEY_free(k->key);
    }
  }
};

fixture& fx() {
  static fixture f;
  return f;
}

// Every value different (white space after the PEM, which parsing trims), so every call
// misses the cache.
void BM_MTLSFromHeaderCold(benchmark::State& state) {
  auto& f = fx();
  std::vector<std::string> values;
  for (int i = 0; i < 4096; ++i) {
    std::string v = f.header;
    for (int bit = 0; bit < 12; ++bit) v += (i >> bit & 1) ? '\t' : ' ';
    values.push_back(std::move(v));
  }
  size_t i = 0;
  for (auto _ : state) {
    auto r = f.v->FromHeader(values[i++ % values.size()]);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MTLSFromHeaderCold);

void BM_MTLSFromHeaderCached(benchmark::State& state) {
  auto& f = fx();
  (void)f.v->FromHeader(f.header);
  for (auto _ : state) {
    auto r = f.v->FromHeader(f.header);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(fmt::format("{} header bytes", f.header.size()));
}
BENCHMARK(BM_MTLSFromHeaderCached);

void BM_MTLSFromTLSCached(benchmark::State& state) {
  auto& f = fx();
  (void)f.v->FromTLS(f.chainDER);
  for (auto _ : state) {
    auto r = f.v->FromTLS(f.chainDER);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MTLSFromTLSCached);

// 0: a consumer pinning the key comes first (one key digest), then the walk goes on through
// 100 common names for ambiguity and finds the last one: ambiguous; 1: without the pin, the
// matching common name is the last of 100.
void BM_MTLSByCert(benchmark::State& state) {
  auto& f = fx();
  std::shared_ptr<const security::Consumers> reg = f.consumers;
  if (state.range(0) == 1) {
    reg = security::NewConsumers(cnConsumers());
  }
  for (auto _ : state) {
    auto m = reg->ByCert(security::CertFactsOf(f.leaf.get()));
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MTLSByCert)->Arg(0)->Arg(1);

}  // namespace
