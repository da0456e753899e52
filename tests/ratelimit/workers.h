// Helpers shared by the limiter tests that run on several threads: a worker thread with its
// own io_context (as the server's workers are).
#pragma once

#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vorn::ratelimit::test {

// One worker: an io_context run by its own thread.
struct worker {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  // Lets the thread end once the work left is done, and waits for it.
  void stop() {
    keep.reset();
    if (t.joinable()) t.join();
  }
  ~worker() { stop(); }
};

}  // namespace vorn::ratelimit::test
