/*
 * Verifies compact JSON Web Tokens, either with fixed HMAC secrets or one PEM public key (NewJWT),
 * or with a KeySource that picks a key by kid and algorithm (NewKeySourceJWT). verify checks the
 * length, then looks the token's SHA-256 digest up in a sharded cache. On a miss, verifyToken
 * splits the three segments, reads the protected header, checks algorithm, unsupported parameters
 * and typ, verifies the signature over the raw header.payload text, and only then decodes the
 * payload into Claims. checkClaims runs on every result, cached or fresh, so times, issuer and
 * audience are always judged against the current clock. VerifyAsync verifies once more after
 * forcing the key source to refresh when a token named a kid the source did not know.
 */
#include "security/jwt.h"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/unordered/unordered_flat_map.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/io.h"
#include "base/strings.h"
#include "security/consumers.h"

namespace vorn::security {

// A function-local static gives one sentinel object that every error built by unauthorized wraps,
// so base::Is can match it.
const base::Error& ErrUnauthorized() {
  static const base::Error e = base::Error::Sentinel("unauthorized");
  return e;
}

// verifyToken passes a key-source error that matches this sentinel through unwrapped, so callers
// can tell an unreachable key source from a bad token.
const base::Error& ErrUnavailable() {
  static const base::Error e = base::Error::Sentinel("authentication unavailable");
  return e;
}

namespace {

using namespace std::chrono_literals;

// Tokens longer than kMaxToken are refused in verify before hashing or decoding. kMaxKid applies
// only to key-source verifiers. kDefaultLeeway replaces a configured leeway of zero, so zero
// itself cannot be chosen.
constexpr size_t kMaxToken = 16384;
constexpr size_t kMaxKid = 256;
constexpr base::Duration kDefaultLeeway = 30s;

// The message carries the reason, e.g. "unauthorized: typ", while base::Is(err, ErrUnauthorized())
// still holds.
base::Error unauthorized(std::string_view reason) {
  return base::Error::Wrap(ErrUnauthorized(), fmt::format("unauthorized: {}", reason));
}

// --- digests, fetched once (implicit fetches cost a lookup per call) ---

const EVP_MD* fetchedMD(const char* name) {
  // The returned digest is never freed, so the pointers cached in hashFor stay valid.
  return EVP_MD_fetch(nullptr, name, nullptr);  // kept for the process's life
}

// The hash named by the last three characters of an algorithm; null for EdDSA and others.
const EVP_MD* hashFor(std::string_view alg) {
  // Fetched on the first call, under the language's thread-safe static initialisation. Only the
  // suffix is read: "RS384" gives SHA-384, while "EdDSA" ends in "DSA" and gives null.
  static const EVP_MD* sha256 = fetchedMD("SHA2-256");
  static const EVP_MD* sha384 = fetchedMD("SHA2-384");
  static const EVP_MD* sha512 = fetchedMD("SHA2-512");
  if (alg.size() < 3) return nullptr;
  std::string_view tail = alg.substr(alg.size() - 3);
  if (tail == "256") return sha256;
  if (tail == "384") return sha384;
  if (tail == "512") return sha512;
  return nullptr;
}

// An exact, case-sensitive match. Key-source verifiers accept only these names, so HS algorithms
// and "none" are never taken from a key source.
bool isAsymmetric(std::string_view alg) {
  static constexpr std::string_view kAsym[] = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                               "PS512", "ES256", "ES384", "ES512", "EdDSA"};
  for (auto a : kAsym) {
    if (a == alg) return true;
  }
  return false;
}

// --- strict unpadded base64url ---

constexpr std::array<int8_t, 256> kB64URL = [] {
  // Every byte outside the URL-safe alphabet maps to -1, so '=', '+', '/' and whitespace fail
  // decoding. Alphabet bytes map to their digit value 0..63.
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  return t;
}();

// Decodes into `out` (resized to fit, capacity kept across calls, `spare` extra bytes of
// room reserved). No '=', no stray characters, unused trailing bits must be zero.
bool decodeSegment(std::string_view in, std::string& out, size_t spare = 0) {
  // One leftover character carries only 6 bits, which cannot end a whole byte.
  if (in.size() % 4 == 1) return false;
  // Each full group of 4 characters gives 3 bytes, and a tail of 2 or 3 characters gives 1 or 2
  // bytes. For example, 22 characters give 5*3+1 = 16 bytes and 43 give 10*3+2 = 32.
  size_t n = in.size() / 4 * 3 + (in.size() % 4 ? in.size() % 4 - 1 : 0);
  // The spare room lets callers append the JSON reader's padding without reallocating.
  // Thread-local buffers keep their grown capacity.
  if (out.capacity() < n + spare) out.reserve(n + spare);
  out.resize(n);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t full = in.size() / 4;
  for (size_t i = 0; i < full; ++i, p += 4, o += 3) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): the table holds -1 or a digit value, not characters
    int a = kB64URL[p[0]], b = kB64URL[p[1]], c = kB64URL[p[2]], d = kB64URL[p[3]];
    // Valid digits are non-negative, so the OR is negative exactly when some character mapped to
    // -1.
    if ((a | b | c | d) < 0) return false;
    uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6 |
                 static_cast<uint32_t>(d);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  switch (in.size() % 4) {
    case 2: {
      // NOLINTNEXTLINE(bugprone-signed-char-misuse): the table holds -1 or a digit value, not characters
      int a = kB64URL[p[0]], b = kB64URL[p[1]];
      // Two characters carry 12 bits for one byte, and the 4 unused bits must be zero so each byte
      // string has a single encoding. "QQ" (16,16) decodes to 0x41; "QR" has b & 0x0f == 1 and is
      // refused.
      if ((a | b) < 0 || (b & 0x0f)) return false;
      o[0] = static_cast<unsigned char>(a << 2 | b >> 4);
      break;
    }
    case 3: {
      // NOLINTNEXTLINE(bugprone-signed-char-misuse): the table holds -1 or a digit value, not characters
      int a = kB64URL[p[0]], b = kB64URL[p[1]], c = kB64URL[p[2]];
      // Three characters carry 18 bits for two bytes; the 2 unused low bits of c must be zero.
      if ((a | b | c) < 0 || (c & 0x03)) return false;
      o[0] = static_cast<unsigned char>(a << 2 | b >> 4);
      o[1] = static_cast<unsigned char>((b & 0x0f) << 4 | c >> 2);
      break;
    }
    default: break;
  }
  return true;
}

