// The upstream half of the HTTP/1.1 wire format: request heads out, response heads in.
#include "http/h1_client.h"

#include <cstring>

#include "base/strings.h"

namespace vorn::http::h1 {

using namespace detail;

const base::Error& ErrMalformedResponse() {
  static const base::Error e = base::Error::Sentinel("http: malformed HTTP response");
  return e;
}

const base::Error& ErrResponseHeadTooLarge() {
  static const base::Error e = base::Error::Sentinel("http: response header too large");
  return e;
}

namespace {

std::unexpected<base::Error> malformed(std::string_view reason) {
  return base::Fail(base::Error::Wrap(ErrMalformedResponse(), fmt::format("malformed HTTP response: {}", reason)));
}

bool allOf(std::string_view s, bool (*ok)(unsigned char)) {
  for (unsigned char c : s)
    if (!ok(c)) return false;
  return true;
}

}  // namespace

base::Status AppendRequestHead(std::string& out, std::string_view method, std::string_view target,
                               std::string_view host, const Header& fields, const RequestFraming& framing) {
  if (method.empty() || !allOf(method, isTokenChar)) return base::Failf("invalid method {}", base::Quote(method));
  if (target.empty() || !allOf(target, isTargetChar))
    return base::Failf("invalid request target {}", base::Quote(target));
  if (!validHost(host)) return base::Failf("invalid Host {}", base::Quote(host));
  if (framing.body == RequestFraming::kind::length && framing.contentLength < 0)
    return base::Failf("invalid Content-Length {}", framing.contentLength);
  // Check every field before writing, so a refused head leaves nothing behind; and size the
  // head on the way, so the buffer grows at most once.
  size_t size = method.size() + target.size() + host.size() + 64;
  for (const auto& f : fields.Fields()) {
    if (!validFieldName(f.name)) return base::Failf("invalid header field name {}", base::Quote(f.name));
    if (hasLineBreakOrNUL(f.value)) return base::Failf("invalid header field value for {}", base::Quote(f.name));
    size += f.name.size() + f.value.size() + 4;
  }
  // Written through a pointer into room made once: an append per piece costs a capacity
  // check and a call each.
  size_t at = out.size();
  out.resize_and_overwrite(at + size, [&](char* buf, size_t) {
    rawOut w{buf + at};
    w.put(method);
    w.put(' ');
    w.put(target);
    w.put(" HTTP/1.1\r\nHost: ");
    w.put(host);
    w.put("\r\n");
    for (const auto& f : fields.Fields()) {
      const std::string& n = f.name;
      if ((n.size() == 4 && base::EqualFoldASCII(n, "Host")) ||
          (n.size() == 14 && base::EqualFoldASCII(n, "Content-Length")) ||
          (n.size() == 17 && base::EqualFoldASCII(n, "Transfer-Encoding")))
        continue;
      w.put(n);
      w.put(": ");
      w.put(f.value);
      w.put("\r\n");
    }
    switch (framing.body) {
      case RequestFraming::kind::none: break;
      case RequestFraming::kind::length:
        w.put("Content-Length: ");
        w.putInt(framing.contentLength);
        w.put("\r\n");
        break;
      case RequestFraming::kind::chunked: w.put("Transfer-Encoding: chunked\r\n"); break;
    }
    w.put("\r\n");
    return size_t(w.p - buf);
  });
  return {};
}

base::Result<size_t> FindResponseHeadEnd(std::string_view buf, HeadScan& st, size_t maxBytes) {
  // Scanning past the limit is pointless: a head ending there is refused anyway. And once
  // maxBytes bytes hold no complete head, it is too large: the caller's buffer need not grow
  // beyond the limit to learn that.
  std::string_view window = buf.substr(0, std::min(buf.size(), maxBytes));
  auto n = FindHeadEnd(window, st);
  if (!n) return malformed("bare LF in response head");
  if (*n == 0 && buf.size() >= maxBytes) return base::Fail(ErrResponseHeadTooLarge());
  return *n;
}

void ResponseHead::Reset() {
  minor = 1;
  status = 0;
  reason = upgrade = {};
  fields.clear();
  connTokens.clear();
  framing = BodyFraming::close;
  contentLength = -1;
  connClose = connKeepAlive = connUpgrade = keepAlive = false;
}

base::Status ParseResponseHead(std::string_view head, bool headRequest, ResponseHead& h) {
  h.Reset();
  std::string_view rest = head;

  // HTTP/1.x SP 3DIGIT SP reason
  std::string_view line = nextLine(rest);
  if (line.size() < 13 || !line.starts_with("HTTP/1.") || line[7] < '0' || line[7] > '9' || line[8] != ' ' ||
      line[12] != ' ')
    return malformed("malformed status line");
  h.minor = line[7] - '0';
  int status = 0;
  for (size_t i = 9; i < 12; i++) {
    if (line[i] < '0' || line[i] > '9') return malformed("malformed status line");
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100 || status > 599) return malformed("invalid status code");
  h.status = status;
  h.reason = line.substr(13);
  if (!allOf(h.reason, isValueChar)) return malformed("invalid reason phrase");

  bool sawCL = false, sawTE = false, chunkedFinal = false;
  int chunkedCount = 0, codings = 0;
  HeadError ferr;
  while (!rest.empty()) {
    line = nextLine(rest);
    if (line.empty()) break;
    FieldView f;
    if (!parseFieldLine(line, f, ferr)) return malformed(ferr.reason);
    switch (f.name.size()) {
      case 7:
        if (eqFold(f.name, "upgrade") && h.upgrade.empty()) h.upgrade = f.value;
        break;
      case 10:
        if (eqFold(f.name, "connection")) {
          scanConnection(f.value, h.connClose, h.connKeepAlive, h.connUpgrade, h.connTokens);
        }
        break;
      case 14:
        if (eqFold(f.name, "content-length")) {
          // Repeats are tolerated only when every value is the same ("5" and "5, 5").
          bool any = false, bad = false;
          forEachToken(f.value, [&](std::string_view t) {
            any = true;
            int64_t n;
            if (!parseContentLength(t, n) || (sawCL && n != h.contentLength)) bad = true;
            h.contentLength = n;
            sawCL = true;
          });
          if (!any || bad) return malformed("invalid Content-Length");
        }
        break;
      case 17:
        if (eqFold(f.name, "transfer-encoding")) {
          bool any = false;
          forEachToken(f.value, [&](std::string_view t) {
            any = true;
            chunkedFinal = eqFold(t, "chunked");
            chunkedCount += chunkedFinal;
            codings++;
          });
          if (!any) return malformed("empty Transfer-Encoding");
          sawTE = true;
        }
        break;
    }
    h.fields.push_back(f);
  }
  if (sawTE) {
    // Either framing could be the one the server meant; guessing invites smuggling.
    if (sawCL) return malformed("both Transfer-Encoding and Content-Length");
    if (h.minor == 0) return malformed("Transfer-Encoding in an HTTP/1.0 response");
    if (chunkedCount > 1) return malformed("chunked applied more than once");
  }

  h.keepAlive = h.minor >= 1 ? !h.connClose : h.connKeepAlive && !h.connClose;
  if (status < 200 || status == 204 || status == 304 || headRequest) {
    h.framing = BodyFraming::none;
  } else if (sawTE) {
    // Only "chunked" alone is undone here; a body under any other coding would reach the
    // client decoded from chunks but still coded, with nothing saying so.
    if (codings != 1 || !chunkedFinal) return malformed("unsupported transfer coding");
    h.framing = BodyFraming::chunked;
  } else if (sawCL) {
    h.framing = BodyFraming::length;
  } else {
    h.framing = BodyFraming::close;
  }
  if (h.framing == BodyFraming::close) h.keepAlive = false;
  if (status == 101) h.keepAlive = false;  // the connection now speaks another protocol
  else h.upgrade = {};
  return {};
}

}  // namespace vorn::http::h1
