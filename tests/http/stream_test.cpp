// The plain TCP stream's writes: a write first goes out without waiting, and what the socket
// does not take at once follows asynchronously, so whatever the peer's pace every byte must
// arrive once and in order, and a failed write must fail.
#include "http/stream.h"

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async.h"

namespace vorn::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<Stream> stream;
  tcp::socket peer;
};

Pair connectPair(asio::io_context& io) {
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket c(io);
  c.connect(acc.local_endpoint());
  tcp::socket s = acc.accept();
  return {NewTCPStream(std::move(c)), std::move(s)};
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

TEST(TCPStreamWrite, PiecesLargerThanTheSocketTakesArriveWholeWithASlowPeer) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"one piece", {pattern(6 << 20, 'a')}},
      {"several pieces, the cut inside one", {"x", pattern(6 << 20, 'b'), "", pattern(3000, 'c'), "tail"}},
      {"small pieces only", {"GET / HTTP/1.1\r\n", "Host: a\r\n\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair p = connectPair(io);
    std::string want;
    for (const auto& s : c.pieces) want += s;
    // The peer starts reading only after a pause, on its own thread: the first send fills the
    // socket buffers and the rest waits for room.
    std::string got;
    std::thread reader([&] {
      std::this_thread::sleep_for(100ms);
      got.resize(want.size());
      boost::system::error_code ec;
      asio::read(p.peer, asio::buffer(got), ec);
      EXPECT_FALSE(ec) << ec.message();
    });
    std::vector<std::string_view> views(c.pieces.begin(), c.pieces.end());
    auto st = test::RunCo(io, p.stream->Write(views));
    reader.join();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(got == want) << "the bytes differ";
  }
}

TEST(TCPStreamWrite, FailsOnAResetOrClosedStream) {
  {
    SCOPED_TRACE("peer reset");
    asio::io_context io;
    Pair p = connectPair(io);
    p.peer.set_option(asio::socket_base::linger(true, 0));
    p.peer.close();
    std::string_view piece = "hello";
    base::Status st;
    // The first write may still be taken before the reset is seen; a later one must fail.
    for (int i = 0; i < 3 && st; i++) st = test::RunCo(io, p.stream->Write(piece));
    EXPECT_FALSE(st);
  }
  {
    SCOPED_TRACE("closed stream");
    asio::io_context io;
    Pair p = connectPair(io);
    p.stream->Close();
    std::string_view piece = "hello";
    EXPECT_FALSE(test::RunCo(io, p.stream->Write(piece)));
  }
}

}  // namespace
}  // namespace vorn::http
