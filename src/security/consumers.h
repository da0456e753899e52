// Consumers and API keys: the registry of the configuration's named consumers (their API
// keys, certificate matches, groups and claims), which consumers a route admits, and the
// API-key verifier of one route. Keys are held only as SHA-256 digests; the key texts are
// not kept.
//
// Threads: everything here is built once per compiled configuration and then read-only;
// any number of request threads use it at once without locking.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/strings.h"
#include "config/types.h"
#include "security/claims.h"

typedef struct x509_st X509;

namespace vorn::security {

using Digest = std::array<uint8_t, 32>;

// SHA-256 of `data`. Allocates nothing per call (one digest context per thread).
Digest SHA256Digest(std::string_view data);

// What consumer matching reads from a verified client certificate.
struct CertFacts {
  std::string commonName;             // the subject's first common name; "" when none
  std::vector<std::string> dnsNames;  // subject alternative names, in certificate order
  std::vector<std::string> uris;
  std::vector<std::string> emails;
  // The certificate, for the SubjectPublicKeyInfo digest that pinned entries compare; it is
  // computed only when such an entry is reached. Not owned; may be null when `spki` is set.
  const X509* cert = nullptr;
  std::optional<Digest> spki;  // the digest when already known
};

// The facts of `cert` (common name and subject alternative names; the digest left lazy).
CertFacts CertFactsOf(const X509* cert);

// One entry of a consumer's "certificates" list; every field that is set must match.
struct certMatch {
  std::string cn;     // exact, case included
  std::string dns;    // any DNS name, ignoring case
  std::string uri;    // any URI name, exact
  std::string email;  // any e-mail name, ignoring case
  Digest spki{};      // SHA-256 of the DER SubjectPublicKeyInfo
  bool pinned = false;

  // `spkiOf` supplies the certificate's digest on demand.
  template <typename F>
  bool matches(const CertFacts& c, F&& spkiOf) const;
};

struct Consumer {
  std::string Name;
  std::vector<std::string> Groups;  // configuration order
  // The identity the consumer yields: subject and "sub" = Name, "consumer" = Name, with
  // groups "groups" = the groups joined with ",", and each metadata entry; all JSON strings.
  security::Claims Claims;
  std::vector<certMatch> certs;
};

// Which consumers a route admits; built by Consumers::Admission.
class Admission {
 public:
  bool Admits(const Consumer& c) const { return all_ || set_.contains(&c); }

 private:
  friend class Consumers;
  bool all_ = false;
  boost::unordered_flat_set<const Consumer*> set_;
};

// False without an Admission (a route naming no consumers and no groups admits none).
inline bool Admits(const std::optional<Admission>& a, const Consumer& c) { return a && a->Admits(c); }

class Consumers {
 public:
  struct CertResult {
    const Consumer* consumer = nullptr;
    bool ambiguous = false;
  };

  // The consumer a certificate belongs to: the first consumer (configuration order) with a
  // matching entry; none and ambiguous when a second, different consumer matches too.
  CertResult ByCert(const CertFacts& cert) const;
  // From the auth block's "consumers" ("*" admits all; unknown names add nothing) and
  // "consumer_groups"; none when both are empty.
  std::optional<security::Admission> Admission(const std::vector<std::string>& names,
                                               const std::vector<std::string>& groups) const;

  const Consumer* ByName(std::string_view name) const;
  // The consumer holding the key with this digest, or null.
  const Consumer* ByKeyDigest(const Digest& d) const;
  const std::vector<Consumer>& All() const { return list_; }

 private:
  friend std::shared_ptr<const Consumers> NewConsumers(const std::vector<config::Consumer>&);

  struct digestHash {
    size_t operator()(const Digest& d) const;
  };
  struct digestEq {
    bool operator()(const Digest& a, const Digest& b) const;  // constant time
  };
  struct nameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::vector<Consumer> list_;  // configuration order; never resized after construction
  std::unordered_map<std::string, const Consumer*, nameHash, std::equal_to<>> byName_;
  boost::unordered_flat_map<Digest, const Consumer*, digestHash, digestEq> keys_;
  std::vector<const Consumer*> certs_;  // consumers with certificate matches, in order

  friend class APIKeys;
};

// The registry of a validated "consumers" list (unique names, keys of 24 to 512 bytes, each
// held by one consumer); never fails.
std::shared_ptr<const Consumers> NewConsumers(const std::vector<config::Consumer>& list);

class APIKeys {
 public:
  struct Match {
    const Consumer* consumer = nullptr;  // null for a key of the route itself
    bool accepted = false;
  };

  // The route's own keys first, then the consumers' keys; empty keys and keys longer than
  // 512 bytes are refused unhashed. One digest and at most two probes; no allocation.
  Match Lookup(std::string_view key) const;

  // The request header carrying the key, canonical ("X-Api-Key" unless configured).
  const std::string& Header() const { return header_; }

 private:
  friend APIKeys NewAPIKeys(std::shared_ptr<const Consumers>, const config::Auth&);

  std::string header_;
  boost::unordered_flat_set<Digest, Consumers::digestHash, Consumers::digestEq> route_;
  std::shared_ptr<const Consumers> consumers_;  // may be null
};

// The verifier of an apikey auth block over the generation's registry (may be null).
APIKeys NewAPIKeys(std::shared_ptr<const Consumers> consumers, const config::Auth& block);

// ---- implementation of the matcher template

template <typename F>
bool certMatch::matches(const CertFacts& c, F&& spkiOf) const {
  auto anyFold = [](const std::vector<std::string>& names, std::string_view want) {
    for (const auto& n : names)
      if (base::EqualFoldASCII(n, want)) return true;
    return false;
  };
  if (!cn.empty() && c.commonName != cn) return false;
  if (!dns.empty() && !anyFold(c.dnsNames, dns)) return false;
  if (!uri.empty()) {
    bool found = false;
    for (const auto& u : c.uris) found = found || u == uri;
    if (!found) return false;
  }
  if (!email.empty() && !anyFold(c.emails, email)) return false;
  if (pinned) {
    const Digest* d = spkiOf();
    if (d == nullptr || *d != spki) return false;
  }
  return true;
}

}  // namespace vorn::security
