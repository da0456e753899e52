// Consumer, certificate pin and identity provider checks, through the document reader so that
// labels and the order of problems are checked along with the messages.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/config.h"
#include "config/validate.h"

namespace vorn::config {
namespace {

// The smallest services member a document needs, so that each case varies only the members under
// test.
constexpr std::string_view kServices =
    R"("services":[{"name":"a","url":"http://127.0.0.1:1","routes":[{"name":"r","paths":["/x"]}]}])";
// Client TLS terminated at the load balancer, so that consumers may carry certificates.
constexpr std::string_view kClientTLS =
    R"("server":{"trusted_proxies":["10.0.0.1"],"client_tls":{"ca_file":"ca.pem","header":"X-Client-Cert"}})";

// An API key of exactly the minimum length, 24.
const std::string kKey24(24, 'k');

// The whole validation error of a document made of `members` and the minimal services; ""
// when it is accepted.
std::string check(std::string_view members) {
  // Braces are doubled for fmt, so the result is "{members,services}". The comma is left out when
  // members is empty.
  std::string doc = fmt::format("{{{}{}{}}}", members, members.empty() ? "" : ",", kServices);
  // An empty environment map, so no value comes from the environment.
  auto g = ParseGatewayEnv(doc, MapEnv({}));
  return g ? "" : g.error().Message();
}

struct Case {
  std::string what;
  std::string members;
  std::string want;
};

// SCOPED_TRACE tags any failure with the case's description.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.members), c.want);
  }
}

// Wraps a comma-separated list of consumer objects in a "consumers" member.
std::string consumers(std::string_view list) { return fmt::format(R"("consumers":[{}])", list); }

// A problem is labelled "consumers[i]" until the consumer's name has been checked. After that it
// is labelled "consumer <name>", even when the name was refused, so an empty name gives "consumer
// : ...". Within one consumer the order is the name and duplicate checks, then groups, then the
// need for api_keys or certificates; an empty certificates list counts as none. Only the later
// duplicate is reported, by its index, and it is still checked in full.
TEST(Consumer, NamesAndLabels) {
  runCases({
      {"valid names", consumers(fmt::format(R"({{"name":"a.b_c-D9","api_keys":["{}"]}})", kKey24)), ""},
      {"name with a space, then the label switches to the name", consumers(R"({"name":"my app","groups":["ok"]})"),
       "consumers[0]: name must be 1-64 letters, digits, '.', '_' or '-'\n"
       "consumer my app: needs api_keys or certificates"},
      {"empty and overlong names",
       consumers(fmt::format(R"({{"certificates":[]}},{{"name":"{}"}})", std::string(65, 'n'))),
       fmt::format("consumers[0]: name must be 1-64 letters, digits, '.', '_' or '-'\n"
                   "consumer : needs api_keys or certificates\n"
                   "consumers[1]: name must be 1-64 letters, digits, '.', '_' or '-'\n"
                   "consumer {0}: needs api_keys or certificates",
                   std::string(65, 'n'))},
      {"duplicate name reported with the second's index",
       consumers(R"({"name":"dup","groups":["g"]},{"name":"x","groups":["g"]},{"name":"dup","groups":["g h"]})"),
       "consumer dup: needs api_keys or certificates\n"
       "consumer x: needs api_keys or certificates\n"
       "consumers[2]: duplicate consumer name \"dup\"\n"
       "consumer dup: invalid group \"g h\"\n"
       "consumer dup: needs api_keys or certificates"},
      {"invalid groups in order",
       consumers(fmt::format(R"({{"name":"c","groups":["ok","",{}"a/b"],"api_keys":["{}"]}})",
                             "\"" + std::string(65, 'g') + "\",", kKey24)),
       fmt::format("consumer c: invalid group \"\"\n"
                   "consumer c: invalid group \"{}\"\n"
                   "consumer c: invalid group \"a/b\"",
                   std::string(65, 'g'))},
  });
}

