// Loading the gateway configuration document: file, ${NAME} expansion, decoding, defaults
// and validation, in that order; a document is accepted whole or rejected whole.
#include "config/config.h"

#include "base/io.h"
#include "base/json_string.h"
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
      // A value placed in a string can never end it, nor close a script the document sits in.
      base::AppendJSONStringBody(out, *value, base::kJSONHTMLSafe);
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
