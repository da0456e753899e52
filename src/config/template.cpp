// Templates ({name} references to path wildcards) and the checks of the request- and
// response-transformer settings. ParseTemplate is shared with run-time expansion; the
// checks report through the checker's problem list with the label of the plugin list.
#include <algorithm>
#include <map>

#include "base/strings.h"
#include "config/validate.h"

namespace vorn::config {

namespace {

using base::Quote;

bool nameStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(unsigned char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// An ASCII letter or '_', then letters, digits or '_'.
bool validParamName(std::string_view s) {
  if (s.empty() || !nameStart(s[0])) return false;
  for (unsigned char c : s.substr(1)) {
    if (!nameChar(c)) return false;
  }
  return true;
}

// CR, LF or NUL would split a header line or a query pair.
bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool newFieldNameSet(std::string_view name) { return !name.empty(); }

}  // namespace

// Splits text into parts: a part with an empty Param is literal text, the others are references.
// Braces that do not form a valid reference stay in the literals, and "{name...}" records name.
// Example: "/v1/{id}/x" gives "/v1/", the reference id, then "/x". Empty text gives no parts.
std::vector<TemplatePart> ParseTemplate(std::string_view text) {
  std::vector<TemplatePart> parts;
  size_t literalStart = 0;  // start of the pending literal
  // Example "{a{b}": at open 0 close is 4, and "a{b" is not a name, so scanning resumes at 1. At
  // open 2 the same close is still ahead and is reused, giving the literal "{a" and the reference
  // b.
  size_t close = 0;         // the first '}' after the current '{', reused while still ahead
  for (size_t i = 0; i < text.size();) {
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    if (close <= open) {
      close = text.find('}', open + 1);
      // If this '{' has no '}' after it, no later '{' can have one either, so scanning stops here.
      if (close == std::string_view::npos) break;  // no '}' after it: the rest is literal
    }
    std::string_view name = text.substr(open + 1, close - open - 1);
    // "{...}" leaves an empty name, which validParamName rejects, so it stays literal.
    if (name.ends_with("...")) name.remove_suffix(3);
    if (!validParamName(name)) {
      i = open + 1;  // the '{' is literal; an inner '{' may still begin a reference
      continue;
    }
    // An empty literal is never pushed, so two adjacent references give two reference parts in a
    // row.
    if (open > literalStart) parts.push_back({std::string(text.substr(literalStart, open - literalStart)), ""});
    parts.push_back({"", std::string(name)});
    // The pending literal restarts just past the '}', so the reference's text never reaches a
    // literal.
    i = literalStart = close + 1;
  }
  // Text after the last reference, or all of it when there is none, becomes one trailing literal.
  if (literalStart < text.size()) parts.push_back({std::string(text.substr(literalStart)), ""});
  return parts;
}

// Reference names in order of appearance, duplicates kept. For "/a/{id}/{rest...}" it gives id and
// rest.
std::vector<std::string> PatternParams(std::string_view pattern) {
  std::vector<std::string> names;
  for (auto& part : ParseTemplate(pattern)) {
    if (!part.Param.empty()) names.push_back(std::move(part.Param));
  }
  return names;
}

// Every reference in replace_uri and in the values of add_headers and add_query must be a wildcard
// of each of the route's paths. Header and query names are not templates. One problem is added per
// reference per path that lacks it. Example: paths "/a/{id}" and "/b" with "{id}" report only
// "/b".
void checkTemplates(const std::string& label, const std::vector<std::string>& paths, Problems& p,
                    const PluginConfig& cfg) {
  // Each path's wildcards are parsed once here rather than once per reference.
  std::vector<std::vector<std::string>> pathParams;
  pathParams.reserve(paths.size());
  for (const auto& path : paths) pathParams.push_back(PatternParams(path));

  auto check = [&](std::string_view tmpl) {
    for (const auto& part : ParseTemplate(tmpl)) {
      if (part.Param.empty()) continue;
      for (size_t i = 0; i < paths.size(); i++) {
        const auto& names = pathParams[i];
        if (std::find(names.begin(), names.end(), part.Param) == names.end()) {
          // The doubled braces print literal braces, so the message shows the reference as {id}.
          p.Add("{}: {{{}}} is not a wildcard of path {}", label, part.Param, Quote(paths[i]));
        }
      }
    }
  };
  check(cfg.replace_uri);
  for (const auto& [name, value] : cfg.add_headers) check(value);
  for (const auto& [name, value] : cfg.add_query) check(value);
}

bool validQueryName(std::string_view name) { return !name.empty() && !hasLineBreakOrNul(name); }

// Reports entries that rename to the same target. For headers, targets are compared by canonical
// key, so "x-id" and "X-Id" collide. Targets failing test are skipped here, because the caller's
// own loop reports them.
void renameTargets(const std::string& label, std::string_view kind, const StringMap& renames,
                   bool (*test)(std::string_view newName), Problems& p) {
  const bool headers = kind == "rename_headers";
  std::map<std::string, std::string_view> takenBy;  // key -> old name of the last entry taking it
  for (const auto& [from, to] : renames) {
    if (!test(to)) continue;
    std::string key = headers ? base::CanonicalHeaderKey(to) : to;
    // The key is moved in only when absent; otherwise it points at the entry that took the key
    // earlier.
    auto [it, inserted] = takenBy.try_emplace(std::move(key), from);
    if (!inserted) {
      p.Add("{}: {}: {} and {} both rename to {}", label, kind, Quote(it->second), Quote(from), Quote(to));
      // The slot moves to the latest entry. Targets a, b and c of one name report "a and b", then
      // "b and c". StringMap's ascending key order keeps this stable.
      it->second = from;
    }
  }
}

// requestSide adds the managed-target rule and records each well-formed rename for the
// claim-header check that validate runs after all plugins.
void checker::headerRules(const std::string& label, bool requestSide, const PluginConfig& c) {
  Problems& p = *problems;
  for (const auto& [name, value] : c.add_headers) {
    if (!WellFormedHeaderName(name) || hasLineBreakOrNul(value)) p.Add("{}: invalid header {}", label, Quote(name));
    // Gateway-managed headers may be added; hop-by-hop ones would not survive forwarding.
    if (IsHopByHop(base::CanonicalHeaderKey(name))) p.Add("{}: header {} cannot be added", label, Quote(name));
  }
  for (const auto& name : c.remove_headers) {
    if (!WellFormedHeaderName(name)) p.Add("{}: invalid header {}", label, Quote(name));
  }
  renameTargets(label, "rename_headers", c.rename_headers, WellFormedHeaderName, p);
  for (const auto& [from, to] : c.rename_headers) {
    if (!WellFormedHeaderName(from) || !WellFormedHeaderName(to)) {
      p.Add("{}: rename_headers {}: invalid header name", label, Quote(from));
      // Canonical forms of malformed names are never computed; the entry's remaining checks are
      // skipped.
      continue;
    }
    std::string fromCanon = base::CanonicalHeaderKey(from);
    std::string toCanon = base::CanonicalHeaderKey(to);
    if (IsHopByHop(fromCanon) || IsHopByHop(toCanon)) {
      p.Add("{}: rename_headers {}: hop-by-hop headers cannot be renamed", label, Quote(from));
    }
    if (fromCanon == toCanon) p.Add("{}: rename_headers {} renames to itself", label, Quote(from));
    if (requestSide) {
      // The gateway sets these on the outgoing request itself; a rename onto one would
      // forge it.
      if (IsManaged(toCanon)) p.Add("{}: rename_headers target {} is set by the gateway", label, Quote(toCanon));
      // toCanon is moved only after its last use by IsManaged.
      renames.push_back({label, std::move(toCanon)});
    }
  }
}

void checker::requestTransformer(const std::string& label, const PluginConfig& c) {
  Problems& p = *problems;
  // replace_uri is optional, but when set it must begin with '/' and hold no '?', '#', space or
  // tab.
  if (!c.replace_uri.empty() &&
      (!c.replace_uri.starts_with('/') || c.replace_uri.find_first_of("?# \t") != std::string::npos)) {
    p.Add("{}: replace_uri must be a path starting with / (set query parameters with add_query)", label);
  }
  for (const auto& [name, value] : c.add_query) {
    if (!validQueryName(name) || hasLineBreakOrNul(value)) p.Add("{}: invalid query parameter {}", label, Quote(name));
  }
  for (const auto& name : c.remove_query) {
    if (!validQueryName(name)) p.Add("{}: invalid query parameter {}", label, Quote(name));
  }
  renameTargets(label, "rename_query", c.rename_query, validQueryName, p);
  // Unlike headerRules, there is no continue here, so an invalid entry is also tested for renaming
  // to itself.
  for (const auto& [from, to] : c.rename_query) {
    if (!validQueryName(from) || !validQueryName(to)) {
      p.Add("{}: rename_query {}: invalid query parameter name", label, Quote(from));
    }
    if (from == to) p.Add("{}: rename_query {} renames to itself", label, Quote(from));
  }
  headerRules(label, true, c);
  // A max_json_bytes of 0 means unset, so only a set value is flagged here.
  if (!c.remove_json.empty() || !c.rename_json.empty() || !c.add_json.empty() || c.max_json_bytes.bytes != 0) {
    p.Add("{}: remove_json, rename_json, add_json and max_json_bytes belong to response-transformer", label);
  }
  // The "nothing to do" check covers only request fields; JSON fields flagged above do not count
  // as work.
  if (c.replace_uri.empty() && c.add_headers.empty() && c.remove_headers.empty() && c.rename_headers.empty() &&
      c.add_query.empty() && c.remove_query.empty() && c.rename_query.empty()) {
    p.Add("{}: request-transformer has nothing to do", label);
  }
}

// Request-only fields are reported once, and all header rules are shared with the request side
// except the managed-target check.
void checker::responseTransformer(const std::string& label, const PluginConfig& c) {
  Problems& p = *problems;
  if (!c.replace_uri.empty() || !c.add_query.empty() || !c.remove_query.empty() || !c.rename_query.empty()) {
    p.Add("{}: replace_uri and query rules belong to request-transformer", label);
  }
  headerRules(label, false, c);
  for (const auto& name : c.remove_json) {
    if (name.empty()) p.Add("{}: remove_json has an empty field name", label);
  }
  // Only non-empty JSON targets take part in the duplicate check; empty ones are reported in the
  // loop below.
  renameTargets(label, "rename_json", c.rename_json, newFieldNameSet, p);
  for (const auto& [from, to] : c.rename_json) {
    if (from.empty() || to.empty()) p.Add("{}: rename_json has an empty field name", label);
    if (from == to) p.Add("{}: rename_json {} renames to itself", label, Quote(from));
  }
  for (const auto& [name, value] : c.add_json) {
    if (name.empty()) p.Add("{}: add_json has an empty field name", label);
    if (value.text.empty()) p.Add("{}: add_json {} needs a JSON value", label, Quote(name));
  }
  // -1 (unlimited) is over the cap too: JSON edits hold the whole body in memory.
  const int64_t maxJSON = c.max_json_bytes.bytes;
  // 67108864 is 64 × 1024 × 1024 bytes.
  if (maxJSON > 67108864 || maxJSON < 0) p.Add("{}: max_json_bytes must be at most 64MB", label);
  const bool jsonRules = !c.remove_json.empty() || !c.rename_json.empty() || !c.add_json.empty();
  // With no JSON rule, any non-zero value is reported, including -1.
  if (maxJSON != 0 && !jsonRules) p.Add("{}: max_json_bytes needs remove_json, rename_json or add_json", label);
  if (c.add_headers.empty() && c.remove_headers.empty() && c.rename_headers.empty() && !jsonRules) {
    p.Add("{}: response-transformer has nothing to do", label);
  }
}

}  // namespace vorn::config
