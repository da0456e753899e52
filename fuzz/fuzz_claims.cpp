// Fuzz target: a token's claim set (the JSON payload) parsed into Claims, then read through
// every reader the gateway uses (subject, strings, times, scopes, audiences, header
// renderings, the time checks), and each member's raw text decoded again.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "security/claims.h"

using namespace vorn::security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = ParseClaims(in);
  if (!c) return 0;
  static constexpr std::string_view kNames[] = {"sub",    "iss",   "aud",    "exp",   "nbf",
                                                "iat",    "scope", "scp",    "email", "roles",
                                                "groups", "admin", "tenant", "",      "cert_subject"};
  for (std::string_view name : kNames) {
    (void)c->String(name);
    (void)c->Bool(name);
    (void)c->Time(name);
    auto v = c->Value(name);
    if (v) FUZZ_CHECK(c->Has(name) || name.starts_with("cert_"));
    auto raw = c->Raw(name);
    FUZZ_CHECK(raw.has_value() == c->Has(name));
    if (raw) {
      std::string s;
      (void)decodeJSONString(*raw, s);
      (void)numericDate(*raw);
    }
  }
  FUZZ_CHECK(c->Subject == c->String("sub"));
  auto scopes = c->Scopes();
  FUZZ_CHECK(c->HasScopes(scopes));
  for (const auto& a : c->Audiences()) FUZZ_CHECK(c->AudienceContains(a));
  Instant now{1700000000, 0};
  (void)c->checkTimes(now, std::chrono::seconds(30), true);
  (void)c->checkTimes(now, std::chrono::seconds(0), false);
  return 0;
}
