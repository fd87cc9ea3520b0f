#pragma once
// The relay simulator: a WebSocket server that stands in for the market-data
// relay ("/api/ws/l2") and the LULD band service ("/api/ws/luld") on one
// port. In market mode it plays a synthetic market for each subscribed
// symbol (or replays a recording); in scripted mode each connection follows a list of steps, so tests
// can send exact frames, pings, closes, stalls and refusals.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include "faults.hpp"
#include "relay_endpoints.hpp"
#include "replay.hpp"
#include "result.hpp"

namespace tarnwick::relay_sim {

inline constexpr std::uint16_t kDefaultPort = relay_endpoints::kWsPort;
inline constexpr std::string_view kRelayPath = relay_endpoints::kRelayPath;
inline constexpr std::string_view kLuldPath = relay_endpoints::kLuldPath;

// The build's relay host (the same default the application's URLs use).
std::string default_host();

struct MarketOptions {
  double rate = 20.0;  // market messages per second
  std::uint64_t seed = 1;
  std::string symbol;  // written into every message; empty: the subscribed symbol
  double start_price = 100.0;
  std::chrono::milliseconds ping_interval{15000};    // "Ping" texts (both services)
  std::chrono::milliseconds status_interval{30000};  // "depth_status" messages
  // When non-zero: after the subscribe, send this many small depth messages
  // as fast as the socket takes them, batched into large writes, instead of
  // the market (for throughput measurements).
  std::uint64_t flood = 0;
  // When non-zero: every interval, a marker change (Market::marker) whose size
  // is the wall-clock time of sending in microseconds since the epoch, so a
  // reader on this machine can tell how long the change took to reach it.
  std::chrono::milliseconds mark_interval{0};
  // When set, floods are mixed book changes recorded in this book, which is
  // written to its file when each flood has been sent.
  std::shared_ptr<FloodBook> flood_book;
  // When it holds a recording, every subscription is served the recording
  // instead of the market: relay records on the relay endpoints, LULD
  // records on the LULD endpoint, whatever the symbol.
  ReplayOptions replay;
  // The montage scenario (Market::set_montage): makers with character.
  bool montage = false;
};

// One step of a scripted connection.
struct Step {
  enum class Kind {
    AwaitText,  // read (and record) messages until a text arrives
    Binary,     // send `data` as a binary message
    Text,       // send `data` as a text message
    Ping,       // send a ping frame carrying `data`
    Raw,        // send `data` as it is: frames made by the caller
    Close,      // start the closing handshake (normal closure)
    Drop,       // close the TCP connection without a closing handshake
    HalfClose,  // end the TCP stream towards the client, then go on reading
    Sleep,      // wait `pause`, reading nothing
    Stall,      // stop reading and writing for good
  };
  Kind kind = Kind::AwaitText;
  std::string data;
  std::chrono::milliseconds pause{0};

  static Step await_text() { return {Kind::AwaitText, {}, {}}; }
  static Step binary(std::vector<std::uint8_t> b) { return {Kind::Binary, std::string(b.begin(), b.end()), {}}; }
  static Step text(std::string t) { return {Kind::Text, std::move(t), {}}; }
  static Step ping(std::string payload) { return {Kind::Ping, std::move(payload), {}}; }
  static Step raw(std::string frames) { return {Kind::Raw, std::move(frames), {}}; }
  static Step close() { return {Kind::Close, {}, {}}; }
  static Step drop() { return {Kind::Drop, {}, {}}; }
  static Step half_close() { return {Kind::HalfClose, {}, {}}; }
  static Step sleep(std::chrono::milliseconds d) { return {Kind::Sleep, {}, d}; }
  static Step stall() { return {Kind::Stall, {}, {}}; }
};

// A scripted connection: refused at the upgrade with HTTP 503, or served by
// the steps. After the last step the connection is read (and recorded) until
// the client closes it.
struct Script {
  bool refuse = false;
  std::vector<Step> steps;
};

struct Options {
  // An address (IPv6 with or without brackets) or a host name; a name
  // listens on the first address it resolves to.
  std::string host = default_host();
  std::uint16_t port = kDefaultPort;   // 0: any free port
  std::optional<std::string> api_key;  // when set, other keys get HTTP 401
  MarketOptions market;
  // Connection i to a path follows scripts[min(i, size - 1)]; empty: market mode.
  std::vector<Script> relay_scripts;
  std::vector<Script> luld_scripts;
  std::shared_ptr<boost::asio::ssl::context> tls;  // set: serve "wss" only
  Fault relay_fault, luld_fault;                   // market mode only
};

// What the simulator saw, in order; tests read it.
struct Event {
  enum class Kind {
    Accepted,  // upgrade accepted; data: the request target without the query
    Refused,   // upgrade refused; data: the HTTP status
    Text,      // a text message from the client
    Binary,    // a binary message from the client
    Pong,      // a pong frame; data: its payload
    Close,     // the client's close frame arrived
    Ended,     // the connection is gone
  };
  std::size_t connection = 0;  // counts from 1 over both paths
  Kind kind = Kind::Accepted;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

class Server {
 public:
  Server(boost::asio::any_io_executor ex, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting; the error names the endpoint.
  Status start();
  // Stops accepting and ends every connection.
  void stop();
  std::uint16_t port() const;
  // "ws://host:port" + path (or "wss://…" when serving TLS).
  std::string url(std::string_view path) const;
  std::vector<Event> events() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A server on its own io_context thread, for tests and benchmarks.
class BackgroundServer {
 public:
  explicit BackgroundServer(Options options);
  ~BackgroundServer();
  Status start();
  // Stops accepting and ends every connection.
  void stop();
  std::uint16_t port() const;
  std::string url(std::string_view path) const;
  std::vector<Event> events() const;
  // Polls the events until `pred` holds or the timeout passes; returns the last result.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds timeout) const;

 private:
  struct Runner;
  std::unique_ptr<Runner> runner_;
};

// Compact, field-numbered encoding of one depth message (about 40 bytes), as
// a busy relay might send it.
std::vector<std::uint8_t> compact_depth_message(std::uint64_t seq, std::string_view symbol, std::int32_t position,
                                                std::int32_t operation, bool bid, double price, std::int64_t size);

}  // namespace tarnwick::relay_sim
