// The HTTP/1.1 wire format without I/O: a strict, zero-copy request-head parser (the views
// point into the caller's buffer), the chunked body decoder, and the response-head writer.
// The connection code in h1.cpp drives them; the benchmark and the tests call them directly.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/word_bytes.h"
#include "http/header.h"
#include "http/request.h"

namespace vorn::http::h1 {

struct FieldView {
  std::string_view name;   // as sent (validated token characters)
  std::string_view value;  // without surrounding spaces and tabs
};

// Why a head was refused: the status to answer and a short reason for the body and the log.
struct HeadError {
  int status = 400;  // 400, 431, 501 (unsupported Transfer-Encoding is 400 too), 505
  std::string_view reason;
};

// Finds the end of a request head in buf[0, n). `scanned` carries the scan position between
// calls, so bytes arriving one at a time are scanned once. Returns the head length
// (including the blank line) or 0 when more bytes are needed. Refuses a bare LF at once.
// Empty lines before the request line (allowed after a previous body) are part of the head.
struct HeadScan {
  size_t scanned = 0;
  size_t lineStart = 0;
  bool started = false;  // a non-empty line was seen
};
base::Result<size_t> FindHeadEnd(std::string_view buf, HeadScan& st);

// A parsed head and what its fields say about framing and the connection.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor = 1;                  // HTTP/1.minor
  std::vector<FieldView> fields;  // every field except Host, in order

  std::string_view host;  // the Host field's value
  bool hasHost = false;
  int64_t contentLength = -1;  // -1 when absent
  bool chunked = false;
  bool expectContinue = false;
  bool connClose = false;      // "Connection: close"
  bool connKeepAlive = false;  // "Connection: keep-alive"
  bool connUpgrade = false;    // "Connection: upgrade"
  std::string_view upgrade;    // the Upgrade field's value
  // Field names listed in Connection (the hop-by-hop fields the client names), lower-case
  // comparison happens at removal.
  std::vector<std::string_view> connTokens;

  void Reset();
};

// Parses a complete head (as found by FindHeadEnd). On failure the connection must answer
// the error and close; the handler never runs.
bool ParseRequestHead(std::string_view head, RequestHead& out, HeadError& err);

// Parses header lines (each ending in CRLF, the block ending with an empty line) as
// trailers: the same character rules as header fields.
bool ParseFieldBlock(std::string_view block, std::vector<FieldView>& out, HeadError& err);

// Fills the request from a parsed head: method, target and its parts, host, protocol,
// headers (canonical names; the fields named in Connection removed, except Upgrade on an
// upgrade request). Keeps the strings' storage when `r` is reused. Fails for a target that
// is none of origin-form, absolute-form, "*" (OPTIONS) or authority-form (CONNECT).
bool BuildRequest(const RequestHead& h, Request& r, HeadError& err);

// Splits a request target into its path and query parts ("http://h/p?q" gives "/p", "q",
// host "h").
struct TargetParts {
  std::string_view rawPath;
  std::string_view rawQuery;
  bool hasQuery = false;
  std::string_view authority;  // absolute-form and authority-form only
};
bool SplitTarget(std::string_view method, std::string_view target, TargetParts& out);

// Percent-decodes a path; invalid escapes stay as sent.
void DecodePath(std::string_view raw, std::string& out);

// The chunked transfer coding, decoded from the caller's buffer. Elements that must be seen
// whole (a chunk-size line, the CRLF after the data, the trailer block) ask for more bytes
// until they are complete; data is handed out as views into the input.
class ChunkedDecoder {
 public:
  static constexpr size_t kMaxLine = 4096;  // chunk-size line including extensions and CRLF

  struct Step {
    size_t consumed = 0;    // bytes of the input used up
    std::string_view data;  // body bytes (a view into the input), possibly empty
    bool needMore = false;  // the current element is incomplete
  };
  // `maxTrailer` bounds the trailer block. After Done(), Trailers() holds the trailer block
  // (field lines and the final empty line) as a view into the input of the last call.
  base::Result<Step> Next(std::string_view in, size_t maxData, size_t maxTrailer);
  bool Done() const { return state_ == state::done; }
  std::string_view TrailerBlock() const { return trailers_; }

 private:
  enum class state { size, data, dataCRLF, trailer, done };
  state state_ = state::size;
  uint64_t remaining_ = 0;
  std::string_view trailers_;
};

// The reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

// Framing chosen for a response head.
struct ResponseFraming {
  int64_t contentLength = -1;    // written as Content-Length when >= 0
  bool chunked = false;          // "Transfer-Encoding: chunked"
  bool close = false;            // "Connection: close"
  bool keepAlive = false;        // "Connection: keep-alive" (HTTP/1.0 clients)
  std::string_view contentType;  // added when not empty and the header has none
};

