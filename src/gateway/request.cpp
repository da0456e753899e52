// The front door's request state and wrappers.
#include "gateway/request.h"

#include "base/json_string.h"
#include "base/strings.h"

namespace vorn::gateway {

void respWriter::WriteHeader(int code) {
  if (status == 0 && (code >= 200 || code == 101)) status = code;
  inner_.WriteHeader(code);
}

asio::awaitable<base::Status> respWriter::Write(std::string_view data) {
  if (status == 0) status = 200;
  if (st_.bodyIdle.count() > 0) {
    auto now = Clock::now();
    int64_t ns = monoNanos(now);
    if (ns - lastExtNs > kDeadlineExtendEveryNs) {
      lastExtNs = ns;
      inner_.Controller().SetWriteDeadline(now + st_.bodyIdle);
    }
  }
  auto st = co_await inner_.Write(data);
  // The writer hands over all bytes or fails; count what was handed over.
  if (st) bytes += static_cast<int64_t>(data.size());
  co_return st;
}

asio::awaitable<base::Result<size_t>> inBody::Read(std::span<char> buf) {
  auto n = co_await inner_.Read(buf);
  if (n) st_.bytesIn.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
  if (!done_ && st_.rc != nullptr) {
    if (!n || *n == 0) {
      done_ = true;
      // The body is over: the connection may wait for the response as long as it takes.
      if (n) st_.rc->SetReadDeadline(Clock::time_point{});
    } else if (st_.bodyIdle.count() > 0) {
      auto now = Clock::now();
      int64_t ns = monoNanos(now);
      if (ns - lastExtNs_ > kDeadlineExtendEveryNs) {
        lastExtNs_ = ns;
        st_.rc->SetReadDeadline(now + st_.bodyIdle);
      }
    }
  }
  co_return n;
}

reqState* stateOf(http::ResponseWriter& w) {
  if (auto* rw = dynamic_cast<respWriter*>(&w)) return &rw->State();
  return nullptr;
}

std::string errorBody(const reqState* st, std::string_view message) {
  std::string body;
  body.reserve(32 + message.size() + (st ? st->requestID.size() : 0));
  body += "{\"error\":";
  // Messages go out byte for byte: only quotes, backslashes and control characters escaped.
  base::AppendJSONString(body, message, {.invalidUTF8 = base::InvalidUTF8::Keep});
  if (st != nullptr) {
    body += ",\"request_id\":\"";
    body += st->requestID;  // letters, digits, '-', '.' and '_' only
    body += '"';
  }
  body += "}\n";
  return body;
}

asio::awaitable<void> writeError(http::ResponseWriter& w, const reqState* st, int status, std::string_view message) {
  if (status == 499) {
    // The client is gone: nothing is written; statistics and the access log still see 499.
    if (auto* rw = dynamic_cast<respWriter*>(&w); rw != nullptr && rw->status == 0) rw->status = 499;
    co_return;
  }
  auto& h = w.Headers();
  h.Set("Content-Type", "application/json");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-store");
  h.Del("Content-Length");
  std::string body = errorBody(st, message);
  w.WriteHeader(status);
  (void)co_await w.Write(body);
}

namespace {

// The fields setForwardFields touches; the first six in forwardFields' order.
enum fwdSlot : uint8_t {
  fwdProto,
  fwdHost,
  fwdRealIP,
  fwdRequestID,
  fwdTraceparent,
  fwdTracestate,
  fwdFor,
  fwdForwarded,
  fwdNone
};

fwdSlot forwardSlot(std::string_view name) {
  auto is = [&](std::string_view want) { return base::EqualFoldASCII(name, want); };
  switch (name.size()) {
    case 9:
      if (is("X-Real-Ip")) return fwdRealIP;
      if (is("Forwarded")) return fwdForwarded;
      break;
    case 10: return is("Tracestate") ? fwdTracestate : fwdNone;
    case 11: return is("Traceparent") ? fwdTraceparent : fwdNone;
    case 12: return is("X-Request-Id") ? fwdRequestID : fwdNone;
    case 15: return is("X-Forwarded-For") ? fwdFor : fwdNone;
    case 16: return is("X-Forwarded-Host") ? fwdHost : fwdNone;
    case 17: return is("X-Forwarded-Proto") ? fwdProto : fwdNone;
    default: break;
  }
  return fwdNone;
}

}  // namespace

void setForwardFields(http::Header& h, const forwardFields& v, bool trusted) {
  const std::string_view value[] = {v.proto, v.host, v.realIP, v.requestID, v.traceparent, v.tracestate};
  static constexpr std::string_view kName[] = {"X-Forwarded-Proto", "X-Forwarded-Host", "X-Real-Ip",
                                               "X-Request-Id",      "Traceparent",      "Tracestate"};
  // seen: the field is present (kept or set); set: its first occurrence took our value, so
  // its later copies go.
  bool seen[fwdFor] = {}, set[fwdFor] = {};
  auto& fields = h.MutableFields();
  size_t out = 0;
  for (size_t i = 0; i < fields.size(); i++) {
    http::Header::Field& f = fields[i];
    fwdSlot s = forwardSlot(f.name);
    bool keep = true;
    if (s == fwdNone) {
      // most fields
    } else if (!trusted && (s <= fwdRealIP || s == fwdFor || s == fwdForwarded)) {
      keep = false;
    } else if (s < fwdFor) {
      if (seen[s]) {
        keep = !set[s];
      } else if (s == fwdTracestate && value[s].empty()) {
        keep = false;
      } else {
        seen[s] = true;
        // X-Forwarded-Proto and -Host as the trusted peer sent them, unless the first is empty.
        if (s > fwdHost || f.value.empty()) {
          f.value.assign(value[s]);
          set[s] = true;
        }
      }
    }
    if (!keep) continue;
    if (out != i) fields[out] = std::move(f);
    out++;
  }
  fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(out), fields.end());
  for (size_t s = 0; s < fwdFor; s++) {
    if (seen[s] || (s == fwdTracestate && value[s].empty())) continue;
    h.AddCanonical(std::string(kName[s]), std::string(value[s]));
  }
}

}  // namespace vorn::gateway
