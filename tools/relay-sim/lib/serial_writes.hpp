#pragma once
// The stream layer under the simulator's WebSocket connections (see
// SerialWrites), used by the server (relay_sim.cpp).

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tarnwick::relay_sim {

// The layer under the simulator's WebSocket streams. Pre-framed batches are
// written straight to the transport while Beast's read may answer a close or
// a ping on the same stream, and TLS takes one write at a time. Here every
// write is whole and exclusive: a write_some writes all its bytes before the
// next write starts, and Beast writes each frame in one call, so frames never
// interleave. The gate is a one-slot channel: holding its token is holding
// the stream. Used on the connection's strand only.
template <class Next>
class SerialWrites {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  explicit SerialWrites(Next next) : next_(std::move(next)), gate_(std::make_unique<Gate>(next_.get_executor(), 1)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<Buffers>{*this, buffers}, token, next_);
  }

  // Runs `start(handler)` (an operation completing with an error code) while holding the gate.
  template <class Start, class Token>
  auto async_exclusive(Start start, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        ExclusiveOp<Start>{*this, std::move(start)}, token, next_);
  }

 private:
  using Gate = boost::asio::experimental::channel<void(boost::system::error_code)>;

  template <class Buffers>
  struct WriteOp {
    SerialWrites& s;
    Buffers buffers;
    int step = 0;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step++) {
        case 0: s.gate_->async_send(boost::system::error_code{}, std::move(self)); return;
        case 1:
          if (ec) return self.complete(ec, 0);
          boost::asio::async_write(s.next_, buffers, std::move(self));
          return;
        default: s.gate_->try_receive([](boost::system::error_code) {}); self.complete(ec, n);
      }
    }
  };

  template <class Start>
  struct ExclusiveOp {
    SerialWrites& s;
    Start start;
    int step = 0;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      switch (step++) {
        case 0: s.gate_->async_send(boost::system::error_code{}, std::move(self)); return;
        case 1:
          if (ec) return self.complete(ec);
          start(std::move(self));
          return;
        default: s.gate_->try_receive([](boost::system::error_code) {}); self.complete(ec);
      }
    }
  };

  Next next_;
  std::unique_ptr<Gate> gate_;
};

// Beast's closing teardown (a TLS close_notify is a write too) holds the gate.
template <class Next>
void teardown(boost::beast::role_type role, SerialWrites<Next>& s, boost::system::error_code& ec) {
  using boost::beast::teardown;
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, SerialWrites<Next>& s, Handler&& handler) {
  s.async_exclusive(
      [role, &s](auto&& h) {
        using boost::beast::websocket::async_teardown;
        using boost::beast::async_teardown;
        async_teardown(role, s.next_layer(), std::forward<decltype(h)>(h));
      },
      std::forward<Handler>(handler));
}

}  // namespace tarnwick::relay_sim
