/*
 * Builds and queries the consumer registry and each route's API-key verifier, hashing every key
 * with SHA-256 so only digests are stored and compared. NewConsumers fills list_ first and only
 * then indexes it by name, key digest and certificate entries, so the stored pointers stay valid.
 * ByCert matches a client certificate against consumers in configuration order, computing the
 * public-key digest only when a pinned entry is reached. Admission turns a route's consumer names
 * and groups into a set of consumer pointers. APIKeys::Lookup checks the route's own key digests
 * before asking the registry.
 */
#include "security/consumers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "config/validate.h"

namespace vorn::security {

namespace {

// The longest key Lookup hashes; longer ones cannot be configured.
constexpr size_t kMaxKeyBytes = 512;

const EVP_MD* sha256() {
  // Fetched once: an implicit fetch per digest costs a provider lookup under a lock.
  static EVP_MD* md = [] {
    // The static initialiser runs once even when threads race, so every caller shares this one
    // EVP_MD, which is never freed.
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) std::abort();  // no default provider: nothing here can work
    return m;
  }();
  return md;
}

std::string asn1Text(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  // The length comes from the ASN.1 string itself, so embedded NUL bytes are kept rather than
  // ending the text.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

Digest SHA256Digest(std::string_view data) {
  // Each thread reuses one context; EVP_DigestInit_ex2 resets it on every call, so no state
  // carries from one digest to the next.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Digest d{};
  unsigned int n = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), d.data(), &n) != 1) {
    std::abort();  // SHA-256 over memory cannot fail short of a broken library
  }
  return d;
}

// ---- certificates

CertFacts CertFactsOf(const X509* cert) {
  CertFacts f;
  f.cert = cert;
  if (cert == nullptr) return f;
  const X509_NAME* subject = X509_get_subject_name(cert);
  // Starting the search at -1 finds the first common-name entry of the subject.
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i >= 0) f.commonName = asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
  // The decoded extension is a fresh copy that must be freed once it has been read; a certificate
  // without subject alternative names stops here with only its common name.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return f;
  for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, j);
    // Other name kinds, such as IP addresses, are not collected.
    switch (g->type) {
      case GEN_DNS: f.dnsNames.push_back(asn1Text(g->d.dNSName)); break;
      case GEN_URI: f.uris.push_back(asn1Text(g->d.uniformResourceIdentifier)); break;
      case GEN_EMAIL: f.emails.push_back(asn1Text(g->d.rfc822Name)); break;
      default: break;
    }
  }
  GENERAL_NAMES_free(names);
  return f;
}

namespace {

std::optional<Digest> spkiDigest(const X509* cert) {
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  // With der null, i2d allocates the DER buffer itself, so it is freed after hashing.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return std::nullopt;
  Digest d = SHA256Digest({reinterpret_cast<const char*>(der), static_cast<size_t>(n)});
  OPENSSL_free(der);
  return d;
}

}  // namespace

Consumers::CertResult Consumers::ByCert(const CertFacts& cert) const {
  // The public-key digest is worked out at most once, when a pinned entry needs it.
  std::optional<Digest> spki = cert.spki;
  // A digest the caller already supplied counts as tried. Setting tried before computing means a
  // failed digest is not retried for later pinned entries.
  bool tried = spki.has_value();
  auto spkiOf = [&]() -> const Digest* {
    if (!tried) {
      tried = true;
      spki = spkiDigest(cert.cert);
    }
    return spki ? &*spki : nullptr;
  };
  const Consumer* found = nullptr;
  for (const Consumer* c : certs_) {
    for (const auto& m : c->certs) {
      if (!m.matches(cert, spkiOf)) continue;
      if (found != nullptr) return {nullptr, true};
      found = c;
      // Stopping at the first matching entry counts a consumer once. If A and B both match, B's
      // match returns {null, ambiguous}.
      break;
    }
  }
  return {found, false};
}

// ---- registry

