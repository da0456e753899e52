/*
 * Exercises JsonReader, which moves through JSON text one value at a time. Skip passes over a
 * value, RawValue returns its text, ReadString decodes a string, and AtEnd and Offset report where
 * the reader stopped. Errors name the offending character and its zero-based byte offset.
 * JsonWholeNumber, tested last, turns number text into an int64 only when the value is exactly a
 * whole number in range.
 */
#include "config/json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace vorn::config {
namespace {

// Returns "" when Skip succeeds, otherwise the error message, so each case compares a single
// string.
std::string skipError(std::string_view json) {
  JsonReader r(json);
  auto st = r.Skip();
  return st ? "" : st.error().Message();
}

// Input that stops early gives "unexpected end of JSON input" with no offset. Other errors quote
// the character: escaped for a quote, newline or invalid byte, raw for a valid multibyte
// character. For "  'a'" the quote is at offset 2, after two spaces. "[01]" shows a number ends
// after a leading 0, so the 1 at offset 2 is read as a second array element.
TEST(JsonReader, SyntaxErrorsNameTheCharacterAndOffset) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":"x)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {"  'a'", "invalid character '\\'' looking for beginning of value at offset 2"},
      {"\xff", "invalid character '\\xff' looking for beginning of value at offset 0"},
      {"[\xC3\xA9]", "invalid character '\xC3\xA9' looking for beginning of value at offset 1"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 7"},
      {R"({,})", "invalid character ',' looking for beginning of object key string at offset 1"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string at offset 7"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[,1]", "invalid character ',' looking for beginning of value at offset 1"},
      {R"({"a":trux})", "invalid character 'x' in literal true (expecting 'e') at offset 8"},
      {"nul1", "invalid character '1' in literal null (expecting 'l') at offset 3"},
      {R"("a\qb")", "invalid character 'q' in string escape code at offset 3"},
      {R"("\u12x4")", "invalid character 'x' in \\u hexadecimal character escape at offset 5"},
      {"\"a\nb\"", "invalid character '\\n' in string literal at offset 2"},
      {"-x", "invalid character 'x' in numeric literal at offset 1"},
      {"[1.e5]", "invalid character 'e' after decimal point in numeric literal at offset 3"},
      {"[1ex]", "invalid character 'x' in exponent of numeric literal at offset 3"},
      {"[01]", "invalid character '1' after array element at offset 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(skipError(c.json), c.want) << c.json;
}

// The last input ends in a space, yet AtEnd is still true, so whitespace after the value is
// consumed too.
TEST(JsonReader, ValidValuesSkipExactlyOneValue) {
  for (std::string_view json : {"{}", "[]", "0", "-0.5e+3", "\"\"", "true", "null",
                                R"({"a":[1,{"b":null}],"c":"\u00e9"})", " [ [ ] , { } ] "}) {
    JsonReader r(json);
    ASSERT_TRUE(r.Skip()) << json;
    EXPECT_TRUE(r.AtEnd()) << json;
  }
  // Two values in a row. RawValue returns the first without its leading space and stops there.
  // Offset 15 is the second value's opening brace: one leading space, thirteen characters of
  // value, and the following space already passed.
  JsonReader r(R"( {"a": [1, 2]} {"b":1})");
  auto raw = r.RawValue();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"a": [1, 2]})");
  EXPECT_FALSE(r.AtEnd());
  EXPECT_EQ(r.Offset(), 15u);
}

TEST(JsonReader, StringsAreDecodedAndRepaired) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                    // a surrogate pair
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},                            // lone high surrogate
      {R"("\ude00\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // lone low, then a pair
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},  // high followed by a non-surrogate
      {R"("\u0000")", std::string(1, '\0')},
      {"\"a\xffz\"", "a\xEF\xBF\xBDz"},  // each invalid byte becomes U+FFFD
      {"\"\xC3\x28\"", "\xEF\xBF\xBD("},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // encoded surrogate
      {"\"\xF0\x9F\x98\x80\xE2\x82\"", "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated at the end
      {"\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    std::string got;
    ASSERT_TRUE(r.ReadString(&got)) << c.json;
    EXPECT_EQ(got, c.want) << c.json;
    EXPECT_TRUE(r.AtEnd());
  }
}

TEST(JsonReader, NestingDepthIsLimited) {
  // n opening brackets followed by n closing ones, so nesting depth is n.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(skipError(nested(kMaxJsonDepth)), "");
  // Exactly kMaxJsonDepth levels pass and one more fails. Offset 1000 is the zero-based position
  // of the bracket that crosses the limit, the 1001st.
  EXPECT_EQ(skipError(nested(kMaxJsonDepth + 1)), "exceeded max nesting depth 1000 at offset 1000");
  // Far deeper than any stack would take, objects and arrays mixed: a clean error.
  std::string deep;
  // Alternating {"k": and [ gives 100000 levels. Only the message prefix is compared, since the
  // offset depends on where the mixed text crosses the limit.
  for (int i = 0; i < 100000; ++i) deep += i % 2 ? "[" : "{\"k\":";
  EXPECT_EQ(skipError(deep).rfind("exceeded max nesting depth 1000 at offset ", 0), 0u);
}

// Any JSON number whose exact value is an integer in int64 range is accepted, including fractions
// and exponents: 1.50e1 gives 15, 12000e-3 gives 12, and zero stays 0 even with a huge exponent.
// Values past the range (2^63, 1e19) or not whole (1.5, 1e-1) are refused.
TEST(JsonReader, WholeNumbers) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"-7", true, -7},
      {"1.0", true, 1},
      {"1.50e1", true, 15},
      {"1e3", true, 1000},
      {"12000e-3", true, 12},
      {"0.0e99999999999", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1e19", false, 0},
      {"1e99999999999", false, 0},
      {"1.5", false, 0},
      {"1e-1", false, 0},
      {"0.0000001", false, 0},
  };
  for (const auto& c : cases) {
    // The -99 start value is compared only on success, so what a refusal leaves in got is not
    // checked.
    int64_t got = -99;
    EXPECT_EQ(JsonWholeNumber(c.text, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace vorn::config
