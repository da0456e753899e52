// A Writer for tests that keeps every Write call, can hold writers at a gate and can fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace vorn::obs::testing {

class RecordingSink final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    std::unique_lock lock(mu_);
    writes_.emplace_back(p);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closedGate_; });
    if (!fail_.Empty()) return base::Fail(fail_);
    return p.size();
  }

  // While the gate is shut, Write records its bytes and then blocks until Open().
  void Shut() {
    std::lock_guard lock(mu_);
    closedGate_ = true;
  }
  void Open() {
    std::lock_guard lock(mu_);
    closedGate_ = false;
    cv_.notify_all();
  }
  void FailWith(base::Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }

  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }

  // Waits (up to a generous bound) until pred holds over the writes so far.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return pred(writes_); });
  }
  // Waits until the total of bytes written reaches n.
  bool WaitForBytes(size_t n) {
    return WaitFor([n](const std::vector<std::string>& ws) {
      size_t total = 0;
      for (const auto& w : ws) total += w.size();
      return total >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
  bool closedGate_ = false;
  base::Error fail_;
};

}  // namespace vorn::obs::testing
