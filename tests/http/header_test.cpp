/*
 * Tests Header's case-insensitive name lookup, the canonical casing applied to names as they are
 * added, the insertion order of repeated values, and replacing and deleting fields. It also tests
 * the helpers that split comma-separated token lists and match one token in them.
 */
#include "http/header.h"

#include <gtest/gtest.h>

namespace vorn::http {
namespace {

TEST(Header, LooksUpAnyCaseAndKeepsOrder) {
  Header h;
  h.Add("x-forwarded-for", "1.1.1.1");
  h.Add("Content-Type", "text/plain");
  // Adding the same name in other casing appends a second value, so Get yields the first value and
  // Values yields both in the order added.
  h.Add("X-FORWARDED-FOR", "2.2.2.2");
  EXPECT_EQ(h.Fields()[0].name, "X-Forwarded-For");  // canonical on the way in
  EXPECT_EQ(h.Get("X-Forwarded-For"), "1.1.1.1");
  EXPECT_EQ(h.Values("x-forwarded-for"), (std::vector<std::string_view>{"1.1.1.1", "2.2.2.2"}));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  h.Set("x-forwarded-for", "3.3.3.3");  // replaces every value
  EXPECT_EQ(h.Values("X-Forwarded-For"), (std::vector<std::string_view>{"3.3.3.3"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  // Set left a single forwarded-for value and Del removed Content-Type, so one entry remains.
  EXPECT_EQ(h.Size(), 1u);
}

TEST(Header, SplitsTokenLists) {
  EXPECT_EQ(SplitTokens(" close ,, Upgrade,keep-alive , "),
            (std::vector<std::string_view>{"close", "Upgrade", "keep-alive"}));
  EXPECT_TRUE(HasToken("keep-alive, Upgrade", "upgrade"));
  // Matching is by whole token and ignores case, so "Upgraded" is not "upgrade".
  EXPECT_FALSE(HasToken("keep-alive, Upgraded", "upgrade"));
  EXPECT_FALSE(HasToken("", "close"));
  EXPECT_TRUE(HasToken(" ,, Close ", "close"));  // empty elements skipped, last one trimmed
  EXPECT_FALSE(HasToken(" , ,", "close"));
}

}  // namespace
}  // namespace vorn::http
