// The HTTP/1.1 wire format: strict head parsing, chunked decoding, response heads.
#include "http/h1_parser.h"

#include <cstring>
#include <ctime>

#include "base/percent.h"
#include "base/strings.h"

namespace vorn::http::h1 {

namespace detail {

// Compares byte by byte, folding only `a` to lower case: `lowerB` must already be lower case, so
// eqFold("Host", "host") is true but eqFold("host", "Host") is false.
bool eqFold(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char c = static_cast<unsigned char>(a[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    if (c != static_cast<unsigned char>(lowerB[i])) return false;
  }
  return true;
}

// Strips only SP and HTAB from both ends, the optional white space around a field value or list
// element; CR and LF are never trimmed here.
std::string_view trimOWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Returns false so that callers can write `return fail(err, ...)` in one step; `reason` is kept as
// a view, so it must outlive `err` (the callers pass string literals).
bool fail(HeadError& err, int status, std::string_view reason) {
  err.status = status;
  err.reason = reason;
  return false;
}

// One field line without its CRLF.
bool parseFieldLine(std::string_view line, FieldView& f, HeadError& err) {
  // The caller never passes an empty line (it treats that as the end of the block), so front() has
  // a byte to read.
  if (line.front() == ' ' || line.front() == '\t') return fail(err, 400, "obsolete line folding");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(line.data());
  size_t n = line.size(), colon = 0;
  // The name runs up to the first colon, and every byte before it must be a token character, so
  // "Host : x" is refused because the space is not a token byte.
  for (; colon < n && p[colon] != ':'; colon++)
    if (!isTokenChar(p[colon])) return fail(err, 400, "invalid header name");  // white space before ':' too
  if (colon == n) return fail(err, 400, "malformed header line");
  if (colon == 0) return fail(err, 400, "empty header name");
  // The value is checked before trimming, so a control byte in the surrounding white space is
  // refused as well.
  if (!validFieldValue(line.substr(colon + 1))) return fail(err, 400, "invalid header value");
  f.name = line.substr(0, colon);
  f.value = trimOWS(line.substr(colon + 1));
  return true;
}

// Splits the next CRLF-terminated line off `rest`; the head was checked for bare LF.
std::string_view nextLine(std::string_view& rest) {
  // The head or block has already been checked to end every line in CRLF, so `lf` is found and `lf
  // - 1` is the CR; the returned line excludes both CR and LF.
  size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf - 1);
  rest.remove_prefix(lf + 1);
  return line;
}

bool parseContentLength(std::string_view v, int64_t& out) {
  // The largest 18-digit value, 999999999999999999, is below INT64_MAX (about 9.22e18), so the
  // loop needs no overflow check; a 19-digit length is refused even when it would fit.
  if (v.empty() || v.size() > 18) return false;  // 18 digits cannot overflow int64
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

// Every byte must be in the host table; an empty value passes this check.
bool validHost(std::string_view h) {
  for (unsigned char c : h)
    if (!kChars.host[c]) return false;
  return true;
}

// Each token is recorded in `tokens`, including close, keep-alive and upgrade themselves, and the
// flags are only ever set here, so repeated Connection fields add up.
void scanConnection(std::string_view value, bool& close, bool& keepAlive, bool& upgrade,
                    std::vector<std::string_view>& tokens) {
  forEachToken(value, [&](std::string_view t) {
    if (eqFold(t, "close")) close = true;
    else if (eqFold(t, "keep-alive")) keepAlive = true;
    else if (eqFold(t, "upgrade")) upgrade = true;
    tokens.push_back(t);
  });
}

}  // namespace detail

using namespace detail;

namespace {

// Upper-cases the first letter and each letter after '-', and lower-cases every other letter:
// "content-TYPE" becomes "Content-Type", "x-foo" becomes "X-Foo".
void canonicalInPlace(std::string& s) {
  bool upper = true;
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
}

}  // namespace

// Resumes at st.scanned, so each byte is examined once across calls; lineStart marks where the
// current line began, so a CRLF found right at lineStart is an empty line.
base::Result<size_t> FindHeadEnd(std::string_view buf, HeadScan& st) {
  const char* p = buf.data();
  size_t i = st.scanned;
  while (i < buf.size()) {
    const void* lf = std::memchr(p + i, '\n', buf.size() - i);
    if (lf == nullptr) {
      st.scanned = buf.size();
      return 0;
    }
    size_t at = static_cast<size_t>(static_cast<const char*>(lf) - p);
    // A LF at offset 0, or one not preceded by CR, is refused immediately rather than waiting for
    // more bytes.
    if (at == 0 || p[at - 1] != '\r') return base::Failf("bare LF in request head");
    bool empty = at - 1 == st.lineStart;
    st.lineStart = at + 1;
    i = at + 1;
    st.scanned = i;
    // Example "GET / HTTP/1.1\r\n\r\n": the LF at 15 ends a non-empty line and sets started; the
    // LF at 17 has at - 1 == lineStart (16), so the head length 18 is returned. Leading "\r\n"
    // lines are empty before started and are skipped.
    if (empty && st.started) return i;
    if (!empty) st.started = true;
  }
  return 0;
}

// Resets every field, so a RequestHead reused across requests keeps no value (or view into an old
// buffer) from the previous head; the vectors keep their capacity.
void RequestHead::Reset() {
  method = target = host = upgrade = {};
  minor = 1;
  fields.clear();
  connTokens.clear();
  hasHost = chunked = expectContinue = connClose = connKeepAlive = connUpgrade = false;
  contentLength = -1;
}

// The views stored in `h` point into `head`, so that buffer must stay unchanged for as long as `h`
// is used.
bool ParseRequestHead(std::string_view head, RequestHead& h, HeadError& err) {
  h.Reset();
  std::string_view rest = head;
  while (rest.starts_with("\r\n")) rest.remove_prefix(2);  // empty lines before the request line

  // METHOD SP target SP HTTP/1.x
  std::string_view line = nextLine(rest);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return fail(err, 400, "malformed request line");
  h.method = line.substr(0, sp1);
  for (unsigned char c : h.method)
    if (!isTokenChar(c)) return fail(err, 400, "invalid method");
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return fail(err, 400, "malformed request line");
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (unsigned char c : h.target)
    if (!isTargetChar(c)) return fail(err, 400, "invalid request target");
  std::string_view ver = line.substr(sp2 + 1);
  // Accepts exactly "HTTP/d.d": ver[5] is the major digit and ver[7] the minor digit, so a
  // syntactically valid "HTTP/2.0" gets 505 while "HTTP/1.10" gets 400.
  if (ver.size() != 8 || !ver.starts_with("HTTP/") || ver[6] != '.' || ver[5] < '0' || ver[5] > '9' || ver[7] < '0' ||
      ver[7] > '9')
    return fail(err, 400, "malformed HTTP version");
  if (ver[5] != '1') return fail(err, 505, "unsupported HTTP version");
  h.minor = ver[7] - '0';

  bool sawCL = false, sawTE = false, teBad = false;
  while (!rest.empty()) {
    line = nextLine(rest);
    if (line.empty()) break;
    FieldView f;
    if (!parseFieldLine(line, f, err)) return false;
    // Dispatching on the name length first means each field is compared against at most one
    // special name.
    switch (f.name.size()) {
      case 4:
        if (eqFold(f.name, "host")) {
          if (h.hasHost) return fail(err, 400, "too many Host headers");
          if (!validHost(f.value)) return fail(err, 400, "malformed Host header");
          h.hasHost = true;
          h.host = f.value;
          continue;  // Host is not among the header fields
        }
        break;
      case 6:
        if (eqFold(f.name, "expect")) {
          // Any Expect value other than 100-continue (case-insensitive) is answered with 417
          // rather than ignored.
          if (!eqFold(f.value, "100-continue")) return fail(err, 417, "unsupported Expect");
          h.expectContinue = true;
          continue;  // handled by the codec
        }
        break;
      case 7:
        // Only the first Upgrade field is kept; later ones are still passed on as ordinary fields.
        if (eqFold(f.name, "upgrade") && h.upgrade.empty()) h.upgrade = f.value;
        break;
      case 10:
        if (eqFold(f.name, "connection")) {
          scanConnection(f.value, h.connClose, h.connKeepAlive, h.connUpgrade, h.connTokens);
        }
        break;
      case 14:
        if (eqFold(f.name, "content-length")) {
          // A second Content-Length is refused even when it repeats the same value.
          if (sawCL) return fail(err, 400, "too many Content-Length headers");
          sawCL = true;
          if (!parseContentLength(f.value, h.contentLength)) return fail(err, 400, "malformed Content-Length");
        }
        break;
      case 17:
        if (eqFold(f.name, "transfer-encoding")) {
          // Only a single "chunked" is accepted; any other coding would leave the body's
          // end unknown to us.
          sawTE = true;
          bool any = false;
          forEachToken(f.value, [&](std::string_view t) {
            any = true;
            // teBad is set for any coding other than chunked and for a second chunked, whether it
            // comes in the same field ("chunked, chunked") or in another Transfer-Encoding field.
            if (!eqFold(t, "chunked") || h.chunked) teBad = true;
            h.chunked = true;
          });
          // A Transfer-Encoding field with no tokens at all, such as an empty value or ",", is
          // refused too.
          if (!any) teBad = true;
          continue;  // the framing is in ContentLength (-1); the field is not passed on
        }
        break;
    }
    h.fields.push_back(f);
  }
  // These checks wait until all fields are read, because Content-Length may come before or after
  // Transfer-Encoding.
  if (sawTE) {
    if (teBad) return fail(err, 400, "unsupported Transfer-Encoding");
    if (sawCL) return fail(err, 400, "both Transfer-Encoding and Content-Length");
    if (h.minor == 0) return fail(err, 400, "Transfer-Encoding in an HTTP/1.0 request");
  }
  // HTTP/1.1 and above (minor 1 to 9) require Host; an HTTP/1.0 request may omit it.
  if (h.minor >= 1 && !h.hasHost) return fail(err, 400, "missing required Host header");
  // Cleared for HTTP/1.0, so no 100 Continue is sent to such a client.
  if (h.minor == 0) h.expectContinue = false;
  return true;
}

// Unlike a head, a trailer block has not passed FindHeadEnd, so each line's CRLF is checked here
// before nextLine relies on it.
bool ParseFieldBlock(std::string_view block, std::vector<FieldView>& out, HeadError& err) {
  std::string_view rest = block;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    // A block that runs out without an empty line fails at the last partial line; a block ending
    // in the empty line stops at the break below.
    if (lf == std::string_view::npos || lf == 0 || rest[lf - 1] != '\r') return fail(err, 400, "malformed trailer");
    std::string_view line = nextLine(rest);
    if (line.empty()) break;
    FieldView f;
    if (!parseFieldLine(line, f, err)) return false;
    // Framing and routing fields have no meaning as trailers.
    if (eqFold(f.name, "content-length") || eqFold(f.name, "transfer-encoding") || eqFold(f.name, "host") ||
        eqFold(f.name, "trailer"))
      continue;
    out.push_back(f);
  }
  return true;
}

// `out` is reset first, so a false return leaves no parts from an earlier target.
bool SplitTarget(std::string_view method, std::string_view target, TargetParts& out) {
  out = TargetParts{};
  // A fragment is never part of a request target: forwarding it would change the request.
  if (target.find('#') != std::string_view::npos) return false;
  std::string_view pathAndQuery;
  if (target.front() == '/') {
    pathAndQuery = target;
  } else if (target == "*") {
    // Passed on as it is (whatever the method): the handler decides, like any other target
    // that is not a path.
    out.rawPath = target;
    return true;
  } else if (method == "CONNECT") {
    if (target.find('/') != std::string_view::npos) return false;
    out.authority = target;
    return true;
  } else {
    size_t colon = target.find("://");
    if (colon == std::string_view::npos) return false;
    std::string_view scheme = target.substr(0, colon);
    if (!eqFold(scheme, "http") && !eqFold(scheme, "https")) return false;
    std::string_view rest = target.substr(colon + 3);
    size_t end = rest.find_first_of("/?");
    out.authority = rest.substr(0, end);
    if (out.authority.empty() || !validHost(out.authority)) return false;
    pathAndQuery = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = pathAndQuery.find('?');
  if (q == std::string_view::npos) {
    out.rawPath = pathAndQuery;
  } else {
    out.rawPath = pathAndQuery.substr(0, q);
    out.rawQuery = pathAndQuery.substr(q + 1);
    out.hasQuery = true;
  }
  if (out.rawPath.empty() && !out.authority.empty()) out.rawPath = "/";
  return true;
}

void DecodePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  // keepBadEscapes leaves an invalid escape such as "%zz" as sent rather than failing the request.
  base::AppendPercentDecoded(out, raw, {.keepBadEscapes = true});
}

bool BuildRequest(const RequestHead& h, Request& r, HeadError& err) {
  TargetParts tp;
  // The target is split again here, so a RequestHead that parsed can still be refused for its
  // target form (a '#', a scheme other than http or https, an invalid authority).
  if (!SplitTarget(h.method, h.target, tp)) return fail(err, 400, "invalid request target");
  r.Method.assign(h.method);
  r.Target.assign(h.target);
  r.RawPath.assign(tp.rawPath);
  DecodePath(tp.rawPath, r.Path);
  r.RawQuery.assign(tp.rawQuery);
  r.HasQuery = tp.hasQuery;
  // This reuses the string's storage when `r` is reused.
  if (!tp.authority.empty()) r.Host.assign(tp.authority);  // absolute-form: the target's authority wins over Host
  else r.Host.assign(h.host);
  r.ProtoMajor = 1;
  r.ProtoMinor = h.minor;
  r.Proto.assign("HTTP/1.");
  // minor is a single digit (0 to 9) from the version check, so one character is enough.
  r.Proto.push_back(static_cast<char>('0' + h.minor));
  // Chunked gives -1 (unknown length); a request without Content-Length or chunked coding has a
  // body length of 0.
  r.ContentLength = h.chunked ? -1 : (h.contentLength >= 0 ? h.contentLength : 0);
  // Upgrade means nothing in an HTTP/1.0 request: it is served as an ordinary one.
  const bool upgrade = h.connUpgrade && !h.upgrade.empty() && h.minor >= 1;
  if (upgrade) r.Upgrade.assign(h.upgrade);
  else r.Upgrade.clear();

  // Existing entries are overwritten in place and the vector is trimmed to `n` afterwards, so a
  // reused Request keeps its string buffers.
  auto& fs = r.Headers.MutableFields();
  size_t n = 0;
  for (const auto& f : h.fields) {
    bool listed = false;
    // The tokens are compared case-insensitively, so "Connection: X-Trace" removes an "x-trace"
    // field.
    for (auto t : h.connTokens)
      if (base::EqualFoldASCII(t, f.name)) {
        listed = true;
        break;
      }
    // Upgrade stays on an upgrade request: it is the request, not a hop-by-hop extra.
    if (listed && !(upgrade && base::EqualFoldASCII(f.name, "upgrade"))) continue;
    if (n == fs.size()) fs.emplace_back();
    fs[n].name.assign(f.name);
    canonicalInPlace(fs[n].name);
    fs[n].value.assign(f.value);
    n++;
  }
  fs.resize(n);
  r.Trailers.Clear();
  return true;
}

// Each call handles at most one element (a size line, a run of data, the CRLF after it, or the
// trailer block), and the caller advances `in` by consumed and calls again.
base::Result<ChunkedDecoder::Step> ChunkedDecoder::Next(std::string_view in, size_t maxData, size_t maxTrailer) {
  Step s;
  switch (state_) {
    case state::size: {
      size_t lim = std::min(in.size(), kMaxLine);
      const void* lfp = std::memchr(in.data(), '\n', lim);
      if (lfp == nullptr) {
        // Only `lim` bytes are searched, so a size line with no LF in its first kMaxLine bytes is
        // refused instead of buffering without bound.
        if (in.size() >= kMaxLine) return base::Failf("chunk-size line too long");
        s.needMore = true;
        return s;
      }
      size_t lf = static_cast<size_t>(static_cast<const char*>(lfp) - in.data());
      if (lf == 0 || in[lf - 1] != '\r') return base::Failf("malformed chunked encoding");
      std::string_view line = in.substr(0, lf - 1);
      size_t i = 0;
      uint64_t n = 0;
      for (; i < line.size(); i++) {
        int v = base::HexDigit(line[i]);
        if (v < 0) break;
        // At most 15 hex digits are accepted (60 bits), so `n` cannot overflow; a 16th digit fails
        // at i == 15.
        if (i >= 15) return base::Failf("chunk size too large");
        n = n * 16 + static_cast<uint64_t>(v);
      }
      if (i == 0) return base::Failf("invalid byte in chunk length");
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
      if (i < line.size()) {
        if (line[i] != ';') return base::Failf("invalid byte in chunk length");
        for (; i < line.size(); i++)
          if (!isValueChar(static_cast<unsigned char>(line[i]))) return base::Failf("invalid chunk extension");
      }
      s.consumed = lf + 1;
      remaining_ = n;
      // A zero size ends the data, and what follows is the trailer section, which is at least the
      // final CRLF.
      state_ = n == 0 ? state::trailer : state::data;
      return s;
    }
    case state::data: {
      // The data handed out is limited by the chunk's remaining bytes, the input and maxData; with
      // 10 bytes left, 4 available and maxData 8, 4 bytes are returned and 6 remain.
      size_t n = static_cast<size_t>(std::min<uint64_t>({remaining_, in.size(), maxData}));
      if (n == 0) {
        // needMore is set only for empty input; with input present but maxData 0, the step
        // consumes nothing and asks for nothing.
        s.needMore = in.empty();
        return s;
      }
      s.data = in.substr(0, n);
      s.consumed = n;
      remaining_ -= n;
      if (remaining_ == 0) state_ = state::dataCRLF;
      return s;
    }
    case state::dataCRLF:
      if (in.size() < 2) {
        // A single byte that is not CR already rules out the CRLF, so it fails without waiting for
        // the second byte.
        if (!in.empty() && in[0] != '\r') return base::Failf("malformed chunked encoding");
        s.needMore = true;
        return s;
      }
      if (in[0] != '\r' || in[1] != '\n') return base::Failf("malformed chunked encoding");
      s.consumed = 2;
      state_ = state::size;
      return s;
    case state::trailer: {
      if (in.size() < 2) {
        s.needMore = true;
        return s;
      }
      // An immediate CRLF means there are no trailer fields; the block is then just that empty
      // line.
      if (in[0] == '\r' && in[1] == '\n') {
        trailers_ = in.substr(0, 2);
        s.consumed = 2;
        state_ = state::done;
        return s;
      }
      size_t lim = std::min(in.size(), maxTrailer);
      // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): counted, lim <= size
      size_t end = std::string_view(in.data(), lim).find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (in.size() >= maxTrailer) return base::Failf("trailer too large");
        s.needMore = true;
        return s;
      }
      // TrailerBlock() returns a view into this call's input, so it must be read before that
      // buffer is reused; it fits the block format that ParseFieldBlock expects.
      trailers_ = in.substr(0, end + 4);
      s.consumed = end + 4;
      state_ = state::done;
      return s;
    }
    case state::done: return s;
  }
  return s;
}

