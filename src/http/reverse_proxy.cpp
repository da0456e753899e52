// The reverse-proxy engine: request copy, hop-by-hop removal, X-Forwarded-For, query
// re-encoding, the round trip, and the relay of the answer (ordinary bodies, trailers,
// streamed bodies, protocol upgrades as byte tunnels).
//
// Everything for one request runs on the request's executor inside ServeHTTP: the outgoing
// request lives on the coroutine frame, the copy buffer comes from the pool, and the hooks
// are called only when set.

#include "http/reverse_proxy.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/percent.h"
#include "base/strings.h"

namespace vorn::http {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr size_t kDefaultBuffer = 32 << 10;

// Decodes a query component ("+" is a space); false on a malformed escape.
bool unescapeQuery(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  return base::AppendPercentDecoded(out, s, {.plusAsSpace = true});
}

void escapeQuery(std::string_view s, std::string& out) {
  base::AppendPercentEncoded(out, s, base::kPercentUnreserved, /*spaceAsPlus=*/true);
}

// The fixed hop-by-hop names besides "Te" (which keeps "trailers").
bool fixedHopByHop(std::string_view n) {
  switch (n.size()) {
    case 7: return base::EqualFoldASCII(n, "Trailer") || base::EqualFoldASCII(n, "Upgrade");
    case 10: return base::EqualFoldASCII(n, "Connection") || base::EqualFoldASCII(n, "Keep-Alive");
    case 16: return base::EqualFoldASCII(n, "Proxy-Connection");
    case 17: return base::EqualFoldASCII(n, "Transfer-Encoding");
    case 18: return base::EqualFoldASCII(n, "Proxy-Authenticate");
    case 19: return base::EqualFoldASCII(n, "Proxy-Authorization");
    default: return false;
  }
}

// The media type of a Content-Type value is "text/event-stream".
bool isEventStream(std::string_view ct) {
  ct = base::TrimSpace(ct.substr(0, ct.find(';')));
  return base::EqualFoldASCII(ct, "text/event-stream");
}

void closeUpstream(ClientResponse& resp) {
  if (resp.BodyStream) resp.BodyStream->Close();
  if (resp.Upgraded) resp.Upgraded->Close();
}

// "X-Forwarded-For": the values already there joined with ", ", then the peer, as one field
// in the place of the first (edited in place: no name canonicalising per request).
void appendForwardedFor(Header& h, std::string_view ip) {
  auto& fs = h.MutableFields();
  auto isXFF = [](const Header::Field& f) {
    return f.name.size() == 15 && base::EqualFoldASCII(f.name, "X-Forwarded-For");
  };
  auto first = std::find_if(fs.begin(), fs.end(), isXFF);
  if (first == fs.end()) {
    h.AddCanonical("X-Forwarded-For", std::string(ip));
    return;
  }
  size_t at = static_cast<size_t>(first - fs.begin());
  bool more = false;
  for (size_t i = at + 1; i < fs.size(); i++)
    if (isXFF(fs[i])) {
      fs[at].value += ", ";
      fs[at].value += fs[i].value;
      more = true;
    }
  fs[at].value += ", ";
  fs[at].value += ip;
  if (more) {
    size_t kept = at + 1;
    for (size_t i = at + 1; i < fs.size(); i++)
      if (!isXFF(fs[i])) {
        if (kept != i) fs[kept] = std::move(fs[i]);
        kept++;
      }
    fs.resize(kept);
  }
}

// Writes the query of `target` (after its first "?") again in the standard form when it
// needs it.
void reencodeTargetQuery(std::string& target) {
  size_t q = target.find('?');
  if (q == std::string::npos) return;
  std::string_view query = std::string_view(target).substr(q + 1);
  if (!QueryNeedsReencoding(query)) return;
  std::string fixed = ReencodeQuery(query);
  target.resize(q + 1);
  target += fixed;
}

// One direction of a tunnel: `first` (bytes read past the head), then everything from
// `from` to `to`. EOF half-closes `to`; any other failure closes both streams, which ends
// the other direction too. Every read marks the tunnel active.
asio::awaitable<void> pipe(Stream& from, Stream& to, std::string_view first, std::span<char> buf,
                           Clock::time_point& active) {
  if (!first.empty() && !co_await to.Write(first)) {
    from.Close();
    to.Close();
    co_return;
  }
  for (;;) {
    auto n = co_await from.ReadSome(buf);
    if (!n) {
      if (base::Is(n.error(), ErrEOF())) {
        co_await to.CloseWrite();
      } else {
        from.Close();
        to.Close();
      }
      co_return;
    }
    active = Clock::now();
    if (!co_await to.Write(std::string_view(buf.data(), *n))) {
      from.Close();
      to.Close();
      co_return;
    }
  }
}

// Completes once the tunnel has been silent both ways for `idle` (never when zero).
asio::awaitable<void> idleFor(std::chrono::nanoseconds idle, const Clock::time_point& active) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Clock::time_point due = idle.count() > 0 ? active + idle : Clock::time_point::max();
    if (due <= Clock::now()) co_return;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Completes when `stop` ends (never when there is none).
asio::awaitable<void> stopped(Context* stop) {
  if (stop != nullptr) {
    co_await stop->Wait();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// A copy buffer for the life of one copy loop. It keeps the pool alive: a tunnel may
// outlive the proxy that started it.
class bufferLease {
 public:
  explicit bufferLease(const std::shared_ptr<BufferPool>& pool) : pool_(pool) {
    if (pool_) buf_ = pool_->Get();
    if (buf_.empty()) buf_.resize(kDefaultBuffer);
  }
  ~bufferLease() {
    if (pool_) pool_->Put(std::move(buf_));
  }
  bufferLease(const bufferLease&) = delete;
  bufferLease& operator=(const bufferLease&) = delete;
  std::span<char> Span() { return std::span<char>(buf_.data(), buf_.size()); }

 private:
  std::shared_ptr<BufferPool> pool_;
  std::vector<char> buf_;
};

// Nothing has reached the client yet: the error handler answers, by default a bare 502.
asio::awaitable<void> answerError(const ReverseProxy& rp, ResponseWriter& w, Request& in, base::Error err) {
  if (rp.ErrorHandler) co_await rp.ErrorHandler(w, in, std::move(err));
  else w.WriteHeader(502);
}

// The answer to a 101: checks that the upstream switched to the protocol the client asked
// for, sends the head, takes the client connection over and copies bytes both ways until
// both directions have ended.
asio::awaitable<void> tunnel(const ReverseProxy& rp, ResponseWriter& w, Request& in, ClientResponse& resp) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): awaited at once, inside this frame
  auto fail = [&](base::Error err) -> asio::awaitable<void> {
    closeUpstream(resp);
    co_await answerError(rp, w, in, std::move(err));
  };
  std::string proto(resp.Headers.Get("Upgrade"));
  if (in.Upgrade.empty() || proto.empty() ||
      !(base::EqualFoldASCII(proto, in.Upgrade) || HasToken(in.Upgrade, proto))) {
    co_await fail(
        base::Error::Wrap(ErrUpgradeMismatch(), fmt::format("backend tried to switch protocol {} when {} was requested",
                                                            base::Quote(proto), base::Quote(in.Upgrade))));
    co_return;
  }
  if (!resp.Upgraded) {
    co_await fail(base::Error::New("backend switched protocols without handing over its connection"));
    co_return;
  }
  RemoveHopByHop(resp.Headers);
  resp.Headers.Add("Connection", "Upgrade");
  resp.Headers.Add("Upgrade", proto);
  if (rp.ModifyResponse) {
    if (auto st = co_await rp.ModifyResponse(resp, in); !st) {
      co_await fail(std::move(st.error()));
      co_return;
    }
  }
  Header& wh = w.Headers();
  for (auto& f : resp.Headers.MutableFields()) wh.AddCanonical(std::move(f.name), std::move(f.value));
  w.WriteHeader(101);
  auto hj = co_await w.Hijack();
  if (!hj) {
    closeUpstream(resp);
    co_return;
  }
  std::unique_ptr<Stream> client = std::move(hj->stream);
  std::unique_ptr<Stream> upstream = std::move(resp.Upgraded);
  if (resp.BodyStream) resp.BodyStream->Close();
  {
    // Both directions until both have ended, unless the tunnel stays silent for the idle
    // time-out or the server shuts down first (the streams are closed below either way).
    bufferLease up(rp.Buffers), down(rp.Buffers);
    Clock::time_point active = Clock::now();
    co_await ((pipe(*client, *upstream, hj->buffered, up.Span(), active) &&
               pipe(*upstream, *client, resp.UpgradedBuffered, down.Span(), active)) ||
              idleFor(hj->idleTimeout, active) || stopped(hj->stop));
  }
  client->Close();
  upstream->Close();
}

// Relays the upstream answer: a tunnel for a 101, otherwise the head (after the response
// hook), the body and the trailers. Nothing has reached the client before it runs.
asio::awaitable<void> relay(const ReverseProxy& rp, ResponseWriter& w, Request& in, ClientResponse& resp) {
  if (resp.Status == 101) {
    co_await tunnel(rp, w, in, resp);
    co_return;
  }

  // Trailers the upstream announced are announced to the client as well.
  std::string announced;
  for (const auto& f : resp.Headers.Fields())
    if (f.name.size() == 7 && base::EqualFoldASCII(f.name, "Trailer"))
      for (auto name : SplitTokens(f.value)) {
        if (TrailerFieldForbidden(name)) continue;
        if (!announced.empty()) announced += ", ";
        announced += base::CanonicalHeaderKey(name);
      }
  RemoveHopByHop(resp.Headers);
  if (rp.ModifyResponse) {
    if (auto st = co_await rp.ModifyResponse(resp, in); !st) {
      closeUpstream(resp);
      co_await answerError(rp, w, in, std::move(st.error()));
      co_return;
    }
    // A body the hook replaced comes with its own length and carries no trailers.
    if (resp.BodyReplaced) {
      announced.clear();
      resp.Trailers.Clear();
    }
  }

  const bool eventStream = isEventStream(resp.Headers.Get("Content-Type"));
  const bool flushEach = eventStream || resp.ContentLength < 0;
  bufferLease lease(rp.Buffers);
  std::span<char> buf = lease.Span();
  Body& body = *resp.BodyStream;
  // The first body bytes are read before the head is committed (the codecs send the head
  // with the first bytes anyway), so that a body broken from its start is answered as a
  // failed exchange instead of a head followed by nothing. An event stream shows its head at
  // once, however long the first event takes.
  base::Result<size_t> first = size_t(0);
  if (!eventStream) {
    first = co_await body.Read(buf);
    if (!first) {
      closeUpstream(resp);
      co_await answerError(rp, w, in, base::Wrapf(first.error(), "reading upstream body"));
      co_return;
    }
  }

  Header& wh = w.Headers();
  wh.MutableFields().reserve(wh.Size() + resp.Headers.Size() + 1);  // a fresh list (HTTP/2) grows once
  for (auto& f : resp.Headers.MutableFields()) {
    // With trailers the client side goes chunked: no length.
    if (!announced.empty() && f.name.size() == 14 && base::EqualFoldASCII(f.name, "Content-Length")) continue;
    wh.AddCanonical(std::move(f.name), std::move(f.value));
  }
  if (!announced.empty()) wh.Set("Trailer", announced);
  w.WriteHeader(resp.Status);
  if (eventStream) {
    if (!co_await w.Flush()) {
      resp.BodyStream->Close();
      co_return;
    }
  }

  base::Error readErr;
  size_t n = eventStream ? 0 : *first;
  bool ended = !eventStream && n == 0;
  while (!ended) {
    if (n > 0 && (!co_await w.Write(std::string_view(buf.data(), n)) || (flushEach && !co_await w.Flush()))) {
      // The client is gone: closing early closes the upstream connection too.
      body.Close();
      co_return;
    }
    auto r = co_await body.Read(buf);
    if (!r) {
      readErr = std::move(r.error());
      break;
    }
    n = *r;
    ended = n == 0;
  }
  resp.BodyStream->Close();
  if (!readErr.Empty()) {
    // The head may be out already: cut the response so it cannot pass for complete.
    w.Abort();
    co_return;
  }
  if (!resp.Trailers.Empty()) {
    Header& wt = w.Trailers();
    for (auto& f : resp.Trailers.MutableFields())
      if (!TrailerFieldForbidden(f.name)) wt.AddCanonical(std::move(f.name), std::move(f.value));
  }
}

}  // namespace

