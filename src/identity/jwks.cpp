/*
 * Turns a JSON Web Key Set document into a keySet of public keys and picks a verification key from
 * it. parseJWKS reads the top-level object, keeps the raw text of the last "keys" array, then
 * decodes each entry with decodeJWK and converts it with publicKey, which checks use, key_ops and
 * kid length and builds an RSA, EC or Ed25519 key through OpenSSL. Entries that fail are counted
 * as skipped rather than failing the set, but a set with no usable key or with more than 100
 * entries is refused. lookup resolves a key by kid, or by the single fitting key when no kid is
 * given.
 */
#include "identity/jwks.h"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "base/strings.h"
#include "config/json_reader.h"

namespace vorn::identity {

namespace {

constexpr size_t kMaxKeys = 100;
constexpr size_t kMaxKid = 256;
constexpr int kMaxModulusBits = 16384;
constexpr int kMinRSABits = 2048;

// Maps each byte to its base64url digit value, or -1 for any byte outside the URL-safe alphabet,
// so '+' and '/' are rejected.
constexpr std::array<int8_t, 256> kB64URL = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  return t;
}();

// A text member: a JSON string, or null (left as it was); other kinds are a type error.
base::Status readText(config::JsonReader& r, std::string& out) {
  auto k = r.Peek();
  if (!k) return base::Fail(k.error());
  // A null consumes the literal and leaves out untouched; for a string, out is cleared first so
  // the read replaces rather than appends.
  if (*k == config::JsonKind::Null) return r.ReadLiteral();
  if (*k != config::JsonKind::String) return base::Failf("cannot read {} as a string", config::JsonKindName(*k));
  out.clear();
  return r.ReadString(&out);
}

base::Status readTextList(config::JsonReader& r, std::vector<std::string>& out) {
  auto k = r.Peek();
  if (!k) return base::Fail(k.error());
  if (*k == config::JsonKind::Null) return r.ReadLiteral();
  if (*k != config::JsonKind::Array)
    return base::Failf("cannot read {} as a list of strings", config::JsonKindName(*k));
  out.clear();
  if (auto st = r.BeginArray(); !st) return st;
  for (;;) {
    auto more = r.NextElement();
    if (!more) return base::Fail(more.error());
    if (!*more) return {};
    std::string s;
    // A null element goes through readText and is stored as an empty string; any other non-string
    // element fails the whole list.
    if (auto st = readText(r, s); !st) return st;
    out.push_back(std::move(s));
  }
}

// One "keys" entry, member names matched ignoring case, later duplicates winning.
base::Result<jwk> decodeJWK(std::string_view raw) {
  config::JsonReader r(raw, 32);
  auto k = r.Peek();
  if (!k) return base::Fail(k.error());
  if (*k != config::JsonKind::Object) return base::Failf("key entry is not an object");
  if (auto st = r.BeginObject(); !st) return base::Fail(st.error());
  jwk out;
  struct field {
    std::string_view name;
    std::string jwk::* text;
  };
  static constexpr field kText[] = {{"kty", &jwk::Kty}, {"kid", &jwk::Kid}, {"use", &jwk::Use},
                                    {"alg", &jwk::Alg}, {"crv", &jwk::Crv}, {"n", &jwk::N},
                                    {"e", &jwk::E},     {"x", &jwk::X},     {"y", &jwk::Y}};
  for (;;) {
    std::string name;
    auto more = r.NextMember(&name);
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    std::string* dst = nullptr;
    for (const auto& f : kText)
      if (base::EqualFoldASCII(name, f.name)) dst = &(out.*f.text);
    // Members other than the nine text fields and key_ops are skipped whatever their type.
    base::Status st;
    if (dst) st = readText(r, *dst);
    else if (base::EqualFoldASCII(name, "key_ops")) st = readTextList(r, out.KeyOps);
    else st = r.Skip();
    if (!st) return base::Fail(st.error());
  }
  return out;
}

struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

// A public key from OpenSSL parameters ("RSA" or "EC").
pkeyPtr fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  // Every failure collapses into a null key and the error queue is cleared, so callers give their
  // own message; ctx and params are freed on each path.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
    pkey = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  ERR_clear_error();
  return pkeyPtr(pkey);
}

