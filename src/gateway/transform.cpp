// Request and response transformations: templates, header, path and query rewriting, and
// the bounded JSON body edit.
#include "gateway/transform.h"

#include <algorithm>

#include "base/json_string.h"
#include "base/percent.h"
#include "base/strings.h"
#include "config/json_reader.h"
#include "gateway/auth.h"
#include "http/pattern.h"
#include "http/reverse_proxy.h"

namespace vorn::gateway {

namespace {

// Appends the percent-decoded text; text with an invalid escape is appended as it is, as
// the router's wildcard values read.
void appendUnescaped(std::string& out, std::string_view s) {
  // AppendPercentDecoded may have written part of the text before it failed; cutting back to the
  // mark drops that partial output, so a failed decode leaves only the raw text in `out`.
  size_t mark = out.size();
  if (!base::AppendPercentDecoded(out, s)) {
    out.resize(mark);
    out += s;
  }
}

// Bytes a path keeps as they are: the unreserved characters and "$&+,:;=@" (and "/" where
// it separates segments); everything else is %XX.
constexpr base::PercentSafe kSegmentSafe{"-._~$&+,:;=@"};
constexpr base::PercentSafe kPathSafe{"-._~$&+,:;=@/"};

// keepSlash is true for a template's own literals and false for wildcard segments, so a "/" that a
// value decodes to becomes "%2F": "a%2Fb" decodes to "a/b" and is written back as "a%2Fb".
void appendPathEscaped(std::string& out, std::string_view s, bool keepSlash) {
  base::AppendPercentEncoded(out, s, keepSlash ? kPathSafe : kSegmentSafe);
}

// One segment of a wildcard value (raw, as sent) as path data: decoded, then escaped with
// "/" included, and a "." or ".." segment with its dots escaped, so the value can neither
// add a segment nor climb out of the template's path.
void appendSegment(std::string& out, std::string& scratch, std::string_view raw) {
  // The scratch buffer is reused across the segments of one expansion; it must be cleared because
  // appendUnescaped appends to it.
  scratch.clear();
  appendUnescaped(scratch, raw);
  // The test runs on the decoded text, so "%2e%2E" is caught as well; it is written as "%2E%2E",
  // one escape per dot.
  if (scratch == "." || scratch == "..") {
    for (size_t i = 0; i < scratch.size(); ++i) out += "%2E";
    return;
  }
  appendPathEscaped(out, scratch, false);
}

// A linear scan in which the first entry with the name wins. A null result makes the reference
// expand to nothing.
const wildcardValue* findValue(wildcardValues vals, std::string_view name) {
  for (const auto& v : vals)
    if (v.name == name) return &v;
  return nullptr;
}

// Literal bytes plus the raw sizes of the values: the decoded text is never longer, an
// escaped path rarely much longer.
size_t expandedSize(const std::vector<config::TemplatePart>& parts, wildcardValues vals) {
  // This is only a reserve estimate. For the literal "/v1/" with the raw value "a%20b", n is 4 + 5
  // = 9, while the decoded result "/v1/a b" takes 7 bytes.
  size_t n = 0;
  for (const auto& p : parts) {
    if (p.Param.empty()) {
      n += p.Literal.size();
    } else if (const wildcardValue* v = findValue(vals, p.Param)) {
      n += v->raw.size();
    }
  }
  return n;
}

bool inList(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Both names of each pair are canonicalised, and the pairs are then sorted by their from name.
renamePairs canonicalPairs(const config::StringMap& m) {
  renamePairs out;
  for (const auto& [from, to] : m) out.emplace_back(base::CanonicalHeaderKey(from), base::CanonicalHeaderKey(to));
  std::sort(out.begin(), out.end());
  return out;
}

renamePairs plainPairs(const config::StringMap& m) {
  return renamePairs(m.begin(), m.end());  // a map is already in byte order of its keys
}

// `canonical` is true for header names; query names are kept exactly as configured.
std::vector<namedTmpl> templates(const config::StringMap& m, bool canonical) {
  std::vector<namedTmpl> out;
  for (const auto& [name, value] : m)
    out.push_back({canonical ? base::CanonicalHeaderKey(name) : name, newTmpl(value)});
  std::sort(out.begin(), out.end(), [](const namedTmpl& a, const namedTmpl& b) { return a.name < b.name; });
  return out;
}

const base::Error& errEncoded() {
  static const base::Error e = base::Error::New("response-transformer: JSON body is content-encoded");
  return e;
}

const base::Error& errTooLarge() {
  static const base::Error e = base::Error::New("response-transformer: JSON body over max_json_bytes");
  return e;
}

// The edited body that replaces the upstream's: bytes of its own, read once.
class editedBody final : public http::Body {
 public:
  // Read copies from the offset until it reaches the end, then returns 0. Close jumps straight to
  // the end, so any later read reports end of body, while Length still gives the whole size.
  explicit editedBody(std::string b) : b_(std::move(b)) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), b_.size() - off_);
    std::copy_n(b_.data() + off_, n, buf.data());
    off_ += n;
    co_return n;
  }
  void Close() override { off_ = b_.size(); }
  int64_t Length() const override { return static_cast<int64_t>(b_.size()); }

