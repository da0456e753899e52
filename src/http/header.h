// HTTP header fields: an ordered multimap keyed by canonical names ("X-Forwarded-For").
// Lookups take any letter case. Values are kept as received (no folding or trimming beyond
// what the codecs do).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::http {

// True for a field that may not travel in a trailer section whatever the sender says: the
// message's framing, routing and processing (Content-Length, Transfer-Encoding, Host, Te,
// Trailer, the connection fields, Content-Type and -Encoding, request controls), the
// credentials (Authorization, Cookie, Set-Cookie, the proxy credentials) and the fields the
// gateway itself sets on forwarded requests (forwarding, request id, trace context, the
// authenticated subject). Any letter case.
bool TrailerFieldForbidden(std::string_view name);

class Header {
 public:
  struct Field {
    std::string name;  // canonical form
    std::string value;
  };

  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the field in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Appends a value (the name is canonicalised).
  void Add(std::string_view name, std::string_view value);
  // Replaces all values of the field by one value.
  void Set(std::string_view name, std::string_view value);
  // Removes every value of the field.
  void Del(std::string_view name);
  // Removes every value of each of the fields, in one pass.
  void Del(std::initializer_list<std::string_view> names);
  void Clear() { fields_.clear(); }

  // Set for a name that is already canonical (hot path: no name conversion).
  void SetCanonical(std::string_view name, std::string_view value);
  // Appends a field whose name is already canonical (codecs, hot path).
  void AddCanonical(std::string name, std::string value) {
    if (fields_.capacity() == 0) fields_.reserve(12);  // as push() does
    fields_.push_back({std::move(name), std::move(value)});
  }

  const std::vector<Field>& Fields() const { return fields_; }
  std::vector<Field>& MutableFields() { return fields_; }
  size_t Size() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }

 private:
  void push(std::string name, std::string_view value);
  void replace(std::vector<Field>::iterator it, std::string_view value);
  std::vector<Field> fields_;
};

// Takes the next trimmed, non-empty token off the front of a comma-separated value; false
// when none is left. Walks a value without allocating.
bool NextToken(std::string_view& rest, std::string_view& token);
// Splits a comma-separated header value into trimmed, non-empty tokens ("close, Upgrade").
std::vector<std::string_view> SplitTokens(std::string_view value);
// True when the comma-separated value lists `token` (ASCII case-insensitive).
bool HasToken(std::string_view value, std::string_view token);

}  // namespace vorn::http
