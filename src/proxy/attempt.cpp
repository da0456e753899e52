// The attempt loop of a pool: target choice, the outcome of each attempt for the target's
// breaker, retries within the service's limit and the pool's retry budget, back-off between
// attempts, and the request body shared safely between attempts.
#include <algorithm>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/random.h"
#include "http/dial.h"
#include "proxy/pool.h"

namespace vorn::proxy {

namespace {

constexpr int64_t kDeposit = 200;
constexpr int64_t kDepositCeiling = 20000;
constexpr int64_t kRetryCost = 1000;
constexpr int64_t kRetryingBeforeBudget = 3;
constexpr size_t kDrainLimit = 65536;
constexpr int kDraws = 4;

const base::Error& errBodyRetired() {
  static const base::Error e = base::Error::Sentinel("request body retired");
  return e;
}

// The client's request body, shared by the attempts of one request: the first read by any
// attempt marks it touched, after which no retry may be admitted.
struct gatedBody {
  explicit gatedBody(http::Body* s) : src(s) {}
  http::Body* src;
  std::mutex mu;
  bool touched = false;
};

// One attempt's view of the request body. Once retired (the attempt was abandoned for a
// retry) it refuses to read, so that two attempts never read the same body.
class attemptBody final : public http::Body {
 public:
  explicit attemptBody(std::shared_ptr<gatedBody> gb) : gb_(std::move(gb)) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<char> buf) override {
    {
      std::lock_guard lk(gb_->mu);
      if (dead_) co_return base::Fail(errBodyRetired());
      gb_->touched = true;
    }
    co_return co_await gb_->src->Read(buf);
  }
  // The client's body stays open for later attempts; the server closes it with the request.
  void Close() override {}
  int64_t Length() const override { return gb_->src->Length(); }
  // Retires the attempt; true when some attempt has already read the body.
  bool retire() {
    std::lock_guard lk(gb_->mu);
    dead_ = true;
    return gb_->touched;
  }

 private:
  std::shared_ptr<gatedBody> gb_;
  bool dead_ = false;
};

// Counts the attempt as in flight until the client has the whole body (or the body is
// dropped). Keeps the attempt's request body alive as long as the transport may still send it.
class trackedBody final : public http::Body {
 public:
  trackedBody(std::unique_ptr<http::Body> inner, Target* t, std::shared_ptr<attemptBody> keep,
              std::shared_ptr<std::string> held, std::shared_ptr<http::Body> heldReader)
      : inner_(std::move(inner)), t_(t), keep_(std::move(keep)), held_(std::move(held)),
        heldReader_(std::move(heldReader)) {}
  ~trackedBody() override { release(); }
  asio::awaitable<base::Result<size_t>> Read(std::span<char> buf) override { return inner_->Read(buf); }
  void Close() override {
    release();
    inner_->Close();
  }
  int64_t Length() const override { return inner_->Length(); }

 private:
  void release() {
    if (!once_.exchange(true)) t_->inflight.fetch_sub(1, std::memory_order_relaxed);
  }
  std::unique_ptr<http::Body> inner_;
  Target* t_;
  std::shared_ptr<attemptBody> keep_;
  std::shared_ptr<std::string> held_;       // a held body and the attempt's reader of it,
  std::shared_ptr<http::Body> heldReader_;  // kept as long as the transport may send it
  std::atomic<bool> once_{false};
};

// Reads a body of known, small length whole.
asio::awaitable<base::Status> readWhole(http::Body& b, int64_t length, std::string& out) {
  out.resize(size_t(length));
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await b.Read(std::span<char>(out.data() + got, out.size() - got));
    if (!n) co_return base::Fail(base::Wrapf(n.error(), "reading request body"));
    if (*n == 0) co_return base::Failf("request body ended {} bytes before its Content-Length", out.size() - got);
    got += *n;
  }
  co_return base::Status{};
}

// Reads and discards at most kDrainLimit bytes of a failed answer, so that a short error body
// leaves its connection reusable, then closes it.
asio::awaitable<void> drain(http::Body& body) {
  char buf[8192];
  size_t left = kDrainLimit;
  while (left > 0) {
    auto n = co_await body.Read(std::span<char>(buf, std::min(left, sizeof buf)));
    if (!n || *n == 0) break;
    left -= *n;
  }
  body.Close();
}