// Key lengths of 24 and 512 are both allowed, and each bad key gets its own message. A shared key
// is reported on the later consumer, naming the consumer that claimed it last, so three sharers
// give "two against one" and then "three against two". A key that is too short is still checked
// for sharing, and a consumer's length messages come before its sharing message.
TEST(Consumer, APIKeys) {
  const std::string k23(23, 'k'), k512(512, 'k'), k513(513, 'k'), shared(30, 's');
  runCases({
      {"24 and 512 bytes", consumers(fmt::format(R"({{"name":"c","api_keys":["{}","{}"]}})", kKey24, k512)), ""},
      {"23 and 513 bytes", consumers(fmt::format(R"({{"name":"c","api_keys":["{}","{}"]}})", k23, k513)),
       "consumer c: api keys must be 24 to 512 characters\n"
       "consumer c: api keys must be 24 to 512 characters"},
      // The owner is the consumer that last claimed the key.
      {"one key under three consumers",
       consumers(fmt::format(R"({{"name":"one","api_keys":["{0}"]}},{{"name":"two","api_keys":["{0}"]}},)"
                             R"({{"name":"three","api_keys":["{0}"]}})",
                             shared)),
       "consumer two: an api key is also used by consumer one\n"
       "consumer three: an api key is also used by consumer two"},
      {"a short key that is also shared gets both messages",
       consumers(fmt::format(R"({{"name":"one","api_keys":["{0}"]}},{{"name":"two","api_keys":["{0}"]}})", k23)),
       "consumer one: api keys must be 24 to 512 characters\n"
       "consumer two: api keys must be 24 to 512 characters\n"
       "consumer two: an api key is also used by consumer one"},
  });
}

