/*
 * Checks client certificates for mutual TLS: it loads trusted authorities and revocation lists,
 * verifies chains from a handshake or a forwarded header, and reads the "cert_" pseudo-claims of a
 * verified leaf. FromTLS and FromHeader turn their input into a chain, pass it to verify through
 * cached, and get back the leaf or a cached refusal. verify builds the path with OpenSSL, then
 * checkRevoked looks up each link in the CRLs that loadCRLs indexed by issuer name.
 * VerifyConnection runs after the handshake and reuses the same two steps. The cache and each
 * CRL's signature memo are the only state that changes after construction.
 */
#include "security/mtls.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/io.h"
#include "base/strings.h"

namespace vorn::security {

// A function-local static, so the sentinel is built once on first use, and callers can compare
// errors against this one object.
const base::Error& ErrRevoked() {
  static const base::Error e = base::Error::Sentinel("client certificate revoked");
  return e;
}

const base::Error& ErrMalformedCert() {
  static const base::Error e = base::Error::Sentinel("malformed forwarded client certificate");
  return e;
}

namespace {

// A forwarded header with more certificates than this is refused as malformed.
constexpr size_t kMaxForwardedChain = 8;

// Wraps the certificate so that X509_free runs when the last shared owner goes away.
CertPtr own(X509* x) { return CertPtr(x, X509_free); }

// Decodes exactly one DER certificate. Any failure clears the OpenSSL error queue so that it does
// not leak into later calls, and gives null.
CertPtr parseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  // Trailing bytes after the certificate make the item unusable.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return own(x);
}

// i2d_X509 allocates the buffer itself when `der` is null. The bytes are copied out and the buffer
// is freed. An encoding failure gives an empty string.
std::string derOf(const X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The exact DER bytes of a name. These are the keys of crls_, so a certificate's issuer and a
// CRL's issuer must match byte for byte.
std::string nameDER(const X509_NAME* n) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (n == nullptr || X509_NAME_get0_der(const_cast<X509_NAME*>(n), &der, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(der), len);
}

// A serial number as lowercase hex without leading zeros ("-" before a negative one).
std::string serialHex(const ASN1_INTEGER* serial) {
  // Goes through a BIGNUM so that CRL entries and certificates are written the same way, which
  // lets binary_search in checkRevoked compare them as strings. For example, BN_bn2hex "00FF"
  // becomes "ff", and zero stays "0" because one digit is always kept.
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) return {};
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  if (hex == nullptr) return {};
  std::string_view h(hex);
  std::string out;
  if (h.starts_with('-')) {
    out += '-';
    h.remove_prefix(1);
  }
  while (h.size() > 1 && h.front() == '0') h.remove_prefix(1);
  for (char c : h) out += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  OPENSSL_free(hex);
  return out;
}

// Only these four ASCII bytes count as space, so other bytes reach the base64 decoder and make it
// fail.
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string withoutSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (!isSpaceByte(c)) out += c;
  return out;
}

// The PEM blocks of a file: (type, decoded contents); blocks that do not decode are skipped.
std::vector<std::pair<std::string, std::string>> pemBlocks(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t typeStart = pos + kBegin.size();
    size_t typeEnd = text.find("-----", typeStart);
    if (typeEnd == std::string_view::npos) break;
    std::string type(text.substr(typeStart, typeEnd - typeStart));
    std::string end = "-----END " + type + "-----";
    // Skips the five dashes that close the BEGIN line.
    size_t bodyStart = typeEnd + 5;
    size_t bodyEnd = text.find(end, bodyStart);
    if (bodyEnd == std::string_view::npos) break;
    std::string_view body = text.substr(bodyStart, bodyEnd - bodyStart);
    // Encapsulated headers ("Proc-Type: …") end at an empty line.
    if (body.find(':') != std::string_view::npos) {
      if (size_t blank = body.find("\n\n"); blank != std::string_view::npos) body.remove_prefix(blank + 2);
    }
    if (auto der = base::Base64Decode(withoutSpace(body))) out.emplace_back(std::move(type), std::move(*der));
    // Resumes after this block's END line, so text between blocks is ignored.
    pos = bodyEnd + end.size();
  }
  return out;
}

