/*
 * Checks that a coroutine lock admits one holder at a time, serves its waiters in the order they
 * came and survives a cancelled wait, and that a guarded value is changed and copied through such
 * a lock. Each test spawns its coroutines before it runs the io_context, and they report into
 * locals captured by reference. The time limit on each run turns a lost wake-up into a failed
 * check rather than a hang.
 */
#include "host/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tarnwick_gui::AsyncMutex;
using tarnwick_gui::Guarded;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs the io_context on `threads` threads until every task is done or 20 s pass.
void run_pool(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  // run_for returns early once no work is left, so the tasks must be spawned before the pool
  // starts.
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run_for(20s); });
  for (auto& t : pool) t.join();
}

TEST(AsyncMutex, OneHolderAtATimeAcrossThreadsAndSuspensions) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  int inside = 0;  // guarded by the lock under test only
  int most_inside = 0;
  int total = 0;
  std::atomic<int> finished{0};
  constexpr int kTasks = 16;
  constexpr int kRounds = 20;
  for (int i = 0; i < kTasks; ++i) {
    // A strand for each task keeps that task sequential but lets different tasks run on different
    // threads, so nothing except the lock keeps them apart.
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto held = co_await tarnwick_gui::acquire(mutex);
            // A second holder would make inside 2 here, and most_inside would keep that peak after
            // both had left.
            most_inside = std::max(most_inside, ++inside);
            // Suspends while holding: another holder would show up as inside > 1.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            ++total;
            --inside;
          }
          // Atomic because the guard is gone by now and several tasks may finish together.
          ++finished;
        },
        asio::detached);
  }
  run_pool(io, 4);
  EXPECT_EQ(finished, kTasks);
  EXPECT_EQ(total, kTasks * kRounds);
  EXPECT_EQ(most_inside, 1);
}

TEST(AsyncMutex, WaiterSuspendsWithoutBlockingItsThreadAndIsServedInArrivalOrder) {
  // One thread: a waiter that blocked it would keep the holder from ever releasing.
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  std::string order;
  bool other_work_ran = false;
  // This lambda and the next are named because their coroutines read the captures through the
  // closure, which must outlive the run.
  auto holder = [&]() -> asio::awaitable<void> {
    auto held = co_await tarnwick_gui::acquire(mutex);
    co_await sleep_for(50ms);
    order += 'h';
  };
  auto waiter = [&](char name, std::chrono::milliseconds start) -> asio::awaitable<void> {
    co_await sleep_for(start);
    auto held = co_await tarnwick_gui::acquire(mutex);
    order += name;
  };
  asio::co_spawn(io, holder(), asio::detached);
  // Spawned as c, a, b but asking for the lock at 20, 5 and 10 ms, so the expected a, b, c follows
  // arrival and not spawning.
  asio::co_spawn(io, waiter('c', 20ms), asio::detached);
  asio::co_spawn(io, waiter('a', 5ms), asio::detached);
  asio::co_spawn(io, waiter('b', 10ms), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // By 25 ms the three waiters are queued, and the holder keeps the lock until about 50 ms.
        co_await sleep_for(25ms);
        other_work_ran = !mutex.try_lock();  // still held, and this task runs meanwhile
        co_return;
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(order, "habc");
  EXPECT_TRUE(other_work_ran);
  EXPECT_TRUE(mutex.try_lock()) << "released after the last holder";
}

TEST(AsyncMutex, CancelledWaitHoldsNothingAndTheNextWaiterGetsTheLock) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  // Taken without a guard, so the lock stays held until the explicit unlock at 60 ms.
  ASSERT_TRUE(mutex.try_lock());
  std::string events;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The timer wins the race, so the lock wait is cancelled.
        auto outcome = co_await (mutex.lock() || sleep_for(20ms));
        events += outcome.index() == 1 ? "timed-out;" : "locked;";
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Queues behind the first waiter at 10 ms, before that one gives up at 20 ms.
        co_await sleep_for(10ms);
        auto held = co_await tarnwick_gui::acquire(mutex);
        events += "second;";
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(60ms);
        mutex.unlock();  // the cancelled waiter must not swallow this hand-over
        co_return;
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(events, "timed-out;second;");
  EXPECT_TRUE(mutex.try_lock());
}

TEST(Guarded, ValueIsReachedOnlyUnderItsLock) {
  asio::io_context io;
  Guarded<std::vector<int>> values(io.get_executor(), std::vector<int>{1});
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<int>> {
        {
          // The block ends this hold first, so set and get do not run while their own caller still
          // has the lock.
          auto locked = co_await values.lock();
          locked->push_back(2);
        }
        std::vector<int> next{3, 4};
        co_await values.set(next);
        auto copy = co_await values.get();
        copy.push_back(5);  // a copy: the guarded value is unchanged
        auto again = co_await values.get();
        co_return again;
      },
      asio::use_future);
  io.run_for(10s);
  // Fails here if the coroutine has not finished, since get would block.
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(done.get(), (std::vector<int>{3, 4}));
}

}  // namespace
