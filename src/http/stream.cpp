// The plain TCP stream and the remote-address bookkeeping shared with the TLS stream.
#include "http/stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace vorn::http {

const base::Error& ErrEOF() {
  static const base::Error e = base::Error::Sentinel("EOF");
  return e;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error e = base::Error::Sentinel("unexpected EOF");
  return e;
}

void Stream::setRemote(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  // A dual-stack listener reports IPv4 peers as ::ffff:a.b.c.d; show them as IPv4.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  remoteIP_ = base::IPAddr{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), remoteIP_.bytes.begin());
    remoteIP_.is4 = true;
    // Formatted by hand: inet_ntop goes through printf, once for every accepted connection.
    remote_ = remoteIP_.String();
    remote_ += ':';
    char port[8];
    auto end = std::to_chars(port, port + sizeof port, ep.port()).ptr;
    remote_.append(port, end);
  } else {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), remoteIP_.bytes.begin());
    remote_ = fmt::format("[{}]:{}", a.to_string(), ep.port());
  }
  remotePort_ = ep.port();
}

namespace {

// The callback always runs, even when the read throws: its owner waits for it (the connection
// of a background read would otherwise wait for its end forever). `keep` is never read: the
// frame's copy holds the owner alive until the read ends.
asio::awaitable<void> readInto(Stream* s, std::span<char> buf, Stream::ReadCallback* cb,
                               [[maybe_unused]] std::shared_ptr<void> keep) {
  base::Result<size_t> n = base::Fail(base::Error::New("read failed"));
  try {
    n = co_await s->ReadSome(buf);
  } catch (...) {  // NOLINT(bugprone-empty-catch): `n` keeps the read failure
  }
  cb->OnRead(std::move(n));
}

}  // namespace

void Stream::StartRead(std::span<char> buf, ReadCallback* cb, std::shared_ptr<void> keep) {
  asio::co_spawn(Executor(), readInto(this, buf, cb, std::move(keep)), asio::detached);
}

namespace {

base::Error ioError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return ErrEOF();
  // What every closing connection sees, its text made once: strerror looks each one up in
  // the message catalogue.
  if (ec == asio::error::operation_aborted) {
    static const base::Error e = base::Error::New(ec.message());
    return e;
  }
  if (ec == asio::error::connection_reset) {
    static const base::Error e = base::Error::New(ec.message());
    return e;
  }
  if (ec == asio::error::broken_pipe) {
    static const base::Error e = base::Error::New(ec.message());
    return e;
  }
  return base::Error::New(ec.message());
}

class TCPStream final : public Stream {
 public:
  TCPStream(asio::ip::tcp::socket s, const asio::ip::tcp::endpoint* peer) : sock_(std::move(s)) {
    if (peer != nullptr) {
      setRemote(*peer);
      return;
    }
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) setRemote(ep);
  }

  asio::awaitable<base::Result<size_t>> ReadSome(std::span<char> buf) override {
    boost::system::error_code ec;
    size_t n = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::Fail(ioError(ec));
    co_return n;
  }

  void StartRead(std::span<char> buf, ReadCallback* cb, std::shared_ptr<void> keep) override {
    sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                          [cb, keep = std::move(keep)](const boost::system::error_code& ec, size_t n) {
                            if (ec) cb->OnRead(base::Fail(ioError(ec)));
                            else cb->OnRead(n);
                          });
  }

  asio::awaitable<base::Status> Write(std::span<const std::string_view> bufs) override {
    boost::system::error_code ec;
    if (bufs.size() <= kInline) {
      std::array<asio::const_buffer, kInline> v;
      for (size_t i = 0; i < bufs.size(); i++) v[i] = asio::buffer(bufs[i].data(), bufs[i].size());
      std::span<asio::const_buffer> rest(v.data(), bufs.size());
      // Most writes fit the socket's send buffer: one send without waiting finishes them here,
      // with no trip through the scheduler. What is left goes the asynchronous way.
      if (!trySend(rest, ec)) {
        if (ec) co_return base::Fail(ioError(ec));
        co_await asio::async_write(sock_, rest, asio::redirect_error(asio::use_awaitable, ec));
      }
    } else {
      std::vector<asio::const_buffer> v;
      v.reserve(bufs.size());
      for (auto b : bufs) v.push_back(asio::buffer(b.data(), b.size()));
      co_await asio::async_write(sock_, v, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return base::Fail(ioError(ec));
    co_return base::Status{};
  }

  asio::awaitable<void> CloseWrite() override {
    boost::system::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return;
  }

  void Close() override {
    boost::system::error_code ec;
    if (sock_.is_open()) sock_.close(ec);
  }

  void Cancel() override {
    boost::system::error_code ec;
    if (sock_.is_open()) sock_.cancel(ec);
  }

  asio::any_io_executor Executor() override { return sock_.get_executor(); }
  asio::ip::tcp::socket& Socket() override { return sock_; }

 private:
  // Sends what the socket takes now. True when everything went out; otherwise `bufs` is
  // left holding what remains, and `ec` is set for a failure other than a full buffer.
  bool trySend(std::span<asio::const_buffer>& bufs, boost::system::error_code& ec) {
    if (!sock_.is_open()) return false;  // the asynchronous write reports it
    std::array<iovec, kInline> iov;
    size_t total = 0;
    for (size_t i = 0; i < bufs.size(); i++) {
      iov[i] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
      total += bufs[i].size();
    }
    if (total == 0) return true;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = bufs.size();
    ssize_t n;
    do {
      n = bufs.size() == 1 ? ::send(sock_.native_handle(), iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT)
                           : ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, asio::error::get_system_category());
      return false;
    }
    if (size_t(n) == total) return true;
    // Drop what went out from the front.
    size_t sent = size_t(n);
    while (sent >= bufs.front().size()) {
      sent -= bufs.front().size();
      bufs = bufs.subspan(1);
    }
    bufs.front() += sent;
    return false;
  }

  static constexpr size_t kInline = 8;
  asio::ip::tcp::socket sock_;
};

}  // namespace

namespace {

// The socket's implementation (where the reactor keeps its per-descriptor state) is a
// protected member; a pointer to it named through a derived class may be used on any socket.
struct socketAccess : asio::ip::tcp::socket {
  static auto& impl(asio::ip::tcp::socket& s) { return s.*(&socketAccess::impl_); }
};

}  // namespace

ReadSide KnownReadSide(asio::ip::tcp::socket& s) {
  if (!s.is_open()) return ReadSide::closed;
  using reactor = asio::detail::reactor;
  switch (reactor::vorn_read_state(socketAccess::impl(s).get_implementation().reactor_data_)) {
    case reactor::vorn_read_quiet: return ReadSide::quiet;
    case reactor::vorn_read_closed: return ReadSide::closed;
    case reactor::vorn_read_unknown: break;
  }
  return ReadSide::unknown;
}

std::unique_ptr<Stream> NewTCPStream(asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint* peer) {
  return std::make_unique<TCPStream>(std::move(sock), peer);
}

}  // namespace vorn::http
