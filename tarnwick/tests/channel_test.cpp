// Bounded channels: capacity and waiting senders, closing by the last sender
// after the buffer drains, failing sends once the receiver is gone, and waits
// that can be raced or cancelled without losing a record.

#include "channel.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "async_test_support.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tarnwick::make_channel;
using tarnwick::TrySend;

using tarnwick::testing::run;
using tarnwick::testing::sleep;

TEST(Channel, SendWaitsForRoom) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 2);
  // The lambda is a temporary whose reference captures the coroutine uses while it runs; it lives
  // until the end of this full expression, by which time run() has returned.
  run(io, [&]() -> asio::awaitable<void> {
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(tx.try_send(a), TrySend::Sent);
    EXPECT_EQ(tx.try_send(b), TrySend::Sent);
    EXPECT_EQ(tx.try_send(c), TrySend::Full);
    bool third_sent = false;
    // One thread runs the io_context, so the spawned send gets its turn while this coroutine
    // waits, hence the sleep before each look at third_sent.
    asio::co_spawn(
        co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> { third_sent = co_await tx.send(3); },
        asio::detached);
    co_await sleep(20ms);
    EXPECT_FALSE(third_sent) << "a send into a full channel must wait";
    EXPECT_EQ(co_await rx.recv(), 1);
    co_await sleep(20ms);
    EXPECT_TRUE(third_sent);
    // Taking 1 left 2 alone in the buffer, and the waiting 3 moved into the free place.
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
  }());
}

TEST(Channel, LastSenderClosesAfterDrain) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>(io.get_executor(), 4);
  // Heap-held senders can be destroyed at a chosen moment. The copy comes before the move, and the
  // moved-from tx must not count as a sender, or the channel would stay open at the end.
  auto tx2 = std::make_unique<tarnwick::Sender<std::string>>(tx);
  auto tx1 = std::make_unique<tarnwick::Sender<std::string>>(std::move(tx));
  run(io, [&]() -> asio::awaitable<void> {
    co_await tx1->send("a");
    co_await tx2->send("b");
    tx1.reset();
    EXPECT_FALSE(rx.is_closed()) << "one sender is left";
    tx2.reset();
    EXPECT_FALSE(rx.is_closed()) << "records are still buffered";
    EXPECT_EQ(co_await rx.recv(), "a");
    EXPECT_EQ(co_await rx.recv(), "b");
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.is_closed());
  }());
}

TEST(Channel, DroppedReceiverFailsSends) {
  asio::io_context io;
  auto [tx, rx0] = make_channel<int>(io.get_executor(), 1);
  // A structured binding cannot be ended early, so the receiver moves to the heap, where reset()
  // drops it in mid-test.
  auto rx = std::make_unique<tarnwick::Receiver<int>>(std::move(rx0));
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await tx.send(1));
    // Three states: empty while the send waits, false when it failed, true when it was sent.
    std::optional<bool> blocked;
    asio::co_spawn(
        co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> { blocked = co_await tx.send(2); },
        asio::detached);
    co_await sleep(10ms);
    EXPECT_FALSE(blocked.has_value());
    rx.reset();
    co_await sleep(10ms);
    EXPECT_EQ(blocked, false) << "the waiting send fails";
    EXPECT_FALSE(co_await tx.send(3));
    int v = 4;
    EXPECT_EQ(tx.try_send(v), TrySend::Closed);
    EXPECT_TRUE(tx.is_closed());
  }());
}

TEST(Channel, ManyProducersOnPoolThreadsKeepEachOrder) {
  constexpr int kProducers = 4, kEach = 5000;
  asio::thread_pool pool(2);
  auto [tx, rx] = make_channel<std::pair<int, int>>(pool.get_executor(), 8);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        pool,
        [p, s = tx]() mutable -> asio::awaitable<void> {
          // Awaiting each send before the next fixes the order within a producer; the order
          // between producers is left open.
          for (int i = 0; i < kEach; ++i) co_await s.send({p, i});
        },
        asio::detached);
  }
  { auto drop = std::move(tx); }
  // The original sender is gone by now, so the producers' copies alone keep the channel open, and
  // recv() returns nothing once they have ended and the buffer is drained. With tx still alive the
  // loop below would wait forever after 20000 records.
  auto done = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<int> {
        std::vector<int> next(kProducers, 0);
        int total = 0;
        while (auto v = co_await rx.recv()) {
          // Compares with the number due from this producer, then advances it, so a gap, a repeat
          // or a swap shows as a mismatch.
          EXPECT_EQ(v->second, next[v->first]++) << "producer " << v->first;
          ++total;
        }
        co_return total;
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), kProducers * kEach);
  pool.join();
}