 private:
  std::string b_;
  size_t off_ = 0;
};

// Reads the body into `out`: at most `limit` + 1 bytes, sized once when the length is
// declared. The body is closed on every outcome.
asio::awaitable<base::Status> readBounded(http::Body& body, int64_t declared, int64_t limit, std::string& out) {
  // Allowing one byte past the limit shows that a body is oversized without reading all of it. A
  // declared length gets one spare byte, so for a declared 100 the final Read sees a 1-byte span
  // and returns 0 without any regrowth. Because apply rejects a declared length over the limit
  // first, cap never exceeds `most`. An undeclared length starts at 16 KiB and doubles.
  const size_t most = static_cast<size_t>(limit) + 1;
  size_t cap = declared >= 0 ? static_cast<size_t>(declared) + 1 : std::min<size_t>(most, 16 << 10);
  out.resize(cap);
  size_t n = 0;
  for (;;) {
    // The buffer grows only when it is full, and never past `most`.
    if (n == out.size()) {
      // At this point n equals `most`, which is past the limit, so the check after the loop fails
      // with errTooLarge.
      if (out.size() >= most) break;
      out.resize(std::min(most, out.size() * 2));
    }
    auto r = co_await body.Read(std::span<char>(out.data() + n, out.size() - n));
    if (!r) {
      body.Close();
      co_return base::Fail(std::move(r.error()));
    }
    if (*r == 0) break;
    n += *r;
    // The loop stops as soon as the limit is passed; the rest of the body is never read.
    if (n > static_cast<size_t>(limit)) break;
  }
  body.Close();
  if (n > static_cast<size_t>(limit)) co_return base::Fail(errTooLarge());
  // This shrinks the buffer from its capacity to the bytes actually read.
  out.resize(n);
  co_return base::Status{};
}

// `raw` views either the received body or a configured addJSON value, and both outlive the edit.
// `gone` marks a removal without erasing, so the surviving members keep their order.
struct member {
  std::string name;
  std::string_view raw;  // the value as received
  bool gone = false;
};

}  // namespace

// `i` counts only the named Wildcard and Multi segments seen before the one wanted, and it serves
// as the index into m.params. A name listed twice yields two entries.
void captureWildcards(const http::Match& m, std::span<const std::string> names, std::vector<wildcardValue>& out) {
  out.clear();
  if (m.pattern == nullptr) return;
  for (const std::string& name : names) {
    size_t i = 0;
    for (const auto& s : m.pattern->segments) {
      if ((s.kind != http::SegmentKind::Wildcard && s.kind != http::SegmentKind::Multi) || s.text.empty()) continue;
      if (s.text == name) {
        if (i < m.params.Size())
          out.push_back({name, std::string(m.params.Raw(i)), s.kind == http::SegmentKind::Multi});
        break;
      }
      ++i;
    }
  }
}

// When no part is a reference, the original text is kept verbatim as the static form, and an empty
// `parts` vector is what marks the template as static.
tmpl newTmpl(std::string_view text) {
  tmpl t;
  t.parts = config::ParseTemplate(text);
  bool anyParam = std::any_of(t.parts.begin(), t.parts.end(), [](const auto& p) { return !p.Param.empty(); });
  if (!anyParam) {
    t.parts.clear();
    t.static_ = std::string(text);
  }
  return t;
}

// Escaping happens once, when the template is built, and keeps "/", so "/a b/{id}" has the literal
// "/a%20b/". expandPath then only appends these literals as they are.
tmpl newPathTmpl(std::string_view text) {
  tmpl t = newTmpl(text);
  t.path = true;
  if (t.isStatic()) {
    std::string escaped;
    appendPathEscaped(escaped, t.static_, true);
    t.static_ = std::move(escaped);
  }
  for (auto& p : t.parts) {
    if (p.Literal.empty()) continue;
    std::string escaped;
    appendPathEscaped(escaped, p.Literal, true);
    p.Literal = std::move(escaped);
  }
  return t;
}

