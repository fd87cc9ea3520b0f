#pragma once
// One client WebSocket connection, shared by the relay client and the LULD
// feed: resolve, TCP, TLS for "wss" (SNI for host names, never for an
// address literal; the peer's certificate checked with the host name), the
// opening handshake, then messages read one at a time until the connection
// ends or a stop signal says stop, and a close that never holds up the end.
// What a message means is the caller's: a MessageSink.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"
#include "watch.hpp"
#include "ws_url.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tarnwick::ws_connection {

inline constexpr std::chrono::seconds kHandshakeTimeout{30};
// A close handshake that the peer does not answer must not hold up the end.
inline constexpr std::chrono::seconds kCloseTimeout{1};

struct Settings {
  // Trust anchors and verification for "wss"; must outlive the connection.
  boost::asio::ssl::context& tls;
  // Largest message accepted; a larger one ends the connection like any stream error.
  std::size_t max_message_bytes;
  // Nagle off: small messages go out at once.
  bool no_delay = false;
  // Reads whose frames are already buffered complete without an event-loop
  // round (ws_inline_read.hpp); the caller must run on a strand, and read
  // on the one it connected on.
  bool inline_reads = false;
};

class Connection;

// A received message; its bytes live until the next read.
struct Message {
  bool binary = false;
  std::span<const std::uint8_t> bytes;
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// What a caller does with the messages of one connection.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Handles one message. Nothing: handled at once, read the next one (no
  // coroutine frame for the common case). Otherwise the work to await before
  // the next read; false ends the stream, and the connection is closed.
  virtual std::optional<boost::asio::awaitable<bool>> on_message(Connection& connection, const Message& message) = 0;
  // A ping frame arrived (the connection answers it itself).
  virtual void on_ping_frame() {}
  // Work returned by on_message said false; called before the close.
  virtual void on_ended() {}
  // The stop signal says stop; called before the close.
  virtual void on_stop() {}
  // The stream failed (not a close or the end of the stream); called before the end.
  virtual void on_error(std::string_view /*text*/) {}
};

// How a stream ended.
enum class StreamEnd {
  Dropped,  // an error, a close from the peer or the end of the stream
  Stopped,  // the stop signal said stop; the close was sent
  Ended,    // the sink said stop; the close was sent
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Sends one text message.
  boost::asio::awaitable<Status> write_text(std::string_view text);

  // Reads and hands over messages until the stream ends. The stop signal is
  // looked at before every read (a pending change wins over a pending
  // message), by its value, since the watcher that reacts to it while a read
  // waits may have marked the change seen; a stop closes the connection.
  boost::asio::awaitable<StreamEnd> stream(watch::Receiver& stop, MessageSink& sink);

 private:
  std::unique_ptr<Impl> impl_;
};

// A TLS client context that checks peers against the system's trust store.
std::shared_ptr<boost::asio::ssl::context> system_tls_context();

// Resolve, TCP, TLS for "wss", then the opening handshake. Cancellable.
boost::asio::awaitable<Result<Connection>> connect(const WsUrl& url, const Settings& settings);

}  // namespace tarnwick::ws_connection
