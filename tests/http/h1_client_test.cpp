/*
 * Tests the HTTP/1.1 client side of the protocol. AppendRequestHead serialises a request head from
 * a method, target, host, Header and RequestFraming. FindResponseHeadEnd finds where a response
 * head ends in a growing buffer, under a byte limit. ParseResponseHead fills a ResponseHead with
 * the status, fields, body framing and keep-alive decision. ChunkedDecoder and ParseFieldBlock
 * then read a chunked body and its trailers from the bytes after the head. Each call site makes
 * its own HeadScan for the head it scans, and the parse helper chains the scan and the parse so
 * that most cases exercise both.
 */
#include "http/h1_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::http::h1 {
namespace {

using namespace std::string_literals;

// Host always comes first, then the fields in insertion order with repeated names kept, then the
// single framing line. Content-Length, Transfer-Encoding and Host found in the Header are dropped
// in favour of the arguments. An empty value is still written as "Name: " with its trailing space.
TEST(H1RequestHead, WritesEachFraming) {
  Header fields;
  fields.Add("Accept", "*/*");
  fields.Add("X-Forwarded-For", "192.0.2.1");
  fields.Add("X-Forwarded-For", "198.51.100.7");
  fields.Add("Content-Length", "99");       // the framing argument decides
  fields.Add("Transfer-Encoding", "gzip");  // likewise
  fields.Add("Host", "ignored.example");    // the host argument decides
  fields.Add("X-Empty", "");
  // Every case shares this block, so the cases differ only in the request line and the framing
  // line. NoBody adds no framing line, Length(n) adds "Content-Length: n" even when n is 0, and
  // Chunked adds "Transfer-Encoding: chunked".
  const std::string common =
      "Host: api.internal:8080\r\nAccept: */*\r\nX-Forwarded-For: 192.0.2.1\r\n"
      "X-Forwarded-For: 198.51.100.7\r\nX-Empty: \r\n";
  struct {
    RequestFraming framing;
    std::string method, want;
  } cases[] = {
      {RequestFraming::NoBody(), "GET", "GET /v1/users?id=7 HTTP/1.1\r\n" + common + "\r\n"},
      {RequestFraming::Length(0), "POST", "POST /v1/users?id=7 HTTP/1.1\r\n" + common + "Content-Length: 0\r\n\r\n"},
      {RequestFraming::Length(1234567), "PUT",
       "PUT /v1/users?id=7 HTTP/1.1\r\n" + common + "Content-Length: 1234567\r\n\r\n"},
      {RequestFraming::Chunked(), "POST",
       "POST /v1/users?id=7 HTTP/1.1\r\n" + common + "Transfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string out = "previous";  // appends, keeps what is there
    // The same fields are used for every case and yield the same common block each time, so the
    // call leaves the Header as it found it.
    ASSERT_TRUE(AppendRequestHead(out, c.method, "/v1/users?id=7", "api.internal:8080", fields, c.framing));
    EXPECT_EQ(out, "previous" + c.want);
  }
}

// Each case plants one bad item that could end a line early in the written head: a CR, LF or NUL
// in a value, a space, CRLF or nothing as a name, a space in the method or target, an empty
// target, or CRLF in the host. The message quotes the item with CR and LF escaped as \r\n.
TEST(H1RequestHead, RefusesWhatWouldSplitTheHead) {
  struct {
    std::string method, target, host, name, value, wantErr;
  } cases[] = {
      {"GET", "/", "h", "X-A", "a\r\nX-Injected: 1", "invalid header field value for \"X-A\""},
      {"GET", "/", "h", "X-A", "a\nb", "invalid header field value for \"X-A\""},
      {"GET", "/", "h", "X-A", std::string("a\0b", 3), "invalid header field value for \"X-A\""},
      {"GET", "/", "h", "X-A", "a\rb", "invalid header field value for \"X-A\""},
      {"GET", "/", "h", "Bad Name", "v", "invalid header field name \"Bad Name\""},
      {"GET", "/", "h", "Bad\r\nName", "v", "invalid header field name \"Bad\\r\\nName\""},
      {"GET", "/", "h", "", "v", "invalid header field name \"\""},
      {"GE T", "/", "h", "X-A", "v", "invalid method \"GE T\""},
      {"GET", "/a b", "h", "X-A", "v", "invalid request target \"/a b\""},
      {"GET", "", "h", "X-A", "v", "invalid request target \"\""},
      {"GET", "/", "h\r\nX: 1", "X-A", "v", "invalid Host \"h\\r\\nX: 1\""},
  };
  for (const auto& c : cases) {
    // Accept is valid and comes before the bad field, yet nothing of it may reach out when the
    // call fails.
    Header fields;
    fields.Add("Accept", "*/*");
    fields.MutableFields().push_back({c.name, c.value});  // names as stored, not canonicalised
    std::string out = "keep";
    auto st = AppendRequestHead(out, c.method, c.target, c.host, fields, RequestFraming::Length(1));
    ASSERT_FALSE(st) << c.wantErr;
    EXPECT_EQ(st.error().Message(), c.wantErr);
    EXPECT_EQ(out, "keep");  // nothing half-written
  }
  // Other control bytes and obs-text are the upstream's to judge; tabs are ordinary.
  Header fields;
  // The value holds HTAB, 0x01 and 0xff, none of them CR, LF or NUL, so it is written as given. An
  // empty host and the target "*" are accepted as well, giving "Host: " with nothing after it.
  fields.Add("X-A", "a\tb\x01\xff");
  std::string out;
  EXPECT_TRUE(AppendRequestHead(out, "GET", "*", "", fields, RequestFraming::NoBody()));
  EXPECT_EQ(out, "GET * HTTP/1.1\r\nHost: \r\nX-A: a\tb\x01\xff\r\n\r\n");
}

// Finds and parses a complete head; the message of the refusal, or "" when accepted.
std::string parse(std::string_view head, ResponseHead& h, bool headRequest = false) {
  HeadScan scan;
  // 64 << 10 is 65536 bytes, far above every head in these tests, so a refusal from the scan here
  // concerns the bytes, not the size.
  auto n = FindResponseHeadEnd(head, scan, 64 << 10);
  if (!n) return n.error().Message();
  // Each test head ends exactly at its blank line, so the end found must be the whole string; a
  // smaller value would mean the scan stopped early.
  EXPECT_EQ(*n, head.size()) << head;
  auto st = ParseResponseHead(head.substr(0, *n), headRequest, h);
  if (!st) {
    // Every refusal from the parse must be classed as ErrMalformedResponse, whatever its message
    // says.
    EXPECT_TRUE(base::Is(st.error(), ErrMalformedResponse())) << st.error().Message();
    return st.error().Message();
  }
  return "";
}

TEST(H1ResponseHead, FramingAndConnection) {
  constexpr auto none = BodyFraming::none, length = BodyFraming::length, chunked = BodyFraming::chunked,
                 close = BodyFraming::close;
  // Each row gives the head, whether it answers a HEAD request, and the expected framing, content
  // length and keep-alive. contentLength stays -1 without a Content-Length field, and it keeps a
  // declared length even where the framing is none, as in the 304 and HEAD rows.
  struct {
    std::string head;
    bool headRequest;
    BodyFraming framing;
    int64_t contentLength;
    bool keepAlive;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", false, length, 12, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, length, 0, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5, 5\r\n\r\n", false, length, 5, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, chunked, -1, true},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n", false, chunked, -1, true},
      {"HTTP/1.1 200 OK\r\n\r\n", false, close, -1, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n", false, length, 3, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: X-Trace, Close\r\n\r\n", false, length, 3, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", false, length, 3, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: Keep-Alive\r\n\r\n", false, length, 3, true},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", false, close, -1, false},
      // No body whatever the fields say: 1xx, 204, 304, the answer to HEAD.
      {"HTTP/1.1 100 Continue\r\n\r\n", false, none, -1, true},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", false, none, -1, true},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, none, -1, true},
      {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", false, none, -1, true},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 500\r\n\r\n", false, none, 500, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", true, none, 500, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, none, -1, true},
      {"HTTP/1.1 200 OK\r\n\r\n", true, none, -1, true},  // nothing to read until close
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false, none, -1, false},
  };
  // In HTTP/1.1 the connection stays open unless a Connection token is close, in any case and
  // anywhere in the list. In HTTP/1.0 it stays open only with a keep-alive token, and a body read
  // until close turns keep-alive off even then. Repeated or listed Content-Length values pass only
  // when they all agree: 5 and "5, 5" give 5.
  for (const auto& c : cases) {
    ResponseHead h;
    ASSERT_EQ(parse(c.head, h, c.headRequest), "") << c.head;
    EXPECT_EQ(h.framing, c.framing) << c.head;
    EXPECT_EQ(h.contentLength, c.contentLength) << c.head;
    EXPECT_EQ(h.keepAlive, c.keepAlive) << c.head;
  }
  // A body under any coding but a lone "chunked" would reach the client still coded with
  // nothing saying so: refused.
  for (std::string bad : {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\ntransfer-encoding: CHUNKED\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"}) {
    // Gzip alone, before chunked or after it, and in one field or across two, all produce this one
    // message.
    ResponseHead h;
    EXPECT_EQ(parse(bad, h, false), "malformed HTTP response: unsupported transfer coding") << bad;
  }
}

TEST(H1ResponseHead, KeepsStatusReasonAndFields) {
  ResponseHead h;
  const std::string head =
      "HTTP/1.1 404 Not  Found\r\nContent-Type:  text/plain \r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
      "Connection: keep-alive, X-Secret\r\nContent-Length: 9\r\n\r\n";
  // Five fields are kept, so Connection and Content-Length stay in fields next to the two
  // Set-Cookie lines, which keep their order. connTokens keep the case the upstream sent.
  ASSERT_EQ(parse(head, h), "");
  EXPECT_EQ(h.minor, 1);
  EXPECT_EQ(h.status, 404);
  // Only the single SP after the code separates the reason, so the inner double space survives.
  EXPECT_EQ(h.reason, "Not  Found");
  ASSERT_EQ(h.fields.size(), 5u);
  EXPECT_EQ(h.fields[0].name, "Content-Type");
  // The extra leading space and the trailing space are trimmed from the value.
  EXPECT_EQ(h.fields[0].value, "text/plain");
  EXPECT_EQ(h.fields[2].value, "b=2");
  EXPECT_EQ(h.connTokens, (std::vector<std::string_view>{"keep-alive", "X-Secret"}));
  EXPECT_TRUE(h.connKeepAlive);
  EXPECT_TRUE(h.upgrade.empty());

  // The SP after the code is still present and the reason after it is empty; compare "HTTP/1.1
  // 200" with no SP, refused below.
  ASSERT_EQ(parse("HTTP/1.1 200 \r\n\r\n", h), "");  // empty reason
  EXPECT_EQ(h.reason, "");
  ASSERT_EQ(parse("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n", h), "");
  EXPECT_EQ(h.upgrade, "websocket");
  EXPECT_TRUE(h.connUpgrade);
  ASSERT_EQ(parse("HTTP/1.1 200 OK\r\nUpgrade: h2c\r\nContent-Length: 0\r\n\r\n", h), "");
  EXPECT_TRUE(h.upgrade.empty());  // only a 101 switches

  // A reused head forgets the previous response.
  ASSERT_EQ(parse("HTTP/1.0 500 Internal Server Error\r\n\r\n", h), "");
  // The same h is parsed into again, and every member checked here reflects only the 1.0 500 head.
  EXPECT_EQ(h.minor, 0);
  EXPECT_TRUE(h.fields.empty());
  EXPECT_TRUE(h.connTokens.empty());
  EXPECT_FALSE(h.connKeepAlive);
}

TEST(H1ResponseHead, RefusesMalformedHeads) {
  struct {
    // Each expected text follows the "malformed HTTP response: " prefix. The status line must be
    // exactly upper-case "HTTP/1.0" or "HTTP/1.1", then one SP, three digits and an SP. Unlike the
    // request parser, a leading CRLF is refused. 099 and 600 have the right shape but fall outside
    // the valid range, so they get a different message.
    std::string head, wantErr;
  } cases[] = {
      {"HTTP/1.1 200\r\n\r\n", "malformed status line"},  // the SP before the reason is required
      {"HTTP/1.1  200 OK\r\n\r\n", "malformed status line"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed status line"},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed status line"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed status line"},
      {"HTTP/2.0 200 OK\r\n\r\n", "malformed status line"},
      {"HTTP/1.1\t200 OK\r\n\r\n", "malformed status line"},
      {"http/1.1 200 OK\r\n\r\n", "malformed status line"},
      {"HTTP/1.10 200 OK\r\n\r\n", "malformed status line"},
      {"ICY 200 OK\r\n\r\n", "malformed status line"},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", "malformed status line"},
      {"HTTP/1.1 099 Low\r\n\r\n", "invalid status code"},
      {"HTTP/1.1 600 High\r\n\r\n", "invalid status code"},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", "invalid reason phrase"},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n  folded\r\n\r\n", "obsolete line folding"},
      {"HTTP/1.1 200 OK\r\nX-A : 1\r\n\r\n", "invalid header name"},
      {"HTTP/1.1 200 OK\r\nX(A): 1\r\n\r\n", "invalid header name"},
      {"HTTP/1.1 200 OK\r\n: 1\r\n\r\n", "empty header name"},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "malformed header line"},
      {"HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n", "invalid header value"},
      {"HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n"s, "invalid header value"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "invalid Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\n", "invalid Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "invalid Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", "invalid Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", "invalid Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", "invalid Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234567890123456789\r\n\r\n", "invalid Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       "both Transfer-Encoding and Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n",
       "both Transfer-Encoding and Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", "chunked applied more than once"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "chunked applied more than once"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\n\r\n", "empty Transfer-Encoding"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "Transfer-Encoding in an HTTP/1.0 response"},
      {"HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n", "bare LF in response head"},
      {"HTTP/1.1 200 OK\r\nX-A: 1\n\r\n", "bare LF in response head"},
  };
  for (const auto& c : cases) {
    ResponseHead h;
    EXPECT_EQ(parse(c.head, h), "malformed HTTP response: " + c.wantErr) << c.head;
  }
}

TEST(H1ResponseHead, SizeLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100, 'x') + "\r\n\r\n";
  // Hands over growing prefixes of buf, piece bytes more each time, through one HeadScan, as a
  // connection would after each read. It stops at the first error, at the first non-zero end, or
  // once the whole buffer has been seen.
  auto find = [&](std::string_view buf, size_t limit, size_t piece) -> base::Result<size_t> {
    HeadScan scan;
    // The head is 17 + 7 + 100 + 4 = 128 bytes, so a piece of 7 gives prefixes of 7, 14, ..., 126
    // and then 128, while a piece of 1000 gives all 128 bytes at once.
    for (size_t avail = std::min(piece, buf.size());; avail = std::min(buf.size(), avail + piece)) {
      auto n = FindResponseHeadEnd(buf.substr(0, avail), scan, limit);
      if (!n || *n > 0 || avail == buf.size()) return n;
    }
  };
  for (size_t piece : {1, 7, 1000}) {
    // With a limit of exactly 128, a head whose blank line ends on the last allowed byte is
    // accepted.
    auto n = find(head, head.size(), piece);  // exactly at the limit
    ASSERT_TRUE(n) << piece;
    EXPECT_EQ(*n, head.size());
    // The buffer now exceeds the limit, but only the head counts against it, so the end is still
    // 128.
    n = find(head + "body after the head", head.size(), piece);  // the body is not the head's
    ASSERT_TRUE(n) << piece;
    EXPECT_EQ(*n, head.size());
    // A limit of 127 fails with ErrResponseHeadTooLarge, a kind of error kept apart from
    // ErrMalformedResponse.
    n = find(head, head.size() - 1, piece);
    ASSERT_FALSE(n) << piece;
    EXPECT_TRUE(base::Is(n.error(), ErrResponseHeadTooLarge())) << n.error().Message();
    EXPECT_FALSE(base::Is(n.error(), ErrMalformedResponse()));
  }
  // Still incomplete within the limit: more bytes are needed, no error yet.
  HeadScan scan;
  // Fifty of the 128 bytes hold no blank line and stay under the limit, so the result is 0,
  // meaning more bytes are needed.
  auto n = FindResponseHeadEnd(std::string_view(head).substr(0, 50), scan, head.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // A buffer filled to the limit without the blank line is refused at once, without waiting
  // for a byte the caller's buffer has no room for.
  n = FindResponseHeadEnd(std::string_view(head).substr(0, head.size() - 1), scan, head.size() - 1);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrResponseHeadTooLarge()));
}

