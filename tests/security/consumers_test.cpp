/*
 * Tests for the consumer registry, the API-key verifier, admission lists and certificate matching.
 * Global operator new and delete are replaced so that one test can record every heap block
 * allocated while a registry and a verifier are built, then scan those still held for a key text.
 * Tests build a registry with NewConsumers from configuration records and look consumers up by
 * name, key digest or certificate facts; makeCert and spkiHex make self-signed certificates and
 * their pins. The tracker's state is guarded by one mutex and switched on and off only by
 * KeysKeptOnlyAsDigests.
 */
#include "security/consumers.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "base/random.h"
#include "base/strings.h"

// Every heap block made with operator new while tracking is on, so a test can look for a
// secret in all the memory a structure still holds.
namespace {
// One recorded allocation; release sets a freed block's entry to null, so after tracking only
// blocks still held keep their address.
struct block {
  void* p;
  size_t n;
};
std::mutex trackMu;
bool tracking = false;
std::vector<block>* blocks = nullptr;  // reserved up front: recording never allocates
// Set when a block arrives after the reserved capacity is full, which would leave the memory scan
// incomplete; the test asserts it stayed false.
bool overflowed = false;

// Uses malloc so the tracker never calls back into itself; a zero-size request still gets a block,
// and failure throws as operator new must. It records only below capacity because a growing
// push_back would call operator new while the mutex is held.
void* allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  std::lock_guard lock(trackMu);
  if (tracking) {
    if (blocks->size() < blocks->capacity()) {
      blocks->push_back({p, n});
    } else {
      overflowed = true;
    }
  }
  return p;
}
// Clears every entry with this address before freeing, so a block freed during construction no
// longer counts as held when the scan runs.
void release(void* p) {
  if (p == nullptr) return;
  {
    std::lock_guard lock(trackMu);
    if (blocks != nullptr) {
      for (auto& b : *blocks)
        if (b.p == p) b = {nullptr, 0};
    }
  }
  std::free(p);
}
}  // namespace

