#pragma once
// Running one test coroutine to completion on an io_context, bounded in time.

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace tarnwick::testing {

// Runs `task` until it finishes or `limit` passes. A test that hangs fails at
// the limit: the io_context is stopped and the test ends with a fatal failure
// (an exception that GoogleTest reports) instead of waiting for CTest's timeout.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
      std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(limit);
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.stop();
    throw std::runtime_error("test coroutine did not finish within " + std::to_string(limit.count()) + " s");
  }
  return f.get();
}

inline boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace tarnwick::testing
