/*
 * Seals values with AES-256-GCM under keys derived by HKDF, and stores them in cookies split into
 * numbered chunks. It also reads and rewrites the request's Cookie header and encodes sessions,
 * login state and token answers as compact JSON. A sealer derives one key per secret: the first
 * key seals and every key is tried on open, so secrets can rotate. Session data flows from
 * encodeSession to seal and then to writeChunked. Reading reverses this: readChunked, then open,
 * then decodeSession. The same purpose and associated data must be passed on both sides.
 */
#include "identity/session.h"

#include <algorithm>
#include <charconv>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "base/json_string.h"
#include "base/random.h"
#include "base/strings.h"
#include "config/json_reader.h"

namespace vorn::identity {

// A sentinel, so callers match it by identity rather than by text.
const base::Error& ErrNoSession() {
  static const base::Error e = base::Error::Sentinel("no session");
  return e;
}

namespace {

// Never change: every cookie ever sealed depends on it.
constexpr std::string_view kLabel = "vorn oidc cookie ";
// A sealed value is laid out as nonce, then ciphertext, then tag. A 20-byte plaintext becomes 12 +
// 20 + 16 = 48 raw bytes before Base64.
constexpr size_t kNonce = 12, kTag = 16;

struct ctxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, ctxFree>;

// Derives a 32-byte AES-256 key with HKDF-SHA256, an empty salt and `info` as the context.
// Different purposes therefore give unrelated keys from one secret. Answers false if OpenSSL
// cannot fetch or run the KDF.
bool hkdf(std::string_view secret, std::string_view info, unsigned char out[32]) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return false;
  OSSL_PARAM params[5];
  char digest[] = "SHA256";
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[1] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size());
  params[2] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(""), 0);
  params[3] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[4] = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(kctx, out, 32, params) == 1;
  EVP_KDF_CTX_free(kctx);
  return ok;
}

}  // namespace

// The info string is the fixed label followed by `purpose`. Keys keep the order of `secrets`, so
// secrets[0] becomes the sealing key. The key vector is held by shared_ptr, so copies of a sealer
// share one key set.
base::Result<sealer> sealer::newSealer(const std::vector<std::string>& secrets, std::string_view purpose) {
  if (secrets.empty()) return base::Failf("no session secrets");
  auto keys = std::make_shared<std::vector<key>>(secrets.size());
  std::string info(kLabel);
  info += purpose;
  for (size_t i = 0; i < secrets.size(); i++) {
    if (!hkdf(secrets[i], info, (*keys)[i].k)) return base::Failf("deriving session key failed");
  }
  sealer s;
  s.keys_ = std::move(keys);
  return s;
}

// Every call draws a fresh random nonce, so sealing the same plaintext twice gives different text.
// The tag is written straight after the ciphertext, at offset kNonce + plaintext size.
std::string sealer::seal(std::string_view plaintext, std::string_view ad) const {
  std::string raw(kNonce + plaintext.size() + kTag, '\0');
  auto* p = reinterpret_cast<unsigned char*>(raw.data());
  base::CryptoRandom(std::span<uint8_t>(p, kNonce));
  cipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0;
  EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, (*keys_)[0].k, p);
  // The associated data is authenticated but not stored. open must be given the same `ad`, or the
  // tag check fails.
  if (!ad.empty())
    EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()), int(ad.size()));
  EVP_EncryptUpdate(c.get(), p + kNonce, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                    int(plaintext.size()));
  EVP_EncryptFinal_ex(c.get(), p + kNonce + n, &n);
  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, p + kNonce + plaintext.size());
  return base::Base64Encode(raw, true, false);
}

// Anything shorter than nonce plus tag cannot be a sealed value, so it is refused before
// decryption.
base::Result<std::string> sealer::open(std::string_view text, std::string_view ad) const {
  auto raw = base::Base64Decode(text, true, false);
  if (!raw) return base::Failf("illegal base64 data");
  if (raw->size() < kNonce + kTag) return base::Failf("short value");
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
  size_t ctLen = raw->size() - kNonce - kTag;
  std::string out(ctLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  cipherCtx c(EVP_CIPHER_CTX_new());
  // Tries each key in order and returns on the first whose tag verifies. A value sealed under an
  // older secret still opens while that secret stays in the list.
  for (const auto& k : *keys_) {
    int n = 0;
    // The context is re-initialised with the next key and the same nonce for each attempt.
    if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, k.k, p) != 1) break;
    if (!ad.empty() &&
        EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()), int(ad.size())) != 1)
      continue;
    if (EVP_DecryptUpdate(c.get(), o, &n, p + kNonce, int(ctLen)) != 1) continue;
    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, const_cast<unsigned char*>(p + kNonce + ctLen));
    int m = 0;
    if (EVP_DecryptFinal_ex(c.get(), o + n, &m) == 1) return out;
  }
  return base::Failf("cannot open value");
}

