// The WebSocket server: listening, the upgrade and its checks, the framing
// of pre-built batches, and stopping. What a connection is served with lives
// beside it: ws_script.cpp, ws_feed.cpp, ws_luld.cpp.

#include "relay_sim.hpp"

#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "background.hpp"
#include "config.hpp"
#include "either_stream.hpp"
#include "serial_writes.hpp"
#include "server_impl.hpp"

namespace tarnwick::relay_sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

namespace {

// Undoes URL encoding for a query value: "%41" becomes "A" and "+" becomes a space. A "%" without
// two hex digits after it is kept as it stands, so "5%" and "%zz" come out unchanged and decoding
// cannot fail.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie within the view before they are read: for "%41" at i = 0 the test is 2
    // < 3, while "%4" fails it and the "%" is copied literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment then steps past the "%".
        i += 2;
        continue;
      }
    }
    out += s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

// Walks the "&"-separated parts after the first "?" and returns the first match, decoded. Names
// are compared undecoded. A name present without "=" gives an empty string, whereas an absent one
// gives nullopt, so a caller can tell the two apart.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // When no "&" is left, amp is npos and substr takes the whole rest; the same holds for eq when
    // a part has no "=".
    const auto part = rest.substr(0, amp);
    const auto eq = part.find('=');
    if (part.substr(0, eq) == name) return percent_decode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A listen host as given: an address, a bracketed IPv6 address or a name.
std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// A connection's transport, plain TCP or TLS, chosen at run time.
using EitherStream = tarnwick::EitherStream<tcp::socket>;

using SimWs = websocket::stream<SerialWrites<EitherStream>>;

// Peels a stack of stream layers down to its TCP socket. The template recurses through
// next_layer() until one of the two plain overloads matches; as non-templates they win over it and
// end the recursion.
tcp::socket& socket_of(tcp::socket& s) { return s; }
tcp::socket& socket_of(EitherStream& s) { return s.socket(); }
template <class Layer>
tcp::socket& socket_of(Layer& layer) {
  return socket_of(layer.next_layer());
}

// Points a connection at the socket of `layer` for as long as it lives.
struct Holding {
  // The layer must stay in place while this object lives, because the connection keeps a raw
  // pointer into it. Declare it after the layer, so that it is destroyed first and the pointer is
  // cleared before the socket goes away.
  template <class Layer>
  Holding(Server::Impl::Connection& c, Layer& layer) : conn(c) {
    conn.socket = &socket_of(layer);
  }
  ~Holding() { conn.socket = nullptr; }
  Server::Impl::Connection& conn;
};

// The modes' view of one accepted stream.
class WsPeer final : public Peer {
 public:
  // Keeps references only: the stream and the server must outlive the peer, which serve() ensures
  // by holding both for the whole time a mode runs.
  WsPeer(SimWs& ws, Server::Impl& server, std::size_t id) : ws_(ws), server_(server), id_(id) {}

  bool is_open() const override { return ws_.is_open(); }

  asio::awaitable<std::optional<Message>> read() override {
    // async_read appends to the buffer, so without this a message would begin with the bytes of
    // the one before it.
    buf_.clear();
    auto [ec, n] = co_await ws_.async_read(buf_, use_tuple);
    // Any failure, a closing handshake included, ends reading with nullopt and records no message;
    // the close frame itself is recorded by the control callback set in serve().
    if (ec) co_return std::nullopt;
    Message message{beast::buffers_to_string(buf_.cdata()), ws_.got_text()};
    server_.record(id_, message.text ? Event::Kind::Text : Event::Kind::Binary, message.data);
    co_return message;
  }

