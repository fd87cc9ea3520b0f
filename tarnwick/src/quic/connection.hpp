#pragma once
// QUIC connections over Asio UDP sockets. This folder is the only place that
// knows the QUIC and TLS libraries (ngtcp2 0.12 with its GnuTLS helper), so
// that a newer library changes the sources here and no header outside.
//
// Every connection lives on one executor, which must not run two handlers at
// once (a strand, or an io_context run by one thread); the coroutines that
// use a connection run there too. The library's callbacks only record data
// and wake waiters; packets are written by one flush after each batch of
// received packets, each timer expiry and each write.
//
// Waiting: every awaitable below returns as soon as its condition holds or
// the connection has failed, and is cancellable (it consumes nothing when
// cancelled), so it can be raced with Asio's `||`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"

namespace tarnwick::quic {

using StreamId = std::int64_t;

// Limits and timers of one endpoint's side of a connection.
struct Limits {
  std::chrono::milliseconds idle_timeout{30000};
  std::uint64_t max_streams_bidi = 100;  // streams the peer may open at a time
  std::uint64_t max_streams_uni = 100;
  std::uint64_t stream_window = 1'250'000;          // per stream, receiving
  std::uint64_t connection_window = UINT64_MAX;     // receiving; clamped to the protocol's largest
  std::size_t datagram_receive_buffer = 1'250'000;  // bytes queued; the oldest go when full
  std::size_t datagram_send_buffer = 1'048'576;
  std::chrono::milliseconds initial_rtt{333};
  std::size_t max_udp_payload = 1452;  // upper bound of path MTU discovery
};

struct ClientConfig {
  std::string server_name;  // checked against the certificate; sent as SNI when a DNS name
  std::string alpn;
  // PEM files of the trusted roots; empty: the system trust store.
  std::vector<std::string> trust_files;
  Limits limits;
};

struct Stats {
  std::uint64_t datagrams_dropped = 0;  // by the full receive buffer
  std::uint64_t uni_streams_accepted = 0;
};

struct CloseInfo {
  bool application = false;
  std::uint64_t code = 0;
  std::string reason;
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);
  // Drops the connection without telling the peer.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Until the handshake (certificate and ALPN checks included) is done.
  boost::asio::awaitable<Status> handshake();

  // Both wait while the peer's stream limit is reached.
  boost::asio::awaitable<Result<StreamId>> open_bidi_stream();
  boost::asio::awaitable<Result<StreamId>> open_uni_stream();

  // Queues all of `data` (and the end of the stream when `fin`) for sending;
  // the bytes are kept until the peer has acknowledged them. Fails once the
  // connection has failed.
  Status write(StreamId id, std::string data, bool fin = false);
  // Exactly out.size() bytes; fails when the stream or connection ends first.
  boost::asio::awaitable<Status> read_exact(StreamId id, std::span<std::uint8_t> out);
  // At least one byte, or 0 at the end of the stream.
  boost::asio::awaitable<Result<std::size_t>> read_some(StreamId id, std::span<std::uint8_t> out);
  // Forgets a stream: unread data is discarded and the peer told to stop. A
  // peer-opened stream's slot goes back to the peer only now, so no more
  // than the stream limit of taken-or-waiting streams is ever buffered.
  void drop_stream(StreamId id);

  // Queues one datagram; the oldest queued ones go when the send buffer is full.
  void send_datagram(std::span<const std::uint8_t> payload);
  // Returns when at most half the datagram send buffer is in use (or the connection failed).
  boost::asio::awaitable<void> wait_datagram_room();

  // Returns when a datagram or a peer-opened stream waits, or the connection has failed.
  boost::asio::awaitable<void> wait_incoming();
  std::optional<std::vector<std::uint8_t>> take_datagram();
  // Peer-opened streams in the order the peer opened them. A client refuses
  // every bidirectional stream its server opens (it gives the slot back at
  // once), so only a server takes those.
  std::optional<StreamId> take_uni_stream();
  std::optional<StreamId> take_bidi_stream();

  // The failure that ended the connection, once it has ended.
  const std::optional<std::string>& error() const;
  // What the peer's close carried, when it closed the connection.
  std::optional<CloseInfo> peer_close() const;
  Stats stats() const;

  // Sends CONNECTION_CLOSE with an application error code and reason.
  void close(std::uint64_t code, std::string_view reason);
  // Stops answering the peer: no packet is read or sent again (tests of idle timeouts).
  void go_silent();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::quic
