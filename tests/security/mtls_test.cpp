/*
 * Tests the client-certificate verifier and its helpers against certificates and revocation lists
 * that OpenSSL builds in memory during the run. A suite fixture makes a temporary directory, a
 * client root with an intermediate, and an unrelated root, and writes only the client root as the
 * trusted CA file. Each test then builds leaves with makeCert and CRLs with makeCRL. It feeds them
 * to the verifier as DER lists (FromTLS, VerifyConnection) or as header text (FromHeader,
 * ParseForwardedCert), and checks the exact error text or the returned leaf. Later tests cover the
 * forwarded-header formats, the verdict cache, and the values and identity drawn from a
 * certificate.
 */
#include "security/mtls.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/strings.h"
#include "config/types.h"

namespace vorn::security {
namespace {

namespace fs = std::filesystem;

// ---- certificates and revocation lists made for the run

struct KeyCert {
  // Shared so that a second certificate can carry the same public key; revokedInter below reuses
  // inter_'s key this way.
  std::shared_ptr<EVP_PKEY> key;
  CertPtr cert;
};

// Describes one certificate to build. The tests fill it with designated initializers, which must
// follow this field order. The defaults give a one-day client leaf that became valid five minutes
// ago.
struct certSpec {
  std::string cn{};
  const KeyCert* issuer = nullptr;  // null: self-signed
  bool ca = false;
  const char* eku = "clientAuth";  // null: no extended key usage extension
  long notBefore = -300;           // seconds from now
  long notAfter = 86400;
  long serial = 0;                  // 0: the next one
  std::string san{};                // "DNS:a,URI:b,email:c"
  std::shared_ptr<EVP_PKEY> key{};  // reuse a key (same public key, other certificate)
};

// Builds and signs one X.509 v3 certificate whose subject holds only the CN. It signs with the
// issuer's key, or with its own key when no issuer is given.
KeyCert makeCert(const certSpec& s) {
  // One counter serves every call in the process, so automatic serials are 100, 101, 102 and so
  // on, and never repeat within a run.
  static long next = 100;
  KeyCert kc;
  kc.key = s.key ? s.key : std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
  kc.cert = CertPtr(X509_new(), X509_free);
  X509* x = kc.cert.get();
  // Versions count from zero, so 2 means v3, which the extensions below need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), s.serial != 0 ? s.serial : next++);
  // X509_gmtime_adj sets the time to now plus the offset in seconds; the default -300 means five
  // minutes ago.
  X509_gmtime_adj(X509_getm_notBefore(x), s.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x), s.notAfter);
  X509_set_pubkey(x, kc.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer name and its own key as signer.
  X509* issuerCert = s.issuer != nullptr ? s.issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuerCert, x, nullptr, nullptr, 0);
  // A fatal assertion inside this void lambda only returns from the lambda. A bad extension string
  // therefore fails the test but still lets makeCert finish without that extension.
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(e, nullptr) << value;
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  // Every certificate carries a critical basic-constraints extension, so leaves are explicitly not
  // CAs.
  add(NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // CA certificates may sign both certificates and CRLs, which makeCRL relies on.
  if (s.ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!s.san.empty()) add(NID_subject_alt_name, s.san);
  // The extended key usage goes only on leaves; a CA spec's eku is ignored.
  if (s.eku != nullptr && !s.ca) add(NID_ext_key_usage, s.eku);
  // Signing comes last because the signature covers everything set above. Any later change, such
  // as the new subject in CertValuesAndIdentity, needs a fresh signature.
  X509_sign(x, s.issuer != nullptr ? s.issuer->key.get() : kc.key.get(), EVP_sha256());
  return kc;
}

// A CRL named after `issuer`'s subject, listing `serials`, signed with `signer`.
std::string makeCRL(const KeyCert& issuer, EVP_PKEY* signer, std::initializer_list<long> serials,
                    long nextUpdate = 86400) {
  // The CRL is v2 (zero-based version 1), and its issuer name is the issuer's subject. A list can
  // therefore claim an issuer's name while being signed by some other key.
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.cert.get()));
  // lastUpdate is one hour ago. The second X509_gmtime_adj call resets t to now plus nextUpdate,
  // not to lastUpdate plus nextUpdate. With -1800, the next update is half an hour in the past,
  // making the list stale.
  ASN1_TIME* t = X509_gmtime_adj(nullptr, -3600);
  X509_CRL_set1_lastUpdate(crl, t);
  X509_gmtime_adj(t, nextUpdate);
  X509_CRL_set1_nextUpdate(crl, t);
  for (long s : serials) {
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* n = ASN1_INTEGER_new();
    ASN1_INTEGER_set(n, s);
    X509_REVOKED_set_serialNumber(r, n);
    X509_REVOKED_set_revocationDate(r, t);
    X509_CRL_add0_revoked(crl, r);
    ASN1_INTEGER_free(n);
  }
  ASN1_TIME_free(t);
  // Entries are sorted by serial before signing, since the signature covers the sorted list.
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, signer, EVP_sha256());
  // The CRL is written as PEM into a memory BIO and copied out, so several lists can be
  // concatenated into one file.
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(b, crl);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_CRL_free(crl);
  return out;
}

