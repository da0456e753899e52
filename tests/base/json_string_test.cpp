/*
 * Checks JSON string escaping under five policies, and each row gives the expected text for every
 * one of them. A policy decides what happens to invalid UTF-8: it is escaped as a replacement,
 * written as raw replacement bytes, or kept as is. A policy also decides whether short escapes
 * such as \n are used, and the HTML-safe form also escapes <, > and &. AppendJSONString appends
 * the quoted string, AppendJSONStringBody appends the same body without quotes, and
 * JSONPlainPrefix counts the leading bytes that need no escaping.
 */
#include "base/json_string.h"

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

// The five forms in use, each row's expected output per form.
TEST(AppendJSONString, Policies) {
  const JSONPolicy text = kJSONText;
  const JSONPolicy html = kJSONHTMLSafe;
  const JSONPolicy repair{.invalidUTF8 = InvalidUTF8::Replace, .shortEscapes = false};
  const JSONPolicy bytesLong{.invalidUTF8 = InvalidUTF8::Keep, .shortEscapes = false};
  const JSONPolicy bytesShort{.invalidUTF8 = InvalidUTF8::Keep};
  struct Case {
    const char* name;
    std::string in;
    std::string text, html, repair, bytesLong, bytesShort;
  };
  // The raw bytes that Replace writes once for each invalid byte.
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "abc /x", "abc /x", "abc /x", "abc /x", "abc /x", "abc /x"},
      {"empty", "", "", "", "", "", ""},
      {"quote and backslash", "a\"b\\c", R"(a\"b\\c)", R"(a\"b\\c)", R"(a\"b\\c)", R"(a\"b\\c)", R"(a\"b\\c)"},
      {"short escapes", "\n\r\t", R"(\n\r\t)", R"(\n\r\t)", R"(\u000a\u000d\u0009)", R"(\u000a\u000d\u0009)",
       R"(\n\r\t)"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)", R"(\u0000\u0001\u001f)",
       R"(\u0000\u0001\u001f)", R"(\u0000\u0001\u001f)", R"(\u0000\u0001\u001f)"},
      {"DEL stays", "\x7f", "\x7f", "\x7f", "\x7f", "\x7f", "\x7f"},
      {"HTML characters", "</a>&", "</a>&", R"(\u003c/a\u003e\u0026)", "</a>&", "</a>&", "</a>&"},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"(a\u2028b\u2029)", R"(a\u2028b\u2029)",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"},
      {"multi-byte kept", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
      // One replacement per byte that starts no valid sequence: a cut 3-byte sequence is two.
      {"invalid UTF-8", "x\xFF\xE2\x80y", R"(x\ufffd\ufffd\ufffdy)", R"(x\ufffd\ufffd\ufffdy)",
       "x" + fffd + fffd + fffd + "y", "x\xFF\xE2\x80y", "x\xFF\xE2\x80y"},
      {"surrogate encoded", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)", R"(\ufffd\ufffd\ufffd)", fffd + fffd + fffd,
       "\xED\xA0\x80", "\xED\xA0\x80"},
      {"escape after a plain run", "abcdef\"", R"(abcdef\")", R"(abcdef\")", R"(abcdef\")", R"(abcdef\")",
       R"(abcdef\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Output starts as "prefix:", so each run also checks that the string is appended and the
    // earlier content kept.
    auto run = [&](JSONPolicy p) {
      std::string out = "prefix:";
      AppendJSONString(out, c.in, p);
      return out;
    };
    EXPECT_EQ(run(text), "prefix:\"" + c.text + "\"");
    EXPECT_EQ(run(html), "prefix:\"" + c.html + "\"");
    EXPECT_EQ(run(repair), "prefix:\"" + c.repair + "\"");
    EXPECT_EQ(run(bytesLong), "prefix:\"" + c.bytesLong + "\"");
    EXPECT_EQ(run(bytesShort), "prefix:\"" + c.bytesShort + "\"");
    // The body form must equal the html column exactly, with no quotes around it.
    std::string body;
    AppendJSONStringBody(body, c.in, html);
    EXPECT_EQ(body, c.html);
  }
}

// The plain run is found a word at a time: a byte that stops it is found at every offset of
// a longer text, under both tables.
TEST(AppendJSONString, PlainPrefixStopsAtEveryOffset) {
  // The non-ASCII lead byte ends the plain run under both tables, while '<' and '&' end it only
  // under the HTML-safe table.
  for (char stop : {'"', '\\', '\x01', '<', '&', '\xc3'}) {
    for (size_t at = 0; at <= 19; ++at) {
      // A 20-byte text with the stop byte at offset `at`, so every position of the stop within the
      // text is tried.
      std::string in = std::string(at, 'a') + stop + std::string(19 - at, 'z');
      bool htmlOnly = stop == '<' || stop == '&';
      // Under kJSONText, '<' and '&' are plain bytes, so all 20 bytes count.
      EXPECT_EQ(JSONPlainPrefix(in, kJSONText), htmlOnly ? in.size() : at) << int(stop) << " at " << at;
      EXPECT_EQ(JSONPlainPrefix(in, kJSONHTMLSafe), at) << int(stop) << " at " << at;
    }
  }
}

}  // namespace
}  // namespace vorn::base