base::Result<security::PublicKey> ecKey(const jwk& k) {
  int nid = 0;
  size_t size = 0;
  const char* group = nullptr;
  // Coordinate sizes are the field sizes in bytes: 32 for P-256, 48 for P-384 and 66 for P-521,
  // whose 521 bits round up.
  if (k.Crv == "P-256") nid = NID_X9_62_prime256v1, size = 32, group = "P-256";
  else if (k.Crv == "P-384") nid = NID_secp384r1, size = 48, group = "P-384";
  else if (k.Crv == "P-521") nid = NID_secp521r1, size = 66, group = "P-521";
  else return base::Failf("unsupported curve");
  auto x = b64(k.X), y = b64(k.Y);
  if (!x || !y || x->size() != size || y->size() != size) return base::Failf("bad point");
  // Builds the uncompressed encoding 0x04 followed by x and y, so a P-256 point is 65 bytes.
  std::string point(1, '\x04');
  point += *x;
  point += *y;
  EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  EC_POINT* p = g ? EC_POINT_new(g) : nullptr;
  // Decoding the point into the group rejects coordinates off the curve before any key is built;
  // OpenSSL's reason becomes the message when there is one.
  bool onCurve =
      p && EC_POINT_oct2point(g, p, reinterpret_cast<const unsigned char*>(point.data()), point.size(), nullptr) == 1;
  EC_POINT_free(p);
  EC_GROUP_free(g);
  if (!onCurve) {
    unsigned long e = ERR_peek_last_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return base::Failf("{}", reason ? reason : "point is not on curve");
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  pkeyPtr key = fromParams("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  if (!key) return base::Failf("point is not on curve");
  return security::PublicKey::Adopt(key.release());
}

base::Result<security::PublicKey> okpKey(const jwk& k) {
  auto x = b64(k.X);
  // OKP accepts only Ed25519, with a raw 32-byte public key.
  if (k.Crv != "Ed25519" || !x || x->size() != 32) return base::Failf("unsupported OKP key");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(x->data()), x->size());
  ERR_clear_error();
  if (!key) return base::Failf("unsupported OKP key");
  return security::PublicKey::Adopt(key);
}

base::Result<security::PublicKey> rsaKey(const jwk& k) {
  auto n = b64(k.N);
  // A leading zero byte is refused, so the bit count below always starts from a nonzero top byte.
  if (!n || n->empty() || (*n)[0] == 0) return base::Failf("bad modulus");
  auto e = b64(k.E);
  // The exponent must fit in 32 bits and be odd and at least 3; for example "AQAB" decodes to 01
  // 00 01, which is 65537.
  if (!e || e->empty() || e->size() > 4) return base::Failf("bad exponent");
  uint32_t ev = 0;
  for (unsigned char c : *e) ev = ev << 8 | c;
  if (ev % 2 == 0 || ev < 3) return base::Failf("bad exponent");
  int bits = static_cast<int>(n->size()) * 8;
  // Subtracts the leading zero bits of the top byte: 256 bytes whose first is 0x7f give 2047 bits.
  // The loop ends because the top byte is nonzero.
  for (unsigned char top = static_cast<unsigned char>((*n)[0]); !(top & 0x80); top <<= 1) --bits;
  // Only the upper bound is checked here; the 2048-bit minimum is applied in publicKey after the
  // key is built.
  if (bits > kMaxModulusBits) return base::Failf("modulus too large");
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  pkeyPtr key = fromParams("RSA", bld);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  if (!key) return base::Failf("bad modulus");
  return security::PublicKey::Adopt(key.release());
}

// Splits a checked JSON array into the raw texts of its elements.
base::Result<std::vector<std::string_view>> elements(config::JsonReader& r) {
  std::vector<std::string_view> out;
  if (auto st = r.BeginArray(); !st) return base::Fail(st.error());
  for (;;) {
    auto more = r.NextElement();
    if (!more) return base::Fail(more.error());
    if (!*more) return out;
    // The vector keeps up to kMaxKeys + 1 raw entries, enough for parseJWKS to see that the count
    // is over the limit, while the rest are only skipped to reach the end of the array.
    if (out.size() > kMaxKeys) {  // refused anyway: stop reading
      if (auto st = r.Skip(); !st) return base::Fail(st.error());
      continue;
    }
    // The views point into the document text, so doc must outlive the parse.
    auto raw = r.RawValue();
    if (!raw) return base::Fail(raw.error());
    out.push_back(*raw);
  }
}

}  // namespace

base::Result<std::string> b64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return base::Failf("illegal base64 data");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): the table holds -1 or a digit value, not characters
    int v = kB64URL[c];
    if (v < 0) return base::Failf("illegal base64 data");
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // Once 8 or more bits are pending, the top 8 come out: "AQAB" gives 24 bits and the bytes 01
    // 00 01, and fewer than 8 bits left at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits));
    }
  }
  return out;
}