  asio::awaitable<bool> send(std::string_view data, bool binary) override {
    // The stream remembers this setting between messages, so it is set anew for each one.
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use_tuple);
    co_return !ec;
  }

  // Goes beneath the WebSocket stream, which adds no framing here: the bytes must already hold
  // frames, such as those append_frame builds. The layer written to is the one Beast's own writes
  // use, its automatic pongs among them.
  asio::awaitable<bool> write_raw(std::string_view bytes) override {
    // The lower layer knows nothing of the WebSocket's state, so a closed one has to be noticed
    // here.
    if (!ws_.is_open()) co_return false;
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes), use_tuple);
    co_return !ec;
  }

  asio::awaitable<bool> ping(std::string_view payload) override {
    // A control frame's payload is limited to 125 bytes, and ping_data can hold no more.
    const websocket::ping_data data(payload.data(), payload.size());
    auto [ec] = co_await ws_.async_ping(data, use_tuple);
    co_return !ec;
  }

  asio::awaitable<void> close() override { co_await ws_.async_close(websocket::close_code::normal, use_tuple); }

  // Closes the TCP socket directly, so the client sees the stream end without a close frame.
  void drop() override { socket_of(ws_).close(); }

  // Ends only the sending direction, leaving read() usable. An error, as when the client has
  // already gone, is ignored.
  void half_close() override {
    boost::system::error_code ec;
    socket_of(ws_).shutdown(tcp::socket::shutdown_send, ec);
  }

 private:
  SimWs& ws_;
  Server::Impl& server_;
  std::size_t id_;
  beast::flat_buffer buf_;
};

}  // namespace

// One beat of a sending loop: writes the batch, empties it for refilling, then waits a tick. False
// means stop, because the write failed, the wait was cancelled or `until` has come. The deadline
// is checked only after the wait, so a call made past it still sends its batch. An empty batch
// just waits. The caller must leave the batch alone until this returns.
asio::awaitable<bool> send_and_wait(Peer& peer, std::string& batch, asio::steady_timer& timer,
                                    std::chrono::steady_clock::duration tick,
                                    std::chrono::steady_clock::time_point until) {
  if (!batch.empty()) {
    if (!co_await peer.write_raw(batch)) co_return false;
    batch.clear();
  }
  timer.expires_after(tick);
  auto [ec] = co_await timer.async_wait(use_tuple);
  co_return !ec && std::chrono::steady_clock::now() < until;
}

// A server-to-client frame (never masked), appended to a batch.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload) {
  // 0x80 marks the final fragment, so each call makes a complete message; binary opcode 0x2 gives
  // 0x82.
  out += static_cast<char>(0x80 | opcode);
  const std::size_t n = payload.size();
  // Lengths take the shortest of three forms, high byte first. 125 fits in the one byte; 300
  // becomes 126, 0x01, 0x2c; 65536 becomes 127 and eight bytes. The top bit of the first length
  // byte is the mask flag and stays clear in all three.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out.append(payload);
}

void append_binary(std::string& out, const std::vector<std::uint8_t>& payload) {
  append_frame(out, 0x2, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

std::string default_host() { return Args::defaults().host; }

// Takes connections until the acceptor is closed. Each gets its own strand, on which its coroutine
// runs and to which end_connections() posts, so the two never touch the connection's socket at
// once.
asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), use_tuple);
    if (ec) {
      // A closed acceptor or a cancelled accept ends the loop; other errors concern one attempt,
      // and the loop accepts again.
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto conn = std::make_shared<Connection>(socket.get_executor());
    {
      std::lock_guard lock(mutex);
      // Checked under the same lock that end_connections() sets it under. A connection accepted
      // during a stop is therefore either in `live` in time to be ended or dropped here, never
      // left running unnoticed.
      if (stopped) co_return;
      live.emplace(conn.get(), conn);
    }
    // The slot belongs to a signal inside the connection; the coroutine holds a shared pointer to
    // it, so the signal lasts as long as the coroutine does.
    auto slot = conn->cancel.slot();
    asio::co_spawn(conn->strand, self->handle(std::move(socket), conn),
                   asio::bind_cancellation_slot(slot, asio::detached));
  }
}

