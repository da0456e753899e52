// HTTP/2 connections driven frame by frame over loopback: the cases that need short
// timers (ping, idle, write stall, per-stream write deadlines), graceful shutdown, and the
// header and body rules that are plainest at the frame level.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "http/h2.h"
#include "http/h2_util.h"
#include "http/server.h"
#include "support/async.h"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;

// Serves a few paths for the tests and records what the handlers saw.
class TestHandler : public Handler {
 public:
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    started++;
    if (r.Path == "/hello") {
      co_await w.Write("hello");
    } else if (r.Path == "/big") {
      // Writes until told to stop or a write fails; a deadline comes with the query.
      if (r.RawQuery == "deadline") w.Controller().SetWriteDeadline(Clock::now() + 300ms);
      std::string chunk(16384, 'x');
      for (int i = 0; i < 100000; i++) {
        auto st = co_await w.Write(chunk);
        if (!st) {
          writeErr = st.error().Message();
          break;
        }
      }
    } else if (r.Path == "/wait") {
      co_await r.Ctx->Wait();
      cancelled++;
    } else if (r.Path == "/echo") {
      std::string body;
      char buf[4096];
      for (;;) {
        auto n = co_await r.BodyStream->Read(buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      w.Headers().Set("X-Content-Length", std::to_string(r.ContentLength));
      w.Trailers().Set("X-Body-Bytes", std::to_string(body.size()));
      co_await w.Write(body);
    } else if (r.Path == "/read-deadline") {
      w.Controller().SetReadDeadline(Clock::now() + 200ms);
      char buf[16];
      auto n = co_await r.BodyStream->Read(buf);
      readErr = n ? "none" : n.error().Message();
    } else if (r.Path == "/conn-close") {
      w.Headers().Set("Connection", "close");
      w.Headers().Set("Keep-Alive", "timeout=5");
      w.Headers().Set("Transfer-Encoding", "chunked");
      w.Headers().Set("Upgrade", "h2c");
      w.Headers().Set("X-Kept", "yes");
      co_await w.Write("bye");
    } else if (r.Path == "/throw") {
      throw std::runtime_error("boom");
    } else if (r.Path == "/cancel-read" || r.Path == "/cancel-write") {
      // A body read (or a response write held by flow control) in a coroutine of its own,
      // cancelled through its slot as a proxy cancels its upstream body writer: the
      // operation must end at once.
      struct State {
        bool done = false;
        std::string err;
      };
      auto st = std::make_shared<State>();
      auto ex = co_await asio::this_coro::executor;
      asio::cancellation_signal sig;
      asio::co_spawn(
          ex,
          [st, body = r.BodyStream, w = &w, read = r.Path == "/cancel-read"]() -> asio::awaitable<void> {
            co_await asio::this_coro::throw_if_cancelled(false);
            if (read) {
              char buf[16];
              auto n = co_await body->Read(buf);
              st->err = n ? "none" : n.error().Message();
            } else {
              std::string chunk(16384, 'x');
              for (;;) {
                if (auto s = co_await w->Write(chunk); !s) {
                  st->err = s.error().Message();
                  break;
                }
              }
            }
            st->done = true;
          },
          asio::bind_cancellation_slot(sig.slot(), asio::detached));
      asio::steady_timer t(ex, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      auto emitted = Clock::now();
      sig.emit(asio::cancellation_type::terminal);
      // Polled: a read that ignores the slot ends only when the stream or connection does.
      while (!st->done) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      cancelReadMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - emitted).count();
      readErr = st->err;
    } else if (r.Path == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(asio::use_awaitable);
      co_await w.Write("done");
    }
    finished++;
  }
  std::atomic<int> started{0}, finished{0}, cancelled{0};
  std::string writeErr, readErr;  // read after the handler finished
  std::atomic<int64_t> cancelReadMs{-1};
};

struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t id = 0;
  std::string payload;
};