base::Result<security::PublicKey> publicKey(const jwk& k) {
  // An empty use or an empty key_ops list means unrestricted; otherwise the key must be for
  // signatures and list verify.
  if (!k.Use.empty() && k.Use != "sig") return base::Failf("not a signing key");
  if (!k.KeyOps.empty() && std::find(k.KeyOps.begin(), k.KeyOps.end(), "verify") == k.KeyOps.end())
    return base::Failf("key_ops excludes verify");
  if (k.Kid.size() > kMaxKid) return base::Failf("kid too long");
  base::Result<security::PublicKey> key = base::Failf("unsupported kty");
  if (k.Kty == "EC") key = ecKey(k);
  else if (k.Kty == "OKP") key = okpKey(k);
  else if (k.Kty == "RSA") key = rsaKey(k);
  if (!key) return key;
  // When the entry names an alg, the built key must pass security::KeyFits for it, or the entry is
  // refused.
  if (!k.Alg.empty()) {
    if (auto st = security::KeyFits(*key, k.Alg); !st) return base::Fail(st.error());
  }
  if (key->KeyType() == security::PublicKey::Type::RSA && key->Bits() < kMinRSABits)
    return base::Failf("RSA key under 2048 bits");
  return key;
}

base::Result<keySet> parseJWKS(std::string_view doc, size_t* skipped) {
  auto fail = [](const base::Error& e) { return base::Fail(base::Wrapf(e, "jwks")); };
  config::JsonReader r(doc, 64);
  auto kind = r.Peek();
  if (!kind) return fail(kind.error());
  if (*kind != config::JsonKind::Object)
    return fail(base::Errorf("cannot read {} as a key set", config::JsonKindName(*kind)));
  if (auto st = r.BeginObject(); !st) return fail(st.error());
  std::vector<std::string_view> entries;
  for (;;) {
    std::string name;
    auto more = r.NextMember(&name);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (!base::EqualFoldASCII(name, "keys")) {
      if (auto st = r.Skip(); !st) return fail(st.error());
      continue;
    }
    auto k = r.Peek();
    if (!k) return fail(k.error());
    // A null "keys" drops entries taken from an earlier "keys" member, and a later array replaces
    // them likewise.
    if (*k == config::JsonKind::Null) {
      (void)r.ReadLiteral();
      entries.clear();
      continue;
    }
    if (*k != config::JsonKind::Array)
      return fail(base::Errorf("\"keys\" is {}, not an array", config::JsonKindName(*k)));
    auto e = elements(r);
    if (!e) return fail(e.error());
    entries = std::move(*e);
  }
  // Trailing text after the object fails the whole set, not just one entry.
  if (!r.AtEnd()) return fail(base::Errorf("invalid character after top-level value"));
  // Counted on the raw entries before decoding, so 101 entries fail the set even if most would be
  // skipped.
  if (entries.size() > kMaxKeys) return base::Failf("jwks: more than {} keys", kMaxKeys);
  keySet set;
  size_t skip = 0;
  for (std::string_view raw : entries) {
    auto j = decodeJWK(raw);
    // A decode failure and a key failure both count as one skipped entry.
    auto key = j ? publicKey(*j) : base::Result<security::PublicKey>(base::Fail(j.error()));
    if (!key) {
      ++skip;
      continue;
    }
    // byKid_ maps each kid, the empty one included, to the positions of its entries in all_, in
    // document order.
    set.byKid_[j->Kid].push_back(set.all_.size());
    set.all_.push_back({std::move(j->Kid), std::move(j->Alg), std::move(*key)});
  }
  if (set.all_.empty()) return base::Failf("jwks: no usable signing keys");
  // skipped is written only when the set is returned.
  if (skipped) *skipped = skip;
  return set;
}

const security::PublicKey* keySet::lookup(std::string_view kid, std::string_view alg) const {
  // An entry matches when it names no alg or the same alg, and KeyFits accepts its key for the
  // requested alg.
  auto fits = [&](const keyEntry& e) {
    return (e.alg.empty() || e.alg == alg) && security::KeyFits(e.pub, alg).has_value();
  };
  // With a kid, only entries under that kid are tried and the first fitting one wins; an unknown
  // kid gives null without trying other keys.
  if (!kid.empty()) {
    auto it = byKid_.find(kid);
    if (it == byKid_.end()) return nullptr;
    for (size_t i : it->second)
      if (fits(all_[i])) return &all_[i].pub;
    return nullptr;
  }
  // Without a kid, the result is the one fitting key among all entries; none or several give null.
  const security::PublicKey* found = nullptr;
  for (const auto& e : all_) {
    if (!fits(e)) continue;
    if (found) return nullptr;  // ambiguous without a key id
    found = &e.pub;
  }
  return found;
}

}  // namespace vorn::identity
