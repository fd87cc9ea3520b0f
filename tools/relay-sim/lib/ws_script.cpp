// The scripted mode: each connection follows its list of steps.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "server_impl.hpp"

namespace tarnwick::relay_sim {

template <class Ws>
asio::awaitable<void> Server::Impl::run_script(Ws& ws, std::size_t id, const Script& script) {
  beast::flat_buffer buf;
  auto ex = co_await asio::this_coro::executor;
  for (const Step& step : script.steps) {
    switch (step.kind) {
      case Step::Kind::AwaitText: {
        bool text = false;
        do {
          if (!co_await read_one(ws, id, buf, &text)) co_return;
        } while (!text);
        break;
      }
      case Step::Kind::Binary:
      case Step::Kind::Text: {
        ws.binary(step.kind == Step::Kind::Binary);
        auto [ec, n] = co_await ws.async_write(asio::buffer(step.data), use_tuple);
        if (ec) co_return;
        break;
      }
      case Step::Kind::Ping: {
        auto [ec] = co_await ws.async_ping(websocket::ping_data(step.data), use_tuple);
        if (ec) co_return;
        break;
      }
      case Step::Kind::Close: {
        // Read on while closing so that the client's answer is recorded.
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
        co_return;
      }
      case Step::Kind::Drop: beast::get_lowest_layer(ws).close(); co_return;
      case Step::Kind::HalfClose: {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
      case Step::Kind::Sleep: {
        asio::steady_timer t(ex, step.pause);
        co_await t.async_wait(use_tuple);
        break;
      }
      case Step::Kind::Stall: {
        asio::steady_timer t(ex, asio::steady_timer::time_point::max());
        co_await t.async_wait(use_tuple);
        co_return;
      }
    }
  }
  while (co_await read_one(ws, id, buf, nullptr)) {}
}

template asio::awaitable<void> Server::Impl::run_script(PlainWs& ws, std::size_t id, const Script& script);
template asio::awaitable<void> Server::Impl::run_script(TlsWs& ws, std::size_t id, const Script& script);

}  // namespace tarnwick::relay_sim
