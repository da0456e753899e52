// Claims: the verified identity every authentication method hands to route handling (a
// token's claim set, a consumer, a session, a client certificate). The claim set is parsed
// once into raw members (each kept as its JSON text) and every reader decodes the one member
// it needs; readers never fail, a missing or ill-typed claim reads as absent.
//
// Threads: a Claims is immutable once built and cheap to copy (shared storage); any number
// of request threads may read one at the same time.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/types.h"

typedef struct x509_st X509;

namespace vorn::security {

// An instant as whole seconds and nanoseconds since the Unix epoch. Numeric dates reach
// 1e11 seconds, beyond what 64-bit nanoseconds can hold.
struct Instant {
  int64_t sec = 0;
  int32_t nsec = 0;  // 0 .. 999,999,999

  static Instant FromTimePoint(std::chrono::system_clock::time_point t);
  Instant Add(base::Duration d) const;
  auto operator<=>(const Instant&) const = default;
};

// The "cert_" pseudo-claims of a client certificate: the value for `name`, or nullopt when
// absent. Supplied by the client-certificate code together with the certificate.
using CertValueFn = std::optional<std::string> (*)(X509* cert, std::string_view name);

class Claims {
 public:
  Claims() = default;

  // The subject: "sub" of a token, a consumer's name or a session's subject; may be empty.
  std::string Subject;

  // The claim's text when it is a JSON string, else "".
  std::string String(std::string_view name) const;
  // The claim's value when it is a JSON boolean, else false.
  bool Bool(std::string_view name) const;
  // The claim as a numeric date (a JSON number, or a string holding one).
  std::optional<Instant> Time(std::string_view name) const;
  // The header rendering of a claim: strings unescaped, numbers exactly as written, booleans
  // as true/false, arrays of those joined with ","; "cert_" names read the certificate when
  // one is attached.
  std::optional<std::string> Value(std::string_view name) const;
  // Whether the member is present, whatever its value.
  bool Has(std::string_view name) const;
  // "scope" (split at white space), else "scp" as a string or an array of strings.
  std::vector<std::string> Scopes() const;
  // Every required scope is granted (exact comparison); true for an empty list.
  bool HasScopes(const std::vector<std::string>& required) const;
  // "aud" as a string (one element) or an array of strings; anything else is empty.
  std::vector<std::string> Audiences() const;
  bool AudienceContains(std::string_view audience) const;

  // The registered time claims at `now` with `leeway`: "expired", "exp required",
  // "not yet valid" or "issued in the future".
  base::Status checkTimes(Instant now, base::Duration leeway, bool requireExp) const;

  // The raw JSON text of a member (the last one when the name repeats).
  std::optional<std::string_view> Raw(std::string_view name) const;
  bool Empty() const { return rep_ == nullptr; }

  // The attached client certificate (not owned by the caller), or null.
  X509* Cert() const { return cert_.get(); }
  // A copy of `c` with the client certificate (shared) and its pseudo-claim reader attached.
  friend Claims WithCert(Claims c, std::shared_ptr<X509> cert, CertValueFn values);

 private:
  friend base::Result<Claims> ParseClaims(std::string_view json);
  friend Claims NewClaims(std::string_view subject, const config::StringMap* values);
  friend base::Result<Claims> parseClaimsOwned(std::string&& text);

  // One member: name and raw value as ranges of `text`.
  struct Member {
    uint32_t nameOff, nameLen, valOff, valLen;
  };
  struct Rep {
    std::string text;
    std::vector<Member> members;
  };

  std::shared_ptr<const Rep> rep_;
  std::shared_ptr<X509> cert_;
  CertValueFn certValue_ = nullptr;
};

// Decodes a JSON object into raw members. The JSON literal null gives "claims must be an
// object"; any other decoding error is the reader's own. Subject = String("sub").
base::Result<Claims> ParseClaims(std::string_view json);

// As ParseClaims for a buffer the caller gives up; when its capacity already leaves room for
// simdjson's padding (kClaimsPadding spare bytes), nothing is copied.
base::Result<Claims> parseClaimsOwned(std::string&& text);
inline constexpr size_t kClaimsPadding = 64;

// One member of a JSON object read by readObject: name and raw value as ranges of the text
// (a name that needed unescaping is a range of `extra` instead).
struct RawMember {
  uint32_t nameOff, nameLen, valOff, valLen;
  bool nameInExtra;
};

// Reads a JSON object with the gateway's reading rules, checking every value (members in
// document order, repeated names kept). `text` must be valid UTF-8 and readable up to
// `capacity` bytes (at least kClaimsPadding beyond its end).
base::Status readObject(std::string_view text, size_t capacity, std::vector<RawMember>& out, std::string& extra);

// A record from plain texts: each entry becomes a JSON string member; a non-empty subject
// also becomes "sub", replacing an entry of that name. `values` may be null.
Claims NewClaims(std::string_view subject, const config::StringMap* values);

// Numeric date rules: a JSON number text in [0, 1e11] seconds, fraction kept to nanoseconds.
std::optional<Instant> numericDate(std::string_view numberText);

// Reads a JSON string literal (with its quotes) as the gateway's JSON does: escapes decoded,
// a lone surrogate escape becomes U+FFFD. False when `raw` is not a well-formed string.
bool decodeJSONString(std::string_view raw, std::string& out);

}  // namespace vorn::security