// ASN1_TIME_to_tm gives UTC fields and timegm reads them as UTC. An unreadable date gives the
// earliest time point, so an outcome cached for such a leaf expires at once.
std::chrono::system_clock::time_point notAfter(const X509* x) {
  struct tm t{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &t) != 1) return std::chrono::system_clock::time_point::min();
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

// ---- forwarded header formats

// "%XX" becomes the byte; anything else stays as it is ("+" too).
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' that is not followed by two hex digits is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      if (auto byte = base::HexDecode(s.substr(i + 1, 2))) {
        out += *byte;
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Moves past the inserted text after each replacement, so a replacement that contains `from` is
  // not replaced again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// Treats a value as XFCC when one of these keys starts it or follows a ';'. A bare "Cert=" inside
// PEM or base64 text does not count, because it has no ';' before it.
bool looksLikeXFCC(std::string_view v) {
  static constexpr std::string_view keys[] = {"Hash=", "Cert=", "Chain=", "By=", "Subject="};
  for (auto k : keys) {
    if (v.starts_with(k)) return true;
    for (size_t pos = 0; (pos = v.find(k, pos)) != std::string_view::npos; ++pos)
      if (pos > 0 && v[pos - 1] == ';') return true;
  }
  return false;
}

// The certificate text of the first XFCC element: "Chain" when not empty, else "Cert".
std::string xfccCert(std::string_view v) {
  std::string cert, chain;
  auto pair = [&](std::string_view kv) {
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = base::TrimSpace(kv.substr(0, eq));
    std::string_view val = kv.substr(eq + 1);
    std::string value;
    // A quoted value loses its outer quotes and turns \" back into ". Other backslashes stay.
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
      val = val.substr(1, val.size() - 2);
      value.reserve(val.size());
      for (size_t i = 0; i < val.size(); ++i) {
        if (val[i] == '\\' && i + 1 < val.size() && val[i + 1] == '"') {
          value += '"';
          ++i;
        } else {
          value += val[i];
        }
      }
    } else {
      value = val;
    }
    if (key == "Cert") cert = std::move(value);
    else if (key == "Chain") chain = std::move(value);
  };
  bool quoted = false;
  size_t start = 0, i = 0;
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (quoted) {
      if (c == '\\') {
        // Inside quotes a backslash skips the next byte, so \" does not end the quoted value.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      pair(v.substr(start, i - start));
      start = i + 1;
    } else if (c == ',') {
      break;
    }
  }
  // The last field has no ';' after it, so it is handled once the loop ends at a ',' or at the end
  // of the string.
  pair(v.substr(start, i - start));
  return !chain.empty() ? chain : cert;
}

std::string hexOf(const unsigned char* p, size_t n) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(p), n));
}

// ---- "cert_subject"

void escapeRFC2253(std::string_view v, std::string& out) {
  for (size_t k = 0; k < v.size(); ++k) {
    char c = v[k];
    bool esc = false;
    switch (c) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';': esc = true; break;
      case ' ': esc = k == 0 || k == v.size() - 1; break;
      case '#': esc = k == 0; break;
      default: break;
    }
    if (esc) out += '\\';
    out += c;
  }
}

// Gives the RFC 2253 short names for common attributes and the dotted OID for any other (no_name =
// 1). A dotted result sends the value down the hex path in subjectText.
std::string attrType(const ASN1_OBJECT* obj) {
  switch (OBJ_obj2nid(obj)) {
    case NID_countryName: return "C";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_localityName: return "L";
    case NID_stateOrProvinceName: return "ST";
    case NID_streetAddress: return "STREET";
    case NID_postalCode: return "POSTALCODE";
    case NID_serialNumber: return "SERIALNUMBER";
    case NID_commonName: return "CN";
    default: break;
  }
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  // OBJ_obj2txt returns the full length even when it truncates, so the copy is capped at what the
  // buffer holds.
  return n > 0 ? std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)) : std::string();
}