// Values are inserted decoded and unescaped, which suits headers and query values; a value with an
// invalid escape goes in raw.
std::string tmpl::expand(wildcardValues vals) const {
  if (isStatic()) return static_;
  std::string out;
  out.reserve(expandedSize(parts, vals));
  for (const auto& p : parts) {
    if (p.Param.empty()) {
      out += p.Literal;
    } else if (const wildcardValue* v = findValue(vals, p.Param)) {
      appendUnescaped(out, v->raw);
    }
  }
  return out;
}

// The 8 spare bytes are headroom for escapes. A raw value "a/b" is written as the segments "a" and
// "b" joined by "/". An empty value, or the empty part after a trailing "/", appends nothing.
std::string tmpl::expandPath(wildcardValues vals) const {
  if (isStatic()) return static_;
  std::string out, scratch;
  out.reserve(expandedSize(parts, vals) + 8);
  for (const auto& p : parts) {
    if (p.Param.empty()) {
      out += p.Literal;
      continue;
    }
    const wildcardValue* v = findValue(vals, p.Param);
    if (v == nullptr) continue;
    // Only a catch-all value has "/" separators as sent; each segment is data.
    std::string_view raw = v->raw;
    for (;;) {
      size_t slash = raw.find('/');
      appendSegment(out, scratch, raw.substr(0, slash));
      if (slash == std::string_view::npos) break;
      out.push_back('/');
      raw.remove_prefix(slash + 1);
    }
  }
  return out;
}

headerRuleSet headerRules(const config::PluginConfig& pc) {
  headerRuleSet h;
  for (const auto& n : pc.remove_headers) h.remove.push_back(base::CanonicalHeaderKey(n));
  h.rename = canonicalPairs(pc.rename_headers);
  h.add = templates(pc.add_headers, true);
  return h;
}

// The removals happen first. A rename does nothing when the from header is absent; otherwise it
// deletes any existing `to` header and renames every `from` field, compared case-insensitively, so
// all of its values carry over in place.
void editHeaders(http::Header& h, const std::vector<std::string>& remove, const renamePairs& rename,
                 wildcardValues vals, const std::vector<namedTmpl>& add, std::vector<std::string_view>* dropped) {
  for (const auto& n : remove) h.Del(n);
  for (const auto& [from, to] : rename) {
    if (!h.Has(from)) continue;
    h.Del(to);
    for (auto& f : h.MutableFields())
      if (base::EqualFoldASCII(f.name, from)) f.name = to;
  }
  for (const auto& a : add) {
    // A static value is set directly, without the safeHeaderValue check that expanded values get.
    if (a.t.isStatic()) {
      h.SetCanonical(a.name, a.t.static_);
      continue;
    }
    std::string v = a.t.expand(vals);
    if (safeHeaderValue(v)) {
      h.SetCanonical(a.name, v);
    } else {
      // A wildcard value may not make a header line of its own: the header is not sent, and
      // no value the client sent for it survives in its place either.
      h.Del(a.name);
      if (dropped) dropped->push_back(a.name);
    }
  }
}

reqTransform newReqTransform(const config::PluginConfig& pc) {
  reqTransform t;
  // A path template exists only when replace_uri is non-empty; without one, apply leaves the path
  // alone.
  if (!pc.replace_uri.empty()) t.replace = newPathTmpl(pc.replace_uri);
  headerRuleSet h = headerRules(pc);
  t.removeHeaders = std::move(h.remove);
  t.renameHeaders = std::move(h.rename);
  t.addHeaders = std::move(h.add);
  t.removeQuery = pc.remove_query;
  t.renameQuery = plainPairs(pc.rename_query);
  t.addQuery = templates(pc.add_query, false);
  return t;
}

