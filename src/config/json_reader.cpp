#include "config/json_reader.h"

#include <fmt/format.h>

#include "base/check.h"
#include "base/strings.h"

namespace vorn::config {

namespace {

// Flags for one open container, kept as one byte per level in stack_.
constexpr uint8_t kObject = 1;
constexpr uint8_t kArray = 2;
// Set in the top entry once its first member or element is read; from then on advance requires a
// comma before the next one.
constexpr uint8_t kSeen = 4;  // a member or element has been read

// U+FFFD in UTF-8, appended for each invalid byte in a stored string.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The offending character for a syntax message: 'x', '\n', '"', '\'', 'é' or '\xff'.
std::string quoteChar(std::string_view data, size_t at) {
  // Callers pass an offset inside data: every syntax error is raised only after an end-of-input
  // check.
  unsigned char c = static_cast<unsigned char>(data[at]);
  // Quote and apostrophe are written out directly rather than passed through Quote.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  size_t len = 1;
  // A non-ASCII character is taken whole, so 'é' shows as itself; DecodeRune sets len.
  if (c >= 0x80) base::DecodeRune(data, at, len);
  std::string q = base::Quote(data.substr(at, len));
  // Quote's enclosing marks are replaced with apostrophes.
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

}  // namespace

std::string_view JsonKindName(JsonKind k) {
  switch (k) {
    case JsonKind::Object: return "object";
    case JsonKind::Array: return "array";
    case JsonKind::String: return "string";
    case JsonKind::Number: return "number";
    case JsonKind::True:
    case JsonKind::False: return "bool";
    case JsonKind::Null: return "null";
  }
  return "value";
}

// maxDepth bounds how many containers may be open at once.
JsonReader::JsonReader(std::string_view data, size_t maxDepth) : data_(data), maxDepth_(maxDepth) {}

base::Error JsonReader::syntax(std::string_view context) const {
  // e.g. "invalid character 'x' looking for beginning of value at offset 12".
  return base::Errorf("invalid character {} {} at offset {}", quoteChar(data_, pos_), context, pos_);
}

base::Error JsonReader::unexpectedEnd() const { return base::Error::New("unexpected end of JSON input"); }

void JsonReader::skipSpace() {
  while (pos_ < data_.size()) {
    char c = data_[pos_];
    // Only JSON's four whitespace characters are skipped; a form feed stops here and then fails as
    // a value.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Trailing whitespace is consumed, so a document followed only by spaces or newlines counts as
// ended.
bool JsonReader::AtEnd() {
  skipSpace();
  return pos_ == data_.size();
}

// The kind is judged from one character, which is not consumed; the Read call that follows checks
// the rest, so "tx" peeks as True and then fails in ReadLiteral.
base::Result<JsonKind> JsonReader::Peek() {
  skipSpace();
  if (pos_ == data_.size()) return base::Fail(unexpectedEnd());
  switch (data_[pos_]) {
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case '"': return JsonKind::String;
    case 't': return JsonKind::True;
    case 'f': return JsonKind::False;
    case 'n': return JsonKind::Null;
    // A lone '-' peeks as a number, and ReadNumber then reports the missing digit.
    case '-': return JsonKind::Number;
    default:
      if (isDigit(static_cast<unsigned char>(data_[pos_]))) return JsonKind::Number;
      return base::Fail(syntax("looking for beginning of value"));
  }
}

base::Status JsonReader::open(char c, uint8_t kind) {
  skipSpace();
  if (pos_ == data_.size()) return base::Fail(unexpectedEnd());
  if (data_[pos_] != c) return base::Fail(syntax("looking for beginning of value"));
  // The depth is checked before the bracket is consumed, so with maxDepth 2 the third opening
  // bracket fails with its own offset.
  if (stack_.size() >= maxDepth_) {
    return base::Failf("exceeded max nesting depth {} at offset {}", maxDepth_, pos_);
  }
  ++pos_;
  stack_.push_back(kind);
  return {};
}

base::Status JsonReader::BeginObject() { return open('{', kObject); }
base::Status JsonReader::BeginArray() { return open('[', kArray); }

base::Result<bool> JsonReader::advance(char close, std::string_view afterContext) {
  skipSpace();
  if (pos_ == data_.size()) return base::Fail(unexpectedEnd());
  uint8_t& top = stack_.back();
  // A closing bracket is accepted before the comma check, so "[]" and "[1]" close. In "[1,]" the
  // comma is taken here, and the caller's value read then fails at ']'.
  if (data_[pos_] == close) {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  // From the second member on, a comma is required: "[1 2]" fails with "after array element".
  if (top & kSeen) {
    if (data_[pos_] != ',') return base::Fail(syntax(afterContext));
    ++pos_;
  }
  top |= kSeen;
  return true;
}

base::Result<bool> JsonReader::NextMember(std::string* key) {
  VORN_ASSERT(!stack_.empty() && (stack_.back() & kObject));
  auto more = advance('}', "after object key:value pair");
  // An error, or the end of the object, is passed on unchanged.
  if (!more || !*more) return more;
  skipSpace();
  if (pos_ == data_.size()) return base::Fail(unexpectedEnd());
  if (data_[pos_] != '"') return base::Fail(syntax("looking for beginning of object key string"));
  // ReadString appends; a null key, as Skip passes, only validates the key.
  if (key != nullptr) key->clear();
  if (auto st = ReadString(key); !st) return base::Fail(st.error());
  skipSpace();
  if (pos_ == data_.size()) return base::Fail(unexpectedEnd());
  if (data_[pos_] != ':') return base::Fail(syntax("after object key"));
  ++pos_;
  return true;
}

base::Result<bool> JsonReader::NextElement() {
  VORN_ASSERT(!stack_.empty() && (stack_.back() & kArray));
  return advance(']', "after array element");
}

// Four hexadecimal digits at `at` (the caller has checked that they are there).
bool JsonReader::hexRune(size_t at, char32_t& r) const {
  // The bounds are checked here as well, because surrogate pairing calls this on input it has not
  // checked.
  if (at + 4 > data_.size()) return false;
  r = 0;
  for (size_t i = at; i < at + 4; ++i) {
    // Each hex digit adds four bits: "d83d" gives 0xD83D.
    int v = base::HexDigit(data_[i]);
    if (v < 0) return false;
    r = (r << 4) | static_cast<char32_t>(v);
  }
  return true;
}

// Appends the decoded string to *out; when out is null the string is only checked and skipped.
base::Status JsonReader::ReadString(std::string* out) {
  skipSpace();
  if (pos_ == data_.size()) return base::Fail(unexpectedEnd());
  if (data_[pos_] != '"') return base::Fail(syntax("looking for beginning of value"));
  ++pos_;
  const size_t n = data_.size();
  for (;;) {
    size_t run = pos_;
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(data_[pos_]);
      // Plain runs are copied in one append. A non-ASCII byte stops the run only when storing, so
      // with out null such bytes pass without being decoded.
      if (c == '"' || c == '\\' || c < 0x20 || (c >= 0x80 && out != nullptr)) break;
      ++pos_;
    }
    if (out != nullptr) out->append(data_.substr(run, pos_ - run));
    if (pos_ == n) return base::Fail(unexpectedEnd());
    unsigned char c = static_cast<unsigned char>(data_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    // Raw control characters, such as an unescaped newline, are refused inside strings.
    if (c < 0x20) return base::Fail(syntax("in string literal"));
    // Reached only when out is non-null, because otherwise the run loop never stops at such a
    // byte.
    if (c >= 0x80) {
      size_t len;
      char32_t r = base::DecodeRune(data_, pos_, len);
      // An invalid byte decodes as U+FFFD of length 1 and is replaced, once per byte; a properly
      // encoded U+FFFD has length 3 and is copied like any other sequence.
      if (r == 0xfffd && len == 1) {
        out->append(kReplacement);
      } else {
        out->append(data_.substr(pos_, len));
      }
      pos_ += len;
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (pos_ == n) return base::Fail(unexpectedEnd());
    char e = data_[pos_];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return base::Fail(syntax("in string escape code"));
    }
    if (plain != 0) {
      if (out != nullptr) out->push_back(plain);
      ++pos_;
      continue;
    }
    ++pos_;
    // The four hex digits are checked even when skipping, so both modes accept the same syntax.
    for (size_t i = 0; i < 4; ++i, ++pos_) {
      if (pos_ == n) return base::Fail(unexpectedEnd());
      if (base::HexDigit(data_[pos_]) < 0) {
        return base::Fail(syntax("in \\u hexadecimal character escape"));
      }
    }
    if (out == nullptr) continue;
    char32_t r = 0;
    // This cannot fail, because the digits were just checked.
    hexRune(pos_ - 4, r);
    if (r >= 0xd800 && r < 0xe000) {
      // A surrogate: only a high one directly followed by an escaped low one makes a rune;
      // anything else becomes U+FFFD and what follows is read on its own.
      char32_t lo;
      if (r < 0xdc00 && pos_ + 6 <= n && data_[pos_] == '\\' && data_[pos_ + 1] == 'u' && hexRune(pos_ + 2, lo) &&
          lo >= 0xdc00 && lo < 0xe000) {
        r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
        pos_ += 6;
      } else {
        // A lone low surrogate, or a high one with no low partner, becomes U+FFFD; a following
        // escape is left for the next pass of the loop.
        r = 0xfffd;
      }
    }
    base::AppendRune(*out, r);
  }
}

// Returns the number's text as written, without converting it.
base::Result<std::string_view> JsonReader::ReadNumber() {
  skipSpace();
  const size_t n = data_.size();
  const size_t start = pos_;
  auto digitAt = [&](size_t i) { return i < n && isDigit(static_cast<unsigned char>(data_[i])); };
  if (pos_ < n && data_[pos_] == '-') {
    ++pos_;
    if (pos_ == n) return base::Fail(unexpectedEnd());
    if (!digitAt(pos_)) return base::Fail(syntax("in numeric literal"));
  }
  if (pos_ == n) return base::Fail(unexpectedEnd());
  // A leading zero ends the integer part, so "01" reads as "0" and the "1" then fails as the next
  // token.
  if (data_[pos_] == '0') {
    ++pos_;
  } else if (digitAt(pos_)) {
    while (digitAt(pos_)) ++pos_;
  } else {
    return base::Fail(syntax("looking for beginning of value"));
  }
  // A fraction needs at least one digit, so "1." fails.
  if (pos_ < n && data_[pos_] == '.') {
    ++pos_;
    if (pos_ == n) return base::Fail(unexpectedEnd());
    if (!digitAt(pos_)) return base::Fail(syntax("after decimal point in numeric literal"));
    while (digitAt(pos_)) ++pos_;
  }
  if (pos_ < n && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    // The exponent sign is optional: 1e5, 1e+5 and 1e-5 all read.
    if (pos_ < n && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
    if (pos_ == n) return base::Fail(unexpectedEnd());
    if (!digitAt(pos_)) return base::Fail(syntax("in exponent of numeric literal"));
    while (digitAt(pos_)) ++pos_;
  }
  return data_.substr(start, pos_ - start);
}

base::Status JsonReader::ReadLiteral() {
  skipSpace();
  if (pos_ == data_.size()) return base::Fail(unexpectedEnd());
  std::string_view word;
  switch (data_[pos_]) {
    case 't': word = "true"; break;
    case 'f': word = "false"; break;
    case 'n': word = "null"; break;
    default: return base::Fail(syntax("looking for beginning of value"));
  }
  ++pos_;
  for (size_t i = 1; i < word.size(); ++i, ++pos_) {
    if (pos_ == data_.size()) return base::Fail(unexpectedEnd());
    // "nulx" fails with "invalid character 'x' in literal null (expecting 'l')"; "nul" at the end
    // of input fails as an unexpected end.
    if (data_[pos_] != word[i]) {
      return base::Fail(syntax(fmt::format("in literal {} (expecting '{}')", word, word[i])));
    }
  }
  return {};
}

base::Status JsonReader::Skip() {
  // The depth on entry is kept, so Skip also works on a value inside an open container and stops
  // once that value is finished.
  const size_t base = stack_.size();
  for (;;) {
    // One value starts here.
    auto kind = Peek();
    if (!kind) return base::Fail(kind.error());
    switch (*kind) {
      case JsonKind::Object:
        // Opening only pushes the container; the loop below reads its members without recursion,
        // so nesting is bounded by maxDepth_ alone.
        if (auto st = BeginObject(); !st) return st;
        break;
      case JsonKind::Array:
        if (auto st = BeginArray(); !st) return st;
        break;
      case JsonKind::String:
        if (auto st = ReadString(nullptr); !st) return st;
        break;
      case JsonKind::Number:
        if (auto n = ReadNumber(); !n) return base::Fail(n.error());
        break;
      default:
        if (auto st = ReadLiteral(); !st) return st;
        break;
    }
    // Close finished containers until one has another value to read, or the value that
    // Skip began with is complete.
    bool more = false;
    // For "[[1],2]": after "[[1" the inner array closes (false) and the outer array yields "2"
    // (true); after "2" the outer array closes and the stack is back at its entry depth.
    while (!more && stack_.size() > base) {
      // NextMember also reads the key and colon, so the loop resumes at the member's value.
      auto next = (stack_.back() & kObject) ? NextMember(nullptr) : NextElement();
      if (!next) return base::Fail(next.error());
      more = *next;
    }
    if (!more) return {};
  }
}

base::Result<std::string_view> JsonReader::RawValue() {
  skipSpace();
  // Starts after leading whitespace, so the text begins at the value's first character and ends
  // just after its last.
  size_t start = pos_;
  if (auto st = Skip(); !st) return base::Fail(st.error());
  return data_.substr(start, pos_ - start);
}

// Decides, with decimal digit arithmetic and no floating point, whether the number text names an
// integer within int64 range.
bool JsonWholeNumber(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  size_t intStart = i;
  while (i < s.size() && isDigit(static_cast<unsigned char>(s[i]))) ++i;
  std::string_view intPart = s.substr(intStart, i - intStart);
  std::string_view fracPart;
  if (i < s.size() && s[i] == '.') {
    size_t f = ++i;
    while (i < s.size() && isDigit(static_cast<unsigned char>(s[i]))) ++i;
    fracPart = s.substr(f, i - f);
  }
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNeg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNeg = s[i++] == '-';
    for (; i < s.size() && isDigit(static_cast<unsigned char>(s[i])); ++i) {
      // Once the exponent passes a million it stops growing; any such value already fails the
      // digit count below.
      if (exp < 1000000) exp = exp * 10 + (s[i] - '0');  // saturates far beyond any range
    }
    if (expNeg) exp = -exp;
  }
  // Integer digits are required, and all of s must be consumed.
  if (intPart.empty() || i != s.size()) return false;

  // The significant digits, with the exponent adjusted so that they read as an integer.
  std::string digits;
  digits.reserve(intPart.size() + fracPart.size());
  digits.append(intPart).append(fracPart);
  // e.g. "1.50e2" gives digits "150" and exponent 2 - 2 = 0.
  exp -= static_cast<int64_t>(fracPart.size());
  size_t first = digits.find_first_not_of('0');
  // All-zero digits, such as "0.0e99" or "-0", give 0.
  if (first == std::string::npos) {
    out = 0;
    return true;
  }
  digits.erase(0, first);
  // Trailing zeros move into the exponent: "150" with exponent 0 becomes "15" with exponent 1.
  while (digits.back() == '0') {
    digits.pop_back();
    ++exp;
  }
  // A negative exponent means a non-zero fractional digit remains (1.5 becomes "15" with -1); more
  // than 19 digits exceeds any int64.
  if (exp < 0 || static_cast<int64_t>(digits.size()) + exp > 19) return false;
  // At most 19 digits: fits in 64 unsigned bits.
  uint64_t u = 0;
  for (char c : digits) u = u * 10 + static_cast<uint64_t>(c - '0');
  // The exponent is multiplied back in: "15" with exponent 1 gives 150.
  for (int64_t k = 0; k < exp; ++k) {
    if (u > UINT64_MAX / 10) return false;
    u *= 10;
  }
  // The negative bound is one larger: -9223372036854775808 is accepted, but 9223372036854775808 is
  // not.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (u > limit) return false;
  // 0 - u wraps in unsigned arithmetic, and converting the result gives -u; for u = 2^63 that is
  // INT64_MIN.
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

}  // namespace vorn::config