// Copies the live connections under the lock and ends them outside it, each on its own strand. The
// shared pointers keep them valid until the posted work runs. Entries stay in `live` until
// handle() removes them.
void Server::Impl::end_connections() {
  std::vector<std::shared_ptr<Connection>> ending;
  {
    std::lock_guard lock(mutex);
    stopped = true;
    for (auto& [key, conn] : live) ending.push_back(conn);
  }
  for (auto& conn : ending) {
    asio::post(conn->strand, [conn] {
      boost::system::error_code ec;
      // The pointer is null while no Holding is in place. Closing fails pending socket operations;
      // the signal after it also reaches waits that use no socket, such as timers.
      if (conn->socket) conn->socket->close(ec);
      conn->cancel.emit(asio::cancellation_type::terminal);
    });
  }
}

// Carries one connection from accept to end: a TLS handshake if configured, then serve(). A failed
// handshake skips serve() but still falls through to the cleanup, so it too yields an Ended event.
asio::awaitable<void> Server::Impl::handle(tcp::socket socket, std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  const std::size_t id = open_connection();
  socket.set_option(tcp::no_delay(true));
  try {
    if (opts.tls) {
      ssl::stream<tcp::socket> tls(std::move(socket), *opts.tls);
      bool shaken = false;
      {
        const Holding holding(*conn, tls);
        auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, use_tuple);
        shaken = !ec;
      }
      if (shaken) co_await serve(id, *conn, EitherStream(std::move(tls)));
    } else {
      co_await serve(id, *conn, EitherStream(std::move(socket)));
    }
  } catch (const boost::system::system_error&) {
    // Cancelled by stop().
  }
  {
    std::lock_guard lock(mutex);
    live.erase(conn.get());
  }
  record(id, Event::Kind::Ended);
}

// Reads the HTTP request, settles whether to refuse it, and otherwise upgrades and hands a WsPeer
// to the script or the feed. Returning destroys the stream, which closes the connection.
template <class Next>
asio::awaitable<void> Server::Impl::serve(std::size_t id, Connection& conn, Next next) {
  const Holding holding(conn, next);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(next, buf, req, use_tuple);
  if (ec) co_return;
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  const bool relay = path == kRelayPath;
  // ok stands for "not refused". The checks run in order: a wrong path gives 404 even with a bad
  // key, and a bad key gives 401 before any script is looked up.
  http::status refusal = http::status::ok;
  const Script* script = nullptr;
  if (!websocket::is_upgrade(req) || (!relay && path != kLuldPath)) {
    refusal = http::status::not_found;
  } else if (opts.api_key && query_param(target, "api_key") != opts.api_key) {
    refusal = http::status::unauthorized;
  } else {
    script = script_for(path);
    if (script && script->refuse) refusal = http::status::service_unavailable;
    // The fault options count only where no script applies; a script decides refusal for itself.
    if (!script && (relay ? opts.relay_fault : opts.luld_fault).kind == Fault::Kind::Refuse)
      refusal = http::status::service_unavailable;
  }
  if (refusal != http::status::ok) {
    http::response<http::string_body> res{refusal, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::string(http::obsolete_reason(refusal)) + "\n";
    res.keep_alive(false);
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    // Recorded first, so a client that has seen the refusal finds it recorded.
    record(id, Event::Kind::Refused, std::to_string(static_cast<unsigned>(refusal)));
    co_await http::async_write(next, res, use_tuple);
    co_return;
  }

  websocket::stream<SerialWrites<Next>> ws(std::move(next));
  // Moving `next` left the first Holding pointing at an emptied socket; this one repoints it.
  // Nothing suspends in between, so work posted to the strand cannot see the stale pointer.
  const Holding holding_ws(conn, ws);
  // 64 MiB; a longer message fails the read, which ends the peer's reading.
  ws.read_message_max(64 * 1024 * 1024);
  // Beast calls this only while a read is in progress, so pongs and closes go unrecorded as long
  // as a mode is not reading.
  ws.control_callback([this, id](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) record(id, Event::Kind::Pong, std::string(payload));
    if (kind == websocket::frame_type::close) record(id, Event::Kind::Close);
  });
  auto [aec] = co_await ws.async_accept(req, use_tuple);
  if (aec) co_return;
  record(id, Event::Kind::Accepted, path);
  WsPeer peer(ws, *this, id);
  if (script)
    co_await run_script(peer, *script);
  else
    co_await run_feed(peer, id, relay);
}

