#include "http/header.h"

#include <algorithm>

#include "base/strings.h"

namespace vorn::http {

namespace {

// Most names compared differ in length: that test stays inline.
inline bool sameName(std::string_view canonical, std::string_view name) {
  return canonical.size() == name.size() && base::EqualFoldASCII(canonical, name);
}

// Room for a typical request's or response's fields from the first one on, instead of
// growing (and moving every field) four times.
constexpr size_t kTypicalFields = 12;

}  // namespace

std::string_view Header::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (sameName(f.name, name)) return f.value;
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (sameName(f.name, name)) return true;
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (sameName(f.name, name)) out.push_back(f.value);
  return out;
}

void Header::push(std::string name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  Field& f = fields_.emplace_back();  // built in place: no field made and moved
  f.name = std::move(name);
  f.value.assign(value);
}

void Header::Add(std::string_view name, std::string_view value) {
  std::string n(name);
  base::CanonicalizeHeaderKey(n);
  push(std::move(n), value);
}

void Header::replace(std::vector<Field>::iterator it, std::string_view value) {
  it->value.assign(value);
  std::string_view name = it->name;
  auto rest = std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return sameName(f.name, name); });
  fields_.erase(rest, fields_.end());
}

void Header::Set(std::string_view name, std::string_view value) {
  // Replaced in place when present: no new name is made and the field keeps its position.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.name, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  replace(it, value);
}

void Header::SetCanonical(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.name, name); });
  if (it == fields_.end()) {
    push(std::string(name), value);
    return;
  }
  replace(it, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.name, name); });
}

void Header::Del(std::initializer_list<std::string_view> names) {
  std::erase_if(fields_, [&](const Field& f) {
    for (auto n : names)
      if (sameName(f.name, n)) return true;
    return false;
  });
}

bool NextToken(std::string_view& rest, std::string_view& token) {
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    token = base::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!token.empty()) return true;
  }
  return false;
}

std::vector<std::string_view> SplitTokens(std::string_view value) {
  std::vector<std::string_view> out;
  for (std::string_view tok; NextToken(value, tok);) out.push_back(tok);
  return out;
}

bool HasToken(std::string_view value, std::string_view token) {
  // Asked several times per request: walks the value without collecting it.
  for (std::string_view tok; NextToken(value, tok);)
    if (base::EqualFoldASCII(tok, token)) return true;
  return false;
}

bool TrailerFieldForbidden(std::string_view name) {
  static constexpr std::string_view kForbidden[] = {
      // framing, routing and how the content is to be processed
      "Content-Length", "Transfer-Encoding", "Host", "Te", "Trailer", "Connection", "Keep-Alive", "Upgrade",
      "Proxy-Connection", "Content-Type", "Content-Encoding", "Content-Range", "Expect", "Max-Forwards", "Range",
      "Cache-Control", "Pragma", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range",
      "Location", "Vary", "Age", "Expires", "Date", "Retry-After",
      // credentials
      "Authorization", "Proxy-Authorization", "Proxy-Authenticate", "Www-Authenticate", "Cookie", "Set-Cookie",
      // what the gateway sets on forwarded requests
      "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-Ip", "X-Request-Id",
      "Traceparent", "Tracestate", "X-Auth-Subject"};
  if (name.empty() || name.front() == ':') return true;
  for (auto f : kForbidden)
    if (f.size() == name.size() && base::EqualFoldASCII(f, name)) return true;
  return false;
}

}  // namespace vorn::http
