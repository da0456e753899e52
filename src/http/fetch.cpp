// Fetch: one request through a Transport, its answer read whole.
#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "http/client_internal.h"

namespace vorn::http {

using client_detail::eqFold;
using client_detail::splitHostPort;

// ---- the plain client ----

namespace {

// "http://host[:port]/path?query": the scheme, the host as given and the request target.
base::Status parseURL(std::string_view url, std::string& scheme, std::string& host, std::string& target) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return base::Failf("invalid URL {}: no scheme", base::Quote(url));
  std::string_view sch = url.substr(0, sep);
  if (eqFold(sch, "http")) scheme = "http";
  else if (eqFold(sch, "https")) scheme = "https";
  else return base::Failf("unsupported protocol scheme {}", base::Quote(sch));
  std::string_view rest = url.substr(sep + 3);
  // The fragment is dropped before the authority is split off, so a '/' or '?' inside it never
  // ends the host.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auth.empty()) return base::Failf("invalid URL {}: no host", base::Quote(url));
  if (auth.find('@') != std::string_view::npos)
    return base::Failf("invalid URL {}: user information is not supported", base::Quote(url));
  std::string h, n;
  uint16_t port;
  // splitHostPort only validates the authority here; its parts are discarded and `host` keeps the
  // authority as written, port included.
  if (!splitHostPort(auth, scheme == "https", h, n, port))
    return base::Failf("invalid URL {}: bad host", base::Quote(url));
  host.assign(auth);
  target.clear();
  if (tail.empty() || tail[0] == '?') target.push_back('/');
  target.append(tail);
  // Control characters, space, DEL and every byte above 0x7f are refused, so the target can go
  // into a request line unescaped.
  for (unsigned char ch : target)
    if (ch <= 0x20 || ch >= 0x7f) return base::Failf("invalid URL {}: bad character in path", base::Quote(url));
  return {};
}

// The answer of a Fetch, read whole up to `maxBody` bytes.
asio::awaitable<base::Result<FetchResponse>> readFetched(ClientResponse& resp, size_t maxBody) {
  FetchResponse out;
  out.status = resp.Status;
  size_t chunk = 16 << 10;
  for (;;) {
    if (out.body.size() > maxBody) {
      resp.BodyStream->Close();
      co_return base::Fail(base::Errorf("response body larger than {} bytes", maxBody));
    }
    size_t old = out.body.size();
    // Reads stop at maxBody+1 bytes in total, so an oversized body is caught without reading all
    // of it. With maxBody 10, want is min(16384, 11) = 11; if all 11 arrive, the next pass sees 11
    // > 10 and fails.
    size_t want = std::min(chunk, maxBody + 1 - old);
    out.body.resize(old + want);
    auto n = co_await resp.BodyStream->Read(std::span<char>(out.body.data() + old, want));
    if (!n) {
      resp.BodyStream->Close();
      co_return base::Fail(n.error());
    }
    out.body.resize(old + *n);
    // A read of zero bytes is the end of the body.
    if (*n == 0) break;
  }
  resp.BodyStream->Close();
  out.headers = std::move(resp.Headers);
  co_return out;
}

}  // namespace

asio::awaitable<base::Result<FetchResponse>> Fetch(Transport& t, std::string_view method, std::string_view url,
                                                   const Header& headers, std::string_view body,
                                                   std::chrono::nanoseconds timeout, size_t maxBody, Context* ctx,
                                                   bool replayable) {
  ClientRequest req;
  req.Replayable = replayable;
  if (auto st = parseURL(url, req.Scheme, req.Host, req.Target); !st) co_return base::Fail(st.error());
  req.Method.assign(method);
  req.Headers = headers;
  asio::any_io_executor ex = ctx != nullptr ? ctx->Executor() : co_await asio::this_coro::executor;
  // `own` is declared before `link`, so `link` is destroyed first and `endOwn` can never run
  // against a destroyed `own`.
  Context own(ex);
  // The call's own context ends when the caller's does.
  auto endOwn = [&own, ctx] { own.Cancel(ctx->Err()); };
  std::optional<Context::OnDone<decltype(endOwn)>> link;
  // If the caller's context has already ended, nothing is registered and the call fails at once
  // with that context's reason.
  if (ctx != nullptr && !link.emplace(*ctx, endOwn)) co_return base::Fail(ctx->Err());
  // A zero or negative timeout sets no deadline.
  if (timeout.count() > 0) own.SetDeadline(Clock::now() + timeout);
  StringBody sb(body);
  if (!body.empty()) {
    req.BodyStream = &sb;
    req.ContentLength = int64_t(body.size());
  }
  req.Ctx = &own;

  auto r = co_await t.RoundTrip(req);
  if (!r) co_return base::Fail(r.error());
  std::unique_ptr<ClientResponse> resp = std::move(*r);
  // Fetch reads only the body, so an upgraded stream is closed at once.
  if (resp->Upgraded) resp->Upgraded->Close();
  auto out = co_await readFetched(*resp, maxBody);
  // The writer may still read `sb` and `req`, which die with this frame.
  co_await resp->StopWriter();
  co_return out;
}

}  // namespace vorn::http