// With p starting as null, i2d_X509 allocates the output buffer; it is copied into the string and
// then freed.
std::string der(const KeyCert& kc) {
  unsigned char* p = nullptr;
  int n = i2d_X509(kc.cert.get(), &p);
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

// Builds PEM by hand: base64 of the DER, in lines of 64 characters between the markers. For
// example, 400 base64 characters give six full lines and one line of 16.
std::string pem(const KeyCert& kc) {
  std::string b64 = base::Base64Encode(der(kc));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

// Letters, digits, '-', '_' and '.' pass unchanged. A space becomes '+' in form style, and every
// other byte becomes %XX in uppercase hex. For example, a newline becomes %0A and '+' becomes %2B.
std::string urlEncode(std::string_view s, bool plusForSpace) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else if (c == ' ' && plusForSpace) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class MTLSTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The directory name carries the process id so that concurrent
  // runs do not share files. The static raw pointers keep the keys and certificates alive across
  // all tests until TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / fmt::format("vorn-mtls-test-{}", ::getpid()));
    fs::create_directories(*dir_);
    root_ = new KeyCert(makeCert({.cn = "client root", .ca = true}));
    inter_ = new KeyCert(makeCert({.cn = "client intermediate", .issuer = root_, .ca = true}));
    other_ = new KeyCert(makeCert({.cn = "other root", .ca = true}));
    // Only the client root is trusted; inter_ must arrive in the chain, and other_ is never
    // trusted.
    write("ca.pem", pem(*root_));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload makes a failed cleanup report through ec instead of throwing.
    fs::remove_all(*dir_, ec);
    delete root_;
    delete inter_;
    delete other_;
    delete dir_;
  }
  // Overwrites the named file in the suite directory and returns its full path.
  static std::string write(const std::string& name, const std::string& content) {
    std::string p = (*dir_ / name).string();
    FILE* f = std::fopen(p.c_str(), "w");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return p;
  }
  // Every call with a CRL rewrites the same crl.pem. A failed construction is recorded as a test
  // failure and yields nullptr, so callers assert before using the result.
  static std::shared_ptr<const ClientCerts> verifier(const std::string& crl = "") {
    std::string crlPath = crl.empty() ? "" : write("crl.pem", crl);
    auto v = NewClientCerts((*dir_ / "ca.pem").string(), crlPath, "optional", "X-Client-Cert");
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : nullptr;
  }

  static fs::path* dir_;
  static KeyCert *root_, *inter_, *other_;
};
fs::path* MTLSTest::dir_ = nullptr;
KeyCert* MTLSTest::root_ = nullptr;
KeyCert* MTLSTest::inter_ = nullptr;
KeyCert* MTLSTest::other_ = nullptr;

// Every bad CA or CRL input must make construction fail. Fixed messages are compared exactly; for
// DER that is not a CRL, only the message prefix is checked.
TEST_F(MTLSTest, ConstructionErrors) {
  std::string missing = (*dir_ / "missing.pem").string();
  std::string empty = write("empty.pem", "no certificates here\n");
  std::string ca = (*dir_ / "ca.pem").string();
  struct {
    std::string ca, crl, want;
  } cases[] = {
      {missing, "", fmt::format("client_tls.ca_file: open {}: No such file or directory", missing)},
      {empty, "", "client_tls.ca_file has no certificates"},
      {ca, missing, fmt::format("client_tls.crl_file: open {}: No such file or directory", missing)},
      {ca, ca, "client_tls.crl_file has no CRLs"},
      {ca, write("bad.crl", "\x30\x03\x02\x01\x01"), ""},  // DER that is not a CRL
  };
  // Passing an empty header name shows that construction errors come only from the two files.
  for (const auto& tc : cases) {
    auto v = NewClientCerts(tc.ca, tc.crl, "optional", "");
    ASSERT_FALSE(v) << tc.ca << " " << tc.crl;
    if (!tc.want.empty()) {
      EXPECT_EQ(v.error().Message(), tc.want);
    } else {
      EXPECT_TRUE(v.error().Message().starts_with("client_tls.crl_file: ")) << v.error().Message();
    }
  }
}