// --- the protected header ---

struct jwtHeader {
  // A text field stays empty when its member is absent. The flags record only that the member
  // appeared, whatever its value.
  std::string Alg, Kid, Typ, Jku, X5u;
  bool Crit = false, B64 = false, Jwk = false;
};

// Member names match case-insensitively, as the legacy reader folds them: ASCII letters and
// the Kelvin sign, which folds to 'k'.
bool nameIs(std::string_view name, std::string_view key) {
  // key is lower-case ASCII. Each of its characters must match one name character folded to lower
  // case, or, for 'k', the three-byte sequence. "KID" matches "kid", while "kidx" fails the final
  // length check.
  size_t i = 0;
  for (char k : key) {
    if (i >= name.size()) return false;
    char c = name[i];
    if (k == 'k' && c == '\xe2' && name.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
      continue;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != k) return false;
    ++i;
  }
  return i == name.size();
}

// Reads the decoded header (with room for the reader's padding after it). A text member of
// another JSON kind than string or null is an error; null leaves the field as it was.
bool readHeader(const std::string& text, jwtHeader& h) {
  // The scratch buffers are per thread and reused, so repeated calls do not reallocate them.
  // readObject gets the buffer's capacity, which verifyToken makes at least kClaimsPadding beyond
  // the text.
  thread_local std::vector<RawMember> members;
  thread_local std::string extra;
  if (!readObject(text, text.capacity(), members, extra)) return false;
  for (const auto& m : members) {
    // A member name lies either in the text itself or, when nameInExtra is set, in `extra`.
    std::string_view name(m.nameInExtra ? extra.data() + m.nameOff : text.data() + m.nameOff, m.nameLen);
    std::string_view raw(text.data() + m.valOff, m.valLen);
    std::string* field = nullptr;
    // Later duplicates overwrite earlier values, so the last non-null member wins. The crit, b64
    // and jwk flags are set even when their value is false or null.
    if (nameIs(name, "alg")) field = &h.Alg;
    else if (nameIs(name, "kid")) field = &h.Kid;
    else if (nameIs(name, "typ")) field = &h.Typ;
    else if (nameIs(name, "jku")) field = &h.Jku;
    else if (nameIs(name, "x5u")) field = &h.X5u;
    else if (nameIs(name, "crit")) h.Crit = true;
    else if (nameIs(name, "b64")) h.B64 = true;
    else if (nameIs(name, "jwk")) h.Jwk = true;
    if (!field || raw == "null") continue;
    // A text member holding a number, object, array or boolean fails the whole header rather than
    // being skipped.
    if (raw.front() != '"') return false;
    field->clear();
    decodeJSONString(raw, *field);
  }
  return true;
}

