// The scripted mode: each connection follows its list of steps.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "server_impl.hpp"

namespace tarnwick::relay_sim {

// The steps run in order on one coroutine, so the client's messages are read only at AwaitText, at
// Close and after the last step. A failed send, ping or raw write, or a stream that ends while
// awaiting text, abandons the rest.
asio::awaitable<void> Server::Impl::run_script(Peer& peer, const Script& script) {
  auto ex = co_await asio::this_coro::executor;
  for (const Step& step : script.steps) {
    switch (step.kind) {
      case Step::Kind::AwaitText: {
        for (;;) {
          // Binary messages are read and recorded here too, but they do not satisfy the step.
          const auto message = co_await peer.read();
          if (!message) co_return;
          if (message->text) break;
        }
        break;
      }
      case Step::Kind::Binary:
      case Step::Kind::Text: {
        if (!co_await peer.send(step.data, step.kind == Step::Kind::Binary)) co_return;
        break;
      }
      case Step::Kind::Ping: {
        if (!co_await peer.ping(step.data)) co_return;
        break;
      }
      case Step::Kind::Raw: {
        if (!co_await peer.write_raw(step.data)) co_return;
        break;
      }
      case Step::Kind::Close: {
        // Read on while closing so that the client's answer is recorded.
        co_await peer.close();
        co_return;
      }
      case Step::Kind::Drop: peer.drop(); co_return;
      case Step::Kind::HalfClose: peer.half_close(); break;
      case Step::Kind::Sleep: {
        asio::steady_timer t(ex, step.pause);
        co_await t.async_wait(use_tuple);
        break;
      }
      case Step::Kind::Stall: {
        // A timer at the maximum time point never expires, so only a cancellation ends this wait.
        asio::steady_timer t(ex, asio::steady_timer::time_point::max());
        co_await t.async_wait(use_tuple);
        co_return;
      }
    }
  }
  // With the steps done, reading on keeps recording what the client sends until the stream ends.
  for (;;) {
    const auto message = co_await peer.read();
    if (!message) co_return;
  }
}

}  // namespace tarnwick::relay_sim
