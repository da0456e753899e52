// JSON Web Token verification (compact form) for route authentication and the OIDC flow: one
// verifier per configured block, in one of three key modes (shared HMAC secrets, one static
// public key, or a KeySource such as an identity provider's key set). A valid token becomes
// Claims; every refusal wraps ErrUnauthorized, a key source that cannot answer yet passes
// its ErrUnavailable error through.
//
// Threads: JWT and PublicKey are immutable after construction; any number of request
// threads call Verify at once. A KeySource must be thread-safe itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "config/types.h"
#include "security/claims.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vorn::security {

// "unauthorized": every refusal of a token.
const base::Error& ErrUnauthorized();
// "authentication unavailable": a key source that cannot answer yet (no keys loaded).
const base::Error& ErrUnavailable();

// A public key usable for token signatures (RSA, ECDSA on P-256/P-384/P-521 or Ed25519), with
// what verification needs worked out once. Copies share the key.
class PublicKey {
 public:
  enum class Type : uint8_t { Other, RSA, EC, Ed25519 };

  PublicKey() = default;
  // Takes ownership of `pkey` (null gives an empty key).
  static PublicKey Adopt(EVP_PKEY* pkey);

  explicit operator bool() const { return rep_ != nullptr; }
  EVP_PKEY* Get() const;
  Type KeyType() const;
  int Bits() const;                  // modulus size of RSA keys, curve size otherwise
  std::string_view ECAlg() const;    // "ES256", "ES384" or "ES512" for the key's curve; "" else
  std::string_view ECOrder() const;  // the curve's group order, big-endian, curve-size bytes

  struct Rep;

 private:
  std::shared_ptr<const Rep> rep_;
};

// Looks public keys up by key id and algorithm (an identity provider's key set).
class KeySource {
 public:
  virtual ~KeySource() = default;
  // The key for a token's "kid" (may be empty) and "alg". An error that wraps
  // ErrUnavailable means the source has no keys yet.
  // Never blocks: a key id the current keys do not hold is "not found" at once.
  virtual base::Result<PublicKey> Key(std::string_view kid, std::string_view alg) const = 0;
  // Refreshes the keys for a key id that was not found (rate-limited by the source): true
  // when a refresh ran (or was joined) and a second lookup may find the key.
  virtual boost::asio::awaitable<bool> ForceRefresh() const { co_return false; }
};

// The first PEM block of `pem`: "PUBLIC KEY" (SubjectPublicKeyInfo), "RSA PUBLIC KEY"
// (PKCS #1) or "CERTIFICATE" (its key; no chain or date check).
base::Result<PublicKey> parsePublicKey(std::string_view pem);

// Whether `key` may verify `alg`: Ed25519 only EdDSA, EC keys only the ES algorithm of their
// curve, RSA keys of at least 2048 bits only RS and PS algorithms.
base::Status KeyFits(const PublicKey& key, std::string_view alg);

class JWT {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The token's claims, or an error wrapping ErrUnauthorized ("unauthorized: <reason>"), or a
  // key source's error wrapping ErrUnavailable, unchanged.
  base::Result<Claims> Verify(std::string_view token) const;

  // Verify, and for a key-source verifier whose source lacks the token's key id, one forced
  // refresh of the source's keys and a second attempt (request paths use this one).
  boost::asio::awaitable<base::Result<Claims>> VerifyAsync(std::string_view token) const;
  bool KeySourced() const { return keys_ != nullptr; }

  // Replaces the wall clock (tests).
  void SetClock(Clock now) { now_ = std::move(now); }

  struct HMACKey;
  struct verifiedCache;

 private:
  friend base::Result<JWT> NewJWT(const config::Auth& auth);
  friend base::Result<JWT> NewKeySourceJWT(std::shared_ptr<const KeySource> keys, std::vector<std::string> algs,
                                           std::string issuer, std::string audience, bool requireExp,
                                           base::Duration leeway);

  bool verifySig(std::string_view alg, const PublicKey& key, std::string_view input, std::string_view sig) const;
  // The key a key-source verifier used (or looked for) for one token.
  struct keyUse {
    std::string kid, alg;
    PublicKey key;
    bool missed = false;  // the source had no key for a non-empty kid
  };
  // Steps that hold for every use of a token: shape, header, signature, payload.
  base::Result<Claims> verifyToken(std::string_view token, keyUse* used) const;
  base::Result<Claims> verify(std::string_view token, keyUse* used) const;
  // Steps that depend on when the token is used and what this verifier expects of it.
  base::Result<Claims> checkClaims(Claims claims) const;

  std::string alg_;
  std::vector<std::shared_ptr<const HMACKey>> hmacKeys_;
  PublicKey pub_;
  // Tokens whose signature verified, by SHA-256 of the token; the time, issuer and audience
  // checks run on every use. With static keys the answer for the same bytes never changes;
  // with a key source an entry also holds the key it was verified with, and a hit counts only
  // while the source still answers that very key for the token's kid and alg (a rotated-away
  // key stops accepting remembered tokens). Bounded; shared by copies.
  std::shared_ptr<verifiedCache> cache_;
  std::shared_ptr<const KeySource> keys_;
  std::vector<std::string> algs_;
  std::string issuer_;
  std::string audience_;
  bool requireExp_ = true;
  base::Duration leeway_{0};
  Clock now_;
};

// A static verifier from an auth block of type jwt without a provider: HMAC secrets for HS
// algorithms, else the key in "public_key_file" ("jwt public key: %w", "jwt: %w").
base::Result<JWT> NewJWT(const config::Auth& auth);

// A verifier backed by a key source; `algs` empty allows every asymmetric algorithm and a
// zero leeway becomes 30 s.
base::Result<JWT> NewKeySourceJWT(std::shared_ptr<const KeySource> keys, std::vector<std::string> algs,
                                  std::string issuer, std::string audience, bool requireExp, base::Duration leeway);

}  // namespace vorn::security