// An absent typ is accepted; otherwise one of three forms, compared without regard to ASCII case.
bool typAllowed(std::string_view typ) {
  return typ.empty() || base::EqualFoldASCII(typ, "jwt") || base::EqualFoldASCII(typ, "at+jwt") ||
         base::EqualFoldASCII(typ, "application/at+jwt");
}

// --- signatures ---

struct MDCtxFree {
  // These deleters let unique_ptr free each OpenSSL context on every early return.
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// DER INTEGER of a big-endian unsigned value.
void appendDERInt(std::string& out, std::string_view v) {
  while (v.size() > 1 && v[0] == 0) v.remove_prefix(1);
  // Leading zero bytes are stripped down to one byte, and a 0x00 is prefixed when the top bit is
  // set so the INTEGER stays positive. For example, 00 00 9f becomes 02 02 00 9f. The one-byte
  // length suffices for the at most 66-byte values ecdsaDER passes.
  bool pad = static_cast<unsigned char>(v[0]) & 0x80;
  out.push_back(0x02);
  out.push_back(static_cast<char>(v.size() + pad));
  if (pad) out.push_back(0);
  out.append(v);
}

// An empty value also counts as zero.
bool isZero(std::string_view v) {
  for (char c : v) {
    if (c) return false;
  }
  return true;
}

}  // namespace

// --- public keys ---

struct PublicKey::Rep {
  // Copies of a PublicKey share one Rep. pkey is freed when the last copy goes. ecAlg only ever
  // points at string literals.
  EVP_PKEY* pkey = nullptr;
  Type type = Type::Other;
  int bits = 0;
  std::string_view ecAlg;
  std::string order;  // EC group order, big-endian, curve-size bytes
  ~Rep() { EVP_PKEY_free(pkey); }
};