// Certificates are refused unless server.client_tls is set. A pin is the SHA-256 of the public
// key, written as 64 hex digits or as base64. A match needs at least one of common_name, dns_name,
// uri, email or spki_sha256, and any one alone is enough. Bad entries are reported in list order,
// and a bad pin fails even next to a valid common_name.
TEST(Consumer, Certificates) {
  // 32 bytes give 64 hex digits, so hex.substr(1) below leaves 63.
  const std::string hex = base::HexEncode(std::string(32, '\x5a'));
  const std::string b64url = base::Base64Encode(std::string(32, '\xfb'), true, false);
  runCases({
      {"certificates without client TLS", consumers(R"({"name":"c","certificates":[{"common_name":"c"}]})"),
       "consumer c: certificates need server.client_tls"},
      {"hex and unpadded URL base64 pins",
       std::string(kClientTLS) + "," +
           consumers(fmt::format(R"({{"name":"c","certificates":[{{"spki_sha256":"{}"}},{{"spki_sha256":"{}"}}]}})",
                                 hex, b64url)),
       ""},
      {"each field alone is a match",
       std::string(kClientTLS) + "," +
           consumers(R"({"name":"c","certificates":[{"common_name":"c"},{"dns_name":"c.test"},)"
                     R"({"uri":"spiffe://t/c"},{"email":"c@t"}]})"),
       ""},
      {"empty match and bad pins, in order",
       std::string(kClientTLS) + "," +
           consumers(fmt::format(R"({{"name":"c","certificates":[{{}},{{"spki_sha256":"{}"}},)"
                                 R"({{"common_name":"c","spki_sha256":"not a pin"}}]}})",
                                 hex.substr(1))),
       "consumer c: a certificate match needs at least one field\n"
       "consumer c: spki_sha256 must be the hex or base64 SHA-256 of the public key\n"
       "consumer c: spki_sha256 must be the hex or base64 SHA-256 of the public key"},
  });
}

// Keys of up to 128 characters and values of up to 1024 pass, and non-ASCII text such as "gold é"
// counts as printable. Messages come in ascending key order. The keys "", "consumer", "sub" and a
// 129-character key are refused, while "sub2" is accepted. Values of 1025 characters, or holding a
// newline, DEL or tab, are refused.
TEST(Consumer, Metadata) {
  const std::string k = fmt::format(R"("api_keys":["{}"])", kKey24);
  runCases({
      {"limits accepted",
       consumers(fmt::format(R"({{"name":"c",{},"metadata":{{"{}":"{}","tier":"gold é"}}}})", k, std::string(128, 'm'),
                             std::string(1024, 'v'))),
       ""},
      // Reported in ascending key order, key and value checks of one entry together.
      {"bad keys and values",
       consumers(fmt::format(R"({{"name":"c",{},"metadata":{{"sub":"x","consumer":"x","":"x","{}":"x",)"
                             R"("z1":"{}","z2":"a\nb","z3":"a\u007fb","sub2":"\t"}}}})",
                             k, std::string(129, 'm'), std::string(1025, 'v'))),
       fmt::format("consumer c: invalid metadata key \"\"\n"
                   "consumer c: invalid metadata key \"consumer\"\n"
                   "consumer c: invalid metadata key \"{}\"\n"
                   "consumer c: invalid metadata key \"sub\"\n"
                   "consumer c: metadata \"sub2\" must be at most 1024 printable characters\n"
                   "consumer c: metadata \"z1\" must be at most 1024 printable characters\n"
                   "consumer c: metadata \"z2\" must be at most 1024 printable characters\n"
                   "consumer c: metadata \"z3\" must be at most 1024 printable characters",
                   std::string(129, 'm'))},
  });
}

// DecodeSPKIPin accepts lower-case hex, upper-case hex in colon-separated pairs, and all four
// base64 forms (standard or URL alphabet, padded or not). Each form must decode to exactly 32
// bytes. Colons are accepted only between hex pairs.
TEST(DecodeSPKIPin, Forms) {
  std::string pin;
  // Any 32 fixed bytes will do; every accepted form below must decode back to them.
  for (int i = 0; i < 32; i++) pin.push_back(static_cast<char>(0xf0 + i % 16 - i));
  const std::string hex = base::HexEncode(pin);
  std::string colons;
  // Upper-case hex in pairs, joined by ':'.
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) colons += ':';
    colons += base::ToUpperASCII(hex.substr(i, 2));
  }
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {hex, true},
      {colons, true},
      {base::Base64Encode(pin, false, true), true},
      {base::Base64Encode(pin, false, false), true},
      {base::Base64Encode(pin, true, true), true},
      {base::Base64Encode(pin, true, false), true},
      {hex.substr(1), false},                                                  // 63 digits
      {hex.substr(0, 63) + "g", false},                                        // not hex
      {hex + "00", false},                                                     // 33 bytes
      {base::Base64Encode(pin.substr(1), false, true), false},                 // 31 bytes
      {base::Base64Encode(pin + "x", true, false), false},                     // 33 bytes
      {std::string(":").append(base::Base64Encode(pin, false, true)), false},  // colons stay in base64
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeSPKIPin(c.text);
    EXPECT_EQ(got.has_value(), c.ok);
    // Checking got as well keeps a failed EXPECT above from leading to a dereference of an empty
    // result.
    if (c.ok && got) {
      EXPECT_EQ(*got, pin);
    }
  }
}

// One provider named "p" with `members` added; the comma goes in only when members is not empty.
std::string provider(std::string_view members) {
  return fmt::format(R"("identity_providers":[{{"name":"p"{}{}}}])", members.empty() ? "" : ",", members);
}

