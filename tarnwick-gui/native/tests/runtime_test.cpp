/*
 * Pins down how tasks spawned on the runtime end, whether completed, failed or cancelled, using
 * real pool threads and timers. Each test builds its own Runtime, keeps the handles that spawn
 * returns and mostly reads outcomes through wait_blocking, which awaits a handle in a second task
 * and passes the result to the test thread by a promise. State reaches the coroutine lambdas as
 * parameters and not as captures, because a temporary closure is destroyed before its suspended
 * coroutine resumes.
 */
#include "host/runtime.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tarnwick_gui::Runtime;
using tarnwick_gui::TaskHandle;
using tarnwick_gui::TaskOutcome;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // The timer lives in the coroutine frame and uses the executor of the awaiting task, so a
  // sleeping task holds no thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Awaits the handle from a separate task and hands the outcome to this thread.
TaskOutcome wait_blocking(Runtime& rt, const TaskHandle& handle, std::chrono::milliseconds limit = 5s) {
  // The promise is shared because this function may throw on timeout while the waiting task still
  // has to set the value later.
  auto p = std::make_shared<std::promise<TaskOutcome>>();
  auto f = p->get_future();
  rt.spawn([](TaskHandle h, std::shared_ptr<std::promise<TaskOutcome>> out) -> asio::awaitable<void> {
    auto how = co_await h.wait();
    out->set_value(how);
  }(handle, p));
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("wait timed out");
  return f.get();
}

TEST(Runtime, RunsTasksOnAtLeastTwoThreadsAtOnce) {
  Runtime rt(1);  // asks for fewer than the minimum
  EXPECT_GE(rt.thread_count(), 2u);
  // Each task blocks its thread until both have started: a single thread would deadlock.
  std::latch both(2);
  auto task = [](std::latch& l) -> asio::awaitable<void> {
    l.arrive_and_wait();
    co_return;
  };
  auto a = rt.spawn(task(both));
  auto b = rt.spawn(task(both));
  // Both outcomes are awaited before the latch, which the tasks hold by reference, goes out of
  // scope.
  EXPECT_EQ(wait_blocking(rt, a), TaskOutcome::completed);
  EXPECT_EQ(wait_blocking(rt, b), TaskOutcome::completed);
}

TEST(Runtime, AbortEndsASleepingTaskAndWaitersLearnIt) {
  Runtime rt;
  std::atomic<bool> woke_normally{false};
  auto handle = rt.spawn([](std::atomic<bool>& flag) -> asio::awaitable<void> {
    co_await sleep_for(60s);
    flag = true;
  }(woke_normally));
  // The pause lets the task reach its 60 s sleep, so the abort meets a suspended timer.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handle.finished());
  auto start = std::chrono::steady_clock::now();
  handle.abort();
  EXPECT_EQ(wait_blocking(rt, handle), TaskOutcome::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(woke_normally);
  EXPECT_TRUE(handle.finished());
  // Waiting again, and aborting after the end, are harmless.
  handle.abort();
  EXPECT_EQ(wait_blocking(rt, handle), TaskOutcome::cancelled);
}

TEST(Runtime, AbortBeforeTheTaskFirstRunsStillCancelsIt) {
  Runtime rt;
  std::atomic<bool> ran_past_wait{false};
  auto handle = rt.spawn([](std::atomic<bool>& flag) -> asio::awaitable<void> {
    co_await sleep_for(10s);
    flag = true;
  }(ran_past_wait));
  // There is no pause after spawn, so the abort may arrive before the coroutine's first step;
  // either order must give cancelled.
  handle.abort();
  EXPECT_EQ(wait_blocking(rt, handle), TaskOutcome::cancelled);
  EXPECT_FALSE(ran_past_wait);
}

TEST(Runtime, OutcomesOfEndedTasks) {
  Runtime rt;
  auto done = rt.spawn([]() -> asio::awaitable<void> { co_return; }());
  auto failed = rt.spawn([]() -> asio::awaitable<void> {
    // The sleep makes the exception leave the coroutine on a later resumption, not during its
    // first run.
    co_await sleep_for(1ms);
    throw std::runtime_error("bug");
  }());
  EXPECT_EQ(wait_blocking(rt, done), TaskOutcome::completed);
  EXPECT_EQ(wait_blocking(rt, failed), TaskOutcome::failed);
  // Several waiters on one task all wake.
  auto slow = rt.spawn(sleep_for(100ms));
  std::vector<std::future<TaskOutcome>> outcomes;
  // Calling wait_blocking twice would wait one after the other; spawning both waiters here puts
  // them on the same unfinished task together.
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<std::promise<TaskOutcome>>();
    outcomes.push_back(p->get_future());
    rt.spawn([](TaskHandle h, std::shared_ptr<std::promise<TaskOutcome>> out) -> asio::awaitable<void> {
      auto how = co_await h.wait();
      out->set_value(how);
    }(slow, p));
  }
  for (auto& f : outcomes) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), TaskOutcome::completed);
  }
}

// Jobs that hold their thread (a disk that does not answer) leave the pool
// free: as many of them as the pool has threads, and a task still runs; each
// caller resumes once its job is done, on the pool.
TEST(Runtime, BlockingJobsLeaveThePoolFree) {
  Runtime rt(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> resumed{0};
  std::atomic<bool> job_on_pool{false};
  std::vector<TaskHandle> callers;
  for (int i = 0; i < 2; ++i) {
    callers.push_back(rt.spawn([](Runtime& r, std::shared_future<void> gate, std::atomic<int>& done,
                                  std::atomic<bool>& on_pool) -> asio::awaitable<void> {
      const auto caller = std::this_thread::get_id();
      std::function<void()> job = [gate, caller, &on_pool] {
        // This catches a job run inline on the thread its caller started on.
        if (std::this_thread::get_id() == caller) on_pool = true;
        gate.wait();
      };
      co_await r.run_blocking(std::move(job));
      ++done;
    }(rt, released, resumed, job_on_pool)));
  }
  auto meanwhile = rt.spawn([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(wait_blocking(rt, meanwhile), TaskOutcome::completed);
  // The gate is still shut, so neither caller can have got past run_blocking.
  EXPECT_EQ(resumed.load(), 0);
  // One shared future releases both jobs; the callers are then awaited so that the count of 2 is
  // final when it is read.
  release.set_value();
  for (const auto& caller : callers) EXPECT_EQ(wait_blocking(rt, caller), TaskOutcome::completed);
  EXPECT_EQ(resumed.load(), 2);
  EXPECT_FALSE(job_on_pool.load());
}

}  // namespace