std::string reqTransform::editQuery(std::string_view q, wildcardValues vals) const {
  // Pairs in query order; the stable sort of the encoding groups them by name and keeps each
  // name's values in their order.
  http::QueryPairs kv = http::ParseQuery(q);
  // drop removes every pair with the name, compared byte for byte.
  auto drop = [&](std::string_view name) { std::erase_if(kv, [&](const auto& p) { return p.first == name; }); };
  for (const auto& n : removeQuery) drop(n);
  for (const auto& [from, to] : renameQuery) {
    if (std::none_of(kv.begin(), kv.end(), [&](const auto& p) { return p.first == from; })) continue;
    drop(to);
    for (auto& p : kv)
      if (p.first == from) p.first = to;
  }
  // An add replaces all the earlier values of its name with one expanded value. For "b=1&a=2&b=3",
  // adding a=v gives "a=v&b=1&b=3".
  for (const auto& a : addQuery) {
    drop(a.name);
    kv.emplace_back(a.name, a.t.expand(vals));
  }
  return http::EncodeQuery(kv);
}

void reqTransform::apply(http::Request& r, wildcardValues vals, std::vector<std::string_view>* dropped) const {
  if (replace) {
    // The new path goes upstream as written here (values escaped as path data).
    r.RawPath = replace->expandPath(vals);
    // Path is kept as the decoded form of the new RawPath.
    r.Path = http::PathUnescape(r.RawPath);
  }
  editHeaders(r.Headers, removeHeaders, renameHeaders, vals, addHeaders, dropped);
  if (hasQueryRules()) {
    r.RawQuery = editQuery(r.RawQuery, vals);
    // An edited query that ends up empty clears HasQuery, so no bare "?" is sent.
    r.HasQuery = !r.RawQuery.empty();
  }
}

respTransform newRespTransform(const config::PluginConfig& pc) {
  respTransform t;
  headerRuleSet h = headerRules(pc);
  t.removeHeaders = std::move(h.remove);
  t.renameHeaders = std::move(h.rename);
  t.addHeaders = std::move(h.add);
  t.removeJSON = pc.remove_json;
  t.renameJSON = plainPairs(pc.rename_json);
  // The add_json values are compacted once here, so editJSON copies them without further work.
  for (const auto& [name, raw] : pc.add_json) t.addJSON.push_back({name, compactJSON(raw.text)});
  // A max_json_bytes of zero or less falls back to kDefaultMaxJSON (1 MiB).
  t.maxJSON = pc.max_json_bytes.bytes > 0 ? pc.max_json_bytes.bytes : kDefaultMaxJSON;
  return t;
}

bool hasEditableBody(const respTransform& t) {
  return !t.removeJSON.empty() || !t.renameJSON.empty() || !t.addJSON.empty();
}

bool hasBody(std::string_view method, const http::ClientResponse& resp) {
  // A ContentLength of 0 means there is no body, while -1 (unknown) still counts as a body. The
  // status test excludes every 1xx.
  if (method == "HEAD" || resp.ContentLength == 0) return false;
  return resp.Status >= 200 && resp.Status != 204 && resp.Status != 206 && resp.Status != 304;
}

// For "Application/Problem+JSON; charset=utf-8", the type is "Application" and the subtype
// "Problem+JSON", so the result is true. A subtype of just "+json" fails the size > 5 test.
bool isJSON(std::string_view ct) {
  std::string_view mt = base::TrimSpace(ct.substr(0, ct.find(';')));
  size_t slash = mt.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == mt.size()) return false;
  std::string_view type = mt.substr(0, slash), sub = mt.substr(slash + 1);
  for (std::string_view part : {type, sub})
    for (unsigned char c : part)
      if (!base::IsTokenChar(c)) return false;
  if (!base::EqualFoldASCII(type, "application")) return false;
  if (base::EqualFoldASCII(sub, "json")) return true;
  return sub.size() > 5 && base::EqualFoldASCII(sub.substr(sub.size() - 5), "+json");
}

void writeJSONString(std::string& out, std::string_view s) {
  // The log lines' form: quotes, backslashes, control characters, U+2028/U+2029 and invalid
  // UTF-8 escaped; "<", ">" and "&" as they are.
  base::AppendJSONString(out, s, base::kJSONText);
}

