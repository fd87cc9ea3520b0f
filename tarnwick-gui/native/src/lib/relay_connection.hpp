#pragma once
// What runs for one connected symbol, as one object with one stop: the relay
// client (detached; its stop signal ends it), the four connection tasks on
// the same signal, and the LULD band feed on a signal of its own, since
// set_luld_enabled switches it on and off while the symbol stays connected.
// connect_inner fills one and keeps it in `AppState::connection`;
// disconnect_inner takes it out and stops it.

#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/runtime.hpp"
#include "watch.hpp"

namespace tarnwick_gui {

// A stop signal and the tasks that end with it.
class TaskGroup {
 public:
  TaskGroup() = default;  // nothing to stop
  explicit TaskGroup(const boost::asio::any_io_executor& ex);

  // A receiver of the signal for one more task or client.
  tarnwick::watch::Receiver signal() const;
  void add(TaskHandle task);

  // The signal raised and dropped, then each task cancelled and awaited, in
  // the order they were added. The group is empty afterwards.
  boost::asio::awaitable<void> stop();

 private:
  std::optional<tarnwick::watch::Sender> signal_;
  std::vector<TaskHandle> tasks_;
};

class RelayConnection {
 public:
  RelayConnection() = default;  // nothing running
  // The relay's signal made, still false.
  explicit RelayConnection(const boost::asio::any_io_executor& ex) : relay_(ex) {}

  // The relay client and the four tasks.
  TaskGroup& relay() { return relay_; }
  // A new band feed's group; the one before must be stopped.
  TaskGroup& start_luld(const boost::asio::any_io_executor& ex);

  // The relay's group, then the band feed.
  boost::asio::awaitable<void> stop();
  // The band feed alone. Logs "LULD WS disconnected" on every call, running or not.
  boost::asio::awaitable<void> stop_luld();

 private:
  TaskGroup relay_;
  TaskGroup luld_;
};

}  // namespace tarnwick_gui
