/*
 * Tests the server side of HTTP/1. FindHeadEnd and ParseRequestHead turn raw bytes into a
 * RequestHead whose views point into the input. BuildRequest turns that head into a Request with
 * its path, query, host and headers. ChunkedDecoder reads a request body fed in pieces, and
 * AppendResponseHead and DetectContentType shape the response. The parse helper reports a scan
 * failure as 400 and a parse refusal as HeadError::status, so the refusal table compares statuses
 * rather than messages.
 */
#include "http/h1_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::http::h1 {
namespace {

// Parses a complete head; returns the refusal status (0 when accepted). The views in `h`
// point into `head`.
int parse(std::string_view head, RequestHead& h) {
  HeadScan scan;
  auto n = FindHeadEnd(head, scan);
  // A scan error, such as a bare LF caught while searching for the end, carries no status of its
  // own and is counted as 400.
  if (!n) return 400;
  EXPECT_EQ(*n, head.size()) << head;
  HeadError err;
  // err.status holds the status the parser chose; the cases below expect 400, 417 or 505.
  if (!ParseRequestHead(head.substr(0, *n), h, err)) return err.status;
  return 0;
}

TEST(H1Head, AcceptsWellFormedHeads) {
  RequestHead h;
  // "x-b:" with nothing after the colon gives an empty value, and the two Cookie lines stay
  // separate fields.
  ASSERT_EQ(
      parse("GET /a?b=1 HTTP/1.1\r\nHost: example.com\r\nX-A:  v 1 \r\nx-b:\r\nCookie: a\r\nCookie: b\r\n\r\n", h), 0);
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.target, "/a?b=1");
  EXPECT_EQ(h.minor, 1);
  EXPECT_EQ(h.host, "example.com");
  ASSERT_EQ(h.fields.size(), 4u);  // Host is kept apart
  EXPECT_EQ(h.fields[0].name, "X-A");
  EXPECT_EQ(h.fields[0].value, "v 1");  // surrounding white space trimmed, inner kept
  EXPECT_EQ(h.fields[1].value, "");
  // -1 means the head had no Content-Length.
  EXPECT_EQ(h.contentLength, -1);

  ASSERT_EQ(parse("\r\n\r\nPOST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0012\r\n\r\n", h), 0);  // leading CRLFs
  // The value "0012" reads as decimal 12, with the leading zeros accepted.
  EXPECT_EQ(h.contentLength, 12);
  ASSERT_EQ(parse("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", h), 0);
  // The chunked coding is matched regardless of case.
  EXPECT_TRUE(h.chunked);
  ASSERT_EQ(parse("GET / HTTP/1.0\r\nConnection: Keep-Alive, X-Foo\r\n\r\n", h), 0);  // no Host needed
  EXPECT_EQ(h.minor, 0);
  EXPECT_TRUE(h.connKeepAlive);
  // The Keep-Alive token is matched regardless of case, and both tokens stay in connTokens.
  EXPECT_EQ(h.connTokens.size(), 2u);
  ASSERT_EQ(parse("GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nConnection: close\r\n\r\n", h), 0);
  EXPECT_TRUE(h.expectContinue);
  // With Host kept apart and Expect consumed, the one remaining field is Connection itself.
  EXPECT_TRUE(h.connClose);
  EXPECT_EQ(h.fields.size(), 1u);  // Expect is handled here, not passed on
  ASSERT_EQ(parse("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", h), 0);
  EXPECT_TRUE(h.connUpgrade);
  EXPECT_EQ(h.upgrade, "websocket");
  ASSERT_EQ(parse("GET / HTTP/1.1\r\nHost: h\r\nX-Bin: caf\xc3\xa9\tx\r\n\r\n", h), 0);  // obs-text and HTAB
  // The same past the first eight bytes of a value (scanned a word at a time).
  ASSERT_EQ(parse("GET / HTTP/1.1\r\nHost: h\r\nX-Bin: 0123456789 caf\xc3\xa9\tx 0123456789\r\n\r\n", h), 0);
  // The obs-text and HTAB in the middle of a value longer than one word come through unchanged.
  EXPECT_EQ(h.fields[0].value, "0123456789 caf\xc3\xa9\tx 0123456789");
}