Server::Server(asio::any_io_executor ex, Options options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {}

Server::~Server() { stop(); }

// Opens, binds and listens synchronously, so errors come back to the caller, and then starts the
// accept loop on the executor. A host that is no literal address is resolved, which blocks the
// calling thread.
Status Server::start() {
  boost::system::error_code ec;
  const std::string host = unbracketed(impl_->opts.host);
  tcp::endpoint ep;
  if (const auto address = asio::ip::make_address(host, ec); !ec) {
    ep = tcp::endpoint(address, impl_->opts.port);
  } else {
    tcp::resolver resolver(impl_->ex);
    const auto found = resolver.resolve(host, std::to_string(impl_->opts.port), tcp::resolver::passive, ec);
    if (ec || found.empty())
      return Error{"invalid listen address " + impl_->opts.host + ": " +
                   (ec ? ec.message() : std::string("no address found"))};
    ep = found.begin()->endpoint();
  }
  auto& acc = impl_->acceptor;
  const auto where = [&] { return impl_->opts.host + ":" + std::to_string(impl_->opts.port); };
  if (acc.open(ep.protocol(), ec); ec) return Error{"cannot listen on " + where() + ": " + ec.message()};
  // Lets a restarted server bind while old connections linger in TIME_WAIT. Failure is not
  // reported: bind overwrites ec.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) return Error{"cannot listen on " + where() + ": " + ec.message()};
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec)
    return Error{"cannot listen on " + where() + ": " + ec.message()};
  // Read back from the socket, because with port 0 the system picks the number.
  impl_->bound_port = acc.local_endpoint().port();
  asio::co_spawn(impl_->ex, impl_->accept_loop(), asio::detached);
  return Ok{};
}

// Returns at once; the work is done when the executor runs it. The handler shares ownership of the
// Impl, so the destructor can call this and let the Server go. A second call finds the acceptor
// closed and does no harm.
void Server::stop() {
  asio::post(impl_->ex, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->end_connections();
  });
}

std::uint16_t Server::port() const { return impl_->bound_port; }

std::string Server::url(std::string_view path) const {
  // Brackets are removed and put back only around a host with a colon, so "::1" and "[::1]" both
  // give "[::1]", while a name stays bare.
  std::string host = unbracketed(impl_->opts.host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return (impl_->opts.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + std::string(path);
}

// Returns a copy taken under the lock, so the caller can read it while connections go on
// recording.
std::vector<Event> Server::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

struct BackgroundServer::Runner : Background<Server> {
  using Background::Background;
};

BackgroundServer::BackgroundServer(Options options) : runner_(std::make_unique<Runner>(std::move(options))) {}
// Defined here because destroying the unique_ptr needs the complete Runner, which the header only
// declares.
BackgroundServer::~BackgroundServer() { runner_->stop_now(); }
Status BackgroundServer::start() { return runner_->start(); }
// Only asks for the stop, as Server::stop() does, so connections may still be ending when it
// returns.
void BackgroundServer::stop() { runner_->relay.stop(); }
std::uint16_t BackgroundServer::port() const { return runner_->relay.port(); }
std::string BackgroundServer::url(std::string_view path) const { return runner_->relay.url(path); }
std::vector<Event> BackgroundServer::events() const { return runner_->relay.events(); }

bool BackgroundServer::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                                std::chrono::milliseconds timeout) const {
  return runner_->wait_for(pred, timeout);
}

}  // namespace tarnwick::relay_sim