// A blocking HTTP/2 client that speaks frames; header blocks through nghttp2's HPACK.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    nghttp2_hd_deflate_new(&def_, 4096);
    nghttp2_hd_inflate_new(&inf_);
  }
  ~RawClient() {
    ::close(fd_);
    nghttp2_hd_deflate_del(def_);
    nghttp2_hd_inflate_del(inf_);
  }

  void Send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      b.remove_prefix(static_cast<size_t>(n));
    }
  }
  void SendFrame(uint8_t type, uint8_t flags, uint32_t id, std::string_view payload) {
    std::string h(9, '\0');
    h[0] = static_cast<char>(payload.size() >> 16);
    h[1] = static_cast<char>(payload.size() >> 8);
    h[2] = static_cast<char>(payload.size());
    h[3] = static_cast<char>(type);
    h[4] = static_cast<char>(flags);
    for (int i = 0; i < 4; i++) h[5 + i] = static_cast<char>(id >> (24 - 8 * i));
    Send(h + std::string(payload));
  }
  // Preface and SETTINGS (with the given stream window), then the server's SETTINGS acked.
  void Handshake(uint32_t window = 65535) {
    Send(kH2Preface);
    std::string s;
    auto put = [&](uint16_t k, uint32_t v) {
      s.push_back(static_cast<char>(k >> 8));
      s.push_back(static_cast<char>(k));
      for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (24 - 8 * i)));
    };
    put(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window);
    SendFrame(NGHTTP2_SETTINGS, 0, 0, s);
    auto f = Next();
    ASSERT_TRUE(f && f->type == NGHTTP2_SETTINGS) << "no SETTINGS from the server";
    serverSettings = f->payload;
    SendFrame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "");
  }
  std::string Block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    std::string out(nghttp2_hd_deflate_bound(def_, nva.data(), nva.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(def_, (uint8_t*)out.data(), out.size(), nva.data(), nva.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  void Get(uint32_t id, const std::string& path, bool end = true,
           std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", end ? "GET" : "POST"}, {":scheme", "http"}, {":authority", "test"}, {":path", path}};
    f.insert(f.end(), extra.begin(), extra.end());
    SendFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | (end ? NGHTTP2_FLAG_END_STREAM : 0), id, Block(f));
  }
  // The next frame, or nullopt at EOF or when nothing comes within `wait`.
  std::optional<Frame> Next(std::chrono::milliseconds wait = 5000ms) {
    while (buf_.size() < 9 || buf_.size() < 9 + frameLen()) {
      timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        eof = n == 0 || errno == ECONNRESET;
        return std::nullopt;
      }
      buf_.append(b, static_cast<size_t>(n));
    }
    Frame f;
    size_t len = frameLen();
    f.type = static_cast<uint8_t>(buf_[3]);
    f.flags = static_cast<uint8_t>(buf_[4]);
    f.id = (static_cast<uint32_t>(static_cast<uint8_t>(buf_[5])) << 24 |
            static_cast<uint32_t>(static_cast<uint8_t>(buf_[6])) << 16 |
            static_cast<uint32_t>(static_cast<uint8_t>(buf_[7])) << 8 | static_cast<uint8_t>(buf_[8])) &
           0x7fffffff;
    f.payload = buf_.substr(9, len);
    buf_.erase(0, 9 + len);
    if (f.type == NGHTTP2_HEADERS) decode(f);
    return f;
  }
  // Reads frames until one of `type` arrives on stream `id` (any stream when id is 0).
  std::optional<Frame> Await(uint8_t type, uint32_t id = 0, std::chrono::milliseconds wait = 5000ms) {
    while (auto f = Next(wait)) {
      if (f->type == type && (id == 0 || f->id == id)) return f;
    }
    return std::nullopt;
  }
  // Reads until the connection ends (true) or nothing arrives for `wait` (false).
  bool AwaitEOF(std::chrono::milliseconds wait = 5000ms) {
    while (Next(wait)) {
    }
    return eof;
  }

  std::map<uint32_t, std::vector<std::pair<std::string, std::string>>> headers;  // by stream
  std::string serverSettings;
  bool eof = false;

 private:
  size_t frameLen() const {
    return static_cast<size_t>(static_cast<uint8_t>(buf_[0])) << 16 |
           static_cast<size_t>(static_cast<uint8_t>(buf_[1])) << 8 | static_cast<uint8_t>(buf_[2]);
  }
  void decode(const Frame& f) {
    std::string_view p = f.payload;
    if (f.flags & NGHTTP2_FLAG_PADDED) p = p.substr(1, p.size() - 1 - static_cast<uint8_t>(p[0]));
    if (f.flags & NGHTTP2_FLAG_PRIORITY) p.remove_prefix(5);
    auto* in = reinterpret_cast<const uint8_t*>(p.data());
    size_t left = p.size();
    for (;;) {
      nghttp2_nv nv;
      int fl = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inf_, &nv, &fl, in, left, 1);
      if (n < 0) return;
      in += n;
      left -= static_cast<size_t>(n);
      if (fl & NGHTTP2_HD_INFLATE_EMIT)
        headers[f.id].emplace_back(std::string((char*)nv.name, nv.namelen), std::string((char*)nv.value, nv.valuelen));
      if (fl & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inf_);
        return;
      }
      if (n == 0 && left == 0) return;
    }
  }

  int fd_ = -1;
  std::string buf_;
  nghttp2_hd_deflater* def_ = nullptr;
  nghttp2_hd_inflater* inf_ = nullptr;
};

