/*
 * Tests the trace and request identifiers: reading and re-emitting W3C traceparent headers with
 * strict lowercase hex, carrying tracestate, making root spans, the request-id character rules
 * with a ULID fallback, and the ULID shape and time prefix. Accepted spans are checked for the
 * parsed trace and parent ids and a fresh span id. Rejected input always falls back to a fresh
 * value rather than an error: a root span for a bad traceparent, a new ULID for a bad request id.
 */
#include "obs/ids.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vorn::obs {
namespace {

// Fixed non-zero ids in lowercase hex: 32 characters of trace id and 16 of parent id.
const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string kParent = "00f067aa0ba902b7";
// Joins the four fields with dashes; for version 00 that is 2 + 32 + 16 + 2 characters plus 3
// dashes, 55 in all.
std::string header(std::string_view version, std::string_view trace, std::string_view parent, std::string_view flags) {
  return std::string(version) + "-" + std::string(trace) + "-" + std::string(parent) + "-" + std::string(flags);
}

// Version 00 must be exactly 55 characters, while a higher version may carry more, but only after
// a dash as the 56th character. Uppercase hex in any field, version ff, all-zero ids, a missing
// dash, or a shortened trace id padded back to 55 characters (so the dashes land in the wrong
// places) are all refused. Flags ff are kept as given.
TEST(ParseTraceparent, AcceptanceRules) {
  const std::string v00 = header("00", kTrace, kParent, "01");
  ASSERT_EQ(v00.size(), 55u);
  struct Case {
    std::string name, text;
    bool accepted;
  };
  std::string upperTrace = kTrace;
  upperTrace[1] = 'B';
  std::string upperParent = kParent;
  upperParent[15] = 'B';
  const Case cases[] = {
      {"v00 exact", v00, true},
      {"v00 one extra char", v00 + "-", false},
      {"v00 extra field", v00 + "-abc", false},
      {"54 chars", v00.substr(0, 54), false},
      {"empty", "", false},
      {"upper hex in trace id", header("00", upperTrace, kParent, "01"), false},
      {"upper hex in parent id", header("00", kTrace, upperParent, "01"), false},
      {"upper hex in flags", header("00", kTrace, kParent, "0A"), false},
      {"upper hex in version", header("0A", kTrace, kParent, "01"), false},
      {"non-hex version", header("0g", kTrace, kParent, "01"), false},
      {"v01 55 chars", header("01", kTrace, kParent, "01"), true},
      {"v01 with extra field", header("01", kTrace, kParent, "01") + "-whatever follows", true},
      {"v01 56 chars ending in dash", header("01", kTrace, kParent, "01") + "-", true},
      {"v01 56th char not dash", header("01", kTrace, kParent, "01") + "x", false},
      {"v01 56th char space", header("01", kTrace, kParent, "01") + " -x", false},
      {"version ff", header("ff", kTrace, kParent, "01"), false},
      {"zero trace id", header("00", std::string(32, '0'), kParent, "01"), false},
      {"zero parent id", header("00", kTrace, std::string(16, '0'), "01"), false},
      {"dash 1 missing", "00_" + v00.substr(3), false},
      {"dash 2 missing", v00.substr(0, 35) + "_" + v00.substr(36), false},
      {"dash 3 missing", v00.substr(0, 52) + "_" + v00.substr(53), false},
      {"short trace id shifted", header("00", kTrace.substr(1), kParent, "01") + "0", false},
      {"flags ff kept", header("00", kTrace, kParent, "ff"), true},
  };
  for (const auto& c : cases) {
    std::optional<Span> s = ParseTraceparent(c.text);
    EXPECT_EQ(s.has_value(), c.accepted) << c.name << ": " << c.text;
    // Each accepted header must yield the given trace and parent ids, a fresh non-zero span id,
    // and no tracestate.
    if (s) {
      EXPECT_EQ(s->TraceIDString(), kTrace) << c.name;
      EXPECT_EQ(s->ParentIDString(), kParent) << c.name;
      EXPECT_NE(s->SpanIDString(), std::string(16, '0')) << c.name;
      EXPECT_TRUE(s->State.empty());
    }
  }
}

// The outgoing header is always version 00 and 55 characters long, even for a version 01 input,
// keeps the trace id and flags, and carries the new span id in the parent position, so it never
// equals the input.
TEST(ParseTraceparent, OutgoingHeaderKeepsTraceAndFlagsWithNewSpan) {
  for (std::string_view flags : {"00", "01", "03", "ff"}) {
    const std::string in = header("01", kTrace, kParent, flags);
    std::optional<Span> s = ParseTraceparent(in);
    ASSERT_TRUE(s);
    const std::string out = s->Traceparent();
    EXPECT_EQ(out.size(), 55u);
    EXPECT_EQ(out, header("00", kTrace, s->SpanIDString(), flags));
    EXPECT_NE(out, in);
    EXPECT_NE(s->SpanIDString(), kParent);
    EXPECT_TRUE(ParseTraceparent(out));  // our own header reads back
  }
}

// A root span has flags 0x01 and no parent id, and two roots share neither trace nor span id.
TEST(Span, RootSpan) {
  Span a = NewRootSpan(), b = NewRootSpan();
  EXPECT_EQ(a.Flags, 0x01);
  EXPECT_TRUE(a.IsRoot());
  EXPECT_EQ(a.ParentIDString(), "");
  EXPECT_EQ(a.TraceIDString().size(), 32u);
  EXPECT_EQ(a.SpanIDString().size(), 16u);
  EXPECT_NE(a.TraceIDString(), b.TraceIDString());
  EXPECT_NE(a.SpanIDString(), b.SpanIDString());
  const std::string tp = a.Traceparent();
  EXPECT_EQ(tp, "00-" + a.TraceIDString() + "-" + a.SpanIDString() + "-01");
}

// A tracestate of up to 512 bytes is kept and one of 513 is dropped. A traceparent that fails to
// parse turns the span into a root and discards any tracestate sent with it.
TEST(Span, IncomingSpanTracestate) {
  const std::string tp = header("00", kTrace, kParent, "01");
  EXPECT_EQ(IncomingSpan(tp, "congo=t61rcWkgMzE").State, "congo=t61rcWkgMzE");
  EXPECT_EQ(IncomingSpan(tp, std::string(512, 'a')).State.size(), 512u);
  Span big = IncomingSpan(tp, std::string(513, 'a'));  // dropped, but the parent still applies
  EXPECT_EQ(big.State, "");
  EXPECT_EQ(big.ParentIDString(), kParent);
  Span root = IncomingSpan("garbage", "congo=t61rcWkgMzE");  // state of a rejected trace is discarded
  EXPECT_TRUE(root.IsRoot());
  EXPECT_EQ(root.State, "");
  EXPECT_EQ(root.Flags, 0x01);
}

// Exactly two characters per output byte: odd length, one character too many, uppercase, or a
// space all fail.
TEST(DecodeHex, StrictLowercase) {
  uint8_t b[2];
  EXPECT_TRUE(decodeHex(b, "0aff"));
  EXPECT_EQ(b[0], 0x0a);
  EXPECT_EQ(b[1], 0xff);
  EXPECT_FALSE(decodeHex(b, "0aFF"));
  EXPECT_FALSE(decodeHex(b, "0af"));
  EXPECT_FALSE(decodeHex(b, "0aff0"));
  EXPECT_FALSE(decodeHex(b, "0a f"));
}

// Ids of 1 to 64 characters made of letters, digits and characters such as '-', '_' and '.' are
// kept as given. Anything else, including empty, a space, '/', ':', '+', non-ASCII bytes or an
// embedded NUL, is replaced by a fresh ULID of kULIDLen characters.
TEST(RequestID, Acceptance) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"abc-DEF_123.x", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"a", true},
      {"", false},
      {"has space", false},
      {"a/b", false},
      {"a:b", false},
      {"a+b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidRequestID(c.id), c.valid) << c.id;
    std::string got = IncomingRequestID(c.id);
    if (c.valid) {
      EXPECT_EQ(got, c.id);
    } else {
      EXPECT_EQ(got.size(), kULIDLen) << c.id;
    }
  }
}

