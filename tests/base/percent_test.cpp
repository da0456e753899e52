/*
 * Tests hex digit values, percent-decoding and percent-encoding. Decoding appends to the output
 * and returns false on a malformed escape, unless it is told to keep bad escapes as literal text.
 * The form option turns a raw '+' into a space. Encoding writes each byte outside the safe set as
 * upper-case %XX, and a round trip over all 256 byte values ties the encoder to the decoder.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vorn::base {
namespace {

TEST(HexDigit, Values) {
  EXPECT_EQ(HexDigit('0'), 0);
  EXPECT_EQ(HexDigit('9'), 9);
  EXPECT_EQ(HexDigit('a'), 10);
  EXPECT_EQ(HexDigit('F'), 15);
  // The ASCII neighbours of each digit range ('/', ':', '@', '`', 'g', 'G') all give -1, and so do
  // NUL, 0xff and space.
  for (char c : std::string_view("gG/:@`\x00\xff ", 10)) EXPECT_EQ(HexDigit(c), -1) << int(c);
}

// In lenient mode a bad escape is copied as is and decoding resumes at the next byte, so "%%41"
// gives "%A". Only a raw '+' becomes a space; "%2B" stays '+'.
TEST(PercentDecode, Modes) {
  using namespace std::string_literals;
  using Want = std::optional<std::string>;  // nullopt: refused
  struct Case {
    std::string in;
    Want strict, lenient, form;  // form: '+' as a space, strict otherwise
  } cases[] = {
      {"plain", "plain", "plain", "plain"},           {"a%2Fb%2fc", "a/b/c", "a/b/c", "a/b/c"},
      {"%00%ff", "\0\xff"s, "\0\xff"s, "\0\xff"s},    {"a+b%2B", "a+b+", "a+b+", "a b+"},
      {"100%", std::nullopt, "100%", std::nullopt},   {"%4", std::nullopt, "%4", std::nullopt},
      {"%zz%41", std::nullopt, "%zzA", std::nullopt}, {"%%41", std::nullopt, "%A", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto run = [&](PercentDecoding how) -> Want {
      std::string out = "x";  // appended to, never replaced
      if (!AppendPercentDecoded(out, c.in, how)) return std::nullopt;
      EXPECT_EQ(out[0], 'x');
      return out.substr(1);
    };
    EXPECT_EQ(run({}), c.strict);
    EXPECT_EQ(run({.keepBadEscapes = true}), c.lenient);
    EXPECT_EQ(run({.plusAsSpace = true}), c.form);
    EXPECT_EQ(ValidPercentEscapes(c.in), c.strict.has_value());
  }
}

TEST(PercentEncode, SafeSets) {
  constexpr PercentSafe path{"-._~/"};
  std::string out;
  AppendPercentEncoded(out, "a b/c%\xff~", path);
  EXPECT_EQ(out, "a%20b/c%25%FF~");
  out.clear();
  // With spaceAsPlus, a literal '+' must be escaped as %2B, or it would decode back as a space.
  AppendPercentEncoded(out, "a b/c+", kPercentUnreserved, /*spaceAsPlus=*/true);
  EXPECT_EQ(out, "a+b%2Fc%2B");
  // What the encoder writes, the decoder reads back.
  std::string all;
  // One of each of the 256 byte values.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  out.clear();
  AppendPercentEncoded(out, all, kPercentUnreserved, true);
  std::string back;
  ASSERT_TRUE(AppendPercentDecoded(back, out, {.plusAsSpace = true}));
  EXPECT_EQ(back, all);
}

}  // namespace
}  // namespace vorn::base