// Adopt takes ownership of pkey. A null pkey gives an empty key, whose accessors return null,
// Type::Other, 0 and empty views.
PublicKey PublicKey::Adopt(EVP_PKEY* pkey) {
  PublicKey k;
  if (!pkey) return k;
  auto rep = std::make_shared<Rep>();
  rep->pkey = pkey;
  rep->bits = EVP_PKEY_get_bits(pkey);
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA: rep->type = Type::RSA; break;
    case EVP_PKEY_ED25519: rep->type = Type::Ed25519; break;
    case EVP_PKEY_EC: {
      rep->type = Type::EC;
      char group[64] = {};
      size_t len = 0;
      // If the group name cannot be read, ecAlg stays empty, so KeyFits refuses the key.
      if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) break;
      int nid = OBJ_sn2nid(group);
      if (nid == NID_X9_62_prime256v1) rep->ecAlg = "ES256";
      else if (nid == NID_secp384r1) rep->ecAlg = "ES384";
      else if (nid == NID_secp521r1) rep->ecAlg = "ES512";
      EC_GROUP* g = rep->ecAlg.empty() ? nullptr : EC_GROUP_new_by_curve_name(nid);
      if (g) {
        // The order is padded to the curve's byte size: P-256 gives 32 bytes, P-521 gives
        // (521+7)/8 = 66. ecdsaDER relies on this width.
        rep->order.resize(static_cast<size_t>(rep->bits + 7) / 8);
        BN_bn2binpad(EC_GROUP_get0_order(g), reinterpret_cast<unsigned char*>(rep->order.data()),
                     static_cast<int>(rep->order.size()));
      }
      EC_GROUP_free(g);
      // Without an order, an EC key must not claim an algorithm, since ecdsaDER could not check
      // its signatures.
      if (rep->order.empty()) rep->ecAlg = {};
      break;
    }
    default: break;
  }
  // Clears what the lookups left in this thread's OpenSSL error queue, so it cannot surface in a
  // later, unrelated failure report.
  ERR_clear_error();
  k.rep_ = std::move(rep);
  return k;
}

// All accessors tolerate an empty key (rep_ null).
EVP_PKEY* PublicKey::Get() const { return rep_ ? rep_->pkey : nullptr; }
PublicKey::Type PublicKey::KeyType() const { return rep_ ? rep_->type : Type::Other; }
int PublicKey::Bits() const { return rep_ ? rep_->bits : 0; }
std::string_view PublicKey::ECAlg() const { return rep_ ? rep_->ecAlg : std::string_view(); }
std::string_view PublicKey::ECOrder() const { return rep_ ? rep_->order : std::string_view(); }

// Only the first PEM block is read. Its label selects SPKI, PKCS #1 RSA or an X.509 certificate;
// any other label is an error.
base::Result<PublicKey> parsePublicKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // A failed BIO allocation is reported the same way as a missing PEM block.
  int ok = bio ? PEM_read_bio(bio, &name, &header, &data, &len) : 0;
  BIO_free(bio);
  ERR_clear_error();
  if (!ok) return base::Failf("no PEM block found");
  std::string type(name);
  const unsigned char* p = data;
  EVP_PKEY* key = nullptr;
  base::Error err;
  if (type == "PUBLIC KEY") {
    key = d2i_PUBKEY(nullptr, &p, len);
    if (!key) err = base::Error::New("invalid public key");
  } else if (type == "RSA PUBLIC KEY") {
    key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len);
    if (!key) err = base::Error::New("invalid PKCS #1 public key");
  } else if (type == "CERTIFICATE") {
    X509* cert = d2i_X509(nullptr, &p, len);
    // X509_get_pubkey returns its own reference, so the key outlives the freed certificate.
    if (cert) key = X509_get_pubkey(cert);
    X509_free(cert);
    if (!key) err = base::Error::New("invalid certificate");
  } else {
    err = base::Errorf("unsupported PEM type {}", base::Quote(type));
  }
  // These buffers are released on every path, before the result is chosen.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  if (!key) return base::Fail(err);
  return PublicKey::Adopt(key);
}

// EC keys need their exact curve (a P-384 key with ES256 is refused). RSA keys need an RS or PS
// algorithm and at least 2048 bits. Any other key type is refused.
base::Status KeyFits(const PublicKey& key, std::string_view alg) {
  switch (key.KeyType()) {
    case PublicKey::Type::Ed25519:
      if (alg != "EdDSA") return base::Failf("Ed25519 key cannot be used with {}", alg);
      return {};
    case PublicKey::Type::EC:
      if (key.ECAlg().empty() || key.ECAlg() != alg) return base::Failf("EC key curve does not match {}", alg);
      return {};
    case PublicKey::Type::RSA:
      if (!alg.starts_with("RS") && !alg.starts_with("PS")) return base::Failf("RSA key cannot be used with {}", alg);
      if (key.Bits() < 2048) return base::Failf("RSA keys must be at least 2048 bits");
      return {};
    default: return base::Failf("unsupported public key type");
  }
}