TEST(ULID, ShapeAlphabetAndTimePrefix) {
  // The 32-symbol alphabet without I, L, O or U; each character stands for 5 bits.
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  auto msBefore =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::set<std::string> seen;
  std::string prev;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewULID();
    ASSERT_EQ(id.size(), 26u);
    // Ten characters hold 50 bits but the millisecond time uses 48, so the first character carries
    // only 3 bits and is at most '7'.
    EXPECT_LE(id[0], '7');
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
    EXPECT_TRUE(ValidRequestID(id));
    // prev is empty on the first pass, so that comparison is against an empty prefix and always
    // holds.
    EXPECT_GE(id.substr(0, 10), prev.substr(0, std::min<size_t>(prev.size(), 10)));  // time never goes back
    seen.insert(id);
    prev = id;
  }
  // All 1000 ids must be distinct, so the random part differs even within one millisecond.
  EXPECT_EQ(seen.size(), 1000u);

  // The first 10 characters are the millisecond time: decode and compare with the clock.
  uint64_t t = 0;
  // Decodes most significant character first, shifting in 5 bits per character.
  for (char c : prev.substr(0, 10)) t = t << 5 | alphabet.find(c);
  auto msAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_GE(t, static_cast<uint64_t>(msBefore));
  EXPECT_LE(t, static_cast<uint64_t>(msAfter));

  // Two ids of the same millisecond share their time prefix (retry across a tick).
  for (int tries = 0; tries < 100; ++tries) {
    std::string a = NewULID(), b = NewULID();
    auto again = NewULID();
    if (a.substr(0, 10) == again.substr(0, 10)) {
      EXPECT_EQ(a.substr(0, 10), b.substr(0, 10));
      EXPECT_NE(a.substr(10), b.substr(10));
      break;
    }
  }
}

}  // namespace
}  // namespace vorn::obs
