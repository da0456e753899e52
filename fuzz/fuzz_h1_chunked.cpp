// Fuzz target: chunked request and response bodies. The input is the body as it arrives
// after the head; the decoder is fed windows that grow by random pieces (a window is only
// moved past what a step consumed, as the connection code does) with a random read size, and
// the trailer block it ends with goes through ParseFieldBlock. The same input decoded in one
// call per step with no read limit must give the same body and the same outcome.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "http/h1_parser.h"

using namespace vorn::http;

namespace {

constexpr size_t kMaxTrailer = 8 * 1024;

enum class outcome { done, error, incomplete };

struct decoded {
  outcome end = outcome::incomplete;
  std::string body;
  std::string trailer;
};

// Feeds `in` to a decoder. `splits` == nullptr feeds everything at once with no read limit.
decoded decode(std::string_view in, vorn::fuzz::Splits* splits) {
  decoded out;
  h1::ChunkedDecoder dec;
  size_t pos = 0;                         // bytes consumed
  size_t avail = splits ? 0 : in.size();  // bytes received beyond pos
  for (int guard = 0;; guard++) {
    FUZZ_CHECK(guard < 1000000);
    if (splits && avail == 0) avail = std::min(in.size() - pos, splits->Next());
    std::string_view window = in.substr(pos, avail);
    size_t maxData = splits ? 1 + splits->Next() : SIZE_MAX;
    auto step = dec.Next(window, maxData, kMaxTrailer);
    if (!step) {
      out.end = outcome::error;
      return out;
    }
    FUZZ_CHECK(step->consumed <= window.size());
    FUZZ_CHECK(step->data.size() <= maxData);
    if (!step->data.empty()) {
      FUZZ_CHECK(step->data.data() >= window.data() &&
                 step->data.data() + step->data.size() <= window.data() + window.size());
    }
    out.body.append(step->data);
    if (dec.Done()) {
      out.trailer = dec.TrailerBlock();
      out.end = outcome::done;
      return out;
    }
    if (step->needMore) {
      FUZZ_CHECK(step->data.empty());
      pos += step->consumed;
      avail -= step->consumed;
      if (pos + avail >= in.size()) return out;  // incomplete
      size_t more = splits ? splits->Next() : in.size();
      avail = std::min(in.size() - pos, avail + more);
      continue;
    }
    // A step that is neither done nor waiting must move forward, or the reader loops.
    FUZZ_CHECK(step->consumed > 0 || !step->data.empty());
    pos += step->consumed;
    avail -= step->consumed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vorn::fuzz::Splits splits(in, 32);
  decoded pieces = decode(in, &splits);
  decoded whole = decode(in, nullptr);
  FUZZ_CHECK(pieces.end == whole.end);
  if (whole.end != outcome::error) FUZZ_CHECK(pieces.body == whole.body);
  if (whole.end == outcome::done) {
    FUZZ_CHECK(pieces.trailer == whole.trailer);
    std::vector<h1::FieldView> fields;
    h1::HeadError err;
    if (h1::ParseFieldBlock(whole.trailer, fields, err)) {
      for (const auto& f : fields) FUZZ_CHECK(!f.name.empty());
    }
  }
  return 0;
}
