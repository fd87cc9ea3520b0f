#pragma once
// The executor a client WebSocket connection's stream runs on.
//
// Beast copies its stream's executor for every operation it starts, several
// times per message read, and a strand copy takes and drops a shared
// reference each time (a third of the read loop where an event-loop post is
// cheap). The connection holds its task's executor once; the stream holds a
// reference to it, which costs a pointer to copy.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace tarnwick::ws_connection::detail {

namespace asio = boost::asio;

// The executor of the task that connected (its strand), as the connection
// holds it; it must outlive the stream.
struct TaskExecutor {
  explicit TaskExecutor(asio::any_io_executor ex)
      : possibly(std::move(ex)), never(asio::require(possibly, asio::execution::blocking.never)) {}

  asio::any_io_executor possibly;
  asio::any_io_executor never;
};

// Refers to a TaskExecutor. Work is not counted through it: every step of
// an operation on the stream waits on a socket, a timer or a post, which
// the event loop counts itself, and every operation is awaited by a task
// that the connection outlives.
class StreamExecutor {
 public:
  explicit StreamExecutor(const TaskExecutor& task) : task_(&task) {}

  template <class F>
  void execute(F&& f) const {
    (never_ ? task_->never : task_->possibly).execute(std::forward<F>(f));
  }

  StreamExecutor require(asio::execution::blocking_t::never_t) const { return with(true); }
  StreamExecutor require(asio::execution::blocking_t::possibly_t) const { return with(false); }
  StreamExecutor prefer(asio::execution::blocking_t::never_t) const { return with(true); }
  StreamExecutor prefer(asio::execution::blocking_t::possibly_t) const { return with(false); }
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(task_->possibly, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }

  // The task's executor itself.
  const asio::any_io_executor& task() const noexcept { return task_->possibly; }

  friend bool operator==(const StreamExecutor& a, const StreamExecutor& b) noexcept {
    return a.task_ == b.task_ && a.never_ == b.never_;
  }
  friend bool operator!=(const StreamExecutor& a, const StreamExecutor& b) noexcept { return !(a == b); }

 private:
  StreamExecutor with(bool never) const {
    StreamExecutor r = *this;
    r.never_ = never;
    return r;
  }

  const TaskExecutor* task_;
  bool never_ = false;
};

}  // namespace tarnwick::ws_connection::detail
