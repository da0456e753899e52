/*
 * Tests gateway request helpers: the JSON error body, the accepted method list, and
 * setForwardFields, which rewrites forwarding, request-id and trace headers in one pass. Cases
 * build an http::Header from name/value pairs, call the helper and compare the resulting fields in
 * order, so both value and position are checked.
 */
#include "gateway/request.h"

#include <gtest/gtest.h>

#include "gateway/gateway.h"

namespace vorn::gateway {
namespace {

// With a state, request_id follows error; with nullptr it is left out; the body is one compact
// line ending in a newline, with quotes, backslashes and newlines escaped.
TEST(ErrorBody, IsCompactJSONWithTheRequestIdWhenThereIsAState) {
  reqState st;
  st.requestID = "01HZX3";
  EXPECT_EQ(errorBody(&st, "server busy"), "{\"error\":\"server busy\",\"request_id\":\"01HZX3\"}\n");
  EXPECT_EQ(errorBody(nullptr, "not found"), "{\"error\":\"not found\"}\n");
  EXPECT_EQ(errorBody(nullptr, "a \"q\" \\ \n"), "{\"error\":\"a \\\"q\\\" \\\\ \\n\"}\n");
}

// Only the seven upper-case names pass; lower-case get, other methods and the empty string fail.
TEST(AllowedMethod, IsExactAndCaseSensitive) {
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) EXPECT_TRUE(allowedMethod(m)) << m;
  for (const char* m : {"get", "TRACE", "CONNECT", "PROPFIND", ""}) EXPECT_FALSE(allowedMethod(m)) << m;
}

using fieldList = std::vector<std::pair<std::string, std::string>>;

// Shared values; the last case supplies its own to show an empty tracestate.
TEST(SetForwardFields, DropsReplacesAndAppendsInOneWalk) {
  const forwardFields v{.proto = "https",
                        .host = "gw.example",
                        .realIP = "10.0.0.9",
                        .requestID = "01REQ",
                        .traceparent = "00-tp",
                        .tracestate = "k=v"};
  struct Case {
    const char* name;
    fieldList in;
    bool trusted;
    forwardFields values;
    fieldList want;
  };
  // A replaced field takes our value at its first position and its later copies go, names matched
  // without regard to case; a field not present is appended in the order proto, host, real IP,
  // request id, traceparent, tracestate. Untrusted input loses X-Forwarded-For, Forwarded and its
  // own forwarding fields.
  const Case cases[] = {
      {"nothing to replace",
       {{"Accept", "*/*"}},
       false,
       v,
       {{"Accept", "*/*"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "gw.example"},
        {"X-Real-Ip", "10.0.0.9"},
        {"X-Request-Id", "01REQ"},
        {"Traceparent", "00-tp"},
        {"Tracestate", "k=v"}}},
      {"untrusted client: forwarding fields dropped, ours set in place, copies gone",
       {{"X-Forwarded-For", "6.6.6.6"},
        {"Accept", "*/*"},
        {"x-forwarded-proto", "http"},
        {"X-Request-Id", "client-1"},
        {"Forwarded", "for=6.6.6.6"},
        {"X-Real-Ip", "6.6.6.6"},
        {"X-Forwarded-Host", "evil"},
        {"X-Request-Id", "client-2"},
        {"User-Agent", "t"}},
       false,
       v,
       {{"Accept", "*/*"},
        {"X-Request-Id", "01REQ"},
        {"User-Agent", "t"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "gw.example"},
        {"X-Real-Ip", "10.0.0.9"},
        {"Traceparent", "00-tp"},
        {"Tracestate", "k=v"}}},
      {"trusted proxy: its forwarding fields kept, an empty first one filled and its copies dropped",
       {{"X-Forwarded-For", "1.2.3.4"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", ""},
        {"X-Forwarded-Host", "lb"},
        {"X-Real-Ip", "1.2.3.4"},
        {"Traceparent", "00-old"},
        {"Tracestate", "old=1"},
        {"Tracestate", "old=2"}},
       true,
       v,
       {{"X-Forwarded-For", "1.2.3.4"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "gw.example"},
        {"X-Real-Ip", "10.0.0.9"},
        {"Traceparent", "00-tp"},
        {"Tracestate", "k=v"},
        {"X-Request-Id", "01REQ"}}},
      {"no trace state of our own: the client's goes and none is added",
       {{"Tracestate", "a=1"}, {"Accept", "*/*"}, {"Tracestate", "b=2"}},
       true,
       {.proto = "http", .host = "h", .realIP = "ip", .requestID = "id", .traceparent = "tp", .tracestate = ""},
       {{"Accept", "*/*"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "h"},
        {"X-Real-Ip", "ip"},
        {"X-Request-Id", "id"},
        {"Traceparent", "tp"}}},
  };
  // Add keeps duplicates, and Fields reads them back in order with their names as stored.
  for (const auto& c : cases) {
    http::Header h;
    for (const auto& [n, val] : c.in) h.Add(n, val);
    setForwardFields(h, c.values, c.trusted);
    fieldList got;
    for (const auto& f : h.Fields()) got.emplace_back(f.name, f.value);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vorn::gateway