TEST(H1Head, RefusesMalformedHeads) {
  struct tc {
    const char* name;
    std::string head;
    int status;
  };
  // Most refusals are 400. HTTP/2.0 gets 505, while the malformed token "http/1.1" gets 400, and
  // an unknown Expect gets 417. Two identical Host fields are still refused. In "control in a
  // later word", bytes 8 to 15 of the value hold both an allowed HTAB and the 0x01, so one word
  // must tell them apart. In "DEL in the tail", the 18-byte value fills two words and leaves "q"
  // and DEL for the tail.
  const std::vector<tc> cases = {
      {"lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"no target", "GET HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"trailing text", "GET / HTTP/1.1 x\r\nHost: h\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"control in target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"Host with space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\tb\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost: h\r\nX : a\r\n\r\n", 400},
      {"empty name", "GET / HTTP/1.1\r\nHost: h\r\n: a\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nHost: h\r\nX-A\r\n\r\n", 400},
      {"bad name char", "GET / HTTP/1.1\r\nHost: h\r\nX/A: 1\r\n\r\n", 400},
      {"CR in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", 400},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 35), 400},
      {"DEL in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", 400},
      // Long values are scanned a word at a time: a bad byte in a later word, and in the tail.
      {"control in a later word", "GET / HTTP/1.1\r\nHost: h\r\nX: abcdefgh\tijklmn\x01opqrstuvwxyz\r\n\r\n", 400},
      {"DEL in the tail", "GET / HTTP/1.1\r\nHost: h\r\nX: abcdefghijklmnopq\x7f\r\n\r\n", 400},
      {"CL and TE", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"TE and CL", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n", 400},
      {"two CL", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", 400},
      {"CL list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1,1\r\n\r\n", 400},
      {"CL negative", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"CL empty", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", 400},
      {"CL huge", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"TE gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"TE chunked first", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"TE gzip, chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"TE chunked twice",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"TE empty", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\n\r\n", 400},
      {"TE on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"unknown Expect", "GET / HTTP/1.1\r\nHost: h\r\nExpect: x\r\n\r\n", 417},
      {"bare LF", "GET / HTTP/1.1\r\nHost: h\nX: 1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RequestHead h;
    EXPECT_EQ(parse(c.head, h), c.status) << c.name;
  }
}

TEST(H1Head, FindsTheEndAcrossReads) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /next";
  HeadScan scan;
  size_t found = 0;
  // Each call sees the whole prefix again but shares one scan, and the loop stops at the first
  // non-zero end.
  for (size_t n = 1; n <= head.size() && found == 0; n++) {  // one more byte per read
    auto r = FindHeadEnd(std::string_view(head).substr(0, n), scan);
    ASSERT_TRUE(r.has_value());
    found = *r;
  }
  // The end is 16 + 9 + 2 = 27, just past the blank line, where the pipelined "GET /next" begins.
  EXPECT_EQ(found, head.find("GET /next"));
  HeadScan s2;
  // A bare LF fails the scan at once instead of returning 0.
  EXPECT_FALSE(FindHeadEnd("GET / HTTP/1.1\r\nHost: h\n\n", s2).has_value());  // bare LF at once
}

TEST(H1Head, BuildsTheRequest) {
  struct tc {
    std::string head;
    std::string path, rawPath, query, host;
    bool hasQuery;
  };
  // In each row, %20 is decoded in Path while the invalid %zz stays as written. A lone "?" gives
  // HasQuery with an empty query. An absolute-form target replaces Host with its authority, its
  // scheme matches regardless of case, and it yields "/" when it has no path. "*" passes
  // unchanged, and a CONNECT authority form gives an empty path with Host taken from the target.
  const std::vector<tc> cases = {
      {"GET /a%20b/%zz?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "/a b/%zz", "/a%20b/%zz", "x=1", "h", true},
      {"GET /p? HTTP/1.1\r\nHost: h\r\n\r\n", "/p", "/p", "", "h", true},
      {"GET http://other:8/x/y?q HTTP/1.1\r\nHost: h\r\n\r\n", "/x/y", "/x/y", "q", "other:8", true},
      {"GET HTTPS://other HTTP/1.1\r\nHost: h\r\n\r\n", "/", "/", "", "other", false},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "*", "*", "", "h", false},
      // "*" passes whatever the method: the handler answers it like any target that is no path.
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", "*", "*", "", "h", false},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "", "", "", "example.com:443", false},
  };
  // One Request is reused for every case and each row still gets its own values, so BuildRequest
  // sets these members afresh.
  Request r;
  for (const auto& c : cases) {
    RequestHead h;
    ASSERT_EQ(parse(c.head, h), 0) << c.head;
    HeadError err;
    ASSERT_TRUE(BuildRequest(h, r, err)) << c.head;
    EXPECT_EQ(r.Path, c.path) << c.head;
    EXPECT_EQ(r.RawPath, c.rawPath) << c.head;
    EXPECT_EQ(r.RawQuery, c.query) << c.head;
    EXPECT_EQ(r.HasQuery, c.hasQuery) << c.head;
    EXPECT_EQ(r.Host, c.host) << c.head;
  }
  // All of these pass ParseRequestHead but fail BuildRequest: a scheme other than http or https, a
  // target that is neither a path nor absolute, and a '#' anywhere, whether in the path, after a
  // query or in absolute form.
  for (std::string bad : {"GET ftp://x/ HTTP/1.1\r\nHost: h\r\n\r\n", "GET x HTTP/1.1\r\nHost: h\r\n\r\n",
                          "GET /api/x#frag HTTP/1.1\r\nHost: h\r\n\r\n", "GET /#/ HTTP/1.1\r\nHost: h\r\n\r\n",
                          "GET /a?q=1#f HTTP/1.1\r\nHost: h\r\n\r\n", "GET http://x/a#f HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    RequestHead h;
    ASSERT_EQ(parse(bad, h), 0);
    HeadError err;
    EXPECT_FALSE(BuildRequest(h, r, err)) << bad;
  }
}

TEST(H1Head, RemovesFieldsNamedInConnection) {
  RequestHead h;
  ASSERT_EQ(parse("GET / HTTP/1.1\r\nHost: h\r\nConnection: x-foo, Upgrade\r\nx-FOO: 1\r\nUpgrade: ws\r\n"
                  "X-Bar: 2\r\ncontent-type: t\r\n\r\n",
                  h),
            0);
  Request r;
  r.Headers.Add("Stale", "from an earlier request");
  HeadError err;
  // The Stale field was added before the call, and it must be gone afterwards.
  ASSERT_TRUE(BuildRequest(h, r, err));
  std::vector<std::string> names;
  for (const auto& f : r.Headers.Fields()) names.push_back(f.name);
  // x-FOO is removed because Connection names x-foo, matched regardless of case; Upgrade stays;
  // and content-type comes out canonicalised as Content-Type.
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Upgrade", "X-Bar", "Content-Type"}));
  EXPECT_EQ(r.Upgrade, "ws");
  // With no Content-Length and no chunked coding, the built request has a length of 0, where the
  // head held -1.
  EXPECT_EQ(r.ContentLength, 0);

  // Upgrade means nothing in HTTP/1.0: an ordinary request, the field gone with Connection's.
  ASSERT_EQ(parse("GET / HTTP/1.0\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", h), 0);
  ASSERT_TRUE(BuildRequest(h, r, err));
  EXPECT_EQ(r.Upgrade, "");
  // The Connection field itself is also absent here, since Upgrade is the only header checked.
  EXPECT_FALSE(r.Headers.Has("Upgrade"));
}

// Runs the decoder over `in` fed in pieces of `piece` bytes (as the connection would after
// each read); returns the body, or the error text.
std::string decodeChunked(const std::string& in, size_t piece, std::vector<FieldView>* trailers = nullptr) {
  ChunkedDecoder d;
  std::string body;
  // pos counts the bytes consumed so far and avail counts the bytes the decoder may see; the
  // unread part is always in[pos, avail).
  size_t pos = 0, avail = std::min(piece, in.size());
  while (!d.Done()) {
    auto step = d.Next(std::string_view(in).substr(pos, avail - pos), 3, 64);
    if (!step) return "error: " + step.error().Message();
    // A needMore step's consumed count is never applied, so the same bytes are offered again
    // together with the next piece. Once everything has been shown and more is still needed, the
    // helper reports truncation.
    if (step->needMore) {
      if (avail == in.size()) return "error: truncated";
      avail = std::min(in.size(), avail + piece);
      continue;
    }
    body += step->data;
    pos += step->consumed;
  }
  if (trailers) {
    HeadError err;
    // Trailers are parsed only after Done, from the block the decoder kept.
    EXPECT_TRUE(ParseFieldBlock(d.TrailerBlock(), *trailers, err));
  }
  return body;
}

TEST(H1Chunked, DecodesInAnySplit) {
  // Chunk sizes are hex: E is 14 bytes, " in\r\n\r\nchunks.", so the CRLFs inside it belong to the
  // body, not the framing. The body totals 4 + 5 + 14 = 23 bytes.
  const std::string in =
      "4;name=value\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-Sum: 1\r\nContent-Length: 9\r\n\r\n";
  // Pieces of 1 and 2 bytes split every size line and every CRLF, while 1000 hands over the whole
  // input at once.
  for (size_t piece : {1, 2, 7, 1000}) {
    std::vector<FieldView> trailers;
    EXPECT_EQ(decodeChunked(in, piece, &trailers), "Wikipedia in\r\n\r\nchunks.") << piece;
    ASSERT_EQ(trailers.size(), 1u);  // framing fields are not trailers
    EXPECT_EQ(trailers[0].name, "X-Sum");
  }
  // A zero chunk followed by an empty trailer section gives an empty body.
  EXPECT_EQ(decodeChunked("0\r\n\r\n", 1), "");
}

TEST(H1Chunked, RefusesBrokenFraming) {
  // "1" followed by sixteen zeros is 16^16, which is 2^64, one past the largest 64-bit size. A
  // size line ended by a bare LF is malformed, and 4 data bytes where 3 were declared are refused.
  // "3\r\nab" becomes "truncated" through the helper, because the decoder still wants more after
  // seeing all of it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"z\r\n", "error: invalid byte in chunk length"},
      {"\r\n", "error: invalid byte in chunk length"},
      {"-1\r\n", "error: invalid byte in chunk length"},
      {"3 x\r\nabc\r\n0\r\n\r\n", "error: invalid byte in chunk length"},
      {"3\nabc\r\n0\r\n\r\n", "error: malformed chunked encoding"},
      {"3\r\nabcd\r\n0\r\n\r\n", "error: malformed chunked encoding"},
      {"3;a\x01\r\nabc\r\n", "error: invalid chunk extension"},
      {"1" + std::string(16, '0') + "\r\n", "error: chunk size too large"},
      {"3;" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n", "error: chunk-size line too long"},
      {"0\r\nX: " + std::string(100, 'v') + "\r\n\r\n", "error: trailer too large"},
      {"3\r\nab", "error: truncated"},
  };
  // With 4096-byte pieces, every input except the 5000-byte extension arrives in one piece.
  for (const auto& [in, want] : cases) EXPECT_EQ(decodeChunked(in, 4096), want) << in.substr(0, 40);
  // A chunk-size line of exactly the limit is fine.
  std::string ext(ChunkedDecoder::kMaxLine - 5, 'e');
  EXPECT_EQ(decodeChunked("1;" + ext + "\r\nx\r\n0\r\n\r\n", 100000), "x");
}

TEST(H1Response, WritesTheHead) {
  Header h;
  h.Add("Content-Type", "text/plain");
  h.Add("Content-Length", "99");        // framing comes from the writer
  h.Add("Transfer-Encoding", "gzip");   // never passed through
  h.Add("X-Evil", "a\r\nInjected: 1");  // no header injection
  h.Add("Bad Name", "x");               // skipped
  h.Add("Date", "fixed");
  std::string out;
  ResponseFraming f;
  f.contentLength = 5;
  AppendResponseHead(out, 200, h, f);
  // Each CR and LF in X-Evil becomes a space, which keeps "a  Injected: 1" on one line. Bad Name
  // is left out, the handler's Date is kept without a second one, and the framing's Content-Length
  // comes last.
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Evil: a  Injected: 1\r\nDate: fixed\r\n"
            "Content-Length: 5\r\n\r\n");

  out.clear();
  Header none;
  ResponseFraming chunked;
  chunked.chunked = true;
  chunked.close = true;
  AppendResponseHead(out, 299, none, chunked);
  // An unknown status gets the reason "status code 299", and a Date is added when the handler set
  // none.
  EXPECT_TRUE(out.starts_with("HTTP/1.1 299 status code 299\r\nDate: ")) << out;
  EXPECT_TRUE(out.ends_with(" GMT\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) << out;
  // The date added is always 29 characters long.
  EXPECT_EQ(HTTPDate().size(), 29u);

  // Appends to what is there; the longest framing lines fit the room made for the head.
  out = "previous";
  ResponseFraming longest;
  // INT64_MAX prints as 9223372036854775807, 19 digits, the widest Content-Length there can be.
  longest.contentLength = INT64_MAX;
  longest.keepAlive = true;
  longest.contentType = "application/json";
  AppendResponseHead(out, 599, none, longest);
  EXPECT_TRUE(out.starts_with("previousHTTP/1.1 599 status code 599\r\nDate: ")) << out;
  EXPECT_TRUE(
      out.ends_with(" GMT\r\nContent-Type: application/json\r\nContent-Length: 9223372036854775807\r\n"
                    "Connection: keep-alive\r\n\r\n"))
      << out;
}

TEST(H1Response, GuessesTheContentType) {
  EXPECT_EQ(DetectContentType("ok"), "text/plain; charset=utf-8");
  // Text that looks like JSON is still text/plain, and leading spaces are skipped before the HTML
  // doctype is recognised.
  EXPECT_EQ(DetectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  // An 8-byte binary signature gives application/octet-stream.
  EXPECT_EQ(DetectContentType(std::string("\x89PNG\r\n\x1a\n", 8)), "application/octet-stream");
}

}  // namespace
}  // namespace vorn::http::h1