// A chunked response body with trailers, decoded from the bytes after the head.
TEST(H1ResponseHead, ChunkedBodyWithTrailers) {
  // The wire holds the head, chunks of 5 and 6 bytes (the second with an extension), a zero chunk
  // with two trailer fields, and then a second response that must stay unread.
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Checksum: abc\r\nContent-Length: 11\r\n\r\n"
      "HTTP/1.1 204 No Content\r\n\r\n";  // the next response on the connection
  HeadScan scan;
  // The end returned is the offset where the chunked body starts.
  auto n = FindResponseHeadEnd(wire, scan, 64 << 10);
  ASSERT_TRUE(n);
  ResponseHead h;
  ASSERT_TRUE(ParseResponseHead(std::string_view(wire).substr(0, *n), false, h));
  ASSERT_EQ(h.framing, BodyFraming::chunked);

  std::string_view in = std::string_view(wire).substr(*n);
  ChunkedDecoder d;
  std::string body;
  while (!d.Done()) {
    auto s = d.Next(in, 4, 1024);
    ASSERT_TRUE(s);
    // The whole response is present from the start, so no step should ask for more input.
    ASSERT_FALSE(s->needMore);
    body += s->data;
    // Dropping the consumed bytes makes the next call start after them; when the decoder reports
    // Done, in holds only what follows the body.
    in.remove_prefix(s->consumed);
  }
  EXPECT_EQ(body, "hello world");
  std::vector<FieldView> trailers;
  HeadError err;
  // TrailerBlock gives the raw trailer lines, which ParseFieldBlock splits into fields, reporting
  // any refusal through err.
  ASSERT_TRUE(ParseFieldBlock(d.TrailerBlock(), trailers, err));
  ASSERT_EQ(trailers.size(), 1u);  // framing fields are dropped from trailers
  EXPECT_EQ(trailers[0].name, "X-Checksum");
  EXPECT_EQ(trailers[0].value, "abc");
  // The decoder stops right after the final CRLF of the trailers, leaving the pipelined 204
  // response untouched.
  EXPECT_EQ(in, "HTTP/1.1 204 No Content\r\n\r\n");
}

}  // namespace
}  // namespace vorn::http::h1