std::string headerOf(const std::vector<std::pair<std::string, std::string>>& h, std::string_view name) {
  for (auto& [n, v] : h)
    if (n == name) return v;
  return "";
}

uint32_t errorCode(const Frame& f, size_t at = 0) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(f.payload[at + i]);
  return v;
}

class H2ConnTest : public testing::Test {
 protected:
  void Start(ServerOptions o = {}) {
    o.h2c = true;
    o.errorLog = [](std::string_view msg, const base::Error& e) {
      fprintf(stderr, "server: %.*s: %s\n", static_cast<int>(msg.size()), msg.data(), e.Message().c_str());
    };
    srv_ = std::make_unique<Server>(workers_, handler_, std::move(o));
    auto l = Listener::Listen(workers_.At(0), "127.0.0.1:0", false);
    ASSERT_TRUE(l.has_value());
    port_ = (*l)->Port();
    srv_->Serve(std::move(*l));
  }
  void TearDown() override {
    if (srv_) srv_->Close();
    srv_.reset();
  }

  Workers workers_{1};
  TestHandler handler_;
  std::unique_ptr<Server> srv_;
  uint16_t port_ = 0;
};

TEST_F(H2ConnTest, AnnouncesSettingsAndServesARequest) {
  Start();
  RawClient c(port_);
  c.Handshake();
  std::map<uint16_t, uint32_t> settings;
  for (size_t i = 0; i + 6 <= c.serverSettings.size(); i += 6) {
    uint16_t k = static_cast<uint16_t>(static_cast<uint8_t>(c.serverSettings[i]) << 8 |
                                       static_cast<uint8_t>(c.serverSettings[i + 1]));
    Frame tmp{0, 0, 0, c.serverSettings.substr(i + 2, 4)};
    settings[k] = errorCode(tmp);
  }
  EXPECT_EQ(settings[NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS], 250u);
  EXPECT_EQ(settings[NGHTTP2_SETTINGS_MAX_FRAME_SIZE], 1u << 20);
  EXPECT_EQ(settings[NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE], 32768u);

  c.Get(1, "/hello");
  auto d = c.Await(NGHTTP2_DATA, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "hello");
  EXPECT_EQ(headerOf(c.headers[1], ":status"), "200");
}