// Writes the subject in RFC 2253 order, last relative name first. For a name stored as C=US,
// O=Org, CN=alice the result is "CN=alice,O=Org,C=US". Attributes that share a set index are
// joined with '+'.
std::string subjectText(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  int count = X509_NAME_entry_count(name);
  // Relative names by their set index, each with its attributes in order.
  std::vector<std::vector<const X509_NAME_ENTRY*>> rdns;
  int lastSet = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int set = X509_NAME_ENTRY_set(e);
    // Entries of one multi-valued relative name have the same set index and sit next to each
    // other, so a change of index starts a new group.
    if (rdns.empty() || set != lastSet) rdns.emplace_back();
    rdns.back().push_back(e);
    lastSet = set;
  }
  std::string out;
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (!out.empty()) out += ',';
    bool first = true;
    for (const X509_NAME_ENTRY* e : *it) {
      if (!first) out += '+';
      first = false;
      const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
      const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
      std::string type = attrType(obj);
      out += type;
      out += '=';
      bool known = !type.empty() && type.find('.') == std::string::npos;
      if (known) {
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, data);
        if (n >= 0) escapeRFC2253(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)), out);
        OPENSSL_free(utf8);
      } else {
        // Other attributes: "#" and the hex of the value's DER encoding.
        ASN1_TYPE* t = ASN1_TYPE_new();
        unsigned char* der = nullptr;
        int n = -1;
        // ASN1_TYPE_set1 copies the string into a generic ASN.1 value, and its DER is written as
        // '#' followed by hex.
        if (t != nullptr && ASN1_TYPE_set1(t, ASN1_STRING_type(data), data) == 1) n = i2d_ASN1_TYPE(t, &der);
        if (n > 0) out += '#' + hexOf(der, static_cast<size_t>(n));
        OPENSSL_free(der);
        ASN1_TYPE_free(t);
      }
    }
  }
  return out;
}

// Gives the first subject-alternative name of `type`, or "" when there is no extension or no such
// name. DNS, URI and email names are all IA5 strings, so `d.ia5` reads each of them.
std::string firstSAN(X509* cert, int type) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string out;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != type) continue;
    const ASN1_STRING* s = g->d.ia5;
    out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    break;
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Gives the first common name, as its raw string bytes with no UTF-8 conversion. The result is ""
// when there is none.
std::string commonName(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

// SHA-256 of the bytes as lowercase hex, used for the cert_fingerprint and cert_spki_sha256
// claims.
std::string hexSum(std::string_view bytes) {
  Digest d = SHA256Digest(bytes);
  return hexOf(d.data(), d.size());
}

// ---- construction

ClientCerts::crl::~crl() { X509_CRL_free(list); }

ClientCerts::~ClientCerts() { X509_STORE_free(pool_); }

// A SHA-256 digest is already evenly spread, so its first machine word is enough as the hash.
size_t ClientCerts::keyHash::operator()(const Digest& d) const {
  size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

// Every certificate block in the CA file goes into one store. Non-certificate blocks and blocks
// that do not parse are skipped. If no certificate could be added, the call fails. A CRL file is
// loaded only after the store exists.
base::Result<std::shared_ptr<const ClientCerts>> NewClientCerts(const std::string& caFile, const std::string& crlFile,
                                                                const std::string& mode, const std::string& header) {
  std::shared_ptr<ClientCerts> c(new ClientCerts());
  c->mode_ = mode;
  c->header_ = header;
  auto text = base::ReadFile(caFile);
  if (!text) return base::Fail(base::Wrapf(text.error(), "client_tls.ca_file"));
  c->pool_ = X509_STORE_new();
  if (c->pool_ == nullptr) return base::Failf("client_tls.ca_file: out of memory");
  // Any authority of the file anchors a path, whether or not it is self-signed.
  X509_STORE_set_flags(c->pool_, X509_V_FLAG_PARTIAL_CHAIN);
  size_t added = 0;
  for (const auto& [type, der] : pemBlocks(*text)) {
    if (type != "CERTIFICATE") continue;
    CertPtr x = parseDER(der);
    if (x == nullptr) continue;
    if (X509_STORE_add_cert(c->pool_, x.get()) == 1) {
      ++added;
    } else {
      ERR_clear_error();  // a duplicate
    }
  }
  if (added == 0) return base::Failf("client_tls.ca_file has no certificates");
  if (!crlFile.empty()) {
    if (auto st = c->loadCRLs(crlFile); !st) return base::Fail(st.error());
  }
  return std::shared_ptr<const ClientCerts>(std::move(c));
}

// A file with a BEGIN marker is read as PEM, using only "X509 CRL" blocks. Otherwise the whole
// file is taken as one DER list. If any list fails to parse, the whole load fails and reports the
// OpenSSL reason.
base::Status ClientCerts::loadCRLs(const std::string& file) {
  auto text = base::ReadFile(file);
  if (!text) return base::Fail(base::Wrapf(text.error(), "client_tls.crl_file"));
  std::vector<std::string> ders;
  if (text->find("-----BEGIN") != std::string::npos) {
    for (auto& [type, der] : pemBlocks(*text))
      if (type == "X509 CRL") ders.push_back(std::move(der));
  } else if (!text->empty()) {
    ders.push_back(std::move(*text));
  }
  if (ders.empty()) return base::Failf("client_tls.crl_file has no CRLs");
  for (const auto& der : ders) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_CRL* list = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    if (list == nullptr) {
      std::string reason = ERR_reason_error_string(ERR_peek_last_error()) != nullptr
                               ? ERR_reason_error_string(ERR_peek_last_error())
                               : "not a CRL";
      ERR_clear_error();
      return base::Failf("client_tls.crl_file: {}", reason);
    }
    auto entry = std::make_unique<crl>();
    entry->list = list;
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(list);
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i)
      entry->revoked.push_back(serialHex(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i))));
    // Sorted so that checkRevoked can use binary_search.
    std::sort(entry->revoked.begin(), entry->revoked.end());
    // The validity dates (this update, next update) are deliberately not consulted: a stale
    // list still revokes what it lists, and an issuer without a list revokes nothing.
    crls_[nameDER(X509_CRL_get_issuer(list))].push_back(std::move(entry));
  }
  return {};
}

