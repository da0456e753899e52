// Reads on a TCP socket after a short read: with the patched reactor (third_party/asio-patch)
// a short read skips the next speculative recv, so what follows the data must still be seen —
// more data later, the end of the stream or a reset sent together with the data, or sent
// while the next read already waits.
#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Pair {
  tcp::socket client, server;
};

Pair connectPair(asio::io_context& io) {
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket c(io);
  c.connect(acc.local_endpoint());
  tcp::socket s = acc.accept();
  return {std::move(c), std::move(s)};
}

void resetOnClose(tcp::socket& s) { s.set_option(asio::socket_base::linger(true, 0)); }

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// What the reader saw: the bytes of each read, then the error that ended it.
struct Seen {
  std::vector<std::string> reads;
  boost::system::error_code end;
  bool finished = false;
};

// Reads with a 64-byte buffer (so "hello" is a short read) until an error.
asio::awaitable<void> readAll(tcp::socket& s, Seen& seen) {
  char buf[64];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      seen.end = ec;
      break;
    }
    seen.reads.emplace_back(buf, n);
  }
  seen.finished = true;
}

// Runs the reader and the peer's script; fails instead of hanging when the reader never
// learns how the stream ended.
Seen run(const std::function<asio::awaitable<void>(tcp::socket&)>& peer) {
  asio::io_context io;
  Pair p = connectPair(io);
  Seen seen;
  asio::co_spawn(io, readAll(p.client, seen), asio::detached);
  asio::co_spawn(io, peer(p.server), asio::detached);
  asio::steady_timer guard(io, 3s);
  guard.async_wait([&](const boost::system::error_code&) { io.stop(); });
  while (!seen.finished && !io.stopped()) io.run_one();
  return seen;
}

asio::awaitable<void> send(tcp::socket& s, std::string_view data) {
  co_await asio::async_write(s, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
}

TEST(SocketReads, WhatFollowsAShortReadIsSeen) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(tcp::socket&)> peer;
    std::vector<std::string> reads;
    bool reset;  // ends with a reset rather than the end of the stream
  };
  const Case cases[] = {
      {"end of stream behind the data",
       [](tcp::socket& s) -> asio::awaitable<void> {
         co_await send(s, "hello");
         s.shutdown(tcp::socket::shutdown_send);
         co_return;
       },
       {"hello"},
       false},
      {"end of stream while the next read waits",
       [](tcp::socket& s) -> asio::awaitable<void> {
         co_await send(s, "hello");
         co_await pause(50ms);
         s.shutdown(tcp::socket::shutdown_send);
       },
       {"hello"},
       false},
      {"more data after a short read",
       [](tcp::socket& s) -> asio::awaitable<void> {
         co_await send(s, "hello");
         co_await pause(50ms);
         co_await send(s, "world");
         co_await pause(50ms);
         s.shutdown(tcp::socket::shutdown_send);
       },
       {"hello", "world"},
       false},
      {"reset behind the data",
       [](tcp::socket& s) -> asio::awaitable<void> {
         co_await send(s, "hello");
         co_await pause(50ms);  // the data is read before the reset destroys it
         resetOnClose(s);
         s.close();
       },
       {"hello"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen = run(c.peer);
    ASSERT_TRUE(seen.finished) << "the reader never saw the end";
    std::string all;
    for (auto& r : seen.reads) all += r;
    std::string want;
    for (auto& r : c.reads) want += r;
    EXPECT_EQ(all, want);
    if (c.reset) EXPECT_EQ(seen.end, asio::error::connection_reset) << seen.end.message();
    else EXPECT_EQ(seen.end, asio::error::eof) << seen.end.message();
  }
}

// Accepted sockets come from accept4 non-blocking and close-on-exec, and are closed without
// deregistering them from epoll first: the next connection, which gets the same descriptor
// number, must register and read like the first.
TEST(AcceptedSockets, NonBlockingCloseOnExecAndTheirNumberReusable) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  int lastFd = -1;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    tcp::socket c(io);
    c.connect(acc.local_endpoint());
    std::string got;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
          int fd = s.native_handle();
          EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
          EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
          if (lastFd >= 0) {
            EXPECT_EQ(fd, lastFd) << "the test wants the closed descriptor's number back";
          }
          lastFd = fd;
          char buf[16];
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec) << ec.message();
          got.assign(buf, n);
          s.close();
          done = true;
        },
        asio::detached);
    asio::steady_timer delay(io, 20ms);  // the accepted socket's read waits in epoll first
    delay.async_wait([&](const boost::system::error_code&) { asio::write(c, asio::buffer("ping", 4)); });
    asio::steady_timer guard(io, 3s);
    guard.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) io.stop();
    });
    while (!done && !io.stopped()) io.run_one();
    guard.cancel();
    io.restart();
    ASSERT_TRUE(done) << "the accepted socket never saw its data";
    EXPECT_EQ(got, "ping");
  }
}

}  // namespace
