#pragma once
// A connection's transport, plain TCP or TLS, chosen at run time, so that
// the HTTP and WebSocket layers above it are compiled once rather than once
// per transport (each layer's operations are instantiated per stream type,
// and they are the costliest code of every build). The choice costs a branch
// per socket operation; reads and writes go in large batches.

#include <cstddef>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick {

template <class Socket>
class EitherStream {
 public:
  using executor_type = typename Socket::executor_type;
  using Tls = boost::asio::ssl::stream<Socket>;

  explicit EitherStream(Socket plain) : stream_(std::move(plain)) {}
  explicit EitherStream(Tls tls) : stream_(std::move(tls)) {}

  executor_type get_executor() noexcept { return socket().get_executor(); }
  Socket& socket() noexcept { return tls() ? tls()->next_layer() : std::get<Socket>(stream_); }
  Tls* tls() noexcept { return std::get_if<Tls>(&stream_); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (auto* t = tls())
            t->async_read_some(b, std::move(handler));
          else
            socket().async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (auto* t = tls())
            t->async_write_some(b, std::move(handler));
          else
            socket().async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  std::variant<Socket, Tls> stream_;
};

// What Beast calls to abandon a connection (a timeout), and its closing
// teardown (TLS's close_notify, or TCP's own).
template <class Socket>
void beast_close_socket(EitherStream<Socket>& s) {
  boost::system::error_code ec;
  s.socket().close(ec);
}

template <class Socket, class Handler>
void async_teardown(boost::beast::role_type role, EitherStream<Socket>& s, Handler&& handler) {
  using boost::beast::async_teardown;
  using boost::beast::websocket::async_teardown;
  if (auto* t = s.tls())
    async_teardown(role, *t, std::forward<Handler>(handler));
  else
    async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

}  // namespace tarnwick