// The text is written after the code in the status line; for the empty result AppendResponseHead
// writes "status code N" instead.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void AppendResponseHead(std::string& out, int status, const Header& h, const ResponseFraming& f) {
  std::string_view text = StatusText(status);
  // Sized first (a bound), then written through a pointer into room made once: an append
  // per piece costs a capacity check and a call each.
  constexpr size_t kInt = rawOut::kMaxInt;
  // An upper bound: "HTTP/1.1 " is 9 bytes and each field adds ": " and CRLF (4 bytes). The
  // Content-Length allowance of 16 + 20 also covers "Transfer-Encoding: chunked", and the 24 bytes
  // cover "Connection: keep-alive\r\n".
  size_t size = 9 + kInt + 1 + (text.empty() ? 12 + kInt : text.size()) + 2;  // status line
  for (const auto& fld : h.Fields()) size += fld.name.size() + fld.value.size() + 4;
  size += 6 + 29 + 2;                     // Date
  size += 14 + f.contentType.size() + 2;  // Content-Type
  size += 16 + kInt + 2;                  // Content-Length, or the shorter Transfer-Encoding
  size += 24 + 2;                         // Connection, the blank line
  size_t at = out.size();
  // The callback returns w.p - buf, which counts from the start of the whole buffer, so the new
  // size is the existing content plus the bytes written; skipped fields only make it shorter than
  // the reserved room.
  out.resize_and_overwrite(at + size, [&](char* buf, size_t) {
    rawOut w{buf + at};
    w.put("HTTP/1.1 ");
    w.putInt(status);
    w.put(' ');
    if (text.empty()) {
      w.put("status code ");
      w.putInt(status);
    } else {
      w.put(text);
    }
    w.put("\r\n");
    bool hasDate = false;
    for (const auto& fld : h.Fields()) {
      const std::string& n = fld.name;
      switch (n.size()) {
        case 4:
          // A caller-supplied Date is kept, and no second one is added below.
          if (base::EqualFoldASCII(n, "Date")) hasDate = true;
          break;
        case 10:
          // Connection from `h` is dropped only when the framing sets close or keep-alive;
          // otherwise it is passed through as given.
          if ((f.close || f.keepAlive) && base::EqualFoldASCII(n, "Connection")) continue;
          break;
        case 12:
          if (!f.contentType.empty() && base::EqualFoldASCII(n, "Content-Type")) continue;
          break;
        case 14:
          if (base::EqualFoldASCII(n, "Content-Length")) continue;
          break;
        case 17:
          if (base::EqualFoldASCII(n, "Transfer-Encoding")) continue;
          break;
      }
      if (!validFieldName(n)) continue;
      w.put(n);
      w.put(": ");
      char* value = w.p;
      w.put(fld.value);
      // The value is copied first and then scanned in place, so the usual case without line breaks
      // costs one copy and one word-wise check.
      if (hasLineBreakOrNUL(fld.value)) {
        for (char* c = value; c < w.p; c++)
          if (*c == '\r' || *c == '\n' || *c == '\0') *c = ' ';
      }
      w.put("\r\n");
    }
    // Responses below 200 (1xx) get no automatic Date.
    if (!hasDate && status >= 200) {
      w.put("Date: ");
      w.put(HTTPDate());
      w.put("\r\n");
    }
    if (!f.contentType.empty()) {
      w.put("Content-Type: ");
      w.put(f.contentType);
      w.put("\r\n");
    }
    // Chunked takes precedence, so contentLength is ignored when chunked is set.
    if (f.chunked) {
      w.put("Transfer-Encoding: chunked\r\n");
    } else if (f.contentLength >= 0) {
      w.put("Content-Length: ");
      w.putInt(f.contentLength);
      w.put("\r\n");
    }
    if (f.close) w.put("Connection: close\r\n");
    else if (f.keepAlive) w.put("Connection: keep-alive\r\n");
    w.put("\r\n");
    return size_t(w.p - buf);
  });
}