// Methods the attempt loop may retry on a target after a failed attempt (a dial error is
// retried for any method).
bool retryableMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

}  // namespace

void retryBudget::deposit() {
  int64_t cur = tokens.load(std::memory_order_relaxed);
  while (cur < kDepositCeiling && !tokens.compare_exchange_weak(cur, cur + kDeposit, std::memory_order_relaxed)) {
  }
}

bool retryBudget::withdraw() {
  int64_t cur = tokens.load(std::memory_order_relaxed);
  while (cur >= kRetryCost) {
    if (tokens.compare_exchange_weak(cur, cur - kRetryCost, std::memory_order_relaxed)) return true;
  }
  return false;
}

base::Duration backoff(int n) {
  using namespace std::chrono;
  const int64_t cap = duration_cast<nanoseconds>(milliseconds(200)).count();
  // 5 ms << 6 is already past the cap; larger shifts would overflow.
  int64_t base = 0;
  if (n >= 0 && n < 64) base = n >= 6 ? cap : duration_cast<nanoseconds>(milliseconds(5)).count() << n;
  const int64_t half = std::min(base, cap) / 2;
  return base::Duration(half + int64_t(base::FastRandN(uint64_t(half) + 1)));
}

asio::awaitable<bool> sleepCtx(http::Context& ctx, base::Duration d) {
  asio::steady_timer timer(ctx.Executor(), d);
  http::Context::OnDone stop(ctx, [&timer] { timer.cancel(); });
  if (!stop) co_return false;
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  co_return !ec && !ctx.Done();
}

bool isDialError(const base::Error& err) { return base::Is(err, http::ErrDial()); }

uint64_t Pool::randN(uint64_t n) const { return rand_ ? rand_(n) % (n == 0 ? 1 : n) : base::FastRandN(n); }

bool Pool::allowRetry(bool alreadyRetrying) {
  if (alreadyRetrying) return true;
  if (retrying_.load(std::memory_order_relaxed) < kRetryingBeforeBudget) return true;
  return budget_.withdraw();
}

Target* Pool::pick(Target* avoid) {
  const size_t n = targets_.size();
  if (n == 1) {
    Target* only = targets_.front().get();
    return only->breaker->Acquire() ? only : nullptr;
  }
  bool available = false;
  for (const auto& t : targets_) {
    if (t->healthy.load(std::memory_order_relaxed) && t->breaker->Ready()) {
      available = true;
      break;
    }
  }
  auto eligible = [&](Target* t) {
    return t != avoid && t->breaker->Ready() && (!available || t->healthy.load(std::memory_order_relaxed));
  };
  Target* a = nullptr;
  Target* b = nullptr;
  for (int i = 0; i < kDraws && b == nullptr; ++i) {
    Target* t = targets_[randN(n)].get();
    if (!eligible(t)) continue;
    if (a == nullptr) a = t;
    else if (t != a) b = t;
  }
  if (a != nullptr && b != nullptr &&
      b->inflight.load(std::memory_order_relaxed) < a->inflight.load(std::memory_order_relaxed))
    std::swap(a, b);
  if (a != nullptr && a->breaker->Acquire()) return a;
  if (b != nullptr && b->breaker->Acquire()) return b;
  const size_t start = randN(n);
  for (size_t i = 0; i < n; ++i) {
    Target* t = targets_[(start + i) % n].get();
    if (eligible(t) && t->breaker->Acquire()) return t;
  }
  if (avoid != nullptr && avoid->breaker->Acquire()) return avoid;
  return nullptr;
}

