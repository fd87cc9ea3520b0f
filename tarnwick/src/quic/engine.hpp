#pragma once
// The connection engine, shared by the sources in this folder and included
// nowhere else: Connection::Impl drives one ngtcp2 connection and its GnuTLS
// session, keeps its streams and datagrams, and writes its packets. The
// client (client.cpp) and the server (server.cpp) differ only in how they
// make a connection and hand it the packets they read.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/connection.hpp"
#include "result.hpp"

namespace tarnwick::quic {

namespace asio = boost::asio;
using asio::ip::udp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// TLS 1.3 only; GnuTLS's middlebox compatibility mode has no place in QUIC.
inline constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
inline constexpr std::size_t kPacketBuffer = 1500;
inline constexpr std::size_t kReadBatch = 64;
inline constexpr std::size_t kScidLen = 18;

inline ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline bool random_bytes(std::uint8_t* p, std::size_t n) { return gnutls_rnd(GNUTLS_RND_RANDOM, p, n) == 0; }

ngtcp2_cid random_cid(std::size_t len);
std::string gnutls_text(int rv);
std::string liberr_text(int rv);
// Opens, binds and tunes a UDP socket for QUIC: non-blocking, large buffers,
// never fragmenting.
Status open_socket(udp::socket& s, const udp::endpoint& bind_to);

// Wakes every coroutine waiting on the connection. All run on one executor,
// so a waiter that checked its condition and then waits cannot miss a wake-up.
class Waiters {
 public:
  asio::awaitable<void> wait(const asio::any_io_executor& ex) {
    asio::steady_timer t(ex, asio::steady_timer::time_point::max());
    timers_.push_back(&t);
    struct Leave {
      Waiters& w;
      asio::steady_timer* t;
      ~Leave() { std::erase(w.timers_, t); }
    } leave{*this, &t};
    co_await t.async_wait(use_tuple);
  }
  void wake() {
    for (auto* t : timers_) t->cancel();
    timers_.clear();
  }

 private:
  std::vector<asio::steady_timer*> timers_;
};

struct Stream {
  bool remote = false;
  bool uni = false;
  // Receiving: bytes not read yet, from `in_pos`.
  std::vector<std::uint8_t> in;
  std::size_t in_pos = 0;
  bool fin = false;
  bool reset = false;
  bool credited = false;        // the peer's stream limit has been raised for this stream
  bool credited_early = false;  // ... when its end arrived, before it was taken
  // Sending: chunks kept until acknowledged; the library refers to them.
  std::deque<std::string> out;
  std::uint64_t out_front = 0;  // stream offset of out.front()
  std::uint64_t out_total = 0;
  std::uint64_t out_sent = 0;
  std::uint64_t out_acked = 0;
  bool out_fin = false;
  bool fin_sent = false;
  bool queued = false;  // in the send queue
};

struct Connection::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor e, bool is_server, Limits l) : ex(std::move(e)), server(is_server), limits(l), timer(ex) {
    conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; };
    conn_ref.user_data = this;
  }
  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  // --- set-up ---
  Status init_client_tls(const ClientConfig& c);                         // in client.cpp
  Status init_server_tls(gnutls_certificate_credentials_t shared_cred);  // in server.cpp
  // The callbacks of both sides; each side adds its own Initial (and Retry) handling.
  ngtcp2_callbacks callbacks() const;
  void fill_settings(ngtcp2_settings& s) const;
  void fill_params(ngtcp2_transport_params& p) const;

  // --- packet I/O ---
  void set_path(const udp::endpoint& local_ep, const udp::endpoint& remote_ep);
  // The path the library is told about, pointing into local_sa and remote_sa.
  ngtcp2_path path();
  // Feeds one received packet; false when the connection has ended.
  bool feed(const std::uint8_t* data, std::size_t n);
  void flush();
  void schedule_flush();
  void arm_timer();
  void on_timer();
  void send_packet(const std::uint8_t* data, std::size_t n);
  void fail(std::string text);
  void fail_liberr(int rv);
  void terminate();  // the connection ends here: nothing more is read or sent
  // Tells the peer why (once, unless the connection is closing already) and ends it.
  void abort_connection();
  // Sends CONNECTION_CLOSE carrying `cc` unless the connection is silent or closing already.
  void send_connection_close(const ngtcp2_connection_close_error& cc);

  // --- callbacks' work ---
  int on_stream_open(StreamId id);
  int on_stream_data(std::uint32_t flags, StreamId id, const std::uint8_t* data, std::size_t n);
  int on_stream_reset(StreamId id);
  int on_stream_close(StreamId id);
  int on_acked(StreamId id, std::uint64_t offset, std::uint64_t len);
  int on_datagram(const std::uint8_t* data, std::size_t n);
  int on_handshake_completed();
  void credit_stream(Stream& s);
  void enqueue_send(StreamId id, Stream& s);
  // Opens a stream of ours, waiting while the peer's limit allows no more.
  asio::awaitable<Result<StreamId>> open_stream(bool uni);
  // True once the peer has used over half of its unidirectional stream slots,
  // counting the credit not yet sent.
  bool peer_uni_room_low() const { return held_uni + unsent_uni_credit > limits.max_streams_uni / 2; }

  bool has_incoming() const {
    return error.has_value() || !datagrams_in.empty() || !uni_pending.empty() || !bidi_pending.empty();
  }

  asio::any_io_executor ex;
  bool server;
  Limits limits;
  std::uint64_t held_uni = 0;           // peer-opened unidirectional streams not yet credited back
  std::uint64_t credited_unread = 0;    // ended streams credited back on arrival, not yet taken
  std::uint64_t unsent_uni_credit = 0;  // credited back since the last flush
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;  // owned (client only)
  ngtcp2_crypto_conn_ref conn_ref{};
  std::string alpn;
  ngtcp2_connection_close_error last_error{};

  // Client: the socket of its own endpoint. Server: the endpoint's socket.
  std::shared_ptr<udp::socket> socket;
  bool connected_socket = false;
  udp::endpoint local, remote;
  sockaddr_storage local_sa{}, remote_sa{};
  socklen_t local_len = 0, remote_len = 0;

  asio::steady_timer timer;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  bool flush_posted = false;
  bool ended = false;
  bool silent = false;
  bool handshake_complete = false;
  std::optional<std::string> error;
  std::optional<CloseInfo> close_info;
  std::function<void()> on_ready;  // server: the handshake is done
  std::function<void()> on_end;    // server: forget this connection

  std::unordered_map<StreamId, Stream> streams;
  std::deque<StreamId> send_queue;
  std::set<StreamId> uni_pending, bidi_pending;
  std::vector<StreamId> refused;  // client: peer-opened bidirectional streams to shut down at the next flush
  std::deque<std::vector<std::uint8_t>> datagrams_in;
  std::size_t datagrams_in_bytes = 0;
  std::deque<std::vector<std::uint8_t>> datagrams_out;
  std::size_t datagrams_out_bytes = 0;
  Stats stats;
  Waiters waiters;
  std::array<std::uint8_t, kPacketBuffer> txbuf{};
};

}  // namespace tarnwick::quic