const base::Error& ErrUpgradeMismatch() {
  static const base::Error e = base::Error::Sentinel("backend switched to an unrequested protocol");
  return e;
}

void RemoveHopByHop(Header& h) {
  auto& fs = h.MutableFields();
  // The names "Connection" lists, gathered before any field moves.
  std::string listed;
  bool anyConnection = false;
  for (const auto& f : fs)
    if (f.name.size() == 10 && base::EqualFoldASCII(f.name, "Connection")) {
      if (anyConnection) listed += ',';
      listed += f.value;
      anyConnection = true;
    }
  // Usually one or two names ("keep-alive"): kept apart, so that a field is compared by length
  // first instead of walking the whole list for each field.
  std::string_view names[8];
  size_t count = 0;
  bool many = false;
  for (std::string_view rest = listed, tok; NextToken(rest, tok);) {
    if (count == std::size(names)) {
      many = true;
      break;
    }
    names[count++] = tok;
  }
  auto isListed = [&](std::string_view n) {
    if (many) return HasToken(listed, n);
    for (size_t i = 0; i < count; i++)
      if (names[i].size() == n.size() && base::EqualFoldASCII(names[i], n)) return true;
    return false;
  };
  bool keptTe = false;
  std::erase_if(fs, [&](Header::Field& f) {
    if (f.name.size() == 2 && base::EqualFoldASCII(f.name, "Te")) {
      // "Te: trailers" survives (once), even when Connection names it as it should.
      if (keptTe || !HasToken(f.value, "trailers")) return true;
      keptTe = true;
      f.value = "trailers";
      return false;
    }
    if (fixedHopByHop(f.name)) return true;
    return anyConnection && isListed(f.name);
  });
}

