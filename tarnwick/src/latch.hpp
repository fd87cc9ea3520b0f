#pragma once
// A latched wake-up, the sleeping place of the bounded channels and the
// shutdown signal. A token sent while nobody waits is kept for the next wait
// (at most one), so a wake-up between a waiter's check and its wait is not
// lost; waiters re-check their condition after every wake-up, so an extra
// token costs one spurious check. Built on a one-slot Asio channel.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::detail {

class Latch {
 public:
  explicit Latch(const boost::asio::any_io_executor& ex) : tokens_(ex, 1) {}
  // Leaves a token unless one is waiting already.
  void wake() { tokens_.try_send(boost::system::error_code{}); }
  // Makes every present and future wait return at once.
  void open_forever() { tokens_.close(); }
  // True on a token or when opened for ever, false when cancelled. No throw:
  // a wait that loses a race is cancelled once per record on a busy feed, and
  // an exception each time cost more than the record itself. The cancelled
  // coroutine still ends: its next co_await throws operation_aborted.
  boost::asio::awaitable<bool> wait() {
    auto [ec] = co_await tokens_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec || ec == boost::asio::experimental::error::channel_closed;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> tokens_;
};

}  // namespace tarnwick::detail
