/*
 * Writes whole buffers to a file descriptor and reads whole files. Calls interrupted by a signal
 * are retried, and errno is turned into messages such as "read <path>: ...".
 */
#include "base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vorn::base {

Result<size_t> FdWriter::Write(std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      // An interrupted write is retried from the same offset, and a short write continues from
      // done; an empty p returns 0 without any system call.
      if (errno == EINTR) continue;
      return Failf("write: {}", std::generic_category().message(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::generic_category().message(errno));
  std::string out;
  struct stat st{};
  // Only a regular file's size is used as a hint; pipes and special files report none, and the
  // string grows as bytes arrive.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return Failf("read {}: {}", path, std::generic_category().message(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vorn::base
