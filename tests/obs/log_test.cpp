/*
 * Tests the JSON line logger: level names and their parsing, UTC timestamps, string escaping,
 * number formats, With attributes, level filtering, a sink that logs from inside Write, and the
 * replaceable default logger. Most tests send records to a RecordingSink and compare each captured
 * write after splitLine cuts off the time value, which changes between runs. Each record is
 * expected to arrive as exactly one write that ends in a single newline. The Default tests replace
 * the process-wide logger with SetDefault, so later tests in the same process see that change.
 */
#include "obs/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/check.h"
#include "base/strings.h"
#include "recording_sink.h"

namespace vorn::obs {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;

// A level is a case-insensitive name plus an optional signed decimal step added to its base of
// debug -4, info 0, warn 4 or error 8; for example "error+1" is 8 + 1 = 9, "INFO-12" is 0 - 12 =
// -12, and leading zeros such as "info+02" are allowed.
TEST(ParseLevel, AcceptsNamesInAnyCaseWithSteps) {
  struct Case {
    std::string_view in;
    Level want;
  };
  const Case cases[] = {
      {"debug", -4}, {"info", 0},    {"warn", 4},      {"error", 8},         {"WARN", 4},
      {"Debug", -4}, {"iNfO", 0},    {"info+2", 2},    {"error+1", 9},       {"debug-2", -6},
      {"warn-0", 4}, {"info+02", 2}, {"INFO-12", -12}, {"error+1000", 1008},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.in);
    // ASSERT rather than EXPECT, because the next line dereferences got.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Rejected forms include surrounding whitespace, a sign with no digits, doubled or mixed signs,
// hex, fractions, trailing junk, unknown names and steps too large for an int.
TEST(ParseLevel, RejectsEverythingElse) {
  const std::string_view bad[] = {
      "verbose",         "trace", "warning", "",        "info ",   " info",    "info+",
      "info-",           "+2",    "info+-2", "info-+2", "info++2", "info+ 2",  "info+2x",
      "info+0x10",       "info2", "inf",     "info\n",  "debug_1", "info+1.5", "error+99999999999999999999",
      "info+9999999999",
  };
  for (auto s : bad) {
    auto got = ParseLevel(s);
    // gtest builds the message only on failure, which happens only when a value was accepted, so
    // *got is safe to read here.
    EXPECT_FALSE(got.has_value()) << "accepted " << base::Quote(s) << " as " << *got;
  }
  // The error message quotes the rejected input.
  EXPECT_EQ(ParseLevel("verbose").error().Message(), "unknown log level \"verbose\"");
}

// The name is the highest base level not above the value, and the step is the difference; for
// example -1 gives DEBUG+3 because -1 - (-4) = 3, and 7 gives WARN+3. At INT_MIN and INT_MAX the
// step (INT_MIN + 4, INT_MAX - 8) still fits in an int.
TEST(LevelString, NamesTheHighestLevelNotAboveWithAStep) {
  struct Case {
    Level in;
    std::string_view want;
  };
  const Case cases[] = {
      {LevelDebug, "DEBUG"},
      {LevelInfo, "INFO"},
      {LevelWarn, "WARN"},
      {LevelError, "ERROR"},
      {2, "INFO+2"},
      {9, "ERROR+1"},
      {-6, "DEBUG-2"},
      {-1, "DEBUG+3"},
      {3, "INFO+3"},
      {7, "WARN+3"},
      {1000, "ERROR+992"},
      {INT_MIN, "DEBUG-2147483644"},
      {INT_MAX, "ERROR+2147483639"},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelString(c.in), c.want) << c.in;
  // Every level from -20 to 20 must parse back to itself, so the names cover steps on both sides
  // of every base.
  for (Level l = -20; l <= 20; ++l) EXPECT_EQ(ParseLevel(LevelString(l)).value(), l);
}

// The fraction keeps at most nine digits with trailing zeros removed and is left out entirely when
// it is zero; for example, 120 ms becomes ".12" and 500 us becomes ".0005".
TEST(AppendLogTime, RFC3339InUTCWithTrailingZerosDropped) {
  using namespace std::chrono;
  // 2026-12-16T08:14:47Z
  const sys_seconds base = sys_days{2026y / December / 16} + 8h + 14min + 47s;
  struct Case {
    system_clock::time_point t;
    std::string_view want;
  };
  const Case cases[] = {
      {base + 123456789ns, "2026-12-16T08:14:47.123456789Z"},
      {base + 120ms, "2026-12-16T08:14:47.12Z"},
      {base + 1ns, "2026-12-16T08:14:47.000000001Z"},
      {base + 500us, "2026-12-16T08:14:47.0005Z"},
      {base, "2026-12-16T08:14:47Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999999ns, "2024-02-29T23:59:59.999999999Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // The "x" prefix checks that AppendLogTime appends to out rather than replacing it.
    std::string out = "x";
    AppendLogTime(out, c.t);
    EXPECT_EQ(out, fmt::format("x{}", c.want));
  }
}

// Splits one rendered line into its time value and the rest after the time member.
struct Line {
  std::string time;
  std::string rest;
};
// The time member must come first; rest starts at the comma after its closing quote. EXPECT is
// used because ASSERT cannot be used in a function that returns a value.
Line splitLine(const std::string& line) {
  const std::string head = "{\"time\":\"";
  EXPECT_EQ(line.substr(0, head.size()), head) << line;
  size_t end = line.find('"', head.size());
  EXPECT_NE(end, std::string::npos) << line;
  return {line.substr(head.size(), end - head.size()), line.substr(end + 1)};
}

// The rest of the single line that one Info call produced.
std::string logOnce(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  // A fresh sink on each call means exactly one write is expected.
  auto sink = std::make_shared<RecordingSink>();
  Logger(sink, LevelInfo).Info(msg, attrs);
  auto writes = sink->Writes();
  EXPECT_EQ(writes.size(), 1u);
  return writes.empty() ? "" : splitLine(writes[0]).rest;
}

// The attribute types cover unsigned 64-bit max with no sign, a Duration written as integer
// nanoseconds (1500 ms gives 1500000000), an Error written as its message, and an empty Error
// written as null.
TEST(Logger, WritesOneJSONLinePerRecordInOneWrite) {
  auto sink = std::make_shared<RecordingSink>();
  Logger log(sink, LevelInfo);
  log.Info("vorn started", {{"addr", ":8080"},
                            {"workers", 4},
                            {"bytes", uint64_t{18446744073709551615u}},
                            {"ratio", 0.25},
                            {"tls", false},
                            {"elapsed", base::Duration(1500ms)},
                            {"error", base::Error::New("dial tcp: refused")},
                            {"cause", base::Error()},
                            {"neg", -7L}});
  auto writes = sink->Writes();
  ASSERT_EQ(writes.size(), 1u);
  const std::string& line = writes[0];
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The only newline is the final byte, so a record cannot split across lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  Line parts = splitLine(line);
  // Any fraction has one to nine digits and ends in a nonzero digit, which matches the
  // trailing-zero rule tested above.
  EXPECT_TRUE(std::regex_match(parts.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
      << parts.time;
  EXPECT_EQ(parts.rest,
            R"(,"level":"INFO","msg":"vorn started","addr":":8080","workers":4,"bytes":18446744073709551615,)"
            R"("ratio":0.25,"tls":false,"elapsed":1500000000,"error":"dial tcp: refused","cause":null,"neg":-7})"
            "\n");
}

// Quotes, backslashes and control bytes are escaped, invalid UTF-8 becomes one replacement escape
// per bad byte, and the two line and paragraph separators are escaped; valid multibyte text, DEL
// and HTML characters pass unchanged.
TEST(Logger, EscapesStringsAsJSON) {
  struct Case {
    std::string_view in;
    std::string_view want;  // the JSON string literal
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
  };
  // Plain runs are scanned a word at a time: a byte that needs escaping is found at every
  // offset of a longer value, also right behind a plain word.
  const Case inner[] = {{"\"", R"(\")"},
                        {"\\", R"(\\)"},
                        {"\x1f", R"(\u001f)"},
                        {"\xff", R"(\ufffd)"},
                        {"\xe2\x80\xa8", R"(\u2028)"},
                        {"\x7f", "\x7f"},
                        {"\xc3\xa9", "\xc3\xa9"}};
  // Each special sequence sits after 0 to 19 'a' bytes and before 19 - at 'z' bytes, so it lands
  // at every alignment of a word-sized scan with the same amount of plain padding each time.
  for (const auto& c : inner) {
    for (size_t at = 0; at <= 19; ++at) {
      // Built by appending: g++ 12 warns falsely (-Wrestrict) on chains of string '+'.
      std::string in(at, 'a');
      in.append(c.in).append(19 - at, 'z');
      std::string want = "\"";
      want.append(at, 'a').append(c.want).append(19 - at, 'z').append("\"");
      EXPECT_EQ(logOnce("m", {{"k", in}}), R"(,"level":"INFO","msg":"m","k":)" + want + "}\n") << base::Quote(in);
    }
  }
  for (const auto& c : cases) {
    // The value is passed as the message first, then as both the key and the value of an
    // attribute.
    EXPECT_EQ(logOnce(c.in), R"(,"level":"INFO","msg":)" + std::string(c.want) + "}\n") << base::Quote(c.in);
    // Keys and string values take the same escaping.
    EXPECT_EQ(logOnce("m", {{c.in, c.in}}),
              R"(,"level":"INFO","msg":"m",)" + std::string(c.want) + ":" + std::string(c.want) + "}\n")
        << base::Quote(c.in);
  }
}

// Doubles use the shortest form that reads back exactly, in plain decimal up to 1e20 and down to
// 1e-6 and in exponent form beyond that. NaN and the infinities become JSON strings because JSON
// has no such numbers, and negative zero keeps its sign.
TEST(Logger, WritesNumbersInShortestForm) {
  struct Case {
    Attr attr;
    std::string_view want;
  };
  const Case cases[] = {
      {{"v", 0.1}, "0.1"},
      {{"v", 1.0 / 3}, "0.3333333333333333"},
      {{"v", 100.0}, "100"},
      {{"v", -2.5}, "-2.5"},
      {{"v", 0.0}, "0"},
      {{"v", -0.0}, "-0"},
      {{"v", 1e20}, "100000000000000000000"},
      {{"v", 1e21}, "1e+21"},
      {{"v", 0.000001}, "0.000001"},
      {{"v", 1.5e-7}, "1.5e-7"},
      {{"v", 1.7976931348623157e308}, "1.7976931348623157e+308"},
      {{"v", 5e-324}, "5e-324"},
      {{"v", std::numeric_limits<double>::quiet_NaN()}, R"("NaN")"},
      {{"v", std::numeric_limits<double>::infinity()}, R"("+Inf")"},
      {{"v", -std::numeric_limits<double>::infinity()}, R"("-Inf")"},
      {{"v", std::numeric_limits<long long>::min()}, "-9223372036854775808"},
      {{"v", std::numeric_limits<unsigned long long>::max()}, "18446744073709551615"},
      {{"v", base::Duration(-1)}, "-1"},
      {{"v", true}, "true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logOnce("m", {c.attr}), R"(,"level":"INFO","msg":"m","v":)" + std::string(c.want) + "}\n") << c.want;
  }
}

// The expected lines put attributes in this order: message, then attributes from each With from
// root to leaf, then the call's own attributes. Duplicate keys such as "n" are all written, and a
// parent logger never gains attributes from its children.
TEST(Logger, WithAttributesComeRightAfterMsgInOrder) {
  auto sink = std::make_shared<RecordingSink>();
  Logger root(sink, LevelInfo);
  std::string service = "orders";
  Logger svc = root.With({{"service", service}, {"n", 1}});
  service = "changed";  // With renders at once; later changes of the source do not show
  Logger route = svc.With({{"route", "orders/list"}});
  route.Warn("slow", {{"n", 2}});
  svc.Info("plain");
  root.Info("root");
  auto writes = sink->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(splitLine(writes[0]).rest,
            R"(,"level":"WARN","msg":"slow","service":"orders","n":1,"route":"orders/list","n":2})"
            "\n");
  EXPECT_EQ(splitLine(writes[1]).rest, R"(,"level":"INFO","msg":"plain","service":"orders","n":1})"
                                       "\n");
  EXPECT_EQ(splitLine(writes[2]).rest, R"(,"level":"INFO","msg":"root"})"
                                       "\n");
}

// The level comes at run time and is filtered like the fixed-level calls; the Debug record is
// dropped because the minimum is Info.
TEST(Logger, LogAttrsTakesAttributesChosenAtRunTime) {
  auto sink = std::make_shared<RecordingSink>();
  Logger l(sink, LevelInfo);
  std::vector<Attr> attrs{{"status", 200}};
  attrs.emplace_back("upstream", "10.0.0.1:80");
  l.LogAttrs(LevelWarn, "request", attrs);
  l.LogAttrs(LevelDebug, "hidden", attrs);
  auto writes = sink->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(splitLine(writes[0]).rest, R"(,"level":"WARN","msg":"request","status":200,"upstream":"10.0.0.1:80"})"
                                       "\n");
}

// Enabled is true from the minimum level upward, and a logger derived with With keeps its parent's
// minimum; ERROR+1 passes because 9 >= 4.
TEST(Logger, DropsRecordsBelowTheMinimumLevel) {
  auto sink = std::make_shared<RecordingSink>();
  Logger log = Logger(sink, LevelWarn).With({{"k", "v"}});
  EXPECT_FALSE(log.Enabled(LevelInfo));
  EXPECT_FALSE(log.Enabled(LevelWarn - 1));
  EXPECT_TRUE(log.Enabled(LevelWarn));
  log.Debug("d");
  log.Info("i");
  log.Log(LevelWarn - 1, "w-1");
  log.Warn("w");
  log.Log(LevelError + 1, "e+1");
  auto writes = sink->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(splitLine(writes[0]).rest, R"(,"level":"WARN","msg":"w","k":"v"})"
                                       "\n");
  EXPECT_EQ(splitLine(writes[1]).rest, R"(,"level":"ERROR+1","msg":"e+1","k":"v"})"
                                       "\n");

  // A default-constructed logger, Discard and a With on Discard are disabled at every level, and
  // calls on them must neither write nor fail.
  for (const Logger& off : {Logger(), Logger::Discard(), Logger::Discard().With({{"k", 1}})}) {
    EXPECT_FALSE(off.Enabled(LevelError));
    EXPECT_FALSE(off.Enabled(INT_MAX));
    off.Log(INT_MAX, "dropped");
    off.Error("dropped");
  }
}

// A sink that logs through another logger from inside Write, as a sink that reports its own
// trouble might: both lines must come out whole.
class LoggingSink final : public base::Writer {
 public:
  explicit LoggingSink(Logger inner) : inner_(std::move(inner)) {}
  // The inner Warn runs on the same thread while p still refers to the outer record, so the test
  // detects whether the inner record overwrites the outer one.
  base::Result<size_t> Write(std::string_view p) override {
    inner_.Warn("sink saw a line", {{"bytes", p.size()}});
    got_ = std::string(p);
    return p.size();
  }
  // Holds a copy of the outer line that outlives the Write call.
  std::string got_;

 private:
  Logger inner_;
};

TEST(Logger, ASinkThatLogsDoesNotCorruptTheLine) {
  auto inner = std::make_shared<RecordingSink>();
  auto outer = std::make_shared<LoggingSink>(Logger(inner, LevelInfo));
  std::string big(100000, 'x');  // larger than the kept per-thread buffer
  Logger(outer, LevelInfo).Info("outer", {{"big", big}});
  // The outer line arrives whole, including the 100000-byte value.
  EXPECT_EQ(splitLine(outer->got_).rest, R"(,"level":"INFO","msg":"outer","big":")" + big + "\"}\n");
  auto writes = inner->Writes();
  ASSERT_EQ(writes.size(), 1u);
  // The bytes attribute equals the full outer line length, which shows that the sink received the
  // outer record in a single write.
  EXPECT_EQ(splitLine(writes[0]).rest,
            R"(,"level":"WARN","msg":"sink saw a line","bytes":)" + std::to_string(outer->got_.size()) + "}\n");
}

// Runs f with standard error redirected to a temporary file and returns what was written.
template <typename F>
std::string captureStderr(F f) {
  // mkstemp replaces the six X characters and opens the file; the saved duplicate of descriptor 2
  // lets stderr be restored before the file is read back by path.
  char path[] = "/tmp/vorn-log-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  int saved = dup(2);
  dup2(fd, 2);
  f();
  dup2(saved, 2);
  close(saved);
  auto text = base::ReadFile(path);
  close(fd);
  unlink(path);
  // A failed read yields an empty string, which makes the caller's comparison fail.
  return text.value_or("");
}

// Default starts on stderr at Info, so the Debug record is absent. The logger is then swapped 200
// times while three threads log through it, alternating Info and Error minimums so that some ticks
// are dropped. Every write that gets through must still be one whole line.
TEST(Default, StartsOnStandardErrorAtInfoAndIsReplaceableFromAnyThread) {
  std::string err = captureStderr([] {
    Default().Debug("hidden");
    Default().Info("boot", {{"k", 1}});
  });
  EXPECT_EQ(splitLine(err).rest, R"(,"level":"INFO","msg":"boot","k":1})"
                                 "\n");

  auto sink = std::make_shared<RecordingSink>();
  SetDefault(Logger(sink, LevelInfo));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) Default().Info("tick");
    });
  }
  for (int i = 0; i < 200; ++i) SetDefault(Logger(sink, i % 2 == 0 ? LevelInfo : LevelError));
  // Restoring an Info logger after the readers stop makes "last" the final write.
  SetDefault(Logger(sink, LevelInfo));
  stop = true;
  for (auto& t : readers) t.join();
  Default().Info("last");
  auto writes = sink->Writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(splitLine(writes.back()).rest, R"(,"level":"INFO","msg":"last"})"
                                           "\n");
  for (const auto& w : writes) EXPECT_EQ(w.find('\n'), w.size() - 1);
}

