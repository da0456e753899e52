// A byte stream over one connection (plain TCP or TLS), type-erased so that codecs, the
// upstream transport and taken-over connections share one interface. All operations run on
// the stream's executor; one read and one write may be outstanding at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/netip.h"

namespace vorn::http {

namespace asio = boost::asio;

// Sentinel for an orderly end of stream seen by Read.
const base::Error& ErrEOF();  // "EOF"
// The stream ended inside a body, before its announced end (a request body on the server
// side, a response body on the client side): "unexpected EOF".
const base::Error& ErrUnexpectedEOF();

// What a TLS handshake settled (empty for plain connections).
struct TLSState {
  bool handshakeComplete = false;
  std::string version;     // "TLSv1.3"
  std::string cipher;      // OpenSSL name
  std::string alpn;        // negotiated protocol, "" when none
  std::string serverName;  // SNI sent by the client
  // Peer certificate chain, leaf first, DER-encoded.
  std::vector<std::string> peerCertificates;
  // The session was resumed rather than negotiated in full.
  bool resumed = false;
  // Server side, after a full handshake that verified a client certificate: the path the
  // library built, leaf first, trust anchor last, DER-encoded. Empty otherwise.
  std::vector<std::string> verifiedChain;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; ErrEOF() at the end of the stream.
  virtual asio::awaitable<base::Result<size_t>> ReadSome(std::span<char> buf) = 0;
  // The end of a read started by StartRead.
  class ReadCallback {
   public:
    virtual void OnRead(base::Result<size_t> n) = 0;

   protected:
    ~ReadCallback() = default;
  };
  // Starts one read (as ReadSome) without a coroutine of the caller's: `cb->OnRead` runs on
  // the stream's executor when it ends, while `keep` holds the callback's owner alive. For
  // a read that waits in the background (an HTTP/1.1 connection while its handler runs):
  // a plain TCP stream starts it straight on the socket.
  virtual void StartRead(std::span<char> buf, ReadCallback* cb, std::shared_ptr<void> keep);
  // Writes every byte of every buffer (gathered when the transport allows).
  virtual asio::awaitable<base::Status> Write(std::span<const std::string_view> bufs) = 0;
  // A coroutine itself, so that the one-element list lives as long as the write.
  asio::awaitable<base::Status> Write(std::string_view buf) {
    std::string_view one[1] = {buf};
    co_return co_await Write(std::span<const std::string_view>(one));
  }
  // Half-close for writing (TLS: close_notify), then the peer sees EOF.
  virtual asio::awaitable<void> CloseWrite() = 0;
  // Closes at once; pending operations complete with errors. Safe to call twice.
  virtual void Close() = 0;
  // Cancels outstanding operations (they complete with an error).
  virtual void Cancel() = 0;

  virtual asio::any_io_executor Executor() = 0;
  virtual asio::ip::tcp::socket& Socket() = 0;  // the underlying TCP socket
  virtual const TLSState* TLS() const { return nullptr; }

  const std::string& RemoteAddr() const { return remote_; }  // "ip:port" ("[v6]:port")
  const base::IPAddr& RemoteIP() const { return remoteIP_; }
  uint16_t RemotePort() const { return remotePort_; }

 protected:
  void setRemote(const asio::ip::tcp::endpoint& ep);
  std::string remote_;
  base::IPAddr remoteIP_;
  uint16_t remotePort_ = 0;
};

// What the event loop has learnt of a socket's read side, without a system call: the peer
// closed or reset it (closed); a read came back short and nothing was reported readable
// since (quiet); or neither is known (unknown). As fresh as the last events the loop
// processed: the kernel may know more.
enum class ReadSide { unknown, quiet, closed };
ReadSide KnownReadSide(asio::ip::tcp::socket& s);

// A plain TCP stream. `peer`, when given, is the remote address accept() reported (otherwise
// the socket is asked).
std::unique_ptr<Stream> NewTCPStream(asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint* peer = nullptr);

}  // namespace vorn::http