TEST_F(MTLSTest, VerifiesChainsTimesUsageAndRevocation) {
  KeyCert good = makeCert({.cn = "good", .issuer = root_});
  KeyCert viaInter = makeCert({.cn = "via intermediate", .issuer = inter_});
  KeyCert unknownCA = makeCert({.cn = "stranger", .issuer = other_});
  KeyCert strangerInter = makeCert({.cn = "stranger intermediate", .issuer = other_, .ca = true});
  KeyCert underStranger = makeCert({.cn = "under stranger", .issuer = &strangerInter});
  KeyCert expired = makeCert({.cn = "expired", .issuer = root_, .notBefore = -7200, .notAfter = -3600});
  KeyCert future = makeCert({.cn = "future", .issuer = root_, .notBefore = 3600, .notAfter = 7200});
  KeyCert serverOnly = makeCert({.cn = "server usage", .issuer = root_, .eku = "serverAuth"});
  KeyCert noEKU = makeCert({.cn = "no usage extension", .issuer = root_, .eku = nullptr});
  KeyCert revoked = makeCert({.cn = "revoked", .issuer = root_, .serial = 7001});
  KeyCert revokedElsewhere = makeCert({.cn = "listed by a stranger", .issuer = root_, .serial = 7002});
  // An intermediate of the root that the root revoked, and a leaf under it.
  KeyCert revokedInter =
      makeCert({.cn = "client intermediate", .issuer = root_, .ca = true, .serial = 7003, .key = inter_->key});
  KeyCert underRevoked = makeCert({.cn = "under revoked", .issuer = &revokedInter});
  KeyCert revokedViaInter = makeCert({.cn = "revoked by intermediate", .issuer = inter_, .serial = 7004});

  // The root's list (stale: its next update long past) and one under the root's name signed
  // by another key; the intermediate's own list.
  std::string crls = makeCRL(*root_, root_->key.get(), {7001, 7003}, -1800) +
                     makeCRL(*root_, other_->key.get(), {7002}) + makeCRL(*inter_, inter_->key.get(), {7004});
  // All three lists sit in one file, so the verifier must pick the right list for each issuer.
  auto v = verifier(crls);
  ASSERT_NE(v, nullptr);

  // An empty err means the chain's first certificate must come back as the verified leaf. The
  // table fixes two rules: a stale list still revokes, and a list under the root's name but signed
  // by another key revokes nothing.
  struct {
    const char* name;
    std::vector<const KeyCert*> chain;
    std::string err;  // "" accepted
  } cases[] = {
      {"leaf of the root", {&good}, ""},
      {"leaf with its intermediate", {&viaInter, inter_}, ""},
      {"leaf without its intermediate", {&viaInter}, "x509: unable to get local issuer certificate"},
      {"unknown authority", {&unknownCA}, "x509: unable to get local issuer certificate"},
      {"untrusted intermediate", {&underStranger, &strangerInter}, "x509: unable to get local issuer certificate"},
      {"chain up to a foreign root", {&unknownCA, other_}, "x509: self-signed certificate in certificate chain"},
      {"expired", {&expired}, "x509: certificate has expired"},
      {"not yet valid", {&future}, "x509: certificate is not yet valid"},
      {"server usage only", {&serverOnly}, "x509: unsuitable certificate purpose"},
      {"no usage extension", {&noEKU}, ""},
      {"revoked by a stale list of its issuer", {&revoked}, "client certificate revoked"},
      {"listed by a list its issuer did not sign", {&revokedElsewhere}, ""},
      {"under a revoked intermediate", {&underRevoked, &revokedInter}, "client certificate revoked"},
      {"revoked by its intermediate", {&revokedViaInter, inter_}, "client certificate revoked"},
  };
  // Each chain is tried both as a DER list and as concatenated PEM header text, with the leaf
  // first in both.
  for (const auto& tc : cases) {
    std::vector<std::string> ders;
    std::string header;
    for (const KeyCert* kc : tc.chain) {
      ders.push_back(der(*kc));
      header += pem(*kc);
    }
    for (int round = 0; round < 2; ++round) {  // the second answer comes from the cache
      auto fromTLS = v->FromTLS(ders);
      auto fromHeader = v->FromHeader(header);
      for (auto* r : {&fromTLS, &fromHeader}) {
        if (tc.err.empty()) {
          ASSERT_TRUE(*r) << tc.name << ": " << r->error().Message();
          // On success, the returned certificate must be the leaf itself, compared with X509_cmp.
          EXPECT_EQ(X509_cmp(r->value().get(), tc.chain.front()->cert.get()), 0) << tc.name;
        } else {
          ASSERT_FALSE(*r) << tc.name;
          EXPECT_EQ(r->error().Message(), tc.err) << tc.name;
        }
      }
      // A revocation must also match the ErrRevoked sentinel through base::Is, not just the
      // message text; only the TLS path is checked for this.
      if (tc.err == "client certificate revoked") {
        EXPECT_TRUE(base::Is(fromTLS.error(), ErrRevoked()));
      }
    }
  }
  // Without a CRL nothing is revoked.
  auto plain = verifier();
  // The revoked leaf passes only because this verifier has no CRL.
  EXPECT_TRUE(plain->FromTLS({der(revoked)}));
  // An empty chain must be rejected.
  EXPECT_FALSE(v->FromTLS({}));
}