// --- HMAC secrets: the keyed context is set up once and duplicated per token ---

struct JWT::HMACKey {
  // Holds a MAC context already keyed with one secret and digest; it is never updated directly,
  // only duplicated.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx;
};

namespace {

std::shared_ptr<const JWT::HMACKey> newHMACKey(std::string_view secret, const EVP_MD* md) {
  // Fetched once and never freed. A null result makes NewJWT fail the configuration.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);  // kept for the process's life
  auto k = std::make_shared<JWT::HMACKey>();
  k->ctx.reset(EVP_MAC_CTX_new(mac));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_end()};
  if (!k->ctx ||
      EVP_MAC_init(k->ctx.get(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), params) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return k;
}

bool hmacMatches(const JWT::HMACKey& k, std::string_view input, std::string_view sig) {
  // Working on a duplicate leaves the keyed context untouched, so concurrent verifications never
  // share state.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(k.ctx.get()));
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  bool ok = ctx && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1 &&
            EVP_MAC_final(ctx.get(), mac, &len, sizeof mac) == 1;
  if (!ok) {
    ERR_clear_error();
    return false;
  }
  // The length comparison may return early; the byte comparison takes constant time.
  return sig.size() == len && CRYPTO_memcmp(mac, sig.data(), len) == 0;
}

// Ed25519 signs the whole message, so no digest is set (null md) and the one-shot EVP_DigestVerify
// is used.
bool verifyEd25519(EVP_PKEY* pkey, std::string_view input, std::string_view sig) {
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey, nullptr) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error();
  return ok;
}

// ECDSA from the fixed-size r||s form; r and s must lie in [1, order-1].
bool ecdsaDER(std::string_view sig, std::string_view order, std::string& der) {
  size_t n = order.size();
  // A JOSE ECDSA signature is r then s, each exactly the order's width: 64 bytes for ES256, 132
  // for ES512.
  if (n == 0 || sig.size() != 2 * n) return false;
  std::string_view r = sig.substr(0, n), s = sig.substr(n);
  // For equal-length big-endian strings, lexicographic comparison is numeric comparison, so r >=
  // order means the value is out of range.
  if (isZero(r) || isZero(s) || r >= order || s >= order) return false;
  std::string body;
  appendDERInt(body, r);
  appendDERInt(body, s);
  der.clear();
  der.push_back(0x30);
  // Bodies of 128 bytes or more need the long length form, 0x81 followed by one length byte. A
  // P-521 body can reach 2*(2+67) = 138 bytes, while a P-256 body is at most 70.
  if (body.size() >= 0x80) der.push_back(static_cast<char>(0x81));
  der.push_back(static_cast<char>(body.size()));
  der += body;
  return true;
}

}  // namespace

bool JWT::verifySig(std::string_view alg, const PublicKey& key, std::string_view input, std::string_view sig) const {
  // In the HMAC branch alg is not consulted, because verifyToken already required it to equal
  // alg_.
  if (!keys_ && !hmacKeys_.empty()) {
    // Every secret is tried, so timing does not tell which one (if any) matched.
    bool any = false;
    for (const auto& k : hmacKeys_) any |= hmacMatches(*k, input, sig);
    return any;
  }
  // A public-key verifier without a key refuses everything. This includes an HS configuration with
  // no secrets, which reaches here with an empty pub_.
  if (!key) return false;
  if (alg == "EdDSA") {
    return key.KeyType() == PublicKey::Type::Ed25519 && verifyEd25519(key.Get(), input, sig);
  }
  // The digest is computed here, and EVP_PKEY_verify is then given that digest with the signature
  // md set to match.
  const EVP_MD* md = hashFor(alg);
  if (!md) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &dlen, md, nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  std::string der;
  int padding = 0;
  switch (key.KeyType()) {
    case PublicKey::Type::EC:
      // OpenSSL verifies ECDSA signatures in DER form, so the fixed-width r||s is converted first.
      if (!ecdsaDER(sig, key.ECOrder(), der)) return false;
      sig = der;
      break;
    // PS algorithms use PSS, and RS algorithms use PKCS #1 v1.5.
    case PublicKey::Type::RSA: padding = alg.starts_with('P') ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING; break;
    default: return false;
  }
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.Get(), nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1;
  if (ok && padding) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1;
    // OpenSSL's default for PSS verification accepts any salt length; the token form fixes
    // it to the hash length.
    if (ok && padding == RSA_PKCS1_PSS_PADDING) {
      ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) == 1;
    }
  }
  ok = ok &&
       EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), digest, dlen) == 1;
  ERR_clear_error();
  return ok;
}