// ---- verification

base::Status ClientCerts::checkRevoked(const std::vector<X509*>& path) const {
  if (crls_.empty()) return {};
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    X509* cert = path[i];
    X509* issuer = path[i + 1];
    auto it = crls_.find(nameDER(X509_get_issuer_name(cert)));
    if (it == crls_.end()) continue;
    std::string serial = serialHex(X509_get0_serialNumber(cert));
    std::string issuerKey;
    for (const auto& list : it->second) {
      if (!std::binary_search(list->revoked.begin(), list->revoked.end(), serial)) continue;
      // The issuer's digest is worked out once per certificate, and only when some list names the
      // serial.
      if (issuerKey.empty()) {
        Digest d = SHA256Digest(derOf(issuer));
        issuerKey.assign(reinterpret_cast<const char*>(d.data()), d.size());
      }
      // Whether this issuer key signed this list, remembered per list under its own mutex. The
      // verification runs outside the lock. Two threads may both verify, and they store the same
      // answer.
      std::optional<bool> signedBy;
      {
        std::lock_guard lk(list->mu);
        if (auto s = list->signers.find(issuerKey); s != list->signers.end()) signedBy = s->second;
      }
      if (!signedBy) {
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        signedBy = key != nullptr && X509_CRL_verify(list->list, key) == 1;
        ERR_clear_error();
        std::lock_guard lk(list->mu);
        list->signers[issuerKey] = *signedBy;
      }
      if (*signedBy) return base::Fail(ErrRevoked());
    }
  }
  return {};
}

