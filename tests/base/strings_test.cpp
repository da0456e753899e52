/*
 * Tests the error type and several text helpers. A wrapped error puts "context: " in front of its
 * message and still matches its sentinel by identity. The rest covers Go-style quoting and list
 * printing, header-key canonicalising, UTF-8 checking and repair, hex and base64.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorn::base {
namespace {

TEST(Error, IsThroughWrapping) {
  static const Error kSentinel = Error::Sentinel("unauthorized");
  // Each Wrapf puts its text and ": " in front, so the outermost context comes first.
  Error wrapped = Wrapf(Wrapf(kSentinel, "route a/b"), "auth");
  EXPECT_EQ(wrapped.Message(), "auth: route a/b: unauthorized");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  // Is compares identity, not message text, and a default Error matches nothing.
  EXPECT_FALSE(Is(Error::New("unauthorized"), kSentinel));  // same text, other identity
  EXPECT_FALSE(Is(Error(), kSentinel));
  // Wrap attaches the sentinel under a message of its own instead of a prefix, and formatting
  // prints just that message.
  Error custom = Error::Wrap(kSentinel, "parsing \"x\": unauthorized at offset 3");
  EXPECT_TRUE(Is(custom, kSentinel));
  EXPECT_EQ(fmt::format("reading config: {}", custom), "reading config: parsing \"x\": unauthorized at offset 3");
}

TEST(Quote, Escapes) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\r\x01\x7f"), "\"\\n\\t\\r\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\xE2\x80\xA8"), "\"\\u2028\"");
}

TEST(FormatList, GoStyle) {
  EXPECT_EQ(FormatList({}), "[]");
  // Elements are joined by single spaces without quoting, so the element "b c" reads like two
  // elements.
  EXPECT_EQ(FormatList({"a", "b c"}), "[a b c]");
}

// A letter at the start of the key or after '-' is upper-cased, and every other letter is
// lower-cased. '_' does not start a new word. A key with a space or a non-ASCII byte is returned
// unchanged.
TEST(CanonicalHeaderKey, Forms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"x-forwarded-for", "X-Forwarded-For"},
      {"CONNECTION", "Connection"},
      {"x-real-IP", "X-Real-Ip"},
      {"te", "Te"},
      {"a_b", "A_b"},
      {"with space", "with space"},
      {"", ""},
      {"Content-Type", "Content-Type"},  // already canonical: left as it is
      {"Content-type", "Content-Type"},
      {"-x--y", "-X--Y"},
      {"x-1a", "X-1a"},
      {"Bad\x80Name", "Bad\x80Name"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(UTF8, RepairsInvalidSequences) {
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("\xC3"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xC0\xAF"));      // overlong
  EXPECT_EQ(ToValidUTF8("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A sequence cut short gets a single replacement.
  EXPECT_EQ(ToValidUTF8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
}

TEST(Hex, RoundTrip) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff").value(), std::string("\x00\xab\xff", 3));
  // Odd lengths and non-hex digits are refused, and decoding accepts either case.
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

TEST(Base64, AlphabetsAndPadding) {
  struct Case {
    std::string raw;
    const char* std;
    const char* url_raw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff", 2), "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    // The two flags select the URL alphabet and turn padding off, as the url_raw column shows.
    EXPECT_EQ(Base64Encode(c.raw, true, false), c.url_raw);
    EXPECT_EQ(Base64Decode(c.std).value(), c.raw) << c.std;
    EXPECT_EQ(Base64Decode(c.url_raw, true, false).value(), c.raw) << c.url_raw;
  }
  EXPECT_FALSE(Base64Decode("Zg").has_value());                 // padding required
  EXPECT_FALSE(Base64Decode("Zg==", true, false).has_value());  // padding refused
  EXPECT_FALSE(Base64Decode("-_8=").has_value());               // wrong alphabet
  // 'h' leaves set bits past the one encoded byte, and those bits must be zero.
  EXPECT_FALSE(Base64Decode("Zh==").has_value());               // non-zero trailing bits
}

}  // namespace
}  // namespace vorn::base