// Every cookie gets Path=/, Secure, HttpOnly and SameSite=Lax. A negative maxAge is clamped, so -5
// gives "Max-Age=0", and a browser drops such a cookie.
std::string setCookie(const cookieTemplate& t, std::string_view name, std::string_view value, int64_t maxAge) {
  std::string s;
  s.reserve(name.size() + value.size() + 80);
  s.append(name).append("=").append(value).append("; Path=/");
  if (!t.domain.empty()) s.append("; Domain=").append(t.domain);
  s.append("; Max-Age=").append(std::to_string(std::max<int64_t>(maxAge, 0)));
  s.append("; Secure; HttpOnly; SameSite=Lax");
  return s;
}

// Expires a cookie by sending it again with an empty value and Max-Age=0.
void expire(http::Header& resp, const cookieTemplate& t, std::string_view name) {
  resp.Add("Set-Cookie", setCookie(t, name, "", 0));
}

namespace {

// Calls f(piece) for every trimmed, non-empty piece of every "Cookie" line; stops when f
// answers false.
template <typename F>
void eachPiece(const http::Request& r, F&& f) {
  for (auto line : r.Headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      auto piece = base::TrimSpace(line.substr(0, semi));
      // When a line has no ';', this piece is its last one and the loop ends. For example, "a=1;
      // b=2" yields "a=1" and then "b=2".
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (!piece.empty() && !f(piece)) return;
    }
  }
}

// Calls f(name, value) for every cookie; stops when f answers false.
template <typename F>
void eachCookie(const http::Request& r, F&& f) {
  eachPiece(r, [&](std::string_view piece) {
    // A piece without '=' gives the whole piece as its name and an empty value.
    size_t eq = piece.find('=');
    auto name = base::TrimSpace(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string_view{} : base::TrimSpace(piece.substr(eq + 1));
    return f(name, value);
  });
}

}  // namespace

// The first cookie with a matching name wins; later duplicates are ignored.
std::optional<std::string_view> cookieValue(const http::Request& r, std::string_view name) {
  std::optional<std::string_view> out;
  eachCookie(r, [&](std::string_view n, std::string_view v) {
    if (n != name) return true;
    out = v;
    return false;
  });
  return out;
}

std::vector<std::string_view> cookieNames(const http::Request& r) {
  std::vector<std::string_view> out;
  eachCookie(r, [&](std::string_view n, std::string_view) {
    out.push_back(n);
    return true;
  });
  return out;
}

// Index 0 keeps the bare name; index 2 gives "name_2".
std::string chunkName(std::string_view name, int i) {
  std::string s(name);
  if (i > 0) s.append("_").append(std::to_string(i));
  return s;
}