// The first certificate is the leaf and the rest are untrusted intermediates. The stack only
// borrows them: sk_X509_free frees the stack, not the certificates, and `chain` keeps them alive
// until the function returns.
base::Result<CertPtr> ClientCerts::verify(const std::vector<CertPtr>& chain) const {
  if (chain.empty() || chain.front() == nullptr) return base::Fail(ErrMalformedCert());
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                       [](STACK_OF(X509) * s) { sk_X509_free(s); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (untrusted == nullptr || ctx == nullptr) return base::Failf("x509: out of memory");
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  if (X509_STORE_CTX_init(ctx.get(), pool_, chain.front().get(), untrusted.get()) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
    ERR_clear_error();
    return base::Failf("x509: cannot set up verification");
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    int e = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return base::Failf("x509: {}", X509_verify_cert_error_string(e));
  }
  // The path the context built, leaf first and anchor last. checkRevoked needs this ordering.
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
  std::vector<X509*> p;
  p.reserve(static_cast<size_t>(std::max(0, sk_X509_num(path))));
  for (int i = 0; i < sk_X509_num(path); ++i) p.push_back(sk_X509_value(path, i));
  if (auto st = checkRevoked(p); !st) return base::Fail(st.error());
  return chain.front();
}

template <typename F>
base::Result<CertPtr> ClientCerts::cached(const Digest& key, F&& compute) const {
  auto now = std::chrono::system_clock::now();
  {
    std::shared_lock lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && now < it->second.exp) {
      if (it->second.err) return base::Fail(*it->second.err);  // NOLINT(bugprone-unchecked-optional-access): checked
      return it->second.leaf;
    }
  }
  base::Result<CertPtr> r = compute();
  certResult entry;
  entry.exp = now + kCacheTTL;
  if (r) {
    entry.leaf = *r;
    entry.exp = std::min(entry.exp, notAfter(r->get()));
  } else {
    entry.err = r.error();
  }
  std::unique_lock lk(mu_);
  // Reaching capacity drops the whole cache rather than evicting one entry.
  if (cache_.size() >= kCacheCapacity) cache_.clear();
  cache_[key] = std::move(entry);
  return r;
}

size_t ClientCerts::cacheSize() const {
  std::shared_lock lk(mu_);
  return cache_.size();
}

// The key is the SHA-256 of all the DER items joined together, so the same chain hits the cache
// before any parsing.
base::Result<CertPtr> ClientCerts::FromTLS(const std::vector<std::string>& chainDER) const {
  if (chainDER.empty()) return base::Fail(ErrMalformedCert());
  std::string all;
  for (const auto& d : chainDER) all += d;
  return cached(SHA256Digest(all), [&]() -> base::Result<CertPtr> {
    std::vector<CertPtr> chain;
    for (const auto& d : chainDER) {
      CertPtr x = parseDER(d);
      if (x == nullptr) return base::Fail(ErrMalformedCert());
      chain.push_back(std::move(x));
    }
    return verify(chain);
  });
}

base::Result<CertPtr> ClientCerts::FromHeader(std::string_view value) const {
  // The size limit is checked before hashing or parsing, so an oversized header costs nothing and
  // is not cached.
  if (value.size() > kMaxHeaderBytes) return base::Fail(ErrMalformedCert());
  return cached(SHA256Digest(value), [&]() -> base::Result<CertPtr> {
    auto chain = ParseForwardedCert(value);
    if (!chain) return base::Fail(chain.error());
    return verify(*chain);
  });
}

// No peer certificate passes here, because the handshake mode already decided. A full handshake
// with a verified chain needs only the revocation check, and none at all without CRLs. A resumed
// session, or one without a verified chain, is verified again from the peer's certificates.
base::Status ClientCerts::VerifyConnection(const http::TLSState& st) const {
  if (st.peerCertificates.empty()) return {};
  if (!st.resumed && !st.verifiedChain.empty()) {
    if (crls_.empty()) return {};
    // `owned` keeps the parsed certificates alive while `path` borrows their raw pointers.
    std::vector<CertPtr> owned;
    std::vector<X509*> path;
    for (const auto& d : st.verifiedChain) {
      CertPtr x = parseDER(d);
      if (x == nullptr) return base::Fail(ErrMalformedCert());
      path.push_back(x.get());
      owned.push_back(std::move(x));
    }
    return checkRevoked(path);
  }
  std::vector<CertPtr> chain;
  for (const auto& d : st.peerCertificates) {
    CertPtr x = parseDER(d);
    if (x == nullptr) return base::Fail(ErrMalformedCert());
    chain.push_back(std::move(x));
  }
  auto v = verify(chain);
  if (!v) return base::Fail(v.error());
  return {};
}

