/*
 * Runs a synchronous Beast WebSocket stream behind a hidden Impl: the constructor resolves,
 * connects and shakes hands, keeping a handshake failure in handshake_error, while a failed
 * resolve, connect or send throws.
 */
#include "sim_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "l2_types.hpp"

namespace sim_test {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct Client::Impl {
  // Must stay before ws, which is built on it and so has to be destroyed first.
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws{io};
};

Client::Client(std::uint16_t port, const std::string& target, std::chrono::seconds timeout, const std::string& host)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  asio::ip::tcp::resolver resolver(impl_->io);
  asio::connect(ws.next_layer(), resolver.resolve(host, std::to_string(port)));
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws.handshake(host, target, handshake_error);
}

// Defined here because unique_ptr can only delete Impl where its type is complete.
Client::~Client() = default;

void Client::send(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void Client::subscribe(const std::string& symbol) { send(tarnwick::subscribe_text(symbol)); }

std::string Client::next() {
  // A fresh buffer for each call; read() fills it with one whole message, joined from its
  // fragments.
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) return "E:" + ec.message();
  return (impl_->ws.got_text() ? "T:" : "B:") + beast::buffers_to_string(buf.cdata());
}

std::size_t Client::available() { return impl_->ws.next_layer().available(); }

bool Client::is_open() const { return impl_->ws.is_open(); }

}  // namespace sim_test