TEST_F(MTLSTest, VerifyConnection) {
  KeyCert revoked = makeCert({.cn = "revoked", .issuer = root_, .serial = 7101});
  KeyCert good = makeCert({.cn = "good", .issuer = root_});
  KeyCert stranger = makeCert({.cn = "stranger", .issuer = other_});
  auto v = verifier(makeCRL(*root_, root_->key.get(), {7101}));
  http::TLSState none;
  EXPECT_TRUE(v->VerifyConnection(none));  // no certificate: the handshake mode decided

  // A full handshake: only the revocation check of the path the library verified.
  http::TLSState full;
  // The peer presented only the revoked leaf, but verifiedChain holds the path the library already
  // built up to the root.
  full.peerCertificates = {der(revoked)};
  full.verifiedChain = {der(revoked), der(*root_)};
  auto st = v->VerifyConnection(full);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRevoked()));
  // The good leaf over the same root path passes.
  full.peerCertificates = full.verifiedChain = {der(good), der(*root_)};
  EXPECT_TRUE(v->VerifyConnection(full));

  // A resumed session (or one without a verified path) is verified in full.
  for (bool resumed : {true, false}) {
    // In both variants the stranger must get the issuer error, which only a full chain
    // verification produces. The revoked leaf must still be refused.
    http::TLSState again;
    again.resumed = resumed;
    again.peerCertificates = {der(stranger)};
    if (!resumed) again.verifiedChain = {};
    auto r = v->VerifyConnection(again);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "x509: unable to get local issuer certificate");
    again.peerCertificates = {der(revoked)};
    again.verifiedChain = resumed ? std::vector<std::string>{der(revoked), der(*root_)} : std::vector<std::string>{};
    r = v->VerifyConnection(again);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrRevoked()));
  }
}