// Every URL key must use https, with the scheme matched in any case, unless allow_http admits
// plain http; other schemes stay refused even then. Messages follow a fixed key order, not
// document order. In the "not absolute" case the input lists end_session_url before
// introspection_url, yet introspection_url is reported first. A URL counts as not absolute if it
// has userinfo, a fragment, an empty host, a space in the host or no scheme. Only the issuer is
// refused for having a query.
TEST(IdentityProvider, URLs) {
  runCases({
      {"issuer alone", provider(R"("issuer":"https://idp.test/realms/x")"), ""},
      {"http refused, with the key names in order",
       provider(R"("issuer":"http://i","jwks_url":"http://j","authorization_url":"http://a","token_url":"http://t",)"
                R"("introspection_url":"http://n","end_session_url":"http://e")"),
       "identity provider p: issuer must use https (set allow_http for an in-cluster provider)\n"
       "identity provider p: jwks_url must use https (set allow_http for an in-cluster provider)\n"
       "identity provider p: authorization_url must use https (set allow_http for an in-cluster provider)\n"
       "identity provider p: token_url must use https (set allow_http for an in-cluster provider)\n"
       "identity provider p: introspection_url must use https (set allow_http for an in-cluster provider)\n"
       "identity provider p: end_session_url must use https (set allow_http for an in-cluster provider)"},
      {"http allowed in cluster", provider(R"("jwks_url":"http://idp:8080/keys","allow_http":true)"), ""},
      {"scheme in capitals", provider(R"("jwks_url":"HTTPS://idp/keys")"), ""},
      {"allow_http does not admit other schemes", provider(R"("jwks_url":"ftp://idp/keys","allow_http":true)"),
       "identity provider p: jwks_url must use https (set allow_http for an in-cluster provider)"},
      {"not absolute",
       provider(R"("issuer":"idp.test","jwks_url":"https://u:p@idp/k","token_url":"https://idp/t#f",)"
                R"("end_session_url":"https:///x","introspection_url":"https://a b/")"),
       "identity provider p: issuer \"idp.test\" must be an absolute URL\n"
       "identity provider p: jwks_url \"https://u:p@idp/k\" must be an absolute URL\n"
       "identity provider p: token_url \"https://idp/t#f\" must be an absolute URL\n"
       "identity provider p: introspection_url \"https://a b/\" must be an absolute URL\n"
       "identity provider p: end_session_url \"https:///x\" must be an absolute URL"},
      {"issuer with a query", provider(R"("issuer":"https://idp/?realm=x")"),
       "identity provider p: issuer must not have a query"},
  });
}

// A provider needs issuer, jwks_url or introspection_url, and discovery needs issuer. client_id
// and client_secret must be set together, and a client_id with ':' or a line break is refused. The
// time bounds are inclusive: a timeout of 1m and a refresh_interval of 60s both pass. The last
// case shows one provider collecting several messages in check order, including both the pairing
// message and the client_id message.
TEST(IdentityProvider, Settings) {
  runCases({
      {"nothing to find keys or tokens with", provider(""),
       "identity provider p: set issuer, jwks_url or introspection_url"},
      {"discovery without issuer", provider(R"("discovery":true,"jwks_url":"https://idp/k")"),
       "identity provider p: discovery needs issuer"},
      {"discovery off with issuer", provider(R"("discovery":false,"issuer":"https://idp")"), ""},
      {"introspection only with client",
       provider(R"("introspection_url":"https://idp/i","client_id":"c",)"
                R"("client_secret":"s")"),
       ""},
      {"client_id alone", provider(R"("issuer":"https://idp","client_id":"c")"),
       "identity provider p: client_id and client_secret go together"},
      {"client_secret alone", provider(R"("issuer":"https://idp","client_secret":"s")"),
       "identity provider p: client_id and client_secret go together"},
      {"client_id with a colon", provider(R"("issuer":"https://idp","client_id":"a:b","client_secret":"s")"),
       "identity provider p: invalid client_id"},
      {"client_id with a line break", provider(R"("issuer":"https://idp","client_id":"a\nb","client_secret":"s")"),
       "identity provider p: invalid client_id"},
      {"time limits at their bounds", provider(R"("issuer":"https://idp","timeout":"1m","refresh_interval":"60s")"),
       ""},
      {"time limits beyond", provider(R"("issuer":"https://idp","timeout":"61s","refresh_interval":"59s")"),
       "identity provider p: timeout must be at most 1m\n"
       "identity provider p: refresh_interval must be at least 1m"},
      {"all problems in check order",
       provider(R"("issuer":"http://idp/?q","discovery":true,"client_id":"a:b","timeout":"2m",)"
                R"("refresh_interval":"1s")"),
       "identity provider p: issuer must use https (set allow_http for an in-cluster provider)\n"
       "identity provider p: issuer must not have a query\n"
       "identity provider p: client_id and client_secret go together\n"
       "identity provider p: invalid client_id\n"
       "identity provider p: timeout must be at most 1m\n"
       "identity provider p: refresh_interval must be at least 1m"},
  });
}

}  // namespace
}  // namespace vorn::config