// Ping after silence; a peer that never answers is closed, one that answers is kept.
TEST_F(H2ConnTest, PingTimeoutClosesASilentPeer) {
  ServerOptions o;
  o.h2PingAfter = 100ms;
  o.h2PingTimeout = 200ms;
  Start(o);
  RawClient quiet(port_);
  quiet.Handshake();
  auto p = quiet.Await(NGHTTP2_PING);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->flags & NGHTTP2_FLAG_ACK);
  EXPECT_TRUE(quiet.AwaitEOF());

  RawClient live(port_);
  live.Handshake();

  auto end = std::chrono::steady_clock::now() + 700ms;
  int pings = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto f = live.Next(1000ms);
    ASSERT_TRUE(f) << "answered connection was closed";
    if (f->type == NGHTTP2_PING && !(f->flags & NGHTTP2_FLAG_ACK)) {
      pings++;
      live.SendFrame(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, f->payload);
    }
  }
  EXPECT_GE(pings, 2);
}

TEST_F(H2ConnTest, IdleConnectionGetsGoawayAndCloses) {
  ServerOptions o;
  o.idleTimeout = 200ms;
  Start(o);
  RawClient c(port_);
  c.Handshake();
  c.Get(1, "/hello");
  ASSERT_TRUE(c.Await(NGHTTP2_DATA, 1));
  auto g = c.Await(NGHTTP2_GOAWAY);
  ASSERT_TRUE(g);
  EXPECT_EQ(errorCode(*g, 4), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(c.AwaitEOF());
}

// A client that never reads: the socket fills, the writes make no progress, and the
// connection is closed after the stall time-out; the handler's Write fails.
TEST_F(H2ConnTest, WriteStallClosesTheConnection) {
  ServerOptions o;
  o.h2WriteStallTimeout = 300ms;
  Start(o);
  RawClient c(port_);
  c.Handshake(0x7fffffff);
  c.SendFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\x7f\xff\x00\x00", 4));
  c.Get(1, "/big");
  ASSERT_TRUE(test::Eventually([&] { return handler_.finished.load() == 1; }));
  EXPECT_FALSE(handler_.writeErr.empty());
}

// A zero-window client: the response waits in a bounded buffer; the stream's write
// deadline resets the stream and the handler's Write fails, while the connection and
// its other streams go on.
TEST_F(H2ConnTest, WriteDeadlineResetsAZeroWindowStream) {
  Start();
  RawClient c(port_);
  c.Handshake(0);
  c.Get(1, "/big", true);
  // RawQuery "deadline" arms a 300 ms write deadline.
  c.Get(3, "/big?deadline");
  auto r = c.Await(NGHTTP2_RST_STREAM, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(errorCode(*r), static_cast<uint32_t>(NGHTTP2_CANCEL));
  ASSERT_TRUE(test::Eventually([&] { return handler_.finished.load() == 1; }));
  EXPECT_FALSE(handler_.writeErr.empty());
  // Stream 1 still waits for window; another request is served once its window opens.
  c.Get(5, "/hello");
  c.SendFrame(NGHTTP2_WINDOW_UPDATE, 0, 5, std::string("\0\0\0\x64", 4));
  auto d = c.Await(NGHTTP2_DATA, 5);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "hello");
}

TEST_F(H2ConnTest, ResetCancelsTheHandlerContext) {
  Start();
  RawClient c(port_);
  c.Handshake();
  c.Get(1, "/wait");
  ASSERT_TRUE(test::Eventually([&] { return handler_.started.load() == 1; }));
  c.SendFrame(NGHTTP2_RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4));
  EXPECT_TRUE(test::Eventually([&] { return handler_.cancelled.load() == 1; }));
}

