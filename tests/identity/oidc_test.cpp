// The login's pure decisions: which return paths survive (never one that leaves the site),
// which requests may start a login, and what reaches the log from outside values.
#include "identity/oidc.h"

#include <gtest/gtest.h>

namespace vorn::identity {
namespace {

// 2048 characters is the longest path kept and one more is refused. An encoded "/%2F%2Fevil" stays
// because it holds no literal "//". The refused values cover protocol-relative and absolute URLs,
// a bare host, backslashes, CR LF that would inject a header line, DEL and tab; each one yields
// "/".
TEST(SafeReturn, KeepsLocalPathsOnly) {
  std::string longest = "/" + std::string(2047, 'a');
  for (const std::string& kept : std::vector<std::string>{"/", "/app", "/app/x?y=1&z=%2F", "/%2F%2Fevil", longest}) {
    EXPECT_EQ(safeReturn(kept), kept) << kept;
  }
  std::string tooLong = "/" + std::string(2048, 'a');
  for (const std::string& refused :
       std::vector<std::string>{"", "//evil.com/x", "/\\evil.com", "https://evil.com/", "evil.com", "/a\\b",
                                "/a\r\nSet-Cookie: x=1", "/a\x7f", "/a\tb", tooLong}) {
    EXPECT_EQ(safeReturn(refused), "/") << refused;
  }
}

// A Sec-Fetch-Mode header decides on its own when present, so cors is refused even when Accept
// asks for HTML. Without it, an Accept containing text/html counts. POST never starts a login.
TEST(WantsLogin, OnlyBrowserNavigationsByGetOrHead) {
  struct tc {
    std::string method, fetchMode, accept;
    bool want;
  };
  for (const auto& c : std::vector<tc>{{"GET", "navigate", "", true},
                                       {"HEAD", "navigate", "", true},
                                       {"GET", "cors", "text/html", false},
                                       {"GET", "", "text/html,application/xhtml+xml", true},
                                       {"GET", "", "application/json", false},
                                       {"POST", "navigate", "text/html", false}}) {
    http::Request r;
    r.Method = c.method;
    if (!c.fetchMode.empty()) r.Headers.Set("Sec-Fetch-Mode", c.fetchMode);
    if (!c.accept.empty()) r.Headers.Set("Accept", c.accept);
    EXPECT_EQ(OIDC::WantsLogin(r), c.want) << c.method << " " << c.fetchMode << " " << c.accept;
  }
}

TEST(Sanitize, DropsControlsAndCaps) {
  // The literal is split so that the \x7f escape does not swallow the hex digit 'c'. Controls and
  // DEL are removed and the output is capped at 128 bytes.
  EXPECT_EQ(sanitize("a\r\nb\x7f"
                     "c\x01"),
            "abc");
  EXPECT_EQ(sanitize(std::string(300, 'x')).size(), 128u);
}

}  // namespace
}  // namespace vorn::identity