asio::awaitable<base::Result<std::unique_ptr<http::ClientResponse>>> Pool::RoundTrip(http::ClientRequest& req) {
  Info scratch;
  Info& info = infoFrom(req.Ctx, scratch);
  budget_.deposit();
  // A small body is held in memory (the transport would read it whole before connecting
  // anyway), so an attempt that sent nothing, such as a refused connect, leaves it for the
  // next. Larger bodies stream and are shared under the gate: once read, no retry.
  std::shared_ptr<std::string> held;
  std::shared_ptr<gatedBody> gated;
  // The limit is the transport's write buffer: it sends such a body with the head in one write.
  const auto holdLimit = int64_t(transport_->Options().writeBufferSize);
  if (req.BodyStream != nullptr && req.ContentLength > 0 && req.ContentLength <= holdLimit) {
    held = std::make_shared<std::string>();
    if (auto st = co_await readWhole(*req.BodyStream, req.ContentLength, *held); !st) co_return base::Fail(st.error());
  } else if (req.BodyStream != nullptr) {
    gated = std::make_shared<gatedBody>(req.BodyStream);
  }
  const bool idem = retryableMethod(req.Method);
  struct retryingGuard {
    std::atomic<int64_t>& count;
    bool on = false;
    ~retryingGuard() {
      if (on) count.fetch_sub(1, std::memory_order_relaxed);
    }
  } retrying{retrying_};

  Target* prev = nullptr;
  for (int n = 0;; ++n) {
    Target* t = pick(prev);
    if (t == nullptr) co_return base::Fail(ErrNoHealthyUpstream());
    info.Target = t->host;
    t->requests->fetch_add(1, std::memory_order_relaxed);
    req.Scheme = t->scheme;
    req.Host = t->hostPort;
    std::shared_ptr<attemptBody> body;
    std::shared_ptr<http::Body> own;  // the attempt's copy of a held body
    if (gated) {
      body = std::make_shared<attemptBody>(gated);
      req.BodyStream = body.get();
    } else if (held) {
      // A fresh reader per attempt: a failed attempt cannot have used the body up.
      own = std::make_shared<http::StringBody>(*held);
      req.BodyStream = own.get();
    }
    t->inflight.fetch_add(1, std::memory_order_relaxed);
    auto res = co_await transport_->RoundTrip(req);

    bool retryable = false;
    if (!res) {
      if (req.Ctx != nullptr && req.Ctx->Done()) {
        t->breaker->Neutral();
      } else {
        t->failures->fetch_add(1, std::memory_order_relaxed);
        t->breaker->Failure();
        retryable = isDialError(res.error()) || idem;
      }
    } else {
      int st = (*res)->Status;
      if (st == 502 || st == 503 || st == 504) {
        t->failures->fetch_add(1, std::memory_order_relaxed);
        t->breaker->Failure();
        retryable = !gated && !held && idem;
      } else if (st >= 500) {
        t->failures->fetch_add(1, std::memory_order_relaxed);
        t->breaker->Failure();
      } else {
        t->breaker->Success();
      }
    }

    // A held body may go again only when this attempt never reached the upstream (it could
    // have read the body); a streamed one only when no attempt has read any of it (retiring
    // stops this attempt's reads: only once a retry is otherwise due).
    auto bodyFree = [&] { return held ? !res && isDialError(res.error()) : !body || !body->retire(); };
    bool admitted = retryable && n < retries_ && bodyFree() && allowRetry(retrying.on);
    if (admitted) {
      if (!retrying.on) {
        retrying.on = true;
        retrying_.fetch_add(1, std::memory_order_relaxed);
      }
      if (res) {
        co_await drain(*(*res)->BodyStream);
        // The attempt's body dies with this iteration: its writer must be over first.
        co_await (*res)->StopWriter();
      }
      t->inflight.fetch_sub(1, std::memory_order_relaxed);
      info.Retries++;
      retryCount_->fetch_add(1, std::memory_order_relaxed);
      if (!co_await sleepCtx(*req.Ctx, backoff(n))) co_return base::Fail(req.Ctx->Err());
      prev = t;
      continue;
    }
    if (!res || (*res)->Status == 101) {
      t->inflight.fetch_sub(1, std::memory_order_relaxed);
      co_return res;
    }
    auto& resp = *res;
    resp->BodyStream =
        std::make_unique<trackedBody>(std::move(resp->BodyStream), t, std::move(body), std::move(held), std::move(own));
    co_return res;
  }
}

}  // namespace vorn::proxy