// Header rules nghttp2 does not enforce alone: the header-list limit (431) and values
// nghttp2 would silently drop (RST_STREAM PROTOCOL_ERROR). Connection-specific fields
// are refused as well.
TEST_F(H2ConnTest, RefusesMalformedAndOversizedHeaders) {
  Start();
  RawClient c(port_);
  c.Handshake();
  struct Case {
    std::string name, value;
    std::string want;  // ":status" value or "rst"
  };
  std::vector<Case> cases = {
      {"x-big", std::string(40000, 'a'), "431"},
      {"x-bad", "a\r\nb", "rst"},
      {"x-nul", std::string("a\0b", 3), "rst"},
      {"x-lf", "a\nb", "rst"},
      {"connection", "close", "rst"},
      {"transfer-encoding", "chunked", "rst"},
      {"upgrade", "websocket", "rst"},
      {"keep-alive", "5", "rst"},
      {"te", "gzip", "rst"},
      {"te", "trailers", "200"},
  };
  uint32_t id = 1;
  for (auto& k : cases) {
    c.Get(id, "/hello", true, {{k.name, k.value}});
    std::optional<Frame> f;
    while ((f = c.Next()) && !(f->id == id && (f->type == NGHTTP2_HEADERS || f->type == NGHTTP2_RST_STREAM))) {
    }
    ASSERT_TRUE(f) << k.name;
    if (k.want == "rst") {
      EXPECT_EQ(f->type, NGHTTP2_RST_STREAM) << k.name;
      if (f->type == NGHTTP2_RST_STREAM) {
        EXPECT_EQ(errorCode(*f), static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR)) << k.name;
      }
    } else {
      EXPECT_EQ(headerOf(c.headers[id], ":status"), k.want) << k.name;
    }
    id += 2;
  }
  // 20,000 tiny fields under the byte limit's per-field overhead: 431, connection alive.
  std::vector<std::pair<std::string, std::string>> many(20000, {"a", "b"});
  c.Get(id, "/hello", true, many);
  ASSERT_TRUE(c.Await(NGHTTP2_HEADERS, id));
  EXPECT_EQ(headerOf(c.headers[id], ":status"), "431");
  EXPECT_EQ(handler_.started.load(), 1);  // only the "te: trailers" request ran
}

// A request body in several DATA frames, its declared length and trailers back.
TEST_F(H2ConnTest, BodyUnderFlowControlAndTrailers) {
  Start();
  RawClient c(port_);
  c.Handshake();
  std::string body(300000, 'b');  // more than one stream window: needs WINDOW_UPDATEs
  c.Get(1, "/echo", false, {{"content-length", std::to_string(body.size())}});
  size_t sent = 0;
  int64_t window = 65535, streamWindow = 256 << 10;
  std::string got;
  bool trailers = false;
  while (!trailers) {
    while (sent < body.size() && window > 0 && streamWindow > 0) {
      size_t n =
          std::min<size_t>({16384, body.size() - sent, static_cast<size_t>(window), static_cast<size_t>(streamWindow)});
      sent += n;
      window -= static_cast<int64_t>(n);
      streamWindow -= static_cast<int64_t>(n);
      c.SendFrame(NGHTTP2_DATA, sent == body.size() ? NGHTTP2_FLAG_END_STREAM : 0, 1, body.substr(0, n));
    }
    auto f = c.Next();
    ASSERT_TRUE(f) << "stalled after " << sent << " bytes sent, " << got.size() << " received";
    if (f->type == NGHTTP2_WINDOW_UPDATE) {
      (f->id == 0 ? window : streamWindow) += errorCode(*f);
    } else if (f->type == NGHTTP2_DATA && f->id == 1) {
      got += f->payload;
      c.SendFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\x40\0", 4));
      c.SendFrame(NGHTTP2_WINDOW_UPDATE, 0, 1, std::string("\0\0\x40\0", 4));
    } else if (f->type == NGHTTP2_HEADERS && f->id == 1 && (f->flags & NGHTTP2_FLAG_END_STREAM)) {
      trailers = true;
    }
  }
  EXPECT_EQ(got.size(), body.size());
  EXPECT_EQ(headerOf(c.headers[1], "x-content-length"), "300000");
  EXPECT_EQ(headerOf(c.headers[1], "x-body-bytes"), "300000");
}

