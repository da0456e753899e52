// Byte sinks. A Writer takes whole buffers; FdWriter writes to a file descriptor, looping
// over short writes and EINTR.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace vorn::base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `p` or fails; returns the number of bytes written.
  virtual Result<size_t> Write(std::string_view p) = 0;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view p) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// Reads a whole file. Errors read "open <path>: No such file or directory".
Result<std::string> ReadFile(const std::string& path);

}  // namespace vorn::base
