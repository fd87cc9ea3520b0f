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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_sim.hpp"

namespace tarnwick::relay_sim {

namespace asio = boost::asio;
using asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kBatchBytes = 64 * 1024;

// A server-to-client frame (never masked), appended to a batch.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload);
void append_binary(std::string& out, const std::vector<std::uint8_t>& payload);

// A served WebSocket connection as the modes see it. The modes are written
// once against it rather than once per stream type (plain and TLS): only the
// server (relay_sim.cpp) compiles Beast for both.
class Peer {
 public:
  struct Message {
    std::string data;
    bool text = false;
  };
  virtual ~Peer() = default;
  virtual bool is_open() const = 0;
  // The next message, recorded in the event log; nothing once the stream has ended.
  virtual asio::awaitable<std::optional<Message>> read() = 0;
  // One message through Beast; false when the write failed.
  virtual asio::awaitable<bool> send(std::string_view data, bool binary) = 0;
  // Pre-framed bytes past Beast; false once the stream is closing (nothing
  // may follow the close reply) or the write failed.
  virtual asio::awaitable<bool> write_raw(std::string_view bytes) = 0;
  virtual asio::awaitable<bool> ping(std::string_view payload) = 0;
  // A normal close; Beast reads on until the client answers.
  virtual asio::awaitable<void> close() = 0;
  // The socket closed without a word.
  virtual void drop() = 0;
  // The sending side shut down; the client may still write.
  virtual void half_close() = 0;
};

// One turn of a paced writer: sends the batch (and empties it), then waits
// `tick`; false once the stream is closing or broken, or `until` has passed.
asio::awaitable<bool> send_and_wait(Peer& peer, std::string& batch, asio::steady_timer& timer,
                                    std::chrono::steady_clock::duration tick,
                                    std::chrono::steady_clock::time_point until);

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
  asio::awaitable<void> run_script(Peer& peer, const Script& script);
  asio::awaitable<void> run_feed(Peer& peer, std::size_t id, bool relay);
  asio::awaitable<void> market(Peer& peer, std::string symbol, const Fault& fault, Deadline until);
  asio::awaitable<void> flood(Peer& peer, std::string symbol);
  asio::awaitable<void> replay(Peer& peer, std::size_t id, bool relay, Deadline until);
  asio::awaitable<void> luld(Peer& peer, std::string symbol, const Fault& fault, Deadline until);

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

}  // namespace tarnwick::relay_sim