// Graceful shutdown: GOAWAY naming the last stream, the in-flight request completes,
// then the connection closes and Shutdown returns in time.
TEST_F(H2ConnTest, ShutdownLetsOpenStreamsFinish) {
  Start();
  RawClient c(port_);
  c.Handshake();
  c.Get(1, "/slow");
  ASSERT_TRUE(test::Eventually([&] { return handler_.started.load() == 1; }));
  base::Status st;
  std::thread t([&] { st = srv_->Shutdown(Clock::now() + 5s); });
  auto g = c.Await(NGHTTP2_GOAWAY);
  ASSERT_TRUE(g);
  EXPECT_EQ(errorCode(*g) & 0x7fffffff, 1u);
  auto d = c.Await(NGHTTP2_DATA, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "done");
  EXPECT_TRUE(c.AwaitEOF());
  t.join();
  EXPECT_TRUE(st.has_value());
}

// The read deadline ends a body read that gets no data; a handler that throws has its
// stream reset while the connection serves on; with the close switch on, the connection
// sends GOAWAY after serving the request.
TEST_F(H2ConnTest, ReadDeadlineThrowingHandlerAndCloseSwitch) {
  Start();
  RawClient c(port_);
  c.Handshake();
  c.Get(1, "/read-deadline", false);
  ASSERT_TRUE(test::Eventually([&] { return handler_.finished.load() == 1; }));
  EXPECT_EQ(handler_.readErr, "i/o timeout");

  c.Get(3, "/throw");
  auto r = c.Await(NGHTTP2_RST_STREAM, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(errorCode(*r), static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));

  srv_->SetCloseConnections(true);
  c.Get(5, "/hello");
  auto g = c.Await(NGHTTP2_GOAWAY);
  ASSERT_TRUE(g);
  EXPECT_EQ(errorCode(*g) & 0x7fffffff, 5u);
  auto d = c.Await(NGHTTP2_DATA, 5);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "hello");
}

// A stream past SETTINGS_MAX_CONCURRENT_STREAMS is refused alone (REFUSED_STREAM, its
// DATA dropped, no handler); the open streams go on and a freed slot takes a new one.
TEST_F(H2ConnTest, StreamPastTheLimitIsRefusedAlone) {
  ServerOptions o;
  o.h2MaxConcurrentStreams = 2;
  Start(o);
  RawClient c(port_);
  c.Handshake();
  c.Get(1, "/wait");
  c.Get(3, "/slow");
  c.Get(5, "/hello", false);
  c.SendFrame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 5, "body");
  auto r = c.Await(NGHTTP2_RST_STREAM, 5);
  ASSERT_TRUE(r) << "no RST_STREAM for the stream past the limit";
  EXPECT_EQ(errorCode(*r), static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  auto d = c.Await(NGHTTP2_DATA, 3);
  ASSERT_TRUE(d) << "the open streams did not go on";
  EXPECT_EQ(d->payload, "done");
  c.Get(7, "/hello");
  d = c.Await(NGHTTP2_DATA, 7);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "hello");
  EXPECT_EQ(handler_.started.load(), 3);
  EXPECT_FALSE(c.eof);
}

// A body read with no DATA coming, or a response write with no window, whose coroutine
// is cancelled through its slot ends at once with an error while the stream stays open.
TEST_F(H2ConnTest, BodyReadAndWriteHonourCancellation) {
  Start();
  for (std::string path : {"/cancel-read", "/cancel-write"}) {
    handler_.finished = 0;
    RawClient c(port_);
    c.Handshake(0);  // no window: writes wait once the stream's buffer is full
    c.Get(1, path, false);
    ASSERT_TRUE(test::Eventually([&] { return handler_.finished.load() == 1; }, 3000ms)) << path << " did not end";
    EXPECT_LT(handler_.cancelReadMs.load(), 500) << path;
    EXPECT_EQ(handler_.readErr, "context canceled") << path;
  }
}

