/*
 * Table tests for the text forms of durations, booleans and byte sizes. Each test walks a table
 * and checks either the parsed value or the exact error message, so the wording of each message is
 * part of what is tested. The formatting test also feeds every formatted string back through
 * ParseDuration, which ties the two directions together at both ends of the int64 nanosecond
 * range.
 */
#include "base/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

using namespace std::chrono_literals;

// Durations are int64 nanoseconds, and the sign, fractions and chained units all add into one
// count. For example, "2h45m" is 2·3600 s + 45·60 s = 9,900 s = 9.9e12 ns, and "1.5h" is 5,400 s.
// The last three rows sit exactly on the int64 limits. The digits of "0.3333333333333333333h" fall
// just short of a third of an hour, yet the row expects the whole 1,200 s.
TEST(ParseDuration, Accepts) {
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"300ms", 300'000'000},
      {"1.5h", 5'400'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {"1m30s", 90'000'000'000},
      {"-1m30s", -90'000'000'000},
      {"+5s", 5'000'000'000},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // micro sign
      {"1\xCE\xBCs", 1000},  // Greek mu
      {"10ns", 10},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1.000000001s", 1'000'000'001},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // gtest evaluates a streamed message only when the assertion fails, so d.error() is reached
    // only when there is no value.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

// Each refusal quotes the whole input. A leading space makes the duration invalid. Text after a
// number becomes the unit, so "5s " names the unit "s " and "1e3s" names "e". A value one past the
// int64 range is invalid rather than an unknown unit, whether written in nanoseconds or in hours
// ("2562048h" against the 2562047h maximum).
TEST(ParseDuration, Refuses) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"5", "missing unit in duration \"5\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"5d", "unknown unit \"d\" in duration \"5d\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {" 5s", "invalid duration \" 5s\""},
      {"5s ", "unknown unit \"s \" in duration \"5s \""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
      {"1e3s", "unknown unit \"e\" in duration \"1e3s\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.msg) << c.in;
  }
}

// Once hours appear, every smaller field is printed even when it is zero ("1h0m0s"). A value below
// one second takes a single smaller unit with a fraction ("100ms", or 1.5 with the micro sign).
// The minimum prints one nanosecond more than the maximum, because int64 reaches one further on
// the negative side.
TEST(FormatDuration, CanonicalForm) {
  struct Case {
    int64_t ns;
    const char* out;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xC2\xB5s"},
      {100'000'000, "100ms"},
      {1'500'000'000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {9'900'000'000'000, "2h45m0s"},
      {-5'000'000'000, "-5s"},
      {3'600'000'000'000, "1h0m0s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  // Each value must print exactly as listed. The next loop then requires ParseDuration to read
  // back even the minimum, whose magnitude is one past int64's maximum.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(Duration(c.ns)), c.out) << c.ns;
  // The text form parses back to the same value.
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(FormatDuration(Duration(c.ns)))->count(), c.ns);
}

// Only the six listed spellings of each value are accepted. Mixed case such as "TrUe", surrounding
// space and words like "yes" or "on" are refused.
TEST(ParseBool, ExactWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t).value()) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(ParseBool(f).value()) << f;
  for (const char* bad : {"", "yes", "no", "on", "off", "TrUe", " true", "2"})
    EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

// Units are binary multiples, case-insensitive, may follow a space, and may be written with or
// without "i". So "16MB", "16 mib" and "16M" are all 16·2^20 = 16,777,216, and "unlimited" gives
// -1. A number of 16 digits is refused as invalid whatever its value, while 15 digits pass. "too
// large" appears only when a shorter number times its unit goes past 2^62; 2^32 GB is exactly
// 2^62. A fraction is refused with the unit message.
TEST(ParseByteSize, Table) {
  struct Case {
    const char* in;
    int64_t want;  // meaningful when msg is empty
    const char* msg;
  } cases[] = {
      {"16MB", 16777216, ""},
      {"16 mib", 16777216, ""},
      {"16M", 16777216, ""},
      {"  16m  ", 16777216, ""},
      {"1024", 1024, ""},
      {"5b", 5, ""},
      {"2K", 2048, ""},
      {"3gib", 3221225472, ""},
      {"unlimited", -1, ""},
      {"UNLIMITED", -1, ""},
      // The cap is 2^62 bytes: 4294967296GB is exactly that, one more gigabyte is too much.
      {"4194304GB", int64_t{1} << 52, ""},
      {"4294967296GB", int64_t{1} << 62, ""},
      {"4294967297GB", 0, "size \"4294967297GB\" too large"},
      {"4611686018427387904", 0, "invalid size \"4611686018427387904\""},
      {"4503599627370497k", 0, "invalid size \"4503599627370497k\""},
      {"1.5MB", 0, "invalid size unit in \"1.5MB\" (use B, KB, MB or GB)"},
      {"1234567890123456", 0, "invalid size \"1234567890123456\""},
      {"123456789012345", 123456789012345, ""},
      {"-5", 0, "invalid size \"-5\""},
      {"", 0, "invalid size \"\""},
      {" MB ", 0, "invalid size \"MB\""},
      {"10TB", 0, "invalid size unit in \"10TB\" (use B, KB, MB or GB)"},
  };
  for (const auto& c : cases) {
    auto r = ParseByteSize(c.in);
    // An empty msg marks a row that must parse.
    if (*c.msg == 0) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.msg) << c.in;
    }
  }
}

}  // namespace
}  // namespace vorn::base