bool QueryNeedsReencoding(std::string_view q) {
  return q.find(';') != std::string_view::npos || !base::ValidPercentEscapes(q);
}

QueryPairs ParseQuery(std::string_view q) {
  QueryPairs pairs;
  std::string k, v;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string_view rawKey = part.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!unescapeQuery(rawKey, k) || !unescapeQuery(rawValue, v)) continue;
    pairs.emplace_back(k, v);
  }
  return pairs;
}

std::string EncodeQuery(QueryPairs& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    escapeQuery(key, out);
    out.push_back('=');
    escapeQuery(value, out);
  }
  return out;
}

std::string ReencodeQuery(std::string_view q) {
  QueryPairs pairs = ParseQuery(q);
  return EncodeQuery(pairs);
}

asio::awaitable<void> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& in) {
  auto fail = [&](base::Error err) { return answerError(*this, w, in, std::move(err)); };

  ClientRequest out;
  out.Method = in.Method;
  if (!in.Scheme.empty()) out.Scheme = in.Scheme;
  out.Host = in.Host;
  if (!in.RawPath.empty()) {
    out.Target = in.RawPath;
    if (in.HasQuery) {
      out.Target += '?';
      out.Target += in.RawQuery;
    }
  }
  out.HostHeader = in.Host;
  if (in.ContentLength != 0 && in.BodyStream != nullptr) {
    out.BodyStream = in.BodyStream;
    // A request that announces trailers goes chunked, the only framing that carries them.
    out.ContentLength = in.Headers.Has("Trailer") ? -1 : in.ContentLength;
  }
  // The fields move to the outgoing request: nothing reads the incoming ones after this, and
  // a copy would make every name and value again.
  out.Headers = std::move(in.Headers);
  in.Headers.Clear();
  out.Trailers = &in.Trailers;
  out.DropTrailers = in.TrailerStrip;
  out.Ctx = in.Ctx;

  if (Director) Director(out, in);
  RemoveHopByHop(out.Headers);
  if (!in.Upgrade.empty()) {
    out.Headers.Add("Connection", "Upgrade");
    out.Headers.Add("Upgrade", in.Upgrade);
  }
  if (!in.RemoteAddr.empty()) appendForwardedFor(out.Headers, in.RemoteIP.String());
  reencodeTargetQuery(out.Target);

  auto res = co_await Transport->RoundTrip(out);
  if (!res) {
    co_await fail(std::move(res.error()));
    co_return;
  }
  std::unique_ptr<ClientResponse> resp = std::move(*res);
  std::exception_ptr thrown;
  try {
    co_await relay(*this, w, in, *resp);
  } catch (...) {
    thrown = std::current_exception();
  }
  // The upstream may have answered before the whole request body was sent: its writer may
  // still be reading the client's body, which dies when this handler returns.
  if (resp->Writer) co_await resp->StopWriter();  // no frame when nothing runs
  // The list goes back with what was forwarded: an HTTP/1.1 connection parses its next
  // request into the same strings.
  in.Headers = std::move(out.Headers);
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace vorn::http
