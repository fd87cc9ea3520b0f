#pragma once
// Running a client's task where nothing else of it runs at the same time.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

// Awaits `task` on a strand, whatever the pool's thread count: the caller's
// own when it already runs on one, else a new strand on its executor.
inline boost::asio::awaitable<void> run_on_strand(boost::asio::awaitable<void> task) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  if (ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<asio::any_io_executor>>())
    co_await std::move(task);
  else
    co_await asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
}

}  // namespace tarnwick