// A broken VORN_BUG invariant is counted every time and logged once per call site, through
// the default logger, at error level with the "bug" key; the caller goes on.
TEST(Default, ReportsEachBrokenInvariantOncePerSite) {
#ifndef NDEBUG
  // In builds with NDEBUG the macro logs and returns instead, which is what this test checks.
  GTEST_SKIP() << "VORN_BUG aborts in debug builds";
#endif
  auto sink = std::make_shared<RecordingSink>();
  SetDefault(Logger(sink, LevelInfo));
  // Only the difference is compared, since earlier code may have counted bugs already.
  const uint64_t before = base::BugCount();
  int wentOn = 0;
  auto check = [&](int v) {
    VORN_BUG(v > 0, "v must be positive");
    ++wentOn;
  };
  // Only 0 and -1 break the condition, giving two counts at the first site. The third count comes
  // from the second site below, yet only one line is logged per site.
  for (int v : {1, 0, -1, 2}) check(v);
  // wentOn is 4 here, so this site fires once.
  VORN_BUG(wentOn == 0, "a second site");
  EXPECT_EQ(wentOn, 4);
  EXPECT_EQ(base::BugCount() - before, 3u);
  auto writes = sink->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[0].find(R"("level":"ERROR","msg":"invariant broken","bug":"v must be positive","where":")") !=
              std::string::npos)
      << writes[0];
  // The where value names this source file.
  EXPECT_TRUE(writes[0].find(R"(log_test.cpp:)") != std::string::npos) << writes[0];
  EXPECT_TRUE(writes[0].find(R"("condition":"v > 0"})") != std::string::npos) << writes[0];
  EXPECT_TRUE(writes[1].find(R"("bug":"a second site")") != std::string::npos) << writes[1];
}

}  // namespace
}  // namespace vorn::obs