// The time is formatted only when the second changes; each thread has its own buffer, and the
// returned view stays valid until the next call on that thread in a later second.
std::string_view HTTPDate() {
  thread_local time_t last = 0;
  thread_local char buf[29];
  time_t now = std::time(nullptr);
  if (now != last) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    gmtime_r(&now, &tm);
    char tmp[40];
    std::snprintf(tmp, sizeof tmp, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The fixed format is 29 characters for a four-digit year; only those 29 bytes are kept,
    // without the terminating NUL.
    std::memcpy(buf, tmp, sizeof buf);
    last = now;
  }
  return std::string_view(buf, sizeof buf);
}

std::string_view DetectContentType(std::string_view data) {
  // Only the first 512 bytes are examined.
  if (data.size() > 512) data = data.substr(0, 512);
  std::string_view d = data;
  // Leading white space is skipped for the HTML and XML signatures only; the PDF and binary checks
  // below use the untrimmed data.
  while (!d.empty() &&
         (d.front() == ' ' || d.front() == '\t' || d.front() == '\n' || d.front() == '\r' || d.front() == '\f'))
    d.remove_prefix(1);
  static const std::string_view html[] = {
      "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
      "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--"};
  for (auto sig : html) {
    // A signature must be followed by a space or '>': "<b>" matches, while "<body" alone (nothing
    // after it) and "<bx" do not.
    if (d.size() <= sig.size()) continue;
    if (!eqFold(d.substr(0, sig.size()), sig)) continue;
    char next = d[sig.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (d.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  for (unsigned char c : data) {
    // Control bytes other than HTAB, LF, FF, CR and ESC mark the data as binary, so a NUL gives
    // octet-stream; DEL and bytes above 0x7f do not.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vorn::http::h1