// Fields HTTP/2 forbids never reach the wire (a client would refuse the response);
// "Connection: close" from the handler becomes a GOAWAY after the response.
TEST_F(H2ConnTest, ConnectionFieldsAreDroppedAndCloseBecomesGoaway) {
  Start();
  RawClient c(port_);
  c.Handshake();
  c.Get(1, "/conn-close");
  // GOAWAY may overtake the DATA: read everything up to the close.
  std::string body;
  std::optional<Frame> goaway;
  while (auto f = c.Next()) {
    if (f->type == NGHTTP2_DATA) body += f->payload;
    if (f->type == NGHTTP2_GOAWAY) goaway = f;
  }
  EXPECT_TRUE(c.eof);
  EXPECT_EQ(body, "bye");
  ASSERT_TRUE(goaway);
  EXPECT_EQ(errorCode(*goaway) & 0x7fffffff, 1u);
  for (const auto& [name, value] : c.headers[1]) {
    EXPECT_NE(name, "connection");
    EXPECT_NE(name, "keep-alive");
    EXPECT_NE(name, "transfer-encoding");
    EXPECT_NE(name, "upgrade");
  }
  EXPECT_EQ(headerOf(c.headers[1], "x-kept"), "yes");
}

// The watch sees frames however the bytes are cut into reads: fed one, five and all
// bytes at a time, it names the reset stream once and cuts before the frame that follows
// an END_STREAM.
// The response header list handed to nghttp2: names lower-cased, the fields HTTP/2 forbids
// and fields nghttp2 would refuse left out, the framing and Date added.
TEST(H2HeadersBuild, LowerCasesChecksAndAddsFraming) {
  Header h;
  h.AddCanonical("Content-Type", "text/plain");
  h.AddCanonical("X-Long-Value", "0123456789 caf\xc3\xa9\tx 0123456789");  // obs-text and HTAB kept
  h.AddCanonical("Connection", "keep-alive");                              // connection-specific
  h.AddCanonical("Keep-Alive", "timeout=5");
  h.AddCanonical("Transfer-Encoding", "chunked");
  h.AddCanonical("Upgrade", "h2c");
  h.AddCanonical("Te", "trailers");
  h.AddCanonical("Content-Length", "99");           // replaced by the framing's
  h.AddCanonical("Bad Name", "x");                  // not a token
  h.AddCanonical("", "x");                          // empty name
  h.AddCanonical(":", "x");                         // a colon alone
  h.AddCanonical("X-Ctl", "0123456789abcdef\x01");  // a control byte past the first word
  h.AddCanonical("X-Del", "ab\x7f");                // DEL
  h.AddCanonical("X-Crlf", "0123456789\r\nX-Injected: 1");
  h.AddCanonical("WWW-Authenticate", "Basic");
  h.AddCanonical("X-Request-Id", "01KBZ");  // new in every response: kept out of the HPACK table
  H2Headers b;
  size_t length = 12345;
  b.Build(200, h, &length);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& v : b.nva)
    got.emplace_back(std::string(reinterpret_cast<const char*>(v.name), v.namelen),
                     std::string(reinterpret_cast<const char*>(v.value), v.valuelen));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], std::make_pair(std::string(":status"), std::string("200")));
  EXPECT_EQ(got[1], std::make_pair(std::string("content-type"), std::string("text/plain")));
  EXPECT_EQ(got[2].first, "x-long-value");
  EXPECT_EQ(got[3], std::make_pair(std::string("www-authenticate"), std::string("Basic")));
  EXPECT_EQ(got[4], std::make_pair(std::string("x-request-id"), std::string("01KBZ")));
  EXPECT_EQ(got[5], std::make_pair(std::string("content-length"), std::string("12345")));
  EXPECT_EQ(got[6].first, "date");
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_EQ(b.nva[i].flags, i == 4 ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE) << got[i].first;
  for (const auto& v : b.nva) {
    EXPECT_TRUE(nghttp2_check_header_name(v.name, v.namelen)) << got.size();
    EXPECT_TRUE(nghttp2_check_header_value(v.value, v.valuelen));
  }

  // The handler's Date stays (whatever the case of its name); the default Content-Type comes
  // when the handler set none.
  Header dated;
  dated.AddCanonical("DATE", "Tue, 15 Nov 1994 08:12:31 GMT");
  b.Build(200, dated, nullptr, "text/html");
  ASSERT_EQ(b.nva.size(), 3u);
  auto text = [](const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); };
  EXPECT_EQ(text(b.nva[1].name, b.nva[1].namelen), "date");
  EXPECT_EQ(text(b.nva[1].value, b.nva[1].valuelen), "Tue, 15 Nov 1994 08:12:31 GMT");
  EXPECT_EQ(text(b.nva[2].name, b.nva[2].namelen), "content-type");
  EXPECT_EQ(text(b.nva[2].value, b.nva[2].valuelen), "text/html");

  // An interim answer: no Date and no Content-Type; built again into the same arena.
  Header none;
  b.Build(103, none, nullptr, "text/html");
  ASSERT_EQ(b.nva.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.nva[0].value), b.nva[0].valuelen), "103");
}

