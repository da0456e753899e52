// A response writer that keeps the status, the headers and a byte count in memory instead of
// writing to a connection, for benchmarks that run handlers without a socket.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.h"

namespace vorn::benchfx {

namespace asio = boost::asio;

class noController : public http::ResponseController {
 public:
  void SetReadDeadline(http::Clock::time_point) override {}
  void SetWriteDeadline(http::Clock::time_point) override {}
};

class memWriter : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return h_; }
  http::Header& Trailers() override { return t_; }
  void WriteHeader(int s) override {
    if (status_ == 0) status_ = s;
  }
  asio::awaitable<base::Status> Write(std::string_view d) override {
    if (status_ == 0) status_ = 200;
    n_ += static_cast<int64_t>(d.size());
    co_return base::Status{};
  }
  asio::awaitable<base::Status> Flush() override { co_return base::Status{}; }
  http::ResponseController& Controller() override { return rc_; }
  asio::awaitable<base::Result<http::Hijacked>> Hijack() override { co_return base::Fail(http::ErrHijacked()); }
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return n_; }
  void Abort() override { aborted_ = true; }
  bool Aborted() const override { return aborted_; }
  void Reset() {
    h_.Clear();
    status_ = 0;
    n_ = 0;
    aborted_ = false;
  }

 private:
  http::Header h_, t_;
  noController rc_;
  int status_ = 0;
  int64_t n_ = 0;
  bool aborted_ = false;
};

}  // namespace vorn::benchfx