// Appends the status line and the header fields. Fields the framing decides
// (Content-Length, Transfer-Encoding, Connection close/keep-alive) are taken from `f`, not
// from `h`; Date is added when `h` has none. CR and LF inside values become spaces, fields
// with invalid names are skipped.
void AppendResponseHead(std::string& out, int status, const Header& h, const ResponseFraming& f);

// "Wed, 16 Dec 2026 09:00:00 GMT" for now, cached per thread per second.
std::string_view HTTPDate();

// The content type a server guesses for a body with no Content-Type: HTML, plain text or
// octet-stream.
std::string_view DetectContentType(std::string_view data);

// Scanning and writing helpers shared by the request half (h1_parser.cpp) and the response
// half (h1_client.cpp) of the wire format; not for other callers.
namespace detail {

// Character classes as tables: the parser checks every byte of a head.
struct charTables {
  bool token[256] = {};   // tchar
  bool value[256] = {};   // field-value bytes: visible ASCII, obs-text, SP and HTAB
  bool target[256] = {};  // request-target bytes: visible ASCII only
  bool host[256] = {};    // Host bytes: reg-name, IP literal and port characters
};

inline constexpr charTables makeTables() {
  charTables t;
  for (int c = 0; c < 256; c++) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool sym = false;
    for (char s : std::string_view("!#$%&'*+-.^_`|~"))
      if (c == s) sym = true;
    t.token[c] = alnum || sym;
    t.value[c] = c == '\t' || (c >= 0x20 && c != 0x7f);  // CR, LF, NUL, other controls and DEL refused
    t.target[c] = c > 0x20 && c < 0x7f;
    for (char s : std::string_view("!$&'()*+,-.:;=[]_~%"))
      if (c == s) t.host[c] = true;
    if (alnum) t.host[c] = true;
  }
  return t;
}

inline constexpr charTables kChars = makeTables();

inline bool isTokenChar(unsigned char c) { return kChars.token[c]; }
inline bool isValueChar(unsigned char c) { return kChars.value[c]; }
inline bool isTargetChar(unsigned char c) { return kChars.target[c]; }
// CR, LF or NUL anywhere in v, eight bytes at a time: field values are short, and three
// memchr calls (or a vectorised loop's set-up) cost more than the scan.
inline bool hasLineBreakOrNUL(std::string_view v) {
  const char* p = v.data();
  size_t n = v.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w = base::word::Load(p);
    if ((base::word::Zero(w) | base::word::Equal(w, '\r') | base::word::Equal(w, '\n')) != 0) return true;
  }
  for (; n > 0; p++, n--)
    if (*p == '\r' || *p == '\n' || *p == '\0') return true;
  return false;
}

// Field-value bytes only: HTAB, visible ASCII, SP and obs-text (no other control, no DEL).
// Eight bytes at a time while no word holds a control byte or DEL, then byte by byte.
inline bool validFieldValue(std::string_view v) {
  const char* p = v.data();
  size_t n = v.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = base::word::Load(p + i);
    if ((base::word::Below(w, 0x20) | base::word::Equal(w, 0x7f)) != 0) break;
  }
  for (; i < n; i++) {
    auto c = static_cast<unsigned char>(p[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

inline bool validFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!isTokenChar(c)) return false;
  return true;
}

// ASCII case-insensitive comparison against an already lower-case text.
bool eqFold(std::string_view a, std::string_view lowerB);
std::string_view trimOWS(std::string_view v);
bool fail(HeadError& err, int status, std::string_view reason);
// One field line without its CRLF: refuses obs-fold, white space before the colon, bad
// name characters and CR, LF, NUL or other controls in the value.
bool parseFieldLine(std::string_view line, FieldView& f, HeadError& err);
// Splits the next CRLF-terminated line off `rest` (the head was checked for bare LF).
std::string_view nextLine(std::string_view& rest);
// Decimal digits only, at most 18 of them.
bool parseContentLength(std::string_view v, int64_t& out);
bool validHost(std::string_view h);
// Writes a head into room made beforehand (std::string::resize_and_overwrite): one pointer,
// no capacity check and no call per piece. The caller makes the room a bound on what it writes.
struct rawOut {
  static constexpr size_t kMaxInt = 20;  // an int64_t's digits and sign
  char* p;
  void put(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void put(char c) { *p++ = c; }
  void putInt(int64_t v) { p = std::to_chars(p, p + kMaxInt, v).ptr; }
};
// Sets the flags for "close", "keep-alive" and "upgrade" in a Connection value and appends
// every token (repeated fields accumulate).
void scanConnection(std::string_view value, bool& close, bool& keepAlive, bool& upgrade,
                    std::vector<std::string_view>& tokens);

// Calls fn for each comma-separated, trimmed, non-empty token.
template <typename Fn>
void forEachToken(std::string_view v, Fn&& fn) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view tok = trimOWS(v.substr(0, comma));
    if (!tok.empty()) fn(tok);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace detail

}  // namespace vorn::http::h1