// ---- forwarded certificates

base::Result<std::vector<CertPtr>> ParseForwardedCert(std::string_view value) {
  auto malformed = [] { return base::Fail(ErrMalformedCert()); };
  std::string text(base::TrimSpace(value));
  if (looksLikeXFCC(text)) {
    text = xfccCert(text);
    if (text.empty()) return malformed();
  }
  if (text.find('%') != std::string::npos) {
    text = percentDecode(text);
    replaceAll(text, "-----BEGIN+CERTIFICATE-----", "-----BEGIN CERTIFICATE-----");
    replaceAll(text, "-----END+CERTIFICATE-----", "-----END CERTIFICATE-----");
  }
  std::vector<std::string> ders;
  if (text.find("-----BEGIN") != std::string::npos) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
    size_t pos = 0;
    while ((pos = text.find(kBegin, pos)) != std::string::npos) {
      size_t body = pos + kBegin.size();
      size_t end = text.find(kEnd, body);
      if (end == std::string::npos) return malformed();
      auto der = base::Base64Decode(withoutSpace(std::string_view(text).substr(body, end - body)));
      if (!der) return malformed();
      ders.push_back(std::move(*der));
      // The count is checked after each push, so a ninth certificate makes the header malformed.
      if (ders.size() > kMaxForwardedChain) return malformed();
      pos = end + kEnd.size();
    }
  } else {
    size_t start = 0;
    for (;;) {
      size_t comma = text.find(',', start);
      // When there are no more commas, the substring runs to the end. An empty item, such as one
      // left by a trailing comma, makes the header malformed.
      auto der = base::Base64Decode(withoutSpace(std::string_view(text).substr(start, comma - start)));
      if (!der || der->empty()) return malformed();
      ders.push_back(std::move(*der));
      if (ders.size() > kMaxForwardedChain) return malformed();
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (ders.empty()) return malformed();
  std::vector<CertPtr> chain;
  for (const auto& d : ders) {
    CertPtr x = parseDER(d);
    if (x == nullptr) return malformed();
    chain.push_back(std::move(x));
  }
  return chain;
}

// ---- identity

std::optional<std::string> certValue(X509* cert, std::string_view name) {
  if (cert == nullptr) return std::nullopt;
  std::string v;
  if (name == "cert_cn") {
    v = commonName(cert);
  } else if (name == "cert_dns") {
    v = firstSAN(cert, GEN_DNS);
  } else if (name == "cert_uri") {
    v = firstSAN(cert, GEN_URI);
  } else if (name == "cert_email") {
    v = firstSAN(cert, GEN_EMAIL);
  } else if (name == "cert_serial") {
    v = serialHex(X509_get0_serialNumber(cert));
  } else if (name == "cert_subject") {
    v = subjectText(cert);
  } else if (name == "cert_not_after") {
    // The notAfter date as UTC in the form "2030-01-02T03:04:05Z". An unreadable date gives an
    // empty value, and so nullopt.
    struct tm t{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t) == 1) {
      char buf[32];
      size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
      v.assign(buf, n);
    }
  } else if (name == "cert_fingerprint") {
    v = hexSum(derOf(cert));
  } else if (name == "cert_spki_sha256") {
    // The hash covers the DER of the SubjectPublicKeyInfo, not the whole certificate, so it stays
    // the same when the certificate is reissued with the same key.
    unsigned char* der = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (n > 0) v = hexSum(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
  }
  if (v.empty()) return std::nullopt;
  return v;
}

std::string CertSubject(X509* cert) {
  if (cert == nullptr) return {};
  std::string uri = firstSAN(cert, GEN_URI);
  return !uri.empty() ? uri : commonName(cert);
}

// A matched consumer's claims replace the certificate-derived subject entirely. In both cases
// WithCert attaches the certificate and certValue as the reader of "cert_" names.
Claims CertClaims(const Consumer* consumer, CertPtr cert) {
  Claims c;
  if (consumer != nullptr) {
    c = consumer->Claims;
  } else {
    c.Subject = CertSubject(cert.get());
  }
  return WithCert(std::move(c), std::move(cert), certValue);
}

}  // namespace vorn::security
