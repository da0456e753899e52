// Loading the gateway configuration document: file, ${NAME} expansion, decoding, defaults
// and validation, in that order; a document is accepted whole or rejected whole.
#include "config/config.h"

#include "base/io.h"
#include "base/strings.h"
#include "config/json_reader.h"
#include "config/validate.h"

namespace vorn::config {

namespace {

bool isIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

// Appends `v` encoded as the inside of a JSON string, so that a value placed in a string
// can never end it: quotes, backslashes and control characters escaped, '<', '>', '&',
// U+2028 and U+2029 as \u escapes, invalid UTF-8 as U+FFFD.
void appendJSONStringBody(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      size_t len;
      char32_t r = base::DecodeRune(v, i, len);
      if (r == 0xfffd && len == 1) {
        out += "\\ufffd";
      } else if (r == 0x2028 || r == 0x2029) {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(v.substr(i, len));
      }
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<':
      case '>':
      case '&':
        break;
      default:
        if (c >= 0x20) {
          out.push_back(static_cast<char>(c));
          continue;
        }
    }
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
}

}  // namespace

base::Result<std::string> expandEnv(std::string_view data, const EnvLookup& lookup) {
  std::string out;
  out.reserve(data.size());
  std::vector<std::string> unset;
  size_t i = 0;
  for (;;) {
    size_t open = data.find("${", i);
    if (open == std::string_view::npos) {
      out.append(data.substr(i));
      break;
    }
    size_t close = data.find('}', open + 2);
    if (close == std::string_view::npos) return base::Fail(base::Error::New("config: unterminated ${ reference"));
    std::string_view name = data.substr(open + 2, close - open - 2);
    out.append(data.substr(i, open - i));
    std::optional<std::string> value;
    if (isIdentifier(name)) value = lookup(name);
    if (value) {
      appendJSONStringBody(out, *value);
    } else {
      unset.emplace_back(name);
    }
    i = close + 1;
  }
  if (!unset.empty()) return base::Failf("config: unset environment variables: {}", base::Join(unset, ", "));
  return out;
}

base::Status DecodeGateway(std::string_view json, Gateway& out) {
  // Syntax first: a syntax error anywhere in the value is reported before any type or key
  // error, whatever their order in the text.
  JsonReader check(json);
  if (auto st = check.Skip(); !st) return st;
  JsonReader r(json);
  if (auto st = decodeGateway(r, out); !st) return st;
  if (!r.AtEnd()) return base::Fail(base::Error::New("trailing data after JSON object"));
  return {};
}

base::Result<Gateway> ParseGatewayEnv(std::string_view data, const EnvLookup& lookup) {
  auto expanded = expandEnv(data, lookup);
  if (!expanded) return base::Fail(expanded.error());
  Gateway g;
  if (auto st = DecodeGateway(*expanded, g); !st) return base::Fail(base::Wrapf(st.error(), "parsing config"));
  applyDefaults(g);
  if (auto st = validate(g); !st) return base::Fail(st.error());
  return g;
}

base::Result<Loaded> LoadGateway(const std::string& path) {
  auto raw = base::ReadFile(path);
  if (!raw) return base::Fail(base::Wrapf(raw.error(), "reading config"));
  auto g = ParseGatewayEnv(*raw, OSEnv());
  if (!g) return base::Fail(g.error());
  return Loaded{std::move(*g), std::move(*raw)};
}

std::string DurationJSON(Duration d) { return fmt::format("\"{}\"", base::FormatDuration(d)); }

}  // namespace vorn::config
