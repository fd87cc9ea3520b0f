#pragma once
// The asynchronous runtime: one io_context run by a small pool of threads.
// Command handlers and every background task run on it as coroutines.
//
// A task runs on its own strand, so its cancellation signal is only ever
// touched from the task's own context; abort() posts the cancellation there.
// Aborting makes the task's current (or next) wait end with operation_aborted;
// with the coroutine's default throw_if_cancelled, the next co_await throws
// and the task ends. Stopping is therefore cooperative at await points only.
//
// Work that blocks its thread on the disk (an export's file) runs on one
// thread of its own beside the pool, so no task waits behind it.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tarnwick_gui {

enum class TaskOutcome { completed, cancelled, failed };

namespace detail {
struct TaskState;
}

// The handle of a spawned task. Dropping it detaches the task; it keeps running.
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Requests cancellation; a task that has already ended is not affected.
  void abort() const;

  // Waits until the task has ended (at once when it has) and says how it ended.
  boost::asio::awaitable<TaskOutcome> wait() const;

  bool finished() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

class Runtime {
 public:
  // At least two threads, so a handler that blocks briefly never stalls the rest.
  explicit Runtime(std::size_t threads = default_threads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the task on the pool; an exception escaping it is logged and ends only the task.
  TaskHandle spawn(boost::asio::awaitable<void> task);

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `job` on the blocking thread, one job after another, and resumes
  // the caller on its own executor once it is done. The caller's frame
  // lives until then, so `job` may refer to its locals.
  boost::asio::awaitable<void> run_blocking(std::function<void()> job);
  std::size_t thread_count() const { return threads_.size(); }

  // Stops the pool and joins its threads; tasks still waiting are dropped.
  // Blocking jobs already handed over run to their end first.
  void shutdown();

  static std::size_t default_threads();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  boost::asio::thread_pool blocking_{1};  // after io_: it goes first, while io_ can still take its answers
};

}  // namespace tarnwick_gui