// A few thousand verified tokens per verifier, in shards with a lock each; a full shard
// drops an arbitrary entry (a token seen again is simply verified again).
struct JWT::verifiedCache {
  // At most 16 * 256 = 4096 entries.
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 256;
  struct digestHash {
    size_t operator()(const Digest& d) const {
      size_t h;
      // Uses the first sizeof(size_t) bytes of the SHA-256 digest, which are already uniformly
      // spread.
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  struct entry {
    Claims claims;
    std::string kid, alg;  // key-source verifiers only
    PublicKey key;
  };
  struct alignas(64) shard {
    std::mutex mu;
    boost::unordered_flat_map<Digest, entry, digestHash> m;
  };
  std::array<shard, kShards> shards;

  // The shard comes from the last digest byte and the hash from the first bytes, so the two stay
  // independent.
  shard& of(const Digest& d) { return shards[d[31] % kShards]; }
  std::optional<entry> get(const Digest& d) {
    shard& s = of(d);
    std::lock_guard lock(s.mu);
    auto it = s.m.find(d);
    if (it == s.m.end()) return std::nullopt;
    // Returns a copy, so the caller can use the entry after the shard lock is released.
    return it->second;
  }
  void put(const Digest& d, entry e) {
    shard& s = of(d);
    std::lock_guard lock(s.mu);
    // Only a new digest evicts; an existing digest is replaced in place.
    if (s.m.size() >= kPerShard && !s.m.contains(d)) s.m.erase(s.m.begin());
    s.m.insert_or_assign(d, std::move(e));
  }
};

// The synchronous form never refreshes the key source.
base::Result<Claims> JWT::Verify(std::string_view token) const { return verify(token, nullptr); }

boost::asio::awaitable<base::Result<Claims>> JWT::VerifyAsync(std::string_view token) const {
  if (!keys_) co_return verify(token, nullptr);
  keyUse used;
  auto out = verify(token, &used);
  // A second attempt is made only when the key lookup missed on a non-empty kid.
  if (out || !used.missed) co_return out;
  // If the refresh fails, the first attempt's error is returned.
  if (!co_await keys_->ForceRefresh()) co_return out;
  // The retry passes no keyUse, so there is never a third attempt.
  co_return verify(token, nullptr);
}

base::Result<Claims> JWT::verify(std::string_view token, keyUse* used) const {
  // 1: the length, before anything else reads the token.
  if (token.empty() || token.size() > kMaxToken) return base::Fail(unauthorized("token length"));
  if (!cache_) {
    auto claims = verifyToken(token, used);
    if (!claims) return claims;
    return checkClaims(std::move(*claims));
  }
  // The digest covers the whole token text, so any change to any segment misses the cache.
  const Digest d = SHA256Digest(token);
  if (auto hit = cache_->get(d)) {
    // With fixed keys, a cached verification stands; only the claims are checked again.
    if (!keys_) return checkClaims(std::move(hit->claims));
    // The key must still be the one the source answers now (one lock-free lookup).
    auto k = keys_->Key(hit->kid, hit->alg);
    // If the source now answers with another key for this kid and alg (e.g. after rotation), the
    // hit is ignored and the token is verified again, which replaces the entry.
    if (k && k->Get() == hit->key.Get()) return checkClaims(std::move(hit->claims));
  }
  keyUse local;
  // A local keyUse ensures kid, alg and key are captured for the cache even when the caller passed
  // none.
  keyUse* u = used ? used : &local;
  auto claims = verifyToken(token, u);
  if (!claims) return claims;
  // The entry is stored before checkClaims, so an expired but validly signed token is cached and
  // refused again on each hit.
  verifiedCache::entry e{*claims, {}, {}, {}};
  if (keys_) {
    e.kid = std::move(u->kid);
    e.alg = std::move(u->alg);
    e.key = std::move(u->key);
  }
  cache_->put(d, std::move(e));
  return checkClaims(std::move(*claims));
}

base::Result<Claims> JWT::verifyToken(std::string_view token, keyUse* used) const {
  // 2: the shape before any decoding (Verify has checked the length).
  size_t d1 = token.find('.');
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return base::Fail(unauthorized("malformed"));
  std::string_view headSeg = token.substr(0, d1);
  std::string_view payloadSeg = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view sigSeg = token.substr(d2 + 1);

  // 3-4: the header.
  thread_local std::string headBuf;
  thread_local std::string sigBuf;
  if (!decodeSegment(headSeg, headBuf, kClaimsPadding)) return base::Fail(unauthorized("header encoding"));
  // Invalid UTF-8 is replaced before JSON reading. The replacement string may lack spare capacity,
  // hence the reserve on the next line.
  if (!base::ValidUTF8(headBuf)) headBuf = base::ToValidUTF8(headBuf);
  if (headBuf.capacity() < headBuf.size() + kClaimsPadding) headBuf.reserve(headBuf.size() + kClaimsPadding);
  jwtHeader h;
  if (!readHeader(headBuf, h)) return base::Fail(unauthorized("header json"));

  // 5: the algorithm.
  if (keys_) {
    // A key-source verifier takes any asymmetric algorithm when algs_ is empty, otherwise only
    // those listed.
    bool allowed = isAsymmetric(h.Alg);
    if (allowed && !algs_.empty()) {
      allowed = false;
      for (const auto& a : algs_) allowed = allowed || a == h.Alg;
    }
    if (!allowed) return base::Fail(unauthorized("algorithm not allowed"));
    if (h.Kid.size() > kMaxKid) return base::Fail(unauthorized("kid"));
  } else if (h.Alg != alg_) {
    return base::Fail(unauthorized("algorithm mismatch"));
  }
  // 6-7: header parameters this verifier does not implement, and the type.
  if (h.Crit || h.B64 || h.Jwk || !h.Jku.empty() || !h.X5u.empty())
    return base::Fail(unauthorized("unsupported header parameter"));
  if (!typAllowed(h.Typ)) return base::Fail(unauthorized("typ"));
  // 8: the signature bytes.
  if (!decodeSegment(sigSeg, sigBuf)) return base::Fail(unauthorized("signature encoding"));

  // 9-11: the key and the signature over the segments exactly as received.
  PublicKey key = pub_;
  if (keys_) {
    auto k = keys_->Key(h.Kid, h.Alg);
    if (!k) {
      if (base::Is(k.error(), ErrUnavailable())) return base::Fail(k.error());
      // A token without a kid never triggers a key-source refresh.
      if (used) used->missed = !h.Kid.empty();
      return base::Fail(unauthorized(fmt::format("key: {}", k.error().Message())));
    }
    key = std::move(*k);
    // This checks the source's key at use; fixed keys were checked in NewJWT.
    if (!KeyFits(key, h.Alg)) return base::Fail(unauthorized("key does not fit algorithm"));
    if (used) {
      used->kid = h.Kid;
      used->alg = h.Alg;
      used->key = key;
    }
  }
  // The signed input is header.payload exactly as received (the token up to the second dot), not a
  // re-encoding.
  if (!verifySig(h.Alg, key, token.substr(0, d2), sigBuf)) return base::Fail(unauthorized("signature"));

  // 12-13: only now the payload.
  std::string payload;
  // The payload is decoded only after the signature verifies, so unsigned payloads never reach the
  // JSON reader.
  if (!decodeSegment(payloadSeg, payload, kClaimsPadding)) return base::Fail(unauthorized("payload encoding"));
  auto claims = parseClaimsOwned(std::move(payload));
  if (!claims) return base::Fail(unauthorized("payload json"));
  return claims;
}

base::Result<Claims> JWT::checkClaims(Claims claims) const {
  // 14-16: times, issuer, audience.
  auto now = Instant::FromTimePoint(now_ ? now_() : std::chrono::system_clock::now());
  if (auto st = claims.checkTimes(now, leeway_, requireExp_); !st)
    return base::Fail(unauthorized(st.error().Message()));
  // Issuer must match exactly; an empty issuer_ skips the check, and so does an empty audience_
  // below.
  if (!issuer_.empty() && claims.String("iss") != issuer_) return base::Fail(unauthorized("issuer"));
  if (!audience_.empty() && !claims.AudienceContains(audience_)) return base::Fail(unauthorized("audience"));
  return claims;
}

// --- construction ---

base::Result<JWT> NewJWT(const config::Auth& auth) {
  JWT j;
  // The algorithm defaults to HS256, and require_exp defaults to true.
  j.alg_ = auth.algorithm.empty() ? "HS256" : auth.algorithm;
  j.issuer_ = auth.issuer;
  j.audience_ = auth.audience;
  j.requireExp_ = auth.require_exp.value_or(true);
  j.leeway_ = auth.leeway == base::Duration::zero() ? kDefaultLeeway : auth.leeway;
  // The HS family uses the configured secrets; every other algorithm needs a public key file.
  if (j.alg_.starts_with("HS")) {
    const EVP_MD* md = hashFor(j.alg_);
    if (!md) return base::Failf("jwt: unsupported algorithm {}", j.alg_);
    for (const auto& s : auth.secrets) {
      auto k = newHMACKey(s, md);
      if (!k) return base::Failf("jwt: cannot set up HMAC for {}", j.alg_);
      j.hmacKeys_.push_back(std::move(k));
    }
    j.cache_ = std::make_shared<JWT::verifiedCache>();
    return j;
  }
  auto pem = base::ReadFile(auth.public_key_file);
  if (!pem) return base::Fail(base::Wrapf(pem.error(), "jwt public key"));
  auto key = parsePublicKey(*pem);
  if (!key) return base::Fail(base::Wrapf(key.error(), "jwt public key"));
  // Checking the key at configuration time makes verifySig's dispatch on key type match alg_.
  if (auto st = KeyFits(*key, j.alg_); !st) return base::Fail(base::Wrapf(st.error(), "jwt"));
  j.pub_ = std::move(*key);
  j.cache_ = std::make_shared<JWT::verifiedCache>();
  return j;
}

// No secrets and no fixed key are set here, so verifySig always uses the key the source returns.
base::Result<JWT> NewKeySourceJWT(std::shared_ptr<const KeySource> keys, std::vector<std::string> algs,
                                  std::string issuer, std::string audience, bool requireExp, base::Duration leeway) {
  if (!keys) return base::Failf("jwt: no key source");
  JWT j;
  j.keys_ = std::move(keys);
  j.algs_ = std::move(algs);
  j.issuer_ = std::move(issuer);
  j.audience_ = std::move(audience);
  j.requireExp_ = requireExp;
  j.leeway_ = leeway == base::Duration::zero() ? kDefaultLeeway : leeway;
  j.cache_ = std::make_shared<JWT::verifiedCache>();
  return j;
}

}  // namespace vorn::security