// Concatenates chunks 0, 1, 2 and so on, stopping at the first missing index. A gap therefore ends
// the value. An empty result, including a present but empty cookie, counts as no value.
std::optional<std::string> readChunked(const http::Request& r, std::string_view name) {
  std::string out;
  for (int i = 0; i < kMaxChunks; i++) {
    auto v = cookieValue(r, chunkName(name, i));
    if (!v) break;
    out.append(*v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

base::Status writeChunked(http::Header& resp, const http::Request& r, std::string_view value, const cookieTemplate& t,
                          int64_t maxAge) {
  // Ceiling division: a value 2.5 chunk sizes long needs 3 chunks. An empty value needs 0, so only
  // the expiring loop below runs.
  size_t n = (value.size() + kChunkSize - 1) / kChunkSize;
  if (n > size_t(kMaxChunks)) return base::Failf("session too large for cookies");
  for (size_t i = 0; i < n; i++) {
    resp.Add("Set-Cookie", setCookie(t, chunkName(t.name, int(i)), value.substr(i * kChunkSize, kChunkSize), maxAge));
  }
  // Expires chunk indices beyond the new count that the request still carries. Without this,
  // leftovers from an earlier, longer value would be appended by readChunked.
  for (int i = int(n); i < kMaxChunks; i++) {
    auto name = chunkName(t.name, i);
    if (cookieValue(r, name)) expire(resp, t, name);
  }
  return {};
}

void clearChunked(http::Header& resp, const http::Request& r, const cookieTemplate& t) {
  for (int i = 0; i < kMaxChunks; i++) {
    auto name = chunkName(t.name, i);
    if (cookieValue(r, name)) expire(resp, t, name);
  }
}

// Drops every cookie whose name starts with any of the prefixes. The header is rewritten only when
// something was dropped.
void StripCookies(http::Request& r, const std::vector<std::string>& prefixes) {
  if (prefixes.empty() || !r.Headers.Has("Cookie")) return;
  std::vector<std::string_view> kept;
  bool dropped = false;
  eachPiece(r, [&](std::string_view piece) {
    auto name = piece.substr(0, piece.find('='));
    bool ours =
        std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.starts_with(p); });
    if (ours) {
      dropped = true;
    } else {
      kept.push_back(piece);
    }
    return true;
  });
  if (!dropped) return;
  std::string joined;
  for (auto p : kept) {
    if (!joined.empty()) joined.append("; ");
    joined.append(p);
  }
  // All Cookie lines are replaced by one line joined with "; ". If every cookie was dropped, the
  // header is removed entirely.
  r.Headers.Del("Cookie");
  if (!joined.empty()) r.Headers.Set("Cookie", joined);
}

namespace {

// Relies on `out` starting with "{". A size above 1 means a member is already written, so a comma
// is needed first.
void member(std::string& out, std::string_view key) {
  if (out.size() > 1) out.push_back(',');
  base::AppendJSONString(out, key, base::kJSONText);
  out.push_back(':');
}
void strMember(std::string& out, std::string_view key, std::string_view v) {
  member(out, key);
  base::AppendJSONString(out, v, base::kJSONText);
}
void intMember(std::string& out, std::string_view key, int64_t v) {
  member(out, key);
  out.append(std::to_string(v));
}

// Only JSON numbers that are whole and fit the reader's check are accepted. A value like 1.5 is
// refused.
base::Result<int64_t> readInt(config::JsonReader& rd) {
  auto kind = rd.Peek();
  if (!kind) return base::Fail(kind.error());
  if (*kind != config::JsonKind::Number) return base::Failf("expected a number");
  auto num = rd.ReadNumber();
  if (!num) return base::Fail(num.error());
  int64_t v = 0;
  if (!config::JsonWholeNumber(*num, v)) return base::Failf("not a whole number");
  return v;
}

// Clears `out` first so a failed or repeated read never appends to an earlier value.
base::Status readStr(config::JsonReader& rd, std::string& out) {
  auto kind = rd.Peek();
  if (!kind) return base::Fail(kind.error());
  if (*kind != config::JsonKind::String) return base::Failf("expected a string");
  out.clear();
  return rd.ReadString(&out);
}

// Reads a JSON object, calling f(key, reader) for every member; f reads or skips the value.
template <typename F>
base::Status readObject(std::string_view json, F&& f) {
  // After the object ends, any further non-space data makes the whole input invalid.
  config::JsonReader rd(json, 8);
  if (auto st = rd.BeginObject(); !st) return st;
  std::string key;
  for (;;) {
    key.clear();
    auto more = rd.NextMember(&key);
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    if (auto st = f(key, rd); !st) return st;
  }
  if (!rd.AtEnd()) return base::Failf("trailing data after JSON value");
  return {};
}

}  // namespace

// Empty or zero optional fields are omitted. Claims are written as a nested object of string
// values.
std::string encodeSession(const session& s) {
  std::string out = "{";
  intMember(out, "v", s.V);
  strMember(out, "sub", s.Sub);
  intMember(out, "exp", s.Exp);
  if (!s.Claims.empty()) {
    member(out, "c");
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : s.Claims) {
      if (!first) out.push_back(',');
      first = false;
      base::AppendJSONString(out, k, base::kJSONText);
      out.push_back(':');
      base::AppendJSONString(out, v, base::kJSONText);
    }
    out.push_back('}');
  }
  if (!s.AT.empty()) strMember(out, "at", s.AT);
  if (s.ATExp != 0) intMember(out, "ate", s.ATExp);
  if (!s.RT.empty()) strMember(out, "rt", s.RT);
  out.push_back('}');
  return out;
}

