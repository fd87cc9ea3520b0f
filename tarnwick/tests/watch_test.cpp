// The shutdown signal: latest value, a wake-up for every receiver, the
// sender's loss, and waits that lose nothing when they lose a race.

#include "watch.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "async_test_support.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tarnwick::watch::Receiver;

using tarnwick::testing::run;
using tarnwick::testing::sleep;

TEST(Watch, ValueAndSeenState) {
  asio::io_context io;
  auto [tx, rx] = tarnwick::watch::channel(io.get_executor(), false);
  EXPECT_FALSE(rx.borrow());
  EXPECT_FALSE(rx.has_changed());  // the initial value counts as seen

  tx.send(false);  // a send of the same value is still a change
  EXPECT_TRUE(rx.has_changed());
  Receiver copy = rx.clone();
  EXPECT_TRUE(copy.has_changed());  // clones share what was seen at the time
  EXPECT_FALSE(rx.borrow_and_update());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());

  Receiver late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  tx.send(true);
  EXPECT_TRUE(late.borrow());
  EXPECT_EQ(tx.receiver_count(), 3u);
  EXPECT_TRUE(rx.sender_alive());
}

TEST(Watch, EveryReceiverWakesOnPoolThreads) {
  asio::thread_pool pool(2);
  auto [tx, rx] = tarnwick::watch::channel(pool.get_executor(), false);
  std::vector<std::future<bool>> seen;
  for (int i = 0; i < 4; ++i) {
    seen.push_back(asio::co_spawn(
        pool,
        [r = rx.clone()]() mutable -> asio::awaitable<bool> {
          // Wait through false changes until the value is true.
          while (co_await r.changed())
            if (r.borrow_and_update()) co_return true;
          co_return false;
        },
        asio::use_future));
  }
  std::this_thread::sleep_for(20ms);
  tx.send(false);
  std::this_thread::sleep_for(5ms);
  tx.send(true);
  for (auto& f : seen) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  pool.join();
}

TEST(Watch, SenderGoneEndsWaits) {
  asio::io_context io;
  auto [tx, rx] = tarnwick::watch::channel(io.get_executor(), false);
  auto holder = std::make_unique<tarnwick::watch::Sender>(std::move(tx));
  const bool changed = run(io, [&]() -> asio::awaitable<bool> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await sleep(10ms);
          holder.reset();  // dropped with the value still false
        },
        asio::detached);
    co_return co_await rx.changed();
  }());
  EXPECT_FALSE(changed);
  EXPECT_FALSE(rx.sender_alive());
  EXPECT_FALSE(rx.borrow());
}

TEST(Watch, WaitThatLosesARaceKeepsTheChange) {
  asio::io_context io;
  auto [tx, rx] = tarnwick::watch::channel(io.get_executor(), false);
  run(io, [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 50; ++round) {
      // Send at about the moment the timer fires, so either may win.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&, round]() -> asio::awaitable<void> {
            co_await sleep(1ms);
            tx.send(round % 2 == 0);
          },
          asio::detached);
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await (rx.wait_changed() || timer.async_wait(asio::use_awaitable));
      co_await sleep(3ms);
      // Whoever won, the change is still there to be taken, exactly once.
      EXPECT_TRUE(rx.has_changed()) << "round " << round;
      EXPECT_EQ(rx.borrow_and_update(), round % 2 == 0);
      EXPECT_FALSE(rx.has_changed());
    }
  }());
}

// The interleaving that stop_state guards against: the sender sends true and
// drops between the reads of the signal. Whatever the reads, in either look,
// the stop is seen as one.
TEST(WatchStopState, AStopJustBeforeTheSenderDropsIsAStop) {
  using tarnwick::watch::Look;
  using tarnwick::watch::Stop;
  struct SteppedSignal {
    Receiver& rx;
    std::optional<tarnwick::watch::Sender>& tx;
    // After the first read, the application stops and lets go.
    bool after(bool read) {
      if (tx) {
        tx->send(true);
        tx.reset();
      }
      return read;
    }
    bool sender_alive() { return after(rx.sender_alive()); }
    bool has_changed() { return after(rx.has_changed()); }
    bool borrow() { return after(rx.borrow()); }
    bool borrow_and_update() { return after(rx.borrow_and_update()); }
  };
  asio::io_context io;
  for (const Look look : {Look::Take, Look::Peek}) {
    auto [tx, rx] = tarnwick::watch::channel(io.get_executor(), false);
    std::optional<tarnwick::watch::Sender> sender(std::move(tx));
    SteppedSignal signal{rx, sender};
    EXPECT_EQ(tarnwick::watch::stop_state(signal, look), Stop::Shutdown);
    // Only a take marks the change seen.
    EXPECT_EQ(rx.has_changed(), look == Look::Peek);
  }

  // Dropped without a stop, and still alive: no stop.
  for (const Look look : {Look::Take, Look::Peek}) {
    auto [tx, rx] = tarnwick::watch::channel(io.get_executor(), false);
    EXPECT_EQ(tarnwick::watch::stop_state(rx, look), Stop::No);
    { auto gone = std::move(tx); }
    EXPECT_EQ(tarnwick::watch::stop_state(rx, look), Stop::SenderGone);
  }
}
