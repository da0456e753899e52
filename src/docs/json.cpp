#include "docs/json.h"

#include "base/strings.h"

namespace vorn::docs {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xf]);
}

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write(std::string& out, const Value& v, int depth);

// Writes a non-empty object or array: each entry on its own line one level deeper, the
// closing bracket back at this level.
template <typename Range, typename WriteOne>
void writeContainer(std::string& out, char open, char close, const Range& entries, int depth, WriteOne writeOne) {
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
    case Value::Kind::String:
      AppendQuoted(out, v.Str());
      return;
    case Value::Kind::Object:
      writeContainer(out, '{', '}', v.Members(), depth, [&](const auto& member) {
        AppendQuoted(out, member.first);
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

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len;
      char32_t r = base::DecodeRune(s, i, len);
      if ((r == 0xfffd && len == 1) || r == 0x2028 || r == 0x2029) {
        appendEscape(out, r);
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&': appendEscape(out, c); break;
      default:
        if (c < 0x20) {
          appendEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string MarshalIndent(const Value& v) {
  std::string out;
  write(out, v, 0);
  return out;
}

}  // namespace vorn::docs
