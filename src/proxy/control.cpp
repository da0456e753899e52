// The control executor of the upstream pools.
#include "proxy/control.h"

#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vorn::proxy {

namespace {

namespace asio = boost::asio;

// One io_context with a concurrency hint of 1; the work guard keeps run() from returning while the
// queue is empty, and the thread is declared last so it starts only after io and guard are built.
struct controlThread {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread th{[this] { io.run(); }};

  ~controlThread() {
    // Dropping the guard and calling stop() makes run() return without draining pending handlers;
    // only then can the join finish.
    guard.reset();
    io.stop();
    if (th.joinable()) th.join();
  }
};

controlThread& control() {
  // Function-local static: built on the first call from any thread, destroyed and joined at
  // process exit.
  static controlThread c;
  return c;
}

}  // namespace

asio::any_io_executor ControlExecutor() { return control().io.get_executor(); }

bool OnControlThread() { return control().io.get_executor().running_in_this_thread(); }

void BackgroundTask::Finish() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void BackgroundTask::Stop() {
  ctx.Cancel();
  // On the control thread the task cannot run while we block, so waiting for done_ would never
  // end.
  if (OnControlThread()) return;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

}  // namespace vorn::proxy
