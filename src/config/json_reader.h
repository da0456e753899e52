// A small strict JSON pull reader for the configuration document. It reads one value at a
// time from a byte buffer, checks the syntax as it goes, decodes strings (invalid UTF-8
// becomes U+FFFD), reports errors with byte offsets and limits the nesting depth. Nothing
// is recursive: skipping a value of any depth uses a small explicit stack.
//
// One reader belongs to one thread; it does not own the buffer, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::config {

enum class JsonKind : uint8_t { Object, Array, String, Number, True, False, Null };

// "object", "array", "string", "number", "bool" or "null".
std::string_view JsonKindName(JsonKind k);

// Objects and arrays nested deeper than this are refused.
inline constexpr size_t kMaxJsonDepth = 1000;

class JsonReader {
 public:
  explicit JsonReader(std::string_view data, size_t maxDepth = kMaxJsonDepth);

  // Skips white space and tells the kind of the next value by its first byte. At the end of
  // the input: "unexpected end of JSON input"; elsewhere a byte that starts no value:
  // "invalid character 'x' looking for beginning of value at offset N".
  base::Result<JsonKind> Peek();

  // Consumes '{'. Then NextMember reads each key and the ':' after it (the caller reads the
  // value) and answers false once the closing '}' is consumed. `key` may be null to skip it.
  base::Status BeginObject();
  base::Result<bool> NextMember(std::string* key);

  // Consumes '['. Then NextElement answers true when a value follows (the caller reads it)
  // and false once the closing ']' is consumed.
  base::Status BeginArray();
  base::Result<bool> NextElement();

  // A string value, decoded; appended to `out` (null: checked and skipped).
  base::Status ReadString(std::string* out);
  // A number value, as its text.
  base::Result<std::string_view> ReadNumber();
  // The literal true, false or null that Peek saw.
  base::Status ReadLiteral();

  // Skips one whole value of any depth.
  base::Status Skip();
  // Skips one whole value and returns its exact text.
  base::Result<std::string_view> RawValue();

  // Skips white space; true when nothing else remains.
  bool AtEnd();
  size_t Offset() const { return pos_; }

 private:
  base::Error syntax(std::string_view context) const;
  base::Error unexpectedEnd() const;
  base::Status open(char c, uint8_t kind);
  // Moves to the next member or element of the innermost container: false once `close`
  // is consumed; from the second on, the ',' before it.
  base::Result<bool> advance(char close, std::string_view afterContext);
  bool hexRune(size_t at, char32_t& r) const;
  void skipSpace();

  std::string_view data_;
  size_t pos_ = 0;
  size_t maxDepth_;
  // One entry per open object or array: its kind and whether a member was read yet.
  std::vector<uint8_t> stack_;
};

// Interprets a JSON number's text as a whole number in the signed 64-bit range; 12, -3,
// 1.0 and 1e3 qualify, 1.5, 1e-1 and 9223372036854775808 do not.
bool JsonWholeNumber(std::string_view text, int64_t& out);

}  // namespace vorn::config