// Validating first is what makes it sound to strip white space outside strings. Inside a string,
// each escape pair is copied whole, so "\"" does not end the string. ` { "a" : [1, 2] } ` becomes
// `{"a":[1,2]}`.
std::string compactJSON(std::string_view raw) {
  config::JsonReader rd(raw);
  if (!rd.Skip() || !rd.AtEnd()) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(raw[++i]);  // valid JSON: an escape is never the last byte
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

// Duplicate members are kept as they arrive. A removal marks every copy of a name as gone. A
// rename renames only the first live `from` member, after marking every live `to` member gone. An
// add replaces the first live member's value in place, or else appends the member at the end.
bool respTransform::editJSON(std::string_view body, std::string& out) const {
  config::JsonReader rd(body);
  auto kind = rd.Peek();
  if (!kind || *kind != config::JsonKind::Object || !rd.BeginObject()) return false;
  std::vector<member> ms;
  for (;;) {
    std::string name;
    auto more = rd.NextMember(&name);
    if (!more) return false;
    if (!*more) break;
    auto raw = rd.RawValue();
    if (!raw) return false;
    ms.push_back({std::move(name), *raw});
  }
  // Anything after the object makes the body ineligible for editing.
  if (!rd.AtEnd()) return false;

  if (!removeJSON.empty())
    for (auto& m : ms)
      if (inList(removeJSON, m.name)) m.gone = true;
  for (const auto& [from, to] : renameJSON) {
    auto first = std::find_if(ms.begin(), ms.end(), [&](const member& m) { return !m.gone && m.name == from; });
    if (first == ms.end()) continue;
    for (auto& m : ms)
      if (!m.gone && m.name == to) m.gone = true;
    first->name = to;
  }
  for (const auto& f : addJSON) {
    auto it = std::find_if(ms.begin(), ms.end(), [&](const member& m) { return !m.gone && m.name == f.name; });
    if (it != ms.end()) {
      it->raw = f.value;
    } else {
      ms.push_back({f.name, f.value});
    }
  }

  out.clear();
  out.reserve(body.size() + 64);
  out.push_back('{');
  bool firstOut = true;
  for (const auto& m : ms) {
    if (m.gone) continue;
    if (!firstOut) out.push_back(',');
    firstOut = false;
    // Names are written back through writeJSONString, while values are copied exactly as received.
    writeJSONString(out, m.name);
    out.push_back(':');
    out += m.raw;
  }
  out.push_back('}');
  return true;
}

asio::awaitable<base::Status> respTransform::apply(http::ClientResponse& resp, const http::Request& in,
                                                   wildcardValues vals, std::vector<std::string_view>* dropped) const {
  editHeaders(resp.Headers, removeHeaders, renameHeaders, vals, addHeaders, dropped);
  // The headers are edited on every response, even when the body is left untouched.
  if (!hasEditableBody(*this) || !hasBody(in.Method, resp) || !isJSON(resp.Headers.Get("Content-Type")))
    co_return base::Status{};
  http::Body& body = *resp.BodyStream;
  std::string_view coding = base::TrimSpace(resp.Headers.Get("Content-Encoding"));
  if (!coding.empty() && !base::EqualFoldASCII(coding, "identity")) {
    body.Close();
    co_return base::Fail(errEncoded());
  }
  // A declared length over the limit fails before any body byte is read; an unknown length (-1)
  // passes on to readBounded.
  if (resp.ContentLength > maxJSON) {
    body.Close();
    co_return base::Fail(errTooLarge());
  }
  std::string read;
  if (auto st = co_await readBounded(body, resp.ContentLength, maxJSON, read); !st) co_return st;

  std::string edited;
  if (editJSON(read, edited)) {
    // These validators describe the upstream's bytes, so they go only when the bytes changed.
    for (const char* h : {"Etag", "Content-Md5", "Digest"}) resp.Headers.Del(h);
    read = std::move(edited);
  }
  resp.ContentLength = static_cast<int64_t>(read.size());
  // Transfer-Encoding goes because the new body has a known length and is sent with
  // Content-Length.
  resp.Headers.Del("Transfer-Encoding");
  resp.Headers.Set("Content-Length", std::to_string(read.size()));
  resp.BodyStream = std::make_unique<editedBody>(std::move(read));
  resp.BodyReplaced = true;
  co_return base::Status{};
}

// Names are listed in the order they first appear across the path, header and query templates of
// the request and the header templates of the response; these are the names captureWildcards looks
// up.
std::vector<std::string> templateParams(const reqTransform* rq, const respTransform* rs) {
  std::vector<std::string> names;
  auto add = [&](const tmpl& t) {
    for (const auto& p : t.parts)
      if (!p.Param.empty() && !inList(names, p.Param)) names.push_back(p.Param);
  };
  if (rq) {
    if (rq->replace) add(*rq->replace);
    for (const auto& a : rq->addHeaders) add(a.t);
    for (const auto& a : rq->addQuery) add(a.t);
  }
  if (rs)
    for (const auto& a : rs->addHeaders) add(a.t);
  return names;
}

}  // namespace vorn::gateway
