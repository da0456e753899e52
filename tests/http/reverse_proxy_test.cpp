#include "http/reverse_proxy.h"

#include <gtest/gtest.h>

namespace vorn::http {
namespace {

TEST(ReverseProxyQuery, DetectsQueriesToReencode) {
  struct tc {
    const char* q;
    bool want;
  };
  const tc cases[] = {
      {"", false},          {"a=1&b=2", false},   {"a=%20&b=%7e", false}, {"a+b=c+d", false},
      {"a=1;b=2", true},    {";", true},          {"a=%", true},          {"a=%4", true},
      {"a=%4g", true},      {"a=%zz&b=1", true},  {"a=100%", true},       {"%41=1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryNeedsReencoding(c.q), c.want) << c.q;
}

TEST(ReverseProxyQuery, ReencodesInStandardForm) {
  struct tc {
    const char* in;
    const char* want;
  };
  const tc cases[] = {
      // Pairs holding ";" or a broken escape are dropped, the rest sorted by key.
      {"b=2;x=1&a=1", "a=1"},
      {"z=1&a=%zz&m=2;", "z=1"},
      {"b=1&a=2&b=0;&a=1", "a=2&a=1&b=1"},  // stable for equal keys
      // Decoding "+" and %XX, then escaping everything but unreserved bytes.
      {"q=a+b%2Fc;", ""},
      {"q=a+b%2fc&x=%", "q=a+b%2Fc"},
      {"k%20y=v~._-*!&;", "k+y=v~._-%2A%21"},
      {"%C3%A9=%e2%82%ac&x;=1", "%C3%A9=%E2%82%AC"},
      // A key without "=" gets an empty value; empty parts vanish.
      {"flag&&b=;", "flag="},
      {"=v&a=%41;", "=v"},
      {";", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReencodeQuery(c.in), c.want) << c.in;
}

Header headerOf(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Header h;
  for (const auto& [n, v] : fields) h.Add(n, v);
  return h;
}

std::vector<std::pair<std::string, std::string>> fieldsOf(const Header& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : h.Fields()) out.emplace_back(f.name, f.value);
  return out;
}

TEST(ReverseProxyHeaders, RemovesHopByHopFields) {
  using fields = std::vector<std::pair<std::string, std::string>>;
  struct tc {
    const char* name;
    Header in;
    fields want;
  };
  const tc cases[] = {
      {"fixed list",
       headerOf({{"Connection", "keep-alive"},
                 {"Keep-Alive", "timeout=5"},
                 {"Proxy-Connection", "keep-alive"},
                 {"Proxy-Authenticate", "Basic"},
                 {"Proxy-Authorization", "Basic eA=="},
                 {"Trailer", "X-Sum"},
                 {"Transfer-Encoding", "chunked"},
                 {"Upgrade", "websocket"},
                 {"Accept", "*/*"},
                 {"Authorization", "Bearer t"}}),
       {{"Accept", "*/*"}, {"Authorization", "Bearer t"}}},
      {"fields named by Connection, any case, several Connection fields",
       headerOf({{"Connection", "X-Hop, close"},
                 {"x-hop", "1"},
                 {"X-Keep", "2"},
                 {"Connection", "x-other"},
                 {"X-Other", "3"},
                 {"X-Hop", "4"}}),
       {{"X-Keep", "2"}}},
      {"Te keeps only trailers, once, even when Connection names it",
       headerOf({{"Connection", "TE"}, {"Te", "gzip, trailers"}, {"Te", "trailers"}, {"Accept", "a"}}),
       {{"Te", "trailers"}, {"Accept", "a"}}},
      {"Te without trailers goes", headerOf({{"Te", "gzip"}, {"Accept", "a"}}), {{"Accept", "a"}}},
      {"nothing to remove", headerOf({{"X-Forwarded-For", "1.2.3.4"}, {"Cookie", "a=b"}}),
       {{"X-Forwarded-For", "1.2.3.4"}, {"Cookie", "a=b"}}},
  };
  for (const auto& c : cases) {
    Header h = c.in;
    RemoveHopByHop(h);
    EXPECT_EQ(fieldsOf(h), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vorn::http
