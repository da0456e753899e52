// Fuzz target: upstream response heads. The input is what an upstream sends; heads are found
// with FindResponseHeadEnd fed in pieces under a size limit and parsed with ParseResponseHead,
// skipping interim (1xx) heads as the client does. Whether the request was HEAD is drawn
// from the input.
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "http/h1_client.h"

using namespace vorn::http;

namespace {

constexpr size_t kLimit = 8 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vorn::fuzz::Splits splits(in, 64);
  bool headRequest = splits.Next64() % 8 == 0;
  h1::ResponseHead head;
  size_t begin = 0;
  for (int n = 0; n < 8 && begin < in.size(); n++) {
    std::string_view rest = in.substr(begin);
    h1::HeadScan st;
    size_t avail = 0, headLen = 0;
    bool failed = false;
    while (avail < rest.size()) {
      avail = std::min(rest.size(), avail + splits.Next());
      auto r = h1::FindResponseHeadEnd(rest.substr(0, avail), st, kLimit);
      if (!r) {
        failed = true;
        break;
      }
      if (*r > 0) {
        headLen = *r;
        break;
      }
    }
    if (failed || headLen == 0) break;
    FUZZ_CHECK(headLen <= kLimit && headLen <= avail);
    FUZZ_CHECK(rest.substr(0, headLen).ends_with("\r\n\r\n"));

    head.Reset();
    auto ok = h1::ParseResponseHead(rest.substr(0, headLen), headRequest, head);
    if (!ok) break;
    FUZZ_CHECK(head.status >= 100 && head.status <= 999);
    FUZZ_CHECK(head.contentLength >= -1);
    if (head.framing == h1::BodyFraming::length) FUZZ_CHECK(head.contentLength >= 0);
    if (headRequest || head.status == 204 || head.status == 304) FUZZ_CHECK(head.framing == h1::BodyFraming::none);
    begin += headLen;
    // Interim heads come before the final one; anything after a final head is its body.
    if (head.status >= 200 || head.status == 101) break;
  }
  return 0;
}