TEST(Channel, RacedAndCancelledWaitsLoseNothing) {
  asio::thread_pool pool(2);
  auto [tx, rx] = make_channel<int>(pool.get_executor(), 4);
  constexpr int kCount = 2000;
  asio::co_spawn(
      pool,
      [s = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
          co_await s.send(i);
          // A pause at every 64th record, 32 times in all, leaves the channel empty long enough
          // for the 100 µs timer below to win.
          if (i % 64 == 0) co_await sleep(1ms);
        }
      },
      asio::detached);
  // Racing waits belong on a strand: the two branches of || must not run at once.
  auto done = asio::co_spawn(
      asio::make_strand(pool),
      [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
          // A timer that often wins: the losing wait must not take a record with it.
          asio::steady_timer t(co_await asio::this_coro::executor, 100us);
          // wait_ready() reports that records are there without taking one; try_recv() takes them
          // afterwards, so a wait cancelled by the timer has nothing to lose.
          co_await (rx.wait_ready() || t.async_wait(asio::use_awaitable));
          while (auto v = rx.try_recv()) got.push_back(*v);
          // A channel counts as closed when it is also drained, so a record that slips in after
          // the last try_recv() keeps this false and the loop goes round again.
          if (rx.is_closed()) co_return got;
        }
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  const auto got = done.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
  pool.join();
}

TEST(Channel, CancelledSendAppendsNothing) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 1);
  run(io, [&]() -> asio::awaitable<void> {
    co_await tx.send(1);
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    // The buffer is full and nobody receives, so the send cannot finish and the timer, index 1,
    // wins.
    auto r = co_await (tx.send(2) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(co_await rx.recv(), 1);
    // Had the cancelled send left its record queued, 2 would come out ahead of 3.
    EXPECT_TRUE(co_await tx.send(3));  // the channel still works
    EXPECT_EQ(co_await rx.recv(), 3);
  }());
}

// A receiver that needs the records only by a deadline asks for a batch: the
// wait sleeps through fewer, and wakes for the batch or for the end.
TEST(Channel, WaitForABatchWakesOnTheBatchOrTheEnd) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 8);
  run(io, [&]() -> asio::awaitable<void> {
    // Index 0 means the wait ended by itself, 1 that the 30 ms timer cut it off.
    auto raced = [&]() -> asio::awaitable<std::size_t> {
      asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
      auto r = co_await (rx.wait_ready(3) || t.async_wait(asio::use_awaitable));
      co_return r.index();
    };
    co_await tx.send(1);
    co_await tx.send(2);
    EXPECT_EQ(co_await raced(), 1u) << "two records are not the batch of three";
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await sleep(5ms);
          co_await tx.send(3);
        },
        asio::detached);
    EXPECT_EQ(co_await raced(), 0u) << "the third record completes the batch";
    EXPECT_EQ(rx.size(), 3u);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(rx.try_recv(), i);

    // With one record and no sender left the batch can no longer fill, so the wait must end
    // instead of running into the timer.
    co_await tx.send(4);
    { auto gone = std::move(tx); }
    EXPECT_EQ(co_await raced(), 0u) << "the last sender gone ends the wait with one record";
    EXPECT_EQ(co_await rx.recv(), 4);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

// A cancelled wait returns instead of throwing (a lost race costs no
// exception), and the coroutine still ends at its next co_await.
TEST(Channel, CancelledWaitEndsItsCoroutine) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 4);
  asio::cancellation_signal cancel;
  bool returned = false;
  bool went_on = false;
  std::exception_ptr ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Cancellation makes this return normally, so returned becomes true; the sleep that
        // follows finds the coroutine cancelled and throws before went_on is set.
        co_await rx.wait_ready();
        returned = true;
        co_await sleep(1ms);
        went_on = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
  run(io, [&]() -> asio::awaitable<void> {
    co_await sleep(10ms);
    // A spawned coroutine reacts to terminal cancellation by default. The signal is not
    // thread-safe, so it is emitted on the thread that runs io, after a sleep that let the other
    // coroutine reach its wait.
    cancel.emit(asio::cancellation_type::terminal);
    co_await sleep(10ms);
  }());
  EXPECT_TRUE(returned);
  EXPECT_FALSE(went_on);
  ASSERT_TRUE(ended);
  EXPECT_THROW(std::rethrow_exception(ended), boost::system::system_error);
  int v = 5;
  EXPECT_EQ(tx.try_send(v), TrySend::Sent) << "the channel still works";
}

// A receiver that is never sent to: the runner fails the test at its limit
// instead of waiting for the test timeout.
TEST(Channel, HangingTestFailsAtTheLimit) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  // tx stays alive, so recv() sees neither a record nor the end.
  EXPECT_THROW(run(
                   io, [&]() -> asio::awaitable<void> { co_await rx.recv(); }(), 1s),
               std::runtime_error);
  // Three seconds leave slack for a slow machine yet lie well under the default limit of 20, so
  // passing shows that the 1 s argument was obeyed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}
