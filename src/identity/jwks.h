// JSON Web Key sets: reading an identity provider's key set document into usable public keys
// (each key checked before use; unusable keys are skipped and counted) and looking a key up by
// key id and algorithm.
//
// Threads: a keySet is built whole before it is published and never changed afterwards, so any
// number of request threads may read it at once.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "security/jwt.h"

namespace vorn::identity {

// One entry of a key set document's "keys" array. Absent members are empty; the explicit
// initializers let a designated initializer name only the members it sets.
struct jwk {
  std::string Kty{}, Kid{}, Use{}, Alg{};
  std::vector<std::string> KeyOps{};
  std::string Crv{}, N{}, E{}, X{}, Y{};
};

// The public key of a key entry, after every check a key must pass; the first failing check
// gives the error ("not a signing key", "bad modulus", ...).
base::Result<security::PublicKey> publicKey(const jwk& k);

struct keyEntry {
  std::string kid;
  std::string alg;  // may be empty
  security::PublicKey pub;
};

class keySet {
 public:
  // The first key that fits `alg` among those filed under `kid` (every key when `kid` is
  // empty; then more than one fitting key is ambiguous and finds nothing).
  const security::PublicKey* lookup(std::string_view kid, std::string_view alg) const;
  size_t size() const { return all_.size(); }

 private:
  friend base::Result<keySet> parseJWKS(std::string_view doc, size_t* skipped);
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Indexes into all_, by key id; looked up without copying the id.
  std::unordered_map<std::string, std::vector<size_t>, textHash, std::equal_to<>> byKid_;
  std::vector<keyEntry> all_;
};

// Reads a key set document. A malformed document ("jwks: ..."), one of more than 100 keys or one
// without any usable key is refused whole; single unusable keys are skipped and counted.
base::Result<keySet> parseJWKS(std::string_view doc, size_t* skipped);

// Base64url decoding that tolerates trailing '=' padding; unused low bits of the last
// character are ignored.
base::Result<std::string> b64(std::string_view text);

}  // namespace vorn::identity
