/*
 * Runs attempts one after another, looking at the signal before each one and cutting the delay
 * short when it changes.
 */
#include "reconnect.hpp"

#include <utility>

namespace tarnwick::reconnect {

boost::asio::awaitable<void> run(watch::Receiver& stop, Client client) {
  for (;;) {
    if (const watch::Stop before = watch::stop_state(stop, watch::Look::Peek); before != watch::Stop::No) {
      client.stopped(before);
      co_return;
    }
    auto attempt = client.attempt();
    const Next next = co_await std::move(attempt);
    if (next == Next::End) co_return;
    if (next == Next::Reconnect) client.reconnecting();
    auto waiting = watch::wait_or_change(stop, client.delay);
    // The signal changed during the delay: the loop ends without calling stopped.
    if (co_await std::move(waiting)) co_return;
    if (next == Next::Retry) client.retrying();
  }
}

}  // namespace tarnwick::reconnect
