// The control executor of the upstream pools: one process-wide io_context on its own thread
// that runs the pools' background tasks (health loops and their probes), so that they never
// take time from the request workers. Started on first use, stopped and joined at exit.
//
// Threads: both functions may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace vorn::proxy {

boost::asio::any_io_executor ControlExecutor();
// True on the control thread itself (where waiting for a background task would deadlock).
bool OnControlThread();

}  // namespace vorn::proxy
