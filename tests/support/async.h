// Test helpers for asynchronous code: run a coroutine to its end on a test's io_context,
// and wait (bounded) for a condition that another thread or coroutine makes true.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::test {

// Runs `a` on `io` until it completes and returns its value; an exception it ends with is
// rethrown here. Other work on `io` (servers the test started) runs meanwhile and is left
// pending, not cancelled, when `a` is done.
template <typename T>
T RunCo(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  std::exception_ptr failed;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
      failed = e;
      out = true;
    });
  } else {
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      failed = e;
      if (!e) out.emplace(std::move(v));
    });
  }
  while (!out && !failed) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  if (failed) std::rethrow_exception(failed);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// The same for a callable that makes the coroutine; the callable (and what a lambda
// captures) lives until the coroutine is done.
template <typename F>
  requires std::is_invocable_v<F&>
auto RunCo(boost::asio::io_context& io, F&& make) {
  return RunCo(io, make());
}

// Polls `cond` until it holds or `limit` passes, blocking this thread: for conditions that
// other threads make true. Returns the last answer.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Polls `cond` inside a coroutine until it holds or `limit` passes, letting the loop run
// between polls: for conditions that other coroutines on the same loop make true.
template <typename F>
boost::asio::awaitable<bool> EventuallyCo(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) co_return true;
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return cond();
}

}  // namespace vorn::test
