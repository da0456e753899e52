// The request and response transformations of a route ("request-transformer" and
// "response-transformer"): templates that insert wildcard values of the matched path,
// header, query and path rewriting of the outgoing request, header rewriting of the upstream
// response and edits of the top-level members of a JSON object body.
//
// A wildcard value never changes the structure of what goes upstream: in a path it is
// escaped as path data (a catch-all value keeps its "/" separators), in a query it is
// form-encoded, and a header whose value would hold a control byte is not sent at all.
//
// Threads: compiled transformations are immutable and shared by every request of a
// generation; `apply` works only on its own request or response, on the request's executor.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "config/types.h"
#include "config/validate.h"
#include "http/client.h"
#include "http/request.h"
#include "http/router.h"

namespace vorn::gateway {

namespace asio = boost::asio;

// A wildcard value of the matched route path as the client sent it (still percent-encoded),
// kept for the templates of one request.
struct wildcardValue {
  std::string_view name;  // the route's own copy of the name (outlives the request)
  std::string raw;
  bool multi = false;  // {name...}: the value may hold "/" separators
};
using wildcardValues = std::span<const wildcardValue>;

// Collects the values of `names` (the wildcards a route's templates refer to) from the
// router's match; a name the matched pattern lacks gets no entry.
void captureWildcards(const http::Match& m, std::span<const std::string> names, std::vector<wildcardValue>& out);

// A compiled template: literal parts and wildcard references, or one static text.
struct tmpl {
  std::vector<config::TemplatePart> parts;  // empty when the template is static
  std::string static_;                      // the text when no part is a reference
  bool path = false;                        // literals are already escaped as path text

  bool isStatic() const { return parts.empty(); }
  // The text with every reference replaced by the wildcard's decoded value (nothing for a
  // wildcard the request's pattern lacks).
  std::string expand(wildcardValues vals) const;
  // The same for a path template: every value escaped as path data, so that "?", "#", "%"
  // and a decoded "/" stay data; a catch-all value keeps its "/" separators and escapes
  // each of its segments.
  std::string expandPath(wildcardValues vals) const;
};
tmpl newTmpl(std::string_view text);
// A template for a new path: literals are escaped once here, in the canonical path form.
tmpl newPathTmpl(std::string_view text);

struct namedTmpl {
  std::string name;
  tmpl t;
};

struct jsonField {
  std::string name;
  std::string value;  // raw JSON, compacted
};

using renamePairs = std::vector<std::pair<std::string, std::string>>;

struct headerRuleSet {
  std::vector<std::string> remove;  // canonical, configured order
  renamePairs rename;               // canonical, by from name
  std::vector<namedTmpl> add;       // canonical name, by name
};
// The header rules of either transformer, canonicalised and sorted once.
headerRuleSet headerRules(const config::PluginConfig& pc);

// Removes, renames, then sets headers. A templated value that would hold a byte below 0x20
// or 0x7F is not set (the header stays absent); the names of such headers are appended to
// `dropped` when given.
void editHeaders(http::Header& h, const std::vector<std::string>& remove, const renamePairs& rename,
                 wildcardValues vals, const std::vector<namedTmpl>& add, std::vector<std::string_view>* dropped);

struct reqTransform {
  std::optional<tmpl> replace;
  std::vector<std::string> removeHeaders;
  renamePairs renameHeaders;
  std::vector<namedTmpl> addHeaders;
  std::vector<std::string> removeQuery;
  renamePairs renameQuery;
  std::vector<namedTmpl> addQuery;

  bool hasQueryRules() const { return !removeQuery.empty() || !renameQuery.empty() || !addQuery.empty(); }
  // Path, then headers, then query (re-encoded only when there is a query rule).
  void apply(http::Request& r, wildcardValues vals, std::vector<std::string_view>* dropped) const;
  // The query after the rules, in the standard form-encoding, names in byte order.
  std::string editQuery(std::string_view rawQuery, wildcardValues vals) const;
};
reqTransform newReqTransform(const config::PluginConfig& pc);

inline constexpr int64_t kDefaultMaxJSON = 1 << 20;

struct respTransform {
  std::vector<std::string> removeHeaders;
  renamePairs renameHeaders;
  std::vector<namedTmpl> addHeaders;
  std::vector<std::string> removeJSON;
  renamePairs renameJSON;
  std::vector<jsonField> addJSON;
  int64_t maxJSON = kDefaultMaxJSON;

  // The headers of every response; then, for a JSON body that may be edited, the body is
  // read (at most maxJSON + 1 bytes), edited and replaced with an exact length. Fails only
  // for a content-encoded or oversized JSON body and for a read error; the upstream body is
  // closed then.
  asio::awaitable<base::Status> apply(http::ClientResponse& resp, const http::Request& in, wildcardValues vals,
                                      std::vector<std::string_view>* dropped) const;
  // Writes the object with the rules applied, compactly, into `out` and answers true; false
  // (and `out` unspecified) when the body is not exactly one JSON object.
  bool editJSON(std::string_view body, std::string& out) const;
};
respTransform newRespTransform(const config::PluginConfig& pc);

// True when the transform has any JSON body rule.
bool hasEditableBody(const respTransform& t);
// The request method is not HEAD, the response has a body and its status is 200 or more
// and not 204, 206 or 304.
bool hasBody(std::string_view method, const http::ClientResponse& resp);
// "application/json" or any "application/*+json" media type (parameters ignored).
bool isJSON(std::string_view contentType);
// `text` as a JSON string literal with quotes; "<", ">" and "&" stay as they are.
void writeJSONString(std::string& buf, std::string_view text);
// The JSON text without white space between tokens; invalid JSON is returned unchanged.
std::string compactJSON(std::string_view raw);

// The wildcard names that the templates of the transforms refer to, each once.
std::vector<std::string> templateParams(const reqTransform* rq, const respTransform* rs);

}  // namespace vorn::gateway