base::Result<session> decodeSession(std::string_view json) {
  session s;
  // A missing "v" decodes as 0. For repeated keys the last occurrence wins, and unknown keys are
  // skipped.
  s.V = 0;
  auto st = readObject(json, [&](const std::string& key, config::JsonReader& rd) -> base::Status {
    if (key == "v" || key == "exp" || key == "ate") {
      auto v = readInt(rd);
      if (!v) return base::Fail(v.error());
      (key == "v" ? s.V : key == "exp" ? s.Exp : s.ATExp) = *v;
      return {};
    }
    if (key == "sub") return readStr(rd, s.Sub);
    if (key == "at") return readStr(rd, s.AT);
    if (key == "rt") return readStr(rd, s.RT);
    if (key == "c") {
      if (auto b = rd.BeginObject(); !b) return b;
      std::string k;
      for (;;) {
        k.clear();
        auto more = rd.NextMember(&k);
        if (!more) return base::Fail(more.error());
        // The claims loop ends at the close of the nested object. Every claim value must be a
        // string.
        if (!*more) return {};
        std::string v;
        if (auto r = readStr(rd, v); !r) return r;
        s.Claims[k] = std::move(v);
      }
    }
    return rd.Skip();
  });
  if (!st) return base::Fail(st.error());
  return s;
}

// Every field is written, even when empty. decodeLoginState leaves fields it does not see at their
// defaults.
std::string encodeLoginState(const loginState& s) {
  std::string out = "{";
  strMember(out, "s", s.State);
  strMember(out, "n", s.Nonce);
  strMember(out, "v", s.Verifier);
  strMember(out, "r", s.ReturnTo);
  intMember(out, "e", s.Exp);
  out.push_back('}');
  return out;
}

base::Result<loginState> decodeLoginState(std::string_view json) {
  loginState s;
  auto st = readObject(json, [&](const std::string& key, config::JsonReader& rd) -> base::Status {
    if (key == "s") return readStr(rd, s.State);
    if (key == "n") return readStr(rd, s.Nonce);
    if (key == "v") return readStr(rd, s.Verifier);
    if (key == "r") return readStr(rd, s.ReturnTo);
    if (key == "e") {
      auto v = readInt(rd);
      if (!v) return base::Fail(v.error());
      s.Exp = *v;
      return {};
    }
    return rd.Skip();
  });
  if (!st) return base::Fail(st.error());
  return s;
}

// Strips surrounding quotes so both 3600 and "3600" read as 3600 s. Values that are empty,
// non-numeric, fractional, zero or negative give 5 minutes. Anything above 86400 is capped at one
// day.
base::Duration tokenResponse::lifetime() const {
  using namespace std::chrono_literals;
  std::string_view t = ExpiresIn;
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size() || n <= 0) return 5min;
  return std::chrono::seconds(std::min<int64_t>(n, 86400));
}

base::Result<tokenResponse> parseTokenResponse(std::string_view json) {
  tokenResponse t;
  auto st = readObject(json, [&](const std::string& key, config::JsonReader& rd) -> base::Status {
    std::string* field = key == "access_token"    ? &t.AccessToken
                         : key == "token_type"    ? &t.TokenType
                         : key == "refresh_token" ? &t.RefreshToken
                         : key == "id_token"      ? &t.IDToken
                                                  : nullptr;
    // expires_in is kept as raw JSON text, so lifetime can accept it as either a number or a
    // string.
    if (key == "expires_in") {
      auto raw = rd.RawValue();
      if (!raw) return base::Fail(raw.error());
      t.ExpiresIn = std::string(*raw);
      return {};
    }
    if (field == nullptr) return rd.Skip();
    auto kind = rd.Peek();
    if (!kind) return base::Fail(kind.error());
    // A null token field is consumed and leaves the field empty. Any other non-string value fails
    // the parse.
    if (*kind == config::JsonKind::Null) return rd.ReadLiteral();
    return readStr(rd, *field);
  });
  if (!st) return base::Fail(st.error());
  return t;
}

}  // namespace vorn::identity
