// A small JSON value tree (strings, objects, arrays) and its indented writer, for the API
// document. Objects keep their members in byte order of their keys, which is also the order
// they are written in. Plain values: build and write them on any one thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::docs {

class Value {
 public:
  enum class Kind { String, Object, Array };

  Value() : kind_(Kind::Object) {}                                   // an empty object
  Value(std::string s) : kind_(Kind::String), str_(std::move(s)) {}  // NOLINT: implicit on purpose
  Value(const char* s) : Value(std::string(s)) {}                    // NOLINT
  static Value Object() { return Value(); }
  static Value Array(std::vector<Value> items = {}) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
  }

  Kind kind() const { return kind_; }
  const std::string& Str() const { return str_; }
  const std::map<std::string, Value>& Members() const { return members_; }
  const std::vector<Value>& Items() const { return items_; }

  // Sets a member of an object, replacing one of the same key. Returns the stored value.
  Value& Set(std::string key, Value v) { return members_.insert_or_assign(std::move(key), std::move(v)).first->second; }
  // The member of that key, or null.
  const Value* Find(std::string_view key) const {
    auto it = members_.find(std::string(key));
    return it == members_.end() ? nullptr : &it->second;
  }
  void Append(Value v) { items_.push_back(std::move(v)); }

 private:
  Kind kind_;
  std::string str_;
  std::map<std::string, Value> members_;  // byte order: char_traits<char> compares as unsigned
  std::vector<Value> items_;
};

// Writes `v` as JSON indented by two spaces per level, without prefix or trailing newline.
// Empty objects and arrays are written as {} and []. Strings escape '"', '\\' and control
// characters, write '<', '>', '&', U+2028 and U+2029 as \u escapes (so the document can sit
// inside an HTML page or a script) and replace invalid UTF-8 by U+FFFD.
std::string MarshalIndent(const Value& v);

}  // namespace vorn::docs
