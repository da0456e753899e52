// Helpers of the HTTP/2 codec that need no session: header blocks for nghttp2 built from a
// Header (lower-case names, connection-specific fields dropped), the connection-specific
// field check of requests, the rewrite of a setting on the wire, the watch on frames sent
// on closed streams, and the split of a request target into path and query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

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

// Rewrites the value of setting `id` in `wire` when it starts with a SETTINGS frame (not an
// ACK) that carries it; false otherwise. The server's first SETTINGS passes through here so
// that what nghttp2 enforces can differ from what the peer is told.
bool H2RewriteSetting(std::string& wire, uint16_t id, uint32_t value);

// Follows the frames a client sends, ahead of nghttp2, to answer DATA or HEADERS on a
// stream the client closed itself: nghttp2 forgets closed streams and drops such frames
// silently. After the client's END_STREAM they are a connection error STREAM_CLOSED; after
// its RST_STREAM a stream error STREAM_CLOSED (answered once per stream). Frames on
// streams the server reset are not its business: those the client may still have had in
// flight, and nghttp2 drops them (counting their DATA against the connection window).
// The last kRemembered closures are kept; frames on older closed streams go to nghttp2.
class H2ClosedStreamWatch {
 public:
  static constexpr size_t kRemembered = 64;

  // Scans the next bytes the client sent (the connection preface first). Appends the
  // streams owed a stream error to `resets`; returns the offset in `bytes` of the first
  // frame owed a connection error (0 when its header began in earlier bytes), or npos.
  size_t Scan(std::string_view bytes, std::vector<int32_t>& resets);

 private:
  enum class How : uint8_t { ended, reset, answered };
  struct Closed {
    int32_t id = 0;
    How how = How::ended;
  };
  Closed* find(int32_t id);
  void note(int32_t id, How how);

  size_t skip_ = 24;  // bytes to pass over: the preface, then each frame's payload
  uint8_t hdr_[9] = {};
  size_t have_ = 0;
  int32_t maxId_ = 0;  // the highest stream the client opened
  Closed closed_[kRemembered];
  size_t next_ = 0;
};

// Sets Target, RawPath, Path (percent-decoded, invalid escapes kept as sent), RawQuery and
// HasQuery from a request target such as "/a%20b?x=1".
void SplitTarget(Request& r, std::string_view target);

}  // namespace vorn::http
