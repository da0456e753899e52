// Fuzz target: HTTP/1.1 request heads as a client sends them. The input is the byte stream
// of a connection; heads are found with FindHeadEnd fed in pieces (the scan state carried
// between reads as the connection does), then parsed and turned into a Request. Pipelined
// heads after the first reuse the parsed head and the Request, as a keep-alive connection does.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "http/h1_parser.h"
#include "http/request.h"

using namespace vorn::http;

namespace {

constexpr size_t kMaxHead = 16 * 1024;  // the server's default header limit scale

bool headerTextIsClean(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vorn::fuzz::Splits splits(in, 64);
  h1::RequestHead head;
  Request req;
  size_t begin = 0;
  for (int n = 0; n < 8 && begin < in.size(); n++) {
    std::string_view rest = in.substr(begin);
    // Incremental scan over growing windows, as bytes arrive.
    h1::HeadScan st;
    size_t avail = 0, headLen = 0;
    bool refused = false;
    while (avail < rest.size()) {
      avail = std::min(rest.size(), avail + splits.Next());
      auto r = h1::FindHeadEnd(rest.substr(0, avail), st);
      if (!r) {
        refused = true;
        break;
      }
      if (*r > 0) {
        headLen = *r;
        break;
      }
      if (avail >= kMaxHead) break;
    }
    // The same bytes scanned at once give the same answer.
    h1::HeadScan once;
    auto whole = h1::FindHeadEnd(rest.substr(0, avail), once);
    FUZZ_CHECK(whole.has_value() == !refused);
    if (refused || headLen == 0) {
      if (whole) FUZZ_CHECK(*whole == 0);
      break;
    }
    FUZZ_CHECK(*whole == headLen);
    FUZZ_CHECK(headLen <= avail);
    FUZZ_CHECK(rest.substr(0, headLen).ends_with("\r\n\r\n"));

    std::string_view headText = rest.substr(0, headLen);
    h1::HeadError err;
    head.Reset();
    if (!h1::ParseRequestHead(headText, head, err)) {
      FUZZ_CHECK(err.status >= 400 && err.status <= 505);
      break;
    }
    FUZZ_CHECK(head.contentLength >= -1);
    if (!h1::BuildRequest(head, req, err)) {
      FUZZ_CHECK(err.status >= 400 && err.status <= 505);
      break;
    }
    // Nothing the parser lets through can split a header line when written out again.
    FUZZ_CHECK(headerTextIsClean(req.Method) && headerTextIsClean(req.Host));
    for (const auto& f : req.Headers.Fields()) {
      FUZZ_CHECK(!f.name.empty());
      FUZZ_CHECK(headerTextIsClean(f.name) && headerTextIsClean(f.value));
    }
    std::string decoded;
    h1::DecodePath(req.RawPath, decoded);
    begin += headLen;
    // A body framed by length is skipped; a chunked one ends the stream for this target.
    if (head.chunked) break;
    if (head.contentLength > 0) {
      if (static_cast<uint64_t>(head.contentLength) >= in.size() - begin) break;
      begin += static_cast<size_t>(head.contentLength);
    }
  }
  return 0;
}
