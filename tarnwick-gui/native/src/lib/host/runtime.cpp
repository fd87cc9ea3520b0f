#include "host/runtime.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "log.hpp"

namespace asio = boost::asio;

namespace tarnwick_gui {
namespace detail {

struct TaskState {
  explicit TaskState(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal cancel;  // touched only on `strand`

  std::mutex mutex;
  bool done = false;
  TaskOutcome outcome = TaskOutcome::completed;
  std::vector<std::function<void(TaskOutcome)>> waiters;

  void finish(TaskOutcome how) {
    decltype(waiters) ready;
    {
      std::lock_guard lock(mutex);
      done = true;
      outcome = how;
      ready.swap(waiters);
    }
    // Each waiter resumes through its own executor, never inline on the finishing thread.
    for (auto& resume : ready) resume(how);
  }
};

}  // namespace detail

namespace {

TaskOutcome classify(const std::exception_ptr& e) {
  if (!e) return TaskOutcome::completed;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return TaskOutcome::cancelled;
    tarnwick::log::get("tarnwick_gui")->error("task failed: {}", err.what());
  } catch (const std::exception& err) {
    tarnwick::log::get("tarnwick_gui")->error("task failed: {}", err.what());
  } catch (...) {
    tarnwick::log::get("tarnwick_gui")->error("task failed with an unknown exception");
  }
  return TaskOutcome::failed;
}

}  // namespace

void TaskHandle::abort() const {
  auto state = state_;
  asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<TaskOutcome> TaskHandle::wait() const {
  // The initiation is a named local: g++ 12 destroys temporaries of a co_await
  // expression twice, which would drop a shared_ptr reference too many.
  auto initiate = [state = state_](auto handler) {
    // Shared so the resumer is copyable; it resumes the waiter through the waiter's own executor.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [h](TaskOutcome how) { asio::post(asio::append(std::move(*h), how)); };
    std::unique_lock lock(state->mutex);
    if (state->done) {
      auto how = state->outcome;
      lock.unlock();
      resume(how);
      return;
    }
    state->waiters.emplace_back(std::move(resume));
  };
  TaskOutcome how =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(TaskOutcome)>(initiate, asio::use_awaitable);
  co_return how;
}

bool TaskHandle::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

Runtime::Runtime(std::size_t threads) : work_(io_.get_executor()) {
  threads = std::max<std::size_t>(threads, 2);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

std::size_t Runtime::default_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4); }

TaskHandle Runtime::spawn(asio::awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(io_));
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->cancel.slot(),
                                              [state](std::exception_ptr e) { state->finish(classify(e)); }));
  return TaskHandle(state);
}

asio::awaitable<void> Runtime::run_blocking(std::function<void()> job) {
  // Named locals throughout: g++ 12 destroys temporaries of a co_await expression twice.
  auto initiate = [this, job = std::move(job)](auto handler) mutable {
    auto boxed = std::make_shared<decltype(handler)>(std::move(handler));
    asio::post(blocking_, [job = std::move(job), boxed] {
      job();
      asio::post(std::move(*boxed));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
}

void Runtime::shutdown() {
  // Its jobs answer through io_, which takes the answers (and drops them once stopped).
  blocking_.join();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A pool thread that drops the last owner of the runtime cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads_.clear();
}

}  // namespace tarnwick_gui
