#pragma once
// The inside of the WebSocket simulator (relay_sim.hpp), shared by its source
// files: the server and its framing (relay_sim.cpp), the scripted mode
// (ws_script.cpp), the market feed (ws_feed.cpp) and the LULD service
// (ws_luld.cpp).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "relay_sim.hpp"
#include "serial_writes.hpp"

namespace tarnwick::relay_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kBatchBytes = 64 * 1024;

// A server-to-client frame (never masked), appended to a batch.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload);
void append_binary(std::string& out, const std::vector<std::uint8_t>& payload);

// Writes pre-framed bytes past Beast; false once the stream is closing (nothing
// may follow the close reply) or the write failed.
template <class Ws>
asio::awaitable<bool> write_raw(Ws& ws, std::string_view bytes) {
  if (!ws.is_open()) co_return false;
  auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(bytes), use_tuple);
  co_return !ec;
}

// One turn of a paced writer: sends the batch (and empties it), then waits
// `tick`; false once the stream is closing or broken, or `until` has passed.
template <class Ws>
asio::awaitable<bool> send_and_wait(Ws& ws, std::string& batch, asio::steady_timer& timer,
                                    std::chrono::steady_clock::duration tick,
                                    std::chrono::steady_clock::time_point until) {
  if (!batch.empty()) {
    if (!co_await write_raw(ws, batch)) co_return false;
    batch.clear();
  }
  timer.expires_after(tick);
  auto [ec] = co_await timer.async_wait(use_tuple);
  co_return !ec && std::chrono::steady_clock::now() < until;
}

struct Server::Impl : std::enable_shared_from_this<Impl> {
  using Deadline = std::chrono::steady_clock::time_point;
  Impl(asio::any_io_executor e, Options o) : ex(std::move(e)), opts(std::move(o)), acceptor(ex) {}

  // What stop() needs to end one connection: its socket, wherever the
  // stream layers have moved it (null once closed), and a cancellation for
  // the waits that no socket wakes. Both are touched on its strand only.
  struct Connection {
    explicit Connection(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;
    tcp::socket* socket = nullptr;
    asio::cancellation_signal cancel;
  };
  // Points the connection at the socket of `layer` for as long as it lives.
  struct Holding {
    template <class Layer>
    Holding(Connection& c, Layer& layer) : conn(c) {
      conn.socket = &beast::get_lowest_layer(layer);
    }
    ~Holding() { conn.socket = nullptr; }
    Connection& conn;
  };

  void record(std::size_t conn, Event::Kind kind, std::string data = {}) {
    std::lock_guard lock(mutex);
    log.push_back(Event{conn, kind, std::move(data), std::chrono::steady_clock::now()});
  }

  std::size_t open_connection() {
    std::lock_guard lock(mutex);
    return ++connections;
  }

  const Script* script_for(std::string_view path) {
    std::lock_guard lock(mutex);
    const bool relay = path == kRelayPath;
    auto& scripts = relay ? opts.relay_scripts : opts.luld_scripts;
    auto& count = relay ? relay_count : luld_count;
    const std::size_t i = count++;
    if (scripts.empty()) return nullptr;
    return &scripts[std::min(i, scripts.size() - 1)];
  }

  void set_price(const std::string& symbol, double p) {
    std::lock_guard lock(mutex);
    prices[symbol] = p;
  }
  std::optional<double> price(const std::string& symbol) {
    std::lock_guard lock(mutex);
    const auto it = prices.find(symbol);
    if (it == prices.end()) return std::nullopt;
    return it->second;
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> handle(tcp::socket socket, std::shared_ptr<Connection> conn);
  template <class Next>
  asio::awaitable<void> serve(std::size_t id, Connection& conn, Next next);
  void end_connections();
  template <class Ws>
  asio::awaitable<bool> read_one(Ws& ws, std::size_t id, beast::flat_buffer& buf, bool* was_text);
  template <class Ws>
  asio::awaitable<void> run_script(Ws& ws, std::size_t id, const Script& script);
  template <class Ws>
  asio::awaitable<void> run_feed(Ws& ws, std::size_t id, bool relay);
  template <class Ws>
  asio::awaitable<void> market(Ws& ws, std::string symbol, const Fault& fault, Deadline until);
  template <class Ws>
  asio::awaitable<void> flood(Ws& ws, std::string symbol);
  template <class Ws>
  asio::awaitable<void> luld(Ws& ws, std::string symbol, const Fault& fault, Deadline until);

  asio::any_io_executor ex;
  Options opts;
  tcp::acceptor acceptor;
  std::atomic<std::uint16_t> bound_port{0};
  mutable std::mutex mutex;
  std::vector<Event> log;
  std::size_t connections = 0, relay_count = 0, luld_count = 0;
  std::map<std::string, double> prices;
  std::map<Connection*, std::shared_ptr<Connection>> live;  // guarded by mutex
  bool stopped = false;                                     // guarded by mutex
};

// The two streams a connection is served on; the modes are built for both.
using PlainWs = websocket::stream<SerialWrites<tcp::socket>>;
using TlsWs = websocket::stream<SerialWrites<asio::ssl::stream<tcp::socket>>>;

template <class Ws>
asio::awaitable<bool> Server::Impl::read_one(Ws& ws, std::size_t id, beast::flat_buffer& buf, bool* was_text) {
  buf.clear();
  auto [ec, n] = co_await ws.async_read(buf, use_tuple);
  if (ec) co_return false;
  std::string data = beast::buffers_to_string(buf.cdata());
  const bool text = ws.got_text();
  if (was_text) *was_text = text;
  record(id, text ? Event::Kind::Text : Event::Kind::Binary, std::move(data));
  co_return true;
}

}  // namespace tarnwick::relay_sim