TEST_F(MTLSTest, ForwardedFormats) {
  KeyCert leaf = makeCert({.cn = "forwarded", .issuer = inter_});
  std::string leafPEM = pem(leaf), interPEM = pem(*inter_);
  std::string leafB64 = base::Base64Encode(der(leaf)), interB64 = base::Base64Encode(der(*inter_));
  std::string chainPEM = leafPEM + interPEM;
  // Line breaks turned into spaces, as a proxy might forward PEM in a single header line.
  std::string onePEMLine = leafPEM;
  for (char& c : onePEMLine)
    if (c == '\n') c = ' ';
  // Eight certificates are accepted and nine are malformed. Nine copies of the intermediate are
  // enough, because the count alone must reject them.
  std::string nineB64;
  for (int i = 0; i < 9; ++i) nineB64 += (i > 0 ? "," : "") + interB64;
  std::string eightB64 = leafB64;
  for (int i = 0; i < 7; ++i) eightB64 += "," + interB64;

  struct {
    const char* name;
    std::string value;
    size_t certs;  // 0: malformed
  } cases[] = {
      {"PEM chain", chainPEM, 2},
      {"PEM with spaces for line breaks", "  " + onePEMLine + "  ", 1},
      {"PEM after another block type", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" + leafPEM, 1},
      {"URL-encoded PEM", urlEncode(chainPEM, false), 2},
      {"form-encoded PEM", urlEncode(leafPEM, true), 1},
      {"base64 DER", leafB64, 1},
      {"base64 DER list", leafB64 + ", " + interB64, 2},
      {"eight certificates", eightB64, 8},
      {"nine certificates", nineB64, 0},
      {"trailing comma", leafB64 + ",", 0},
      {"bad base64", leafB64.substr(0, leafB64.size() - 1), 0},
      {"PEM without its end", leafPEM.substr(0, leafPEM.size() - 10), 0},
      {"PEM of nothing", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", 0},
      {"not a certificate", base::Base64Encode("hello"), 0},
      {"XFCC quoted URL-encoded Cert",
       "By=spiffe://lb;Hash=abc;Cert=\"" + urlEncode(leafPEM, false) + "\";Subject=\"CN=forwarded,O=x\"", 1},
      {"XFCC Cert written with +", "Hash=abc;Cert=" + urlEncode(leafPEM, true), 1},
      {"XFCC Chain wins over Cert",
       "Cert=\"" + urlEncode(leafPEM, false) + "\";Chain=\"" + urlEncode(chainPEM, false) + "\"", 2},
      {"XFCC first element only", "Cert=" + urlEncode(leafPEM, false) + ",Cert=" + urlEncode(chainPEM, false), 1},
      {"XFCC without Cert or Chain", "By=spiffe://lb;Hash=abc", 0},
      {"XFCC empty Cert", "Hash=abc;Cert=\"\"", 0},
  };
  // Malformed inputs must yield the ErrMalformedCert sentinel. Accepted ones must give the
  // expected count with the forwarded leaf first.
  for (const auto& tc : cases) {
    auto chain = ParseForwardedCert(tc.value);
    if (tc.certs == 0) {
      ASSERT_FALSE(chain) << tc.name;
      EXPECT_TRUE(base::Is(chain.error(), ErrMalformedCert())) << tc.name;
      continue;
    }
    ASSERT_TRUE(chain) << tc.name << ": " << chain.error().Message();
    EXPECT_EQ(chain->size(), tc.certs) << tc.name;
    EXPECT_EQ(X509_cmp(chain->front().get(), leaf.cert.get()), 0) << tc.name;
  }

  // Too long is malformed before any parsing (a valid PEM padded with spaces).
  auto v = verifier();
  // Padding brings the value to exactly kMaxHeaderBytes, which is accepted; one more space is
  // refused.
  std::string padded = chainPEM + std::string(ClientCerts::kMaxHeaderBytes - chainPEM.size(), ' ');
  EXPECT_TRUE(v->FromHeader(padded));
  padded += ' ';
  auto r = v->FromHeader(padded);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrMalformedCert()));
}

TEST_F(MTLSTest, CacheEndsAtLeafExpiryAndEmptiesWhenFull) {
  auto v = verifier();
  // The leaf expires two seconds from now. The sleep of 3.1 s passes that point, so a cached
  // acceptance must end at the leaf's notAfter.
  KeyCert shortLived = makeCert({.cn = "short", .issuer = root_, .notAfter = 2});
  std::string value = base::Base64Encode(der(shortLived));
  ASSERT_TRUE(v->FromHeader(value));
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  auto r = v->FromHeader(value);  // re-verified once the leaf expired, not after 60 s
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "x509: certificate has expired");

  // Errors are cached like successes; at capacity the whole cache is emptied.
  auto w = verifier();
  // Each distinct junk value fails and is cached, so the cache ends up holding exactly
  // kCacheCapacity entries.
  for (size_t i = 0; i < ClientCerts::kCacheCapacity; ++i) (void)w->FromHeader(fmt::format("junk{}", i));
  EXPECT_EQ(w->cacheSize(), ClientCerts::kCacheCapacity);
  (void)w->FromHeader("one more");
  // The next new key finds the cache full, empties it, and is stored alone, so the size is 1.
  EXPECT_EQ(w->cacheSize(), 1u);
}

