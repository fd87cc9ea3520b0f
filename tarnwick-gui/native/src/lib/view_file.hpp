#pragma once
// The view file's one writer. Every change of the view settings takes its turn
// here, in the order the changes arrive, and keeps it until the file, the
// state and the window all have the change: the last change wins in all
// three. The file is written on a thread of the writer's own, so a disk that
// is slow to sync holds neither the view settings' lock, which the depth task
// takes every tick, nor a thread of the runtime.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/async_mutex.hpp"
#include "result.hpp"
#include "view_settings.hpp"

namespace tarnwick_gui {

class ViewFile {
 public:
  explicit ViewFile(const boost::asio::any_io_executor& ex) : turn_(ex) {}
  ViewFile(const ViewFile&) = delete;
  ViewFile& operator=(const ViewFile&) = delete;

  // Waits, suspended, for the changes that came first, then holds the turn
  // while the result lives.
  boost::asio::awaitable<AsyncLock> turn() { return acquire(turn_); }

  // Saves `settings` to the view file (save_view_settings) on the writer's
  // thread; the calling task waits suspended. Called with the turn held, so
  // writes land in turn order.
  boost::asio::awaitable<tarnwick::Status> write(ViewSettings settings);

 private:
  AsyncMutex turn_;
  boost::asio::thread_pool writer_{1};
};

}  // namespace tarnwick_gui