TEST(H2Util, ClosedStreamWatchAcrossReads) {
  auto fr = [](uint8_t type, uint8_t flags, uint32_t id, std::string_view payload) {
    std::string h = {static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                     static_cast<char>(payload.size()), static_cast<char>(type), static_cast<char>(flags)};
    for (int i = 0; i < 4; i++) h.push_back(static_cast<char>(id >> (24 - 8 * i)));
    return h + std::string(payload);
  };
  std::string wire = std::string(kH2Preface) + fr(NGHTTP2_SETTINGS, 0, 0, "") +
                     fr(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, "hdr") +
                     fr(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 3, "hdr") +
                     fr(NGHTTP2_RST_STREAM, 0, 1, std::string(4, '\0')) +
                     fr(NGHTTP2_DATA, 0, 1, std::string(20, 'x')) +  // stream error, once
                     fr(NGHTTP2_DATA, 0, 1, "y") + fr(NGHTTP2_WINDOW_UPDATE, 0, 3, std::string(4, '\1'));
  size_t cutAt = wire.size();
  wire += fr(NGHTTP2_DATA, 0, 3, "late");  // after END_STREAM: connection error
  for (size_t step : {size_t{1}, size_t{5}, wire.size()}) {
    H2ClosedStreamWatch w;
    std::vector<int32_t> resets;
    size_t cut = std::string_view::npos;
    for (size_t at = 0; at < wire.size() && cut == std::string_view::npos; at += step) {
      size_t c = w.Scan(std::string_view(wire).substr(at, step), resets);
      if (c != std::string_view::npos) cut = at + c;
    }
    EXPECT_EQ(resets, std::vector<int32_t>{1}) << step;
    // A frame header split over reads is cut at the start of the read that completes it.
    EXPECT_EQ(cut, std::max(cutAt, (cutAt + 8) / step * step)) << step;
  }
}

TEST(H2Util, SplitTarget) {
  struct Case {
    std::string target, rawPath, path, query;
    bool hasQuery;
  };
  std::vector<Case> cases = {
      {"/a%20b?x=1", "/a%20b", "/a b", "x=1", true},
      {"/p?", "/p", "/p", "", true},
      {"/p", "/p", "/p", "", false},
      {"/bad%zz%4", "/bad%zz%4", "/bad%zz%4", "", false},
      {"/a%2Fb", "/a%2Fb", "/a/b", "", false},
  };
  for (const auto& k : cases) {
    Request r;
    SplitTarget(r, k.target);
    EXPECT_EQ(r.Target, k.target);
    EXPECT_EQ(r.RawPath, k.rawPath) << k.target;
    EXPECT_EQ(r.Path, k.path) << k.target;
    EXPECT_EQ(r.RawQuery, k.query) << k.target;
    EXPECT_EQ(r.HasQuery, k.hasQuery) << k.target;
  }
}

}  // namespace
}  // namespace vorn::http
