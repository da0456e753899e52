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

}  // namespace vorn::gateway