size_t Consumers::digestHash::operator()(const Digest& d) const {
  // A digest is already uniform, and nobody picks a key whose digest collides on purpose.
  uint64_t h = 0;
  // The hash is simply the digest's first eight bytes.
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

bool Consumers::digestEq::operator()(const Digest& a, const Digest& b) const {
  // CRYPTO_memcmp's timing does not depend on where the digests differ.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::shared_ptr<const Consumers> NewConsumers(const std::vector<config::Consumer>& list) {
  auto reg = std::make_shared<Consumers>();
  reg->list_.reserve(list.size());
  for (const auto& cc : list) {
    Consumer& c = reg->list_.emplace_back();
    c.Name = cc.name;
    c.Groups = cc.groups;
    // "consumer" and "groups" overwrite metadata entries of the same name.
    config::StringMap texts = cc.metadata;
    texts["consumer"] = cc.name;
    if (!cc.groups.empty()) texts["groups"] = base::Join(cc.groups, ",");
    c.Claims = NewClaims(cc.name, &texts);
    for (const auto& m : cc.certificates) {
      certMatch cm{m.common_name, m.dns_name, m.uri, m.email, {}, false};
      if (!m.spki_sha256.empty()) {
        if (auto pin = config::DecodeSPKIPin(m.spki_sha256); pin && pin->size() == cm.spki.size()) {
          std::memcpy(cm.spki.data(), pin->data(), cm.spki.size());
          cm.pinned = true;
        }
      }
      c.certs.push_back(std::move(cm));
    }
  }
  // Pointers into list_ are taken once it is complete.
  for (size_t i = 0; i < list.size(); ++i) {
    const Consumer* c = &reg->list_[i];
    // emplace keeps the first consumer when a digest repeats.
    for (const auto& k : list[i].api_keys) reg->keys_.emplace(SHA256Digest(k), c);
    if (!c->certs.empty()) reg->certs_.push_back(c);
    reg->byName_.emplace(c->Name, c);
  }
  return reg;
}

const Consumer* Consumers::ByName(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

const Consumer* Consumers::ByKeyDigest(const Digest& d) const {
  auto it = keys_.find(d);
  return it == keys_.end() ? nullptr : it->second;
}

std::optional<security::Admission> Consumers::Admission(const std::vector<std::string>& names,
                                                        const std::vector<std::string>& groups) const {
  // Returning nullopt makes the free Admits function refuse every consumer.
  if (names.empty() && groups.empty()) return std::nullopt;
  security::Admission a;
  for (const auto& n : names) {
    if (n == "*") {
      a.all_ = true;
    } else if (const Consumer* c = ByName(n)) {
      a.set_.insert(c);
    }
  }
  // The break adds a consumer once however many of its groups are listed.
  for (const auto& c : list_) {
    for (const auto& g : c.Groups) {
      if (std::find(groups.begin(), groups.end(), g) != groups.end()) {
        a.set_.insert(&c);
        break;
      }
    }
  }
  return a;
}

// ---- API keys

APIKeys NewAPIKeys(std::shared_ptr<const Consumers> consumers, const config::Auth& block) {
  APIKeys k;
  k.header_ = block.header.empty() ? "X-Api-Key" : base::CanonicalHeaderKey(block.header);
  for (const auto& key : block.keys) k.route_.insert(SHA256Digest(key));
  k.consumers_ = std::move(consumers);
  return k;
}

APIKeys::Match APIKeys::Lookup(std::string_view key) const {
  // Over-long or empty keys are refused before any hashing. A key that is both a route key and a
  // consumer key is reported as the route's, with no consumer.
  if (key.empty() || key.size() > kMaxKeyBytes) return {};
  const Digest d = SHA256Digest(key);
  if (route_.contains(d)) return {nullptr, true};
  if (consumers_) {
    if (const Consumer* c = consumers_->ByKeyDigest(d)) return {c, true};
  }
  return {};
}

}  // namespace vorn::security
