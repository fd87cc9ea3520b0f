#include "ws_connection.hpp"

#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "either_stream.hpp"
#include "ws_inline_read.hpp"
#include "ws_stream_executor.hpp"

namespace tarnwick::ws_connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using Socket = asio::basic_stream_socket<tcp, detail::StreamExecutor>;
// Plain or TLS, chosen when the connection is made: the WebSocket layer is
// compiled once, over the transport, rather than once per stream type.
using Transport = EitherStream<Socket>;
using TlsSocket = Transport::Tls;
using Ws = websocket::stream<Transport>;

struct Connection::Impl {
  explicit Impl(asio::any_io_executor ex) : executor(std::move(ex)) {}

  // Before the stream, which refers to it.
  detail::TaskExecutor executor;
  std::optional<Ws> ws;
  bool inline_reads = false;
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

void configure(Ws& ws, std::size_t max_message_bytes) {
  ws.read_message_max(max_message_bytes);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kHandshakeTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // Every client writes text only.
  ws.text(true);
}

asio::awaitable<void> park_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> close_quietly(Ws& ws) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kCloseTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  co_await ws.async_close(websocket::close_code::none, use_tuple);
}

// The reader and the stop watcher share the connection's strand, so these
// flags need no lock.
struct StreamFlags {
  bool in_read = false;
  bool interrupted = false;  // the watcher has taken over to close
};

asio::awaitable<StreamEnd> read_messages(Ws& ws, Connection& self, bool inline_reads, watch::Receiver& stop,
                                         MessageSink& sink, StreamFlags& flags) {
  beast::flat_buffer buffer;
  for (;;) {
    if (watch::stop_now(stop)) {
      sink.on_stop();
      co_await close_quietly(ws);
      co_return StreamEnd::Stopped;
    }
    buffer.clear();
    flags.in_read = true;
    beast::error_code ec;
    if (inline_reads) {
      // Frame by frame: Beast's whole-message read wraps every frame read in
      // one more composed operation, which locks the stream's shared state
      // again (a tenth of the loop).
      do {
        const auto space = buffer.prepare(ws.read_size_hint(buffer));
        std::size_t n = 0;
        std::tie(ec, n) = co_await detail::async_read_some_now(ws, space);
        buffer.commit(n);
      } while (!ec && !ws.is_message_done());
    } else {
      std::tie(ec, std::ignore) = co_await ws.async_read(buffer, use_tuple);
    }
    flags.in_read = false;
    if (flags.interrupted) co_await park_forever();  // the watcher ends the stream
    if (ec) {
      if (ec != websocket::error::closed && ec != asio::error::eof) sink.on_error(ec.message());
      co_return StreamEnd::Dropped;
    }
    const auto data = buffer.cdata();
    const Message message{ws.got_binary(), {static_cast<const std::uint8_t*>(data.data()), data.size()}};
    if (auto work = sink.on_message(self, message)) {
      if (!co_await std::move(*work)) {
        sink.on_ended();
        co_await close_quietly(ws);
        co_return StreamEnd::Ended;
      }
    }
  }
}

// Wakes on every change of the signal. On stop while the reader waits for a
// message, it closes the connection itself (the pending read then ends);
// otherwise the reader is busy with a message and looks at the signal before
// its next read, so the watcher only waits to be cancelled.
asio::awaitable<StreamEnd> watch_stop(Ws& ws, watch::Receiver& stop, MessageSink& sink, StreamFlags& flags) {
  for (;;) {
    co_await stop.wait_changed();
    // Only the watcher marks changes seen, so that its next wait sleeps; a
    // change back to false is no stop.
    stop.borrow_and_update();
    if (!watch::stop_now(stop)) continue;
    if (!flags.in_read) co_await park_forever();
    flags.interrupted = true;
    sink.on_stop();
    co_await close_quietly(ws);
    co_return StreamEnd::Stopped;
  }
}

asio::awaitable<StreamEnd> stream_on(Ws& ws, Connection& self, bool inline_reads, watch::Receiver& stop,
                                     MessageSink& sink) {
  StreamFlags flags;
  ws.control_callback([&sink](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) sink.on_ping_frame();
  });
  auto r = co_await (read_messages(ws, self, inline_reads, stop, sink, flags) || watch_stop(ws, stop, sink, flags));
  // The sink is the caller's and goes when this returns.
  ws.control_callback();
  co_return std::visit([](StreamEnd e) { return e; }, r);
}

asio::awaitable<Status> write_on(Ws& ws, std::string_view text) {
  const auto [ec, written] = co_await ws.async_write(asio::buffer(text), use_tuple);
  (void)written;
  if (ec) co_return Error{ec.message()};
  co_return Ok{};
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

asio::awaitable<Status> Connection::write_text(std::string_view text) { co_return co_await write_on(*impl_->ws, text); }

asio::awaitable<StreamEnd> Connection::stream(watch::Receiver& stop, MessageSink& sink) {
  co_return co_await stream_on(*impl_->ws, *this, impl_->inline_reads, stop, sink);
}

std::shared_ptr<ssl::context> system_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

asio::awaitable<Result<Connection>> connect(const WsUrl& u, const Settings& settings) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, use_tuple);
  if (rec) co_return Error{rec.message()};

  auto impl = std::make_unique<Connection::Impl>(ex);
  impl->inline_reads = settings.inline_reads;
  Socket socket{detail::StreamExecutor(impl->executor)};
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (cec) co_return Error{cec.message()};
  if (settings.no_delay) socket.set_option(tcp::no_delay(true));
  if (!u.tls) {
    impl->ws.emplace(Transport(std::move(socket)));
  } else {
    TlsSocket tls(std::move(socket), settings.tls);
    // SNI names hosts only; an address literal is never sent as a server name.
    if (!is_ip_literal(u.host) && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
      co_return Error{"cannot set TLS server name"};
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(u.host));
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (tec) co_return Error{tec.message()};
    impl->ws.emplace(Transport(std::move(tls)));
  }
  Ws& ws = *impl->ws;
  configure(ws, settings.max_message_bytes);
  auto [hec] = co_await ws.async_handshake(u.host_header, u.target, use_tuple);
  if (hec) co_return Error{hec.message()};
  co_return Connection{std::move(impl)};
}

}  // namespace tarnwick::ws_connection
