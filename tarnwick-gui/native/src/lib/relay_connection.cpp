/*
 * Stops groups of coroutine tasks in two steps, first raising a shared signal and then aborting
 * and awaiting each task in turn.
 */
#include "relay_connection.hpp"

#include <utility>

#include "log.hpp"

namespace tarnwick_gui {

TaskGroup::TaskGroup(const boost::asio::any_io_executor& ex) : signal_(tarnwick::watch::channel(ex, false).first) {}

tarnwick::watch::Receiver TaskGroup::signal() const { return signal_->subscribe(); }

void TaskGroup::add(TaskHandle task) { tasks_.push_back(std::move(task)); }

boost::asio::awaitable<void> TaskGroup::stop() {
  // Dropping the sender makes a second stop harmless, and signal() must not be called after this.
  if (signal_) {
    signal_->send(true);
    signal_.reset();
  }
  // Taken out before the first suspension, so an add() during the waits cannot disturb the loop.
  std::vector<TaskHandle> tasks = std::exchange(tasks_, {});
  for (const TaskHandle& task : tasks) {
    task.abort();
    co_await task.wait();
  }
}

TaskGroup& RelayConnection::start_luld(const boost::asio::any_io_executor& ex) {
  luld_ = TaskGroup(ex);
  return luld_;
}

boost::asio::awaitable<void> RelayConnection::stop() {
  co_await relay_.stop();
  co_await stop_luld();
}

boost::asio::awaitable<void> RelayConnection::stop_luld() {
  co_await luld_.stop();
  tarnwick::log::get("tarnwick_gui")->info("LULD WS disconnected");
}

}  // namespace tarnwick_gui