// Every form of global new and delete, the sized deletes included, goes through the tracker, so no
// allocation path escapes it.
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace vorn::security {
namespace {

// ---- certificates made for the test

struct certPtr {
  // Shared ownership with X509_free as deleter keeps copies in test tables valid.
  std::shared_ptr<X509> x;
  const X509* get() const { return x.get(); }
};

// A self-signed EC certificate with the common name `cn` (none when empty) and the subject
// alternative names `san` in OpenSSL's configuration syntax ("DNS:a,URI:b,email:c").
certPtr makeCert(const std::string& cn, const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version value 2 is X.509 v3, which the subject alternative name extension needs.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago until an hour ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  if (!cn.empty())
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is signed below with its own key.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  if (!san.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    EXPECT_NE(e, nullptr) << san;
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signed last, after the names and extensions are in place, so the signature covers them.
  X509_sign(x, key, EVP_sha256());
  EVP_PKEY_free(key);
  return {std::shared_ptr<X509>(x, X509_free)};
}

// The hex SHA-256 of the certificate's DER SubjectPublicKeyInfo, worked out independently.
std::string spkiHex(const X509* x) {
  unsigned char* der = nullptr;
  // With a null output pointer i2d allocates the DER buffer itself, which is why it is released
  // with OPENSSL_free.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return base::HexEncode({reinterpret_cast<const char*>(md), len});
}

// Record fields in order: name, groups, keys, certificate entries, metadata.
config::Consumer consumer(std::string name, std::vector<std::string> groups, std::vector<std::string> keys,
                          std::vector<config::CertMatch> certs = {}, config::StringMap meta = {}) {
  return {std::move(name), std::move(groups), std::move(keys), std::move(certs), std::move(meta)};
}

const std::string kAliceKey = "alice-key-0123456789abcdef";
const std::string kBobKey = "bob-key-0123456789abcdef-bob";
const std::string kRouteKey = "route-key-0123456789abcdef";

std::shared_ptr<const Consumers> registry() {
  return NewConsumers({
      consumer("alice", {"ops", "dev"}, {kAliceKey}),
      consumer("bob", {}, {kBobKey}),
      consumer("carol", {"qa"}, {"carol-key-0123456789abcdef"}),
  });
}

TEST(APIKeys, LookupRouteAndConsumerKeys) {
  auto reg = registry();
  config::Auth block;
  // The 512-byte key is accepted; the 513-byte key below, which begins with it, is refused.
  block.keys = {kRouteKey, std::string(512, 'r')};
  APIKeys keys = NewAPIKeys(reg, block);
  APIKeys routeOnly = NewAPIKeys(nullptr, block);

  std::string changed = kRouteKey;
  changed.back() = 'g';
  struct tc {
    std::string key;
    bool accepted;
    const char* consumer;  // nullptr: the route's own key (or refused)
  };
  const tc cases[] = {
      {kRouteKey, true, nullptr},
      {std::string(512, 'r'), true, nullptr},
      {kAliceKey, true, "alice"},
      {kBobKey, true, "bob"},
      {changed, false, nullptr},
      {kRouteKey + "x", false, nullptr},
      {std::string(513, 'r'), false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 40));
    auto m = keys.Lookup(c.key);
    EXPECT_EQ(m.accepted, c.accepted);
    // Comparing name pointers requires the match to be the registry's own record, not an equal
    // copy.
    EXPECT_EQ(m.consumer == nullptr ? nullptr : m.consumer->Name.c_str(),
              c.consumer == nullptr ? nullptr : reg->ByName(c.consumer)->Name.c_str());
    // Without the registry only the route's keys pass.
    EXPECT_EQ(routeOnly.Lookup(c.key).accepted, c.accepted && c.consumer == nullptr);
  }
}

TEST(APIKeys, HeaderInCanonicalForm) {
  struct tc {
    const char* configured;
    const char* header;
  };
  // An empty setting falls back to X-Api-Key; any other name is put in canonical form, each
  // dash-separated word capitalised and the rest lowercased.
  const tc cases[] = {{"", "X-Api-Key"}, {"x-api-key", "X-Api-Key"}, {"X-CLIENT-TOKEN", "X-Client-Token"}};
  for (const auto& c : cases) {
    config::Auth block;
    block.header = c.configured;
    EXPECT_EQ(NewAPIKeys(nullptr, block).Header(), c.header);
  }
}

// The route's decision on a consumer key: accepted, then admitted by the route's Admission.
TEST(Admission, ByNameStarAndGroup) {
  auto reg = registry();
  const Consumer& alice = *reg->ByName("alice");
  const Consumer& bob = *reg->ByName("bob");
  const Consumer& carol = *reg->ByName("carol");
  struct tc {
    const char* name;
    std::vector<std::string> names, groups;
    bool present, alice, bob, carol;
  };
  // An Admission is absent only when neither names nor groups are listed, and then it admits no
  // one; listed but unknown names still make it present.
  const tc cases[] = {
      {"nothing listed admits no consumer", {}, {}, false, false, false, false},
      {"star", {"*"}, {}, true, true, true, true},
      {"by name", {"bob"}, {}, true, false, true, false},
      {"unknown name adds nothing", {"mallory"}, {}, true, false, false, false},
      {"one of the consumer's groups", {}, {"dev"}, true, true, false, false},
      {"group compared exactly", {}, {"Dev", "o"}, true, false, false, false},
      {"names and groups together", {"bob"}, {"qa"}, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = reg->Admission(c.names, c.groups);
    EXPECT_EQ(a.has_value(), c.present);
    EXPECT_EQ(Admits(a, alice), c.alice);
    EXPECT_EQ(Admits(a, bob), c.bob);
    EXPECT_EQ(Admits(a, carol), c.carol);
  }
  // A consumer of another registry (another generation) is not admitted by name.
  auto other = registry();
  EXPECT_FALSE(Admits(reg->Admission({"alice"}, {}), *other->ByName("alice")));
}

TEST(Consumers, Claims) {
  auto reg = NewConsumers({
      consumer("svc", {"a", "b"}, {kAliceKey}, {}, {{"team", "payments"}, {"tier", "\"gold\""}}),
      consumer("solo", {}, {kBobKey}),
  });
  // The registry adds sub, consumer and groups claims to each consumer; metadata becomes string
  // claims even when the value looks like JSON, so "\"gold\"" stays a string with its quotes.
  const Claims& svc = reg->ByName("svc")->Claims;
  EXPECT_EQ(svc.Subject, "svc");
  struct tc {
    const char* name;
    std::optional<std::string_view> raw;
  };
  const tc cases[] = {
      {"sub", R"("svc")"},       {"consumer", R"("svc")"},  {"groups", R"("a,b")"},
      {"team", R"("payments")"}, {"tier", R"("\"gold\"")"},
  };
  // Groups are joined with commas and no spaces.
  for (const auto& c : cases) EXPECT_EQ(svc.Raw(c.name), c.raw) << c.name;
  EXPECT_EQ(svc.String("tier"), "\"gold\"");

  const Claims& solo = reg->ByName("solo")->Claims;
  EXPECT_EQ(solo.String("consumer"), "solo");
  EXPECT_FALSE(solo.Has("groups"));  // no groups, no claim
  EXPECT_EQ(reg->ByName("nobody"), nullptr);
  // The digest lookup returns the same record as the name lookup.
  EXPECT_EQ(reg->ByKeyDigest(SHA256Digest(kBobKey)), reg->ByName("solo"));
}

// No copy of a key text survives construction: neither the registry nor the verifier holds
// it anywhere in the memory they own.
TEST(APIKeys, KeysKeptOnlyAsDigests) {
  uint8_t rnd[16];
  base::CryptoRandom(rnd);
  // The random part makes a chance match of the secret elsewhere in memory unlikely.
  const std::string secret = "secret-" + base::HexEncode({reinterpret_cast<char*>(rnd), sizeof rnd});
  const std::string routeSecret = "route-" + secret;

  std::vector<block> live;
  // Reserved before tracking starts, so recording never reallocates; more than 4096 blocks during
  // construction sets overflowed instead.
  live.reserve(4096);
  {
    std::lock_guard lock(trackMu);
    blocks = &live;
    tracking = true;
  }
  std::shared_ptr<const Consumers> reg;
  std::optional<APIKeys> keys;
  {
    // The consumer also has a certificate entry and metadata, so those paths allocate while
    // tracked.
    std::vector<config::Consumer> list{consumer("alice", {"ops"}, {secret}, {{"alice", "", "", "", ""}}, {{"k", "v"}})};
    config::Auth block;
    block.keys = {routeSecret};
    reg = NewConsumers(list);
    keys = NewAPIKeys(reg, block);
  }  // the configuration records (and their key texts) are gone
  std::vector<block> kept;
  {
    std::lock_guard lock(trackMu);
    tracking = false;
    blocks = nullptr;
  }
  // A block left unrecorded could hold the secret unseen, so the scan would prove nothing.
  ASSERT_FALSE(overflowed);
  for (const auto& b : live)
    if (b.p != nullptr) kept.push_back(b);  // still held by the registry or the verifier

  // Both keys still verify, so the scanned memory is everything the lookups need.
  ASSERT_TRUE(keys->Lookup(secret).accepted);
  ASSERT_TRUE(keys->Lookup(routeSecret).accepted);
  // The two objects themselves are scanned too, for any text stored inside them rather than on the
  // heap.
  std::vector<std::pair<const char*, size_t>> regions{{reinterpret_cast<const char*>(&*keys), sizeof(APIKeys)},
                                                      {reinterpret_cast<const char*>(reg.get()), sizeof(Consumers)}};
  for (const auto& b : kept) regions.push_back({static_cast<const char*>(b.p), b.n});
  EXPECT_GT(kept.size(), 3u);                       // the registry's maps, lists and names were seen
  const std::string needle = secret.substr(7, 16);  // random part: no coincidental match
  for (const auto& [p, n] : regions) {
    std::string_view mem(p, n);
    EXPECT_EQ(mem.find(needle), std::string_view::npos);
  }
}

TEST(Consumers, ByCert) {
  auto svc = makeCert("svc-a", "DNS:API.Example.COM,URI:spiffe://example.org/ns/a,email:Ops@Example.org");
  auto other = makeCert("svc-a", "DNS:other.example.com");
  const std::string pin = spkiHex(svc.get());
  const std::string otherPin = spkiHex(other.get());
  // The base64 form encodes the raw digest bytes, not the hex text.
  auto pinB64 = base::Base64Encode(*base::HexDecode(pin));

  auto entry = [](std::string cn, std::string dns, std::string uri, std::string email, std::string spki) {
    return config::CertMatch{std::move(cn), std::move(dns), std::move(uri), std::move(email), std::move(spki)};
  };
  struct tc {
    const char* name;
    std::vector<config::Consumer> list;
    const char* want;  // consumer name, or nullptr
    bool ambiguous;
  };
  const tc cases[] = {
      {"DNS name ignoring case", {consumer("a", {}, {}, {entry("", "api.example.com", "", "", "")})}, "a", false},
      {"URI exact", {consumer("a", {}, {}, {entry("", "", "spiffe://example.org/ns/a", "", "")})}, "a", false},
      {"URI differing in case",
       {consumer("a", {}, {}, {entry("", "", "spiffe://example.org/NS/a", "", "")})},
       nullptr,
       false},
      {"e-mail ignoring case", {consumer("a", {}, {}, {entry("", "", "", "ops@example.ORG", "")})}, "a", false},
      {"common name exact", {consumer("a", {}, {}, {entry("svc-a", "", "", "", "")})}, "a", false},
      {"common name case", {consumer("a", {}, {}, {entry("SVC-A", "", "", "", "")})}, nullptr, false},
      {"pin in hex", {consumer("a", {}, {}, {entry("", "", "", "", pin)})}, "a", false},
      {"pin in base64", {consumer("a", {}, {}, {entry("", "", "", "", pinB64)})}, "a", false},
      {"cn and pin: both must match", {consumer("a", {}, {}, {entry("svc-a", "", "", "", otherPin)})}, nullptr, false},
      {"cn and pin: both match", {consumer("a", {}, {}, {entry("svc-a", "", "", "", pin)})}, "a", false},
      {"first consumer in order",
       {consumer("x", {}, {}, {entry("nope", "", "", "", "")}), consumer("a", {}, {}, {entry("svc-a", "", "", "", "")}),
        consumer("b", {}, {kBobKey})},
       "a",
       false},
      {"two consumers match: ambiguous",
       {consumer("a", {}, {}, {entry("svc-a", "", "", "", "")}),
        consumer("b", {}, {}, {entry("", "api.example.com", "", "", "")}),
        consumer("c", {}, {}, {entry("", "", "", "", pin)})},
       nullptr,
       true},
      {"one consumer by two entries",
       {consumer("a", {}, {}, {entry("svc-a", "", "", "", ""), entry("", "", "", "", pin)})},
       "a",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = NewConsumers(c.list);
    // DNS names and e-mails match ignoring case, URIs and common names exactly; a pin may be hex
    // or base64; every field set in an entry must match; several matching consumers make the
    // result ambiguous with no consumer, while one consumer matched by two entries is not
    // ambiguous.
    auto r = reg->ByCert(CertFactsOf(svc.get()));
    EXPECT_EQ(r.ambiguous, c.ambiguous);
    EXPECT_EQ(r.consumer, c.want == nullptr ? nullptr : reg->ByName(c.want));
  }
}

TEST(Consumers, CertFactsOf) {
  auto x = makeCert("leaf", "DNS:a.example,DNS:B.example,URI:urn:x:1,email:me@example.org,IP:192.0.2.1");
  CertFacts f = CertFactsOf(x.get());
  EXPECT_EQ(f.commonName, "leaf");
  // DNS names keep their case, and the IP entry appears in none of the lists.
  EXPECT_EQ(f.dnsNames, (std::vector<std::string>{"a.example", "B.example"}));
  EXPECT_EQ(f.uris, (std::vector<std::string>{"urn:x:1"}));
  EXPECT_EQ(f.emails, (std::vector<std::string>{"me@example.org"}));

  auto bare = makeCert("", "");
  CertFacts b = CertFactsOf(bare.get());
  EXPECT_EQ(b.commonName, "");
  EXPECT_TRUE(b.dnsNames.empty() && b.uris.empty() && b.emails.empty());
  // Facts without a certificate and without a digest never match a pinned entry.
  auto reg = NewConsumers({consumer("a", {}, {}, {{"", "", "", "", spkiHex(x.get())}})});
  CertFacts noCert = CertFactsOf(x.get());
  // Clearing only the certificate pointer is enough to stop the pin matching.
  noCert.cert = nullptr;
  EXPECT_EQ(reg->ByCert(noCert).consumer, nullptr);
  // A digest of other bytes does not match either.
  noCert.spki = SHA256Digest("not the key");
  EXPECT_EQ(reg->ByCert(noCert).consumer, nullptr);
  // The untouched facts do match, so the two failures above come from the changes alone.
  EXPECT_NE(reg->ByCert(CertFactsOf(x.get())).consumer, nullptr);
}

}  // namespace
}  // namespace vorn::security
