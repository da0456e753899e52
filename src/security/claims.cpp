/*
 * Parses a token's claim set (a JSON object) into one owned text buffer plus a table of name and
 * value offsets, and reads typed values back out of it. ParseClaims pads a copy of the input for
 * simdjson, parseClaimsOwned repairs invalid UTF-8 and calls readObject, and readObject walks the
 * object with checkValue so that every value is fully checked, not just skipped. Names whose
 * decoded form differs from their literal are appended after the text, so every offset points into
 * the one buffer. The readers find a member by scanning from the end, then decode strings, dates,
 * scopes and audiences on demand; checkTimes applies exp, nbf and iat with a leeway.
 */
#include "security/claims.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json_string.h"
#include "base/strings.h"

namespace vorn::security {

// parseClaimsOwned reserves kClaimsPadding spare bytes and passes the capacity to
// padded_string_view, which needs at least simdjson's padding past the text.
static_assert(kClaimsPadding >= simdjson::SIMDJSON_PADDING);

// --- instants ---

Instant Instant::FromTimePoint(std::chrono::system_clock::time_point t) {
  // Floors the split, so nanoseconds are always in [0, 1e9): -1.5 s is -1'500'000'000 ns, giving
  // sec -1 and rem -500'000'000, corrected to sec -2 and rem 500'000'000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return Instant{sec, static_cast<int32_t>(rem)};
}

// Keeps nsec in [0, 1e9), given that it starts there: with nsec 100 ms and d of -300 ms, rem is
// -200 ms, so it becomes 800 ms and sec drops by one.
Instant Instant::Add(base::Duration d) const {
  int64_t ns = d.count();
  int64_t sec2 = sec + ns / 1'000'000'000;
  int64_t rem = nsec + ns % 1'000'000'000;
  if (rem >= 1'000'000'000) {
    rem -= 1'000'000'000;
    ++sec2;
  } else if (rem < 0) {
    rem += 1'000'000'000;
    --sec2;
  }
  return Instant{sec2, static_cast<int32_t>(rem)};
}

namespace {

// --- JSON lexical pieces (the reader's grammar, checked on raw text) ---

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only trailing space is trimmed, because the raw tokens taken from simdjson begin at the value
// itself.
std::string_view trimJSONSpace(std::string_view s) {
  while (!s.empty() && isJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view s) {
  // Rejects leading zeros and bare signs or points: "01" stops after the '0' with i=1 != n, and
  // "1." and "1e" fail the digit checks.
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  return i == n;
}

// Four hex digits at s[i..i+4), or -1.
int32_t hex4(std::string_view s, size_t i) {
  // Returns 0 to 0xFFFF, or -1 when fewer than four characters remain or any of them is not hex.
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = base::HexDigit(s[i + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Position of the closing quote of the string literal opening at s[0], or npos.
size_t stringEnd(std::string_view s) {
  // Starts at 1 because s[0] is the opening quote; a backslash skips the next character, so \"
  // never ends the literal. Escapes are not checked here.
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// A string literal without escapes: its content is its text. False means "decode it".
bool plainString(std::string_view raw) {
  // Also rejects raw control bytes, so they go to decodeJSONString, which refuses them.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (c == '\\' || c == '"' || c < 0x20) return false;
  }
  return true;
}

enum class Kind { String, Number, True, False, Null, Array, Object, Bad };

// Looks only at the first byte, which suffices because every raw value has already passed
// checkValue.
Kind kindOf(std::string_view raw) {
  if (raw.empty()) return Kind::Bad;
  switch (raw[0]) {
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    default: return (raw[0] == '-' || isDigit(raw[0])) ? Kind::Number : Kind::Bad;
  }
}

// Walks the elements of a validated array text. `fn(raw element)` returns false to stop;
// the walk gives up (returns false) at a nested array or object, which no caller reads.
template <typename Fn>
bool forEachScalar(std::string_view arr, Fn&& fn) {
  // Starts past the opening '['. An unquoted scalar ends at ',', ']' or space. When fn stops the
  // walk the result is still true; false means only a nested container or an unterminated string.
  size_t i = 1;
  auto skipSpace = [&] {
    while (i < arr.size() && isJSONSpace(arr[i])) ++i;
  };
  skipSpace();
  if (i < arr.size() && arr[i] == ']') return true;
  while (i < arr.size()) {
    size_t start = i;
    char c = arr[i];
    if (c == '[' || c == '{') return false;
    if (c == '"') {
      size_t e = stringEnd(arr.substr(i));
      if (e == std::string_view::npos) return false;
      i += e + 1;
    } else {
      while (i < arr.size() && arr[i] != ',' && arr[i] != ']' && !isJSONSpace(arr[i])) ++i;
    }
    if (!fn(arr.substr(start, i - start))) return true;
    skipSpace();
    if (i >= arr.size() || arr[i] == ']') return true;
    ++i;  // ','
    skipSpace();
  }
  return true;
}

// --- validating the claim set as it is read ---

using simdjson::ondemand::json_type;
using simdjson::ondemand::value;

// One parser per thread, reused across parses. A document depends on its parser, so readObject
// keeps its document in its own frame and finishes with it before another parse on that thread.
simdjson::ondemand::parser& threadParser() {
  thread_local simdjson::ondemand::parser p;
  return p;
}

base::Error jsonError(simdjson::error_code e) { return base::Errorf("invalid JSON: {}", simdjson::error_message(e)); }

base::Error badValue(std::string_view what) { return base::Errorf("invalid JSON: bad {}", what); }

// A member name: its raw literal (quotes included) starting at `k`, decoded into `out`.
base::Result<std::string_view> readKey(simdjson::ondemand::field& f, const char* bufEnd, std::string& out) {
  // raw() points just past the opening quote, so one byte back includes it; stringEnd may scan up
  // to bufEnd. The literal is returned, and its decoded form goes into out.
  const char* k = f.key().raw() - 1;
  size_t ke = stringEnd(std::string_view(k, static_cast<size_t>(bufEnd - k)));
  out.clear();
  if (ke == std::string_view::npos) return base::Fail(badValue("string"));
  std::string_view lit(k, ke + 1);
  if (plainString(lit)) {
    out.assign(lit.substr(1, lit.size() - 2));
  } else if (!decodeJSONString(lit, out)) {
    return base::Fail(badValue("string"));
  }
  return lit;
}

// Checks one value completely (simdjson on-demand leaves skipped values unchecked) and
// returns its raw text. Containers end where the iteration left the document.
base::Result<std::string_view> checkValue(value v, simdjson::ondemand::document& doc, const char* bufEnd,
                                          std::string& scratch) {
  // For scalars the token can carry trailing white space, which is trimmed; strings are decoded
  // into scratch only to prove their escapes are valid.
  std::string_view tok = v.raw_json_token();
  json_type t;
  if (auto e = v.type().get(t)) return base::Fail(jsonError(e));
  switch (t) {
    case json_type::string: {
      std::string_view s = trimJSONSpace(tok);
      scratch.clear();
      if (!plainString(s) && !decodeJSONString(s, scratch)) return base::Fail(badValue("string"));
      return s;
    }
    case json_type::number: {
      std::string_view s = trimJSONSpace(tok);
      if (!isJSONNumber(s)) return base::Fail(badValue("number"));
      return s;
    }
    case json_type::boolean:
    case json_type::null: {
      std::string_view s = trimJSONSpace(tok);
      // On-demand typing goes by the first character, so the whole literal is compared here: "tru"
      // is typed boolean but fails.
      if (s != "true" && s != "false" && s != "null") return base::Fail(badValue("literal"));
      return s;
    }
    case json_type::array: {
      simdjson::ondemand::array arr;
      if (auto e = v.get_array().get(arr)) return base::Fail(jsonError(e));
      for (auto el : arr) {
        value ev;
        if (auto e = std::move(el).get(ev)) return base::Fail(jsonError(e));
        auto r = checkValue(ev, doc, bufEnd, scratch);
        if (!r) return r;
      }
      break;
    }
    case json_type::object: {
      simdjson::ondemand::object obj;
      if (auto e = v.get_object().get(obj)) return base::Fail(jsonError(e));
      for (auto fr : obj) {
        simdjson::ondemand::field f;
        if (auto e = std::move(fr).get(f)) return base::Fail(jsonError(e));
        if (auto k = readKey(f, bufEnd, scratch); !k) return base::Fail(k.error());
        auto r = checkValue(f.value(), doc, bufEnd, scratch);
        if (!r) return r;
      }
      break;
    }
  }
  // A finished container: the document stands at the token after its closing bracket.
  const char* loc = nullptr;
  // With `[1, 2] ,` the location is the ',' and the slice "[1, 2] " is trimmed to "[1, 2]".
  if (auto e = doc.current_location().get(loc)) return base::Fail(jsonError(e));
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): counted, loc lies inside tok
  return trimJSONSpace(std::string_view(tok.data(), static_cast<size_t>(loc - tok.data())));
}

// Calls fn(decoded element) for an array made wholly of strings; fn returns false to stop.
// Any other element (a number, null, a nested value) makes the whole array unreadable.
template <typename Fn>
void forEachString(std::string_view arr, std::string& buf, Fn&& fn) {
  // Two passes: the first stops at the first non-string, which still counts as flat, so allStrings
  // is checked too. For ["a",1] the first pass ends at 1 and fn is never called.
  bool allStrings = true;
  bool flat = forEachScalar(arr, [&](std::string_view el) {
    allStrings = kindOf(el) == Kind::String;
    return allStrings;
  });
  if (!flat || !allStrings) return;
  forEachScalar(arr, [&](std::string_view el) {
    // decodeJSONString appends, so buf is cleared before each element.
    buf.clear();
    decodeJSONString(el, buf);
    return fn(std::string_view(buf));
  });
}

bool lookupRaw(const std::string& text, std::string_view name, uint32_t off, uint32_t len) {
  // The length check comes first, so memcmp never reads past the stored name; names compare as
  // exact decoded bytes.
  return len == name.size() && std::memcmp(text.data() + off, name.data(), len) == 0;
}

// Scopes as views of `buf`, split at runs of Unicode white space.
template <typename Fn>
void splitFields(std::string_view s, Fn&& fn) {
  // Runs of space yield no empty field: "a  b" gives "a" and "b". Each field is a view into s, and
  // the set of spaces is Unicode White_Space.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t len = 1;
    char32_t r = base::DecodeRune(s, i, len);
    bool space = r == U' ' || (r >= U'\t' && r <= U'\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
                 (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
                 r == 0x3000;
    if (space) {
      if (start != std::string_view::npos) fn(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) fn(s.substr(start));
}

}  // namespace

// --- strings ---

bool decodeJSONString(std::string_view raw, std::string& out) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  std::string_view s = raw.substr(1, raw.size() - 2);
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && s[run] != '\\' && s[run] != '"' && static_cast<unsigned char>(s[run]) >= 0x20) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    if (s[i] != '\\' || i + 1 >= s.size()) return false;  // a bare quote or control byte
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int32_t cp = hex4(s, i);
        if (cp < 0) return false;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs with a following low one; alone it becomes U+FFFD and
          // whatever follows is read on its own.
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            int32_t lo = hex4(s, i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low surrogate on its own also becomes U+FFFD.
          cp = 0xFFFD;
        }
        base::AppendRune(out, static_cast<char32_t>(cp));
        break;
      }
      default: return false;
    }
  }
  return true;
}

// --- parsing ---

base::Status readObject(std::string_view text, size_t capacity, std::vector<RawMember>& out, std::string& extra) {
  // capacity is the allocation size of text, which has to cover the padding that simdjson reads
  // past the end.
  out.clear();
  extra.clear();
  simdjson::padded_string_view in(text.data(), text.size(), capacity);
  auto& parser = threadParser();
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(in).get(doc)) return base::Fail(jsonError(e));
  json_type t;
  if (auto e = doc.type().get(t)) return base::Fail(jsonError(e));
  // A document typed null by its first byte is either the exact literal, reported as "not an
  // object", or bad text such as "nul".
  if (t == json_type::null) {
    std::string_view all = text;
    while (!all.empty() && isJSONSpace(all.front())) all.remove_prefix(1);
    if (trimJSONSpace(all) != "null") return base::Fail(badValue("literal"));
    return base::Fail(base::Error::New("claims must be an object"));
  }
  if (t != json_type::object) return base::Fail(base::Error::New("invalid JSON: cannot read a non-object as claims"));
  simdjson::ondemand::object obj;
  if (auto e = doc.get_object().get(obj)) return base::Fail(jsonError(e));
  std::string scratch;
  const char* base = text.data();
  const char* bufEnd = base + text.size();
  for (auto fr : obj) {
    simdjson::ondemand::field f;
    if (auto e = std::move(fr).get(f)) return base::Fail(jsonError(e));
    auto key = readKey(f, bufEnd, scratch);
    if (!key) return base::Fail(key.error());
    RawMember m{};
    std::string_view plain = key->substr(1, key->size() - 2);
    // When the literal's inner text equals the decoded name (no escapes), the name is used where
    // it stands; otherwise the decoded name goes to extra, with an offset into extra that
    // parseClaimsOwned rebases.
    if (plain == scratch) {
      m.nameOff = static_cast<uint32_t>(plain.data() - base);
    } else {
      m.nameOff = static_cast<uint32_t>(extra.size());
      m.nameInExtra = true;
      extra += scratch;
    }
    // nameLen is taken before checkValue, which reuses scratch and overwrites the decoded name.
    m.nameLen = static_cast<uint32_t>(scratch.size());
    auto raw = checkValue(f.value(), doc, bufEnd, scratch);
    if (!raw) return base::Fail(raw.error());
    m.valOff = static_cast<uint32_t>(raw->data() - base);
    m.valLen = static_cast<uint32_t>(raw->size());
    out.push_back(m);
  }
  // Nothing may follow the object.
  const char* loc = nullptr;
  // current_location fails once the document is used up, so success means more tokens follow the
  // object.
  if (!doc.current_location().get(loc)) return base::Fail(base::Error::New("invalid JSON: trailing data"));
  return {};
}

base::Result<Claims> parseClaimsOwned(std::string&& text) {
  // Invalid UTF-8 is repaired before parsing, so every offset refers to the repaired text.
  if (!simdjson::validate_utf8(text.data(), text.size())) text = base::ToValidUTF8(text);
  if (text.capacity() < text.size() + kClaimsPadding) text.reserve(text.size() + kClaimsPadding);
  auto rep = std::make_shared<Claims::Rep>();
  std::vector<RawMember> members;
  std::string extra;
  if (auto st = readObject(text, text.capacity(), members, extra); !st) return base::Fail(st.error());
  // The extra names are appended after the text and rebased by its old size; members hold offsets
  // rather than pointers, so a reallocation on append does no harm.
  auto at = static_cast<uint32_t>(text.size());
  text += extra;
  rep->members.reserve(members.size());
  for (const auto& m : members) {
    rep->members.push_back({m.nameInExtra ? m.nameOff + at : m.nameOff, m.nameLen, m.valOff, m.valLen});
  }
  rep->text = std::move(text);
  Claims c;
  c.rep_ = std::move(rep);
  // Subject is empty unless "sub" is a string.
  c.Subject = c.String("sub");
  return c;
}

base::Result<Claims> ParseClaims(std::string_view json) {
  std::string text;
  // Reserving before assign means the single allocation already has the padding, so
  // parseClaimsOwned need not grow it.
  text.reserve(json.size() + kClaimsPadding);
  text.assign(json);
  return parseClaimsOwned(std::move(text));
}

// Values given as text are kept as raw JSON: invalid UTF-8 repaired to U+FFFD, and only
// what JSON requires escaped (every control character in the \u00XX form).
constexpr base::JSONPolicy kValueForm{.invalidUTF8 = base::InvalidUTF8::Replace, .shortEscapes = false};

// Each member stores its value as a JSON string literal followed by its raw name, so readers
// decode values as for parsed claims, while lookupRaw compares names byte for byte.
Claims NewClaims(std::string_view subject, const config::StringMap* values) {
  auto rep = std::make_shared<Claims::Rep>();
  auto add = [&](std::string_view name, std::string_view val) {
    std::string& t = rep->text;
    Claims::Member m{};
    m.valOff = static_cast<uint32_t>(t.size());
    base::AppendJSONString(t, val, kValueForm);
    m.valLen = static_cast<uint32_t>(t.size() - m.valOff);
    m.nameOff = static_cast<uint32_t>(t.size());
    m.nameLen = static_cast<uint32_t>(name.size());
    t.append(name);
    rep->members.push_back(m);
  };
  if (values) {
    for (const auto& [k, v] : *values) {
      // A "sub" entry in values is dropped only when subject is given; that subject is added last,
      // and Raw prefers later members.
      if (subject.empty() || k != "sub") add(k, v);
    }
  }
  if (!subject.empty()) add("sub", subject);
  Claims c;
  c.rep_ = std::move(rep);
  c.Subject = std::string(subject);
  return c;
}

// Takes c by value, so the copy gets the certificate while the member table stays shared through
// rep_.
Claims WithCert(Claims c, std::shared_ptr<X509> cert, CertValueFn values) {
  c.cert_ = std::move(cert);
  c.certValue_ = values;
  return c;
}

// --- readers ---

std::optional<std::string_view> Claims::Raw(std::string_view name) const {
  if (!rep_) return std::nullopt;
  const auto& ms = rep_->members;
  // With {"a":1,"a":2}, Raw("a") gives "2". The view lives as long as rep_.
  for (size_t i = ms.size(); i-- > 0;) {  // the later of repeated names wins
    if (lookupRaw(rep_->text, name, ms[i].nameOff, ms[i].nameLen))
      return std::string_view(rep_->text.data() + ms[i].valOff, ms[i].valLen);
  }
  return std::nullopt;
}

bool Claims::Has(std::string_view name) const { return Raw(name).has_value(); }

// Gives "" both for a missing name and for a non-string value.
std::string Claims::String(std::string_view name) const {
  auto raw = Raw(name);
  std::string out;
  if (raw && kindOf(*raw) == Kind::String) decodeJSONString(*raw, out);
  return out;
}

bool Claims::Bool(std::string_view name) const {
  auto raw = Raw(name);
  // Only the JSON literal true counts; the string "true" keeps its quotes and does not match.
  return raw && *raw == "true";
}

std::optional<Instant> numericDate(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  // Accepts 0 to 1e11 seconds; the fraction is truncated to nanoseconds, so 1.5 gives {1,
  // 500000000}.
  if (std::isnan(v) || std::isinf(v) || v < 0 || v > 1e11) return std::nullopt;
  double whole = std::trunc(v);
  auto nsec = static_cast<int32_t>(std::trunc((v - whole) * 1e9));
  return Instant{static_cast<int64_t>(whole), nsec};
}

std::optional<Instant> Claims::Time(std::string_view name) const {
  auto raw = Raw(name);
  if (!raw) return std::nullopt;
  switch (kindOf(*raw)) {
    case Kind::Number: return numericDate(*raw);
    case Kind::String: {
      std::string s;
      // A string that holds a JSON number also counts: "12.5" gives {12, 500000000}.
      if (!decodeJSONString(*raw, s) || !isJSONNumber(s)) return std::nullopt;
      return numericDate(s);
    }
    default: return std::nullopt;
  }
}

namespace {

// Step 4 of the header rendering: a string, number or boolean.
bool renderScalar(std::string_view raw, std::string& out) {
  // Strings are decoded; numbers and booleans are copied as written.
  switch (kindOf(raw)) {
    case Kind::String: return decodeJSONString(raw, out);
    case Kind::Number:
    case Kind::True:
    case Kind::False: out.append(raw); return true;
    default: return false;
  }
}

}  // namespace

std::optional<std::string> Claims::Value(std::string_view name) const {
  // Names starting with "cert_" go to the certificate function whenever both it and a certificate
  // are set, even if the claims hold such a name.
  if (cert_ && certValue_ && name.starts_with("cert_")) return certValue_(cert_.get(), name);
  auto raw = Raw(name);
  if (!raw) {
    // Falls back to Subject, which NewClaims sets even when it stores no "sub".
    if (name == "sub" && !Subject.empty()) return Subject;
    return std::nullopt;
  }
  std::string out;
  Kind k = kindOf(*raw);
  if (k == Kind::Null || k == Kind::Object) return std::nullopt;
  if (k != Kind::Array) {
    if (!renderScalar(*raw, out)) return std::nullopt;
    return out;
  }
  // Arrays are joined with commas: ["a",1,true] gives "a,1,true". An empty array gives "", while a
  // null or nested element gives nullopt.
  bool ok = true, first = true;
  bool flat = forEachScalar(*raw, [&](std::string_view el) {
    if (!first) out.push_back(',');
    first = false;
    ok = renderScalar(el, out);
    return ok;
  });
  if (!flat || !ok) return std::nullopt;
  return out;
}

namespace {

// Calls fn(scope) for each granted scope; fn returns false to stop.
template <typename Fn>
void forEachScope(const Claims& c, Fn&& fn) {
  std::string buf;
  bool stop = false;
  // splitFields cannot stop early, so stop makes the later calls no-ops once fn returns false.
  auto each = [&](std::string_view s) {
    if (!stop && !fn(s)) stop = true;
  };
  // The first non-empty string among "scope" and "scp" wins and is split on white space; only
  // "scp" is also read as an array.
  for (std::string_view name : {"scope", "scp"}) {
    auto raw = c.Raw(name);
    if (raw && kindOf(*raw) == Kind::String) {
      buf.clear();
      if (decodeJSONString(*raw, buf) && !buf.empty()) {
        splitFields(buf, each);
        return;
      }
    }
  }
  auto raw = c.Raw("scp");
  if (raw && kindOf(*raw) == Kind::Array)
    forEachString(*raw, buf, [&](std::string_view s) {
      each(s);
      return !stop;
    });
}

// "aud" as a string, or an array made wholly of strings; fn(aud) returns false to stop.
template <typename Fn>
void forEachAudience(const Claims& c, Fn&& fn) {
  auto raw = c.Raw("aud");
  if (!raw) return;
  std::string buf;
  Kind k = kindOf(*raw);
  // A string "aud" gives exactly one call, even when it is empty; an array that is not all strings
  // gives none.
  if (k == Kind::String) {
    decodeJSONString(*raw, buf);
    fn(std::string_view(buf));
    return;
  }
  if (k == Kind::Array) forEachString(*raw, buf, fn);
}

}  // namespace

std::vector<std::string> Claims::Scopes() const {
  std::vector<std::string> out;
  forEachScope(*this, [&](std::string_view s) {
    out.emplace_back(s);
    return true;
  });
  return out;
}

bool Claims::HasScopes(const std::vector<std::string>& required) const {
  // Each required scope must appear among the granted ones. Duplicates are harmless, and an empty
  // list always passes.
  if (required.empty()) return true;
  std::vector<std::string> granted = Scopes();
  for (const auto& r : required) {
    bool found = false;
    for (const auto& g : granted) found = found || g == r;
    if (!found) return false;
  }
  return true;
}

std::vector<std::string> Claims::Audiences() const {
  std::vector<std::string> out;
  forEachAudience(*this, [&](std::string_view a) {
    out.emplace_back(a);
    return true;
  });
  return out;
}

bool Claims::AudienceContains(std::string_view audience) const {
  bool found = false;
  forEachAudience(*this, [&](std::string_view a) {
    // The walk stops at the first match, so found stays true.
    found = a == audience;
    return !found;
  });
  return found;
}

base::Status Claims::checkTimes(Instant now, base::Duration leeway, bool requireExp) const {
  if (Has("exp")) {
    auto exp = Time("exp");
    // An "exp" that cannot be read counts as expired. With exp 100 and a leeway of 5 s, 104.9
    // passes and 105 fails.
    if (!exp || !(now < exp->Add(leeway))) return base::Fail(base::Error::New("expired"));
  } else if (requireExp) {
    return base::Fail(base::Error::New("exp required"));
  }
  Instant later = now.Add(leeway);
  if (Has("nbf")) {
    auto nbf = Time("nbf");
    // "nbf" and "iat" fail only when they lie beyond now plus leeway, or cannot be read.
    if (!nbf || *nbf > later) return base::Fail(base::Error::New("not yet valid"));
  }
  if (Has("iat")) {
    auto iat = Time("iat");
    if (!iat || *iat > later) return base::Fail(base::Error::New("issued in the future"));
  }
  return {};
}

}  // namespace vorn::security
