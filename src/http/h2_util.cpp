// Header blocks, the settings rewrite, the closed-stream watch and request-target helpers
// of the HTTP/2 codec.
#include "http/h2_util.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/percent.h"
#include "base/strings.h"
#include "http/h1_parser.h"

namespace vorn::http {

bool H2ConnectionSpecific(std::string_view name, std::string_view value) {
  if (name == "te") return !base::EqualFoldASCII(value, "trailers");
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

namespace {

nghttp2_nv nv(std::string_view name, std::string_view value, uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags};
}

// Fields whose value is new in every response: kept out of the HPACK table, where each would
// push out an entry the next response could have used, for nothing. (nghttp2 keeps
// Content-Length, ETag, Set-Cookie and the like out by itself.)
uint8_t indexFlags(std::string_view name) {
  return name == "x-request-id" || name == "x-trace-id" ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
}

// A token character in lower case, 0 for any other byte: what a field name may hold on the
// wire once its letters are lower case.
constexpr std::array<char, 256> kLowerToken = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; c++) {
    if (!h1::detail::kChars.token[c]) continue;
    t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return t;
}();

}  // namespace

void H2Headers::Build(int status, const Header& h, const size_t* contentLength, std::string_view contentType) {
  nva.clear();
  // Names and values are referenced by pointer into the arena: it is sized first (the
  // lower-case names and two numbers) and not resized while the list is built.
  size_t need = 2 * h1::detail::rawOut::kMaxInt;
  for (const auto& f : h.Fields()) need += f.name.size();
  if (arena_.size() < need) arena_.resize(need);
  h1::detail::rawOut w{arena_.data()};
  auto number = [&w](int64_t v) {
    const char* at = w.p;
    w.putInt(v);
    return std::string_view(at, size_t(w.p - at));
  };
  nva.reserve(h.Size() + 4);
  if (status > 0) nva.push_back(nv(":status", number(status)));
  bool hasDate = false, hasType = false;
  for (const auto& f : h.Fields()) {
    // Lower-cased and checked in one pass: what nghttp2_check_header_name accepts (token
    // characters, a leading ':' for a pseudo-header) once the letters are lower case.
    char* at = w.p;
    const size_t n = f.name.size();
    size_t i = 0;
    if (n > 0 && f.name[0] == ':') {
      *w.p++ = ':';
      i = 1;
    }
    bool ok = n > i;
    for (; i < n; i++) {
      char c = kLowerToken[static_cast<unsigned char>(f.name[i])];
      ok &= c != 0;
      *w.p++ = c;
    }
    std::string_view name(at, n);
    // Present even when left out below: a handler's invalid Date is not replaced.
    hasDate |= name == "date";
    hasType |= name == "content-type";
    if (!ok || name == "te" || H2ConnectionSpecific(name, f.value) || (contentLength && name == "content-length") ||
        !h1::detail::validFieldValue(f.value)) {
      w.p = at;
      continue;
    }
    nva.push_back(nv(name, f.value, indexFlags(name)));
  }
  if (contentLength) nva.push_back(nv("content-length", number(int64_t(*contentLength))));
  if (status < 200) return;  // an interim head gets neither
  // Both views outlive the submit: a static text and a per-thread cache refreshed once a
  // second, which no code between Build and the submit can advance.
  if (!contentType.empty() && !hasType) nva.push_back(nv("content-type", contentType));
  if (!hasDate) nva.push_back(nv("date", h1::HTTPDate()));
}

bool H2RewriteSetting(std::string& wire, uint16_t id, uint32_t value) {
  if (wire.size() < 9) return false;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(wire[i]); };
  size_t len = size_t{byte(0)} << 16 | size_t{byte(1)} << 8 | byte(2);
  if (byte(3) != NGHTTP2_SETTINGS || (byte(4) & NGHTTP2_FLAG_ACK) || wire.size() < 9 + len) return false;
  for (size_t at = 9; at + 6 <= 9 + len; at += 6) {
    if ((byte(at) << 8 | byte(at + 1)) != id) continue;
    for (size_t i = 0; i < 4; i++) wire[at + 2 + i] = static_cast<char>(value >> (24 - 8 * i));
    return true;
  }
  return false;
}

H2ClosedStreamWatch::Closed* H2ClosedStreamWatch::find(int32_t id) {
  for (auto& c : closed_)
    if (c.id == id) return &c;
  return nullptr;
}

void H2ClosedStreamWatch::note(int32_t id, How how) {
  closed_[next_] = {id, how};
  next_ = (next_ + 1) % kRemembered;
}

size_t H2ClosedStreamWatch::Scan(std::string_view bytes, std::vector<int32_t>& resets) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (skip_ > 0) {
      size_t n = std::min(skip_, bytes.size() - i);
      skip_ -= n;
      i += n;
      continue;
    }
    size_t n = std::min(sizeof hdr_ - have_, bytes.size() - i);
    std::memcpy(hdr_ + have_, bytes.data() + i, n);
    have_ += n;
    i += n;
    if (have_ < sizeof hdr_) break;
    have_ = 0;
    skip_ = size_t{hdr_[0]} << 16 | size_t{hdr_[1]} << 8 | hdr_[2];
    uint8_t type = hdr_[3], flags = hdr_[4];
    auto id = static_cast<int32_t>(uint32_t{hdr_[5] & 0x7fu} << 24 | uint32_t{hdr_[6]} << 16 | uint32_t{hdr_[7]} << 8 |
                                   hdr_[8]);
    if (id == 0) continue;
    if (type == NGHTTP2_RST_STREAM) {
      if (id <= maxId_ && !find(id)) note(id, How::reset);
      continue;
    }
    if (type != NGHTTP2_DATA && type != NGHTTP2_HEADERS) continue;
    if (id > maxId_) {
      // A new stream (HEADERS) or an idle one (DATA, nghttp2's connection error).
      if (type == NGHTTP2_HEADERS) maxId_ = id;
    } else if (Closed* c = find(id)) {
      if (c->how == How::ended) return i >= sizeof hdr_ ? i - sizeof hdr_ : 0;
      if (c->how == How::reset) {
        resets.push_back(id);
        c->how = How::answered;
      }
      continue;
    }
    if (flags & NGHTTP2_FLAG_END_STREAM) note(id, How::ended);
  }
  return std::string_view::npos;
}

void SplitTarget(Request& r, std::string_view target) {
  r.Target.assign(target);
  size_t q = target.find('?');
  std::string_view raw = target.substr(0, q);
  r.HasQuery = q != std::string_view::npos;
  r.RawQuery = r.HasQuery ? std::string(target.substr(q + 1)) : std::string();
  r.RawPath.assign(raw);
  r.Path.clear();
  r.Path.reserve(raw.size());
  base::AppendPercentDecoded(r.Path, raw, {.keepBadEscapes = true});
}

}  // namespace vorn::http
