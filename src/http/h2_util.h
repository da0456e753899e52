// Helpers of the HTTP/2 codec that need no session: header blocks for nghttp2 built from a
// Header (lower-case names, connection-specific fields dropped), the connection-specific
// field check of requests, and the split of a request target into path and query.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.h"
#include "http/request.h"

namespace vorn::http {

// True for fields that HTTP/2 forbids (Connection, Keep-Alive, Proxy-Connection,
// Transfer-Encoding, Upgrade, and TE other than "trailers"). `name` is lower case.
bool H2ConnectionSpecific(std::string_view name, std::string_view value);

// A header block ready for nghttp2_submit_*: the name/value array points into this object,
// which must outlive the submit call (nghttp2 copies the fields).
struct H2Headers {
  std::vector<nghttp2_nv> nva;
  // Builds ":status" (when status > 0), the fields of `h` with lower-case names, and a
  // "content-length" (replacing the handler's) when `contentLength` is given. Fields that
  // HTTP/2 forbids in responses and fields with invalid names or values are left out.
  // A response head (status >= 200) gets "date" when `h` has none, and `contentType`
  // when not empty and `h` has no Content-Type.
  void Build(int status, const Header& h, const size_t* contentLength, std::string_view contentType = {});

 private:
  std::string arena_;  // lower-case names and generated values
};

// Sets Target, RawPath, Path (percent-decoded, invalid escapes kept as sent), RawQuery and
// HasQuery from a request target such as "/a%20b?x=1".
void SplitTarget(Request& r, std::string_view target);

}  // namespace vorn::http
