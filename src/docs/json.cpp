/*
 * Turns a docs::Value tree into indented JSON: write recurses by kind, escaping strings the
 * HTML-safe way, and hands objects and arrays to writeContainer, which lays out commas, line
 * breaks and brackets while a callback writes each member or item one level deeper.
 */
#include "docs/json.h"

#include "base/json_string.h"

namespace vorn::docs {

namespace {

// Starts a fresh line indented two spaces per level: depth 3 appends '\n' and six spaces.
void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write(std::string& out, const Value& v, int depth);

// Writes a non-empty object or array: each entry on its own line one level deeper, the
// closing bracket back at this level.
template <typename Range, typename WriteOne>
void writeContainer(std::string& out, char open, char close, const Range& entries, int depth, WriteOne writeOne) {
  // An empty container stays on one line as {} or [], with no line break between the brackets.
  if (entries.empty()) {
    out.push_back(open);
    out.push_back(close);
    return;
  }
  out.push_back(open);
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out.push_back(',');
    first = false;
    newline(out, depth + 1);
    writeOne(e);
  }
  newline(out, depth);
  out.push_back(close);
}

void write(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::String: base::AppendJSONString(out, v.Str(), base::kJSONHTMLSafe); return;
    case Value::Kind::Object:
      writeContainer(out, '{', '}', v.Members(), depth, [&](const auto& member) {
        base::AppendJSONString(out, member.first, base::kJSONHTMLSafe);
        out += ": ";
        write(out, member.second, depth + 1);
      });
      return;
    case Value::Kind::Array:
      writeContainer(out, '[', ']', v.Items(), depth, [&](const Value& item) { write(out, item, depth + 1); });
      return;
  }
}

}  // namespace

std::string MarshalIndent(const Value& v) {
  std::string out;
  write(out, v, 0);
  return out;
}

}  // namespace vorn::docs