TEST_F(MTLSTest, CertValuesAndIdentity) {
  // Serial 0x00ab01 (43777) must be reported as "ab01", with lowercase hex and no leading zeros.
  KeyCert leaf = makeCert({.cn = "svc one",
                           .issuer = root_,
                           .serial = 0x00ab01,
                           .san = "DNS:svc.example,DNS:alt.example,URI:spiffe://example/svc,email:ops@example.com"});
  // Subject with several relative names, an unnamed attribute and characters to escape.
  X509* x = leaf.cert.get();
  // Replaces the subject with four relative names in the order C, O, UID, CN. The expected
  // cert_subject lists them in reverse order. Leading and trailing spaces, '+' and ',' are escaped
  // with a backslash, and an attribute with no short name is written as its OID and hex value.
  X509_NAME* n = X509_NAME_new();
  auto add = [&](const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  };
  add("C", "DE");
  add("O", "Acme, Inc.");
  add("UID", "u1");
  add("CN", " svc+one ");
  X509_set_subject_name(x, n);
  X509_NAME_free(n);
  // The new subject invalidates the earlier signature, so the root signs again.
  X509_sign(x, root_->key.get(), EVP_sha256());

  struct {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"cert_cn", " svc+one "},
      {"cert_dns", "svc.example"},
      {"cert_uri", "spiffe://example/svc"},
      {"cert_email", "ops@example.com"},
      {"cert_serial", "ab01"},
      // UID is 0.9.2342.19200300.100.1.1, a UTF8String "u1" (0c 02 75 31).
      {"cert_subject", "CN=\\ svc\\+one\\ ,0.9.2342.19200300.100.1.1=#0c027531,O=Acme\\, Inc.,C=DE"},
      {"cert_fingerprint", hexSum(der(leaf))},
      {"cert_other", std::nullopt},
  };
  // An unknown value name such as cert_other yields nullopt rather than an empty string.
  for (const auto& tc : cases) EXPECT_EQ(certValue(x, tc.name), tc.want) << tc.name;
  auto na = certValue(x, "cert_not_after");
  ASSERT_TRUE(na);
  // cert_not_after must be a 20-character time string ending in 'Z'.
  EXPECT_EQ(na->size(), 20u);
  EXPECT_EQ(na->back(), 'Z');

  // The public-key digest matches a consumer's pin written in hex.
  auto spki = certValue(x, "cert_spki_sha256");
  ASSERT_TRUE(spki);
  config::Consumer pinned;
  pinned.name = "pinned";
  pinned.certificates.emplace_back().spki_sha256 = *spki;
  config::Consumer byCN;
  byCN.name = "by-cn";
  // byCN comes first but its common name does not match, so the match must come from the digest
  // pin.
  byCN.certificates.emplace_back().common_name = "other";
  auto consumers = NewConsumers({byCN, pinned});
  auto m = consumers->ByCert(CertFactsOf(x));
  ASSERT_NE(m.consumer, nullptr);
  EXPECT_EQ(m.consumer->Name, "pinned");

  // Identity: the consumer's, else the certificate's own (URI first, then CN).
  CertPtr cert = leaf.cert;
  // With a consumer, the subject and the consumer claim are the consumer's name, and the
  // certificate's values remain available as claims.
  Claims withConsumer = CertClaims(m.consumer, cert);
  EXPECT_EQ(withConsumer.Subject, "pinned");
  EXPECT_EQ(withConsumer.Value("consumer"), "pinned");
  EXPECT_EQ(withConsumer.Value("cert_dns"), "svc.example");
  // Without a consumer, the subject is the URI SAN, chosen ahead of the CN.
  Claims own = CertClaims(nullptr, cert);
  EXPECT_EQ(own.Subject, "spiffe://example/svc");
  EXPECT_FALSE(own.Value("consumer"));
  EXPECT_EQ(own.Value("cert_email"), "ops@example.com");
  // The plain certificate has no SAN, so its subject falls back to the CN. Its negative serial is
  // reported as "-5".
  KeyCert plain = makeCert({.cn = "plain name", .issuer = root_, .serial = -5});
  EXPECT_EQ(CertSubject(plain.cert.get()), "plain name");
  EXPECT_EQ(certValue(plain.cert.get(), "cert_serial"), "-5");
  EXPECT_FALSE(certValue(plain.cert.get(), "cert_uri"));
}

}  // namespace
}  // namespace vorn::security
