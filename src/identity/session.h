// Browser sessions kept entirely in cookies: the sealer (AES-256-GCM under keys derived per
// secret and purpose, so a new secret seals while older ones still open), the session and
// login-state records, the chunked session cookie and its removal from requests sent
// upstream, and the token endpoint answer read at login and refresh.
//
// Threads: a sealer is immutable once built and may seal and open concurrently (each call
// uses its own cipher context). The cookie helpers only read the request and append to the
// response headers they are given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/types.h"
#include "http/header.h"
#include "http/request.h"

namespace vorn::identity {

// "no session": the request carries no usable session (absent, tampered, sealed under a
// removed secret, for another purpose or name, malformed, expired, or a refused refresh).
const base::Error& ErrNoSession();

// Seals and opens cookie values: AES-256-GCM, a fresh 12-byte nonce per value, the cookie
// name as associated data; the value is base64url (unpadded) of nonce ‖ ciphertext ‖ tag.
class sealer {
 public:
  // One key per secret, in order, derived with HKDF-SHA-256 (empty salt, a fixed label
  // followed by the purpose as info). Error "no session secrets" for an empty list.
  static base::Result<sealer> newSealer(const std::vector<std::string>& secrets, std::string_view purpose);

  // Always under the first key.
  std::string seal(std::string_view plaintext, std::string_view ad) const;
  // Tries every key in order. Errors: a base64url decoding error, "short value", "cannot
  // open value".
  base::Result<std::string> open(std::string_view text, std::string_view ad) const;

 private:
  struct key {
    unsigned char k[32];
  };
  std::shared_ptr<const std::vector<key>> keys_;
};

// The attributes shared by the session cookie and the login-state cookies: Path "/",
// Domain when set, Secure, HttpOnly, SameSite Lax.
struct cookieTemplate {
  std::string name;
  std::string domain;
};

// The Set-Cookie value for `name` with the template's attributes and the given Max-Age.
std::string setCookie(const cookieTemplate& t, std::string_view name, std::string_view value, int64_t maxAge);
// Appends a Set-Cookie that deletes `name` (empty value, Max-Age 0).
void expire(http::Header& resp, const cookieTemplate& t, std::string_view name);

// The value of the first cookie named `name` the request carries, or none.
std::optional<std::string_view> cookieValue(const http::Request& r, std::string_view name);
// The names of every cookie the request carries (in order, repeats kept).
std::vector<std::string_view> cookieNames(const http::Request& r);

inline constexpr size_t kChunkSize = 3800;
inline constexpr int kMaxChunks = 5;
// Chunk 0 is `name` itself, chunk i is name + "_" + i.
std::string chunkName(std::string_view name, int i);
// The concatenated chunks 0.. up to the first missing one; none when empty.
std::optional<std::string> readChunked(const http::Request& r, std::string_view name);
// Sets ceil(len/3800) chunks (error "session too large for cookies" beyond five, nothing
// written), then deletes the higher chunks the request carried.
base::Status writeChunked(http::Header& resp, const http::Request& r, std::string_view value, const cookieTemplate& t,
                          int64_t maxAge);
// Deletes every chunk the request carried.
void clearChunked(http::Header& resp, const http::Request& r, const cookieTemplate& t);

// Removes from the request's "Cookie" header every cookie whose name begins with one of the
// prefixes; a header holding none of them is left exactly as it was.
void StripCookies(http::Request& r, const std::vector<std::string>& prefixes);

// The sealed content of the session cookie.
struct session {
  int64_t V = 1;
  std::string Sub;
  int64_t Exp = 0;
  config::StringMap Claims;
  std::string AT;
  int64_t ATExp = 0;
  std::string RT;
};
std::string encodeSession(const session& s);
base::Result<session> decodeSession(std::string_view json);

// The sealed content of a login-state cookie.
struct loginState {
  std::string State, Nonce, Verifier, ReturnTo;
  int64_t Exp = 0;
};
std::string encodeLoginState(const loginState& s);
base::Result<loginState> decodeLoginState(std::string_view json);

// The token endpoint's answer.
struct tokenResponse {
  std::string AccessToken, TokenType, RefreshToken, IDToken;
  std::string ExpiresIn;  // the raw JSON text of "expires_in" ("" when absent)
  // "expires_in" with surrounding quotes removed, as whole seconds: 5 min when unreadable or
  // not positive, at most 24 h.
  base::Duration lifetime() const;
};
base::Result<tokenResponse> parseTokenResponse(std::string_view json);

}  // namespace vorn::identity
