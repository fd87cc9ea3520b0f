/*
 * Runs QUIC connections over UDP sockets by driving ngtcp2 for the protocol and GnuTLS for TLS
 * 1.3. Received packets go through Impl::feed into the library, whose callbacks fill the stream
 * and datagram queues and wake waiting coroutines. Writes are queued and leave through flush,
 * which also sets the timer that drives retransmission and idle timeouts. A client connection
 * reads its own connected socket, while a server shares one socket and picks the connection by
 * peer address. The code takes no locks, so calls, handlers and coroutines of a connection must
 * run on one executor without overlapping. The last part makes a short-lived CA and server
 * certificate.
 */
#include "quic_adapter.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::quic {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Completes with the error code as a value instead of throwing, so a cancelled timer is an
// ordinary wake-up for Waiters.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// TLS 1.3 only; GnuTLS's middlebox compatibility mode has no place in QUIC.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// Must hold the largest packet flush can ask for. fill_settings caps the payload at the library's
// path MTU limit, which is below this size.
constexpr std::size_t kPacketBuffer = 1500;
// Bounds one pass of a read loop. Packets beyond it stay in the socket, and the next wait
// completes at once, so other work on the executor gets a turn in between.
constexpr std::size_t kReadBatch = 64;
constexpr std::size_t kSocketBuffer = 4 * 1024 * 1024;
constexpr std::size_t kScidLen = 18;
// Against the 1200-byte packet every QUIC path must carry, this leaves 100 bytes for the packet
// header, the frame header and the authentication tag.
constexpr std::size_t kMaxDatagramPayload = 1100;

// The time passed to the library must come from this one clock throughout a connection, because
// from_ns turns the library's expiry times back into steady_clock points for the timer. Retry
// tokens use the system clock instead and never mix with these values.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::chrono::steady_clock::time_point from_ns(ngtcp2_tstamp t) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t));
}

bool random_bytes(std::uint8_t* p, std::size_t n) { return gnutls_rnd(GNUTLS_RND_RANDOM, p, n) == 0; }

ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
}

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

// Gives the two timeouts fixed short texts; other codes keep the library's own wording.
std::string liberr_text(int rv) {
  switch (rv) {
    case NGTCP2_ERR_IDLE_CLOSE: return "idle timeout";
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT: return "handshake timeout";
    default: return ngtcp2_strerror(rv);
  }
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Path MTU discovery relies on oversized probes being refused, never fragmented.
void set_dont_fragment(udp::socket& s, bool v6) {
  const int value = v6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;
  if (v6)
    ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &value, sizeof(value));
  else
    ::setsockopt(s.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof(value));
}

// Binds a socket ready for the read loops. Non-blocking mode matters most: the loops call receive
// until it reports would_block, and a blocking socket would stall the executor there. Failures to
// open or bind are returned, while failures to set the options are ignored and leave the socket
// usable with the system's defaults. Port 0 lets the system choose the port, so callers read the
// local endpoint back.
Status open_socket(udp::socket& s, const udp::endpoint& bind_to) {
  boost::system::error_code ec;
  if (s.open(bind_to.protocol(), ec); ec) return Error{ec.message()};
  if (bind_to.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (s.bind(bind_to, ec); ec) return Error{ec.message()};
  s.non_blocking(true, ec);
  s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  set_dont_fragment(s, bind_to.address().is_v6());
  return Ok{};
}

// Wakes every coroutine waiting on the connection. All run on one executor,
// so a waiter that checked its condition and then waits cannot miss a wake-up.
class Waiters {
 public:
  // Suspends until the next wake, using a timer that never expires by itself. A wake says only
  // that something changed, so callers loop and test their condition again. The timer lives in the
  // coroutine frame and the list holds a bare pointer to it, so Leave removes that pointer even
  // when the coroutine is destroyed while suspended.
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
  // Cancelling queues each waiter's completion on the executor and does not resume it here, so the
  // list cannot change during the loop. Clearing it means that a waiter which waits again is
  // registered afresh.
  void wake() {
    for (auto* t : timers_) t->cancel();
    timers_.clear();
  }

 private:
  std::vector<asio::steady_timer*> timers_;
};

// State of one stream, kept in Impl::streams. Offsets on the sending side count from the start of
// the stream and satisfy out_front <= out_sent <= out_total. For example, after writing 800 bytes,
// sending 600 and having a first chunk of 500 acknowledged, out_front is 500, out_sent 600 and
// out_total 800.
struct Stream {
  bool remote = false;
  bool uni = false;
  // Receiving: bytes not read yet, from `in_pos`.
  std::vector<std::uint8_t> in;
  // Bytes before this index have been read but stay in the vector until the reader catches up,
  // when both are reset. Unread data is bounded by the stream window, since read_some returns
  // credit only for bytes it hands out.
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
  // Set once write has been called with fin; later writes are refused. It becomes fin_sent only
  // when the library has taken the FIN, which can need a packet of its own after the last byte.
  bool out_fin = false;
  bool fin_sent = false;
  // True exactly while the id is in send_queue, so that a stream is never queued twice. Whoever
  // removes the id must clear this or erase the stream.
  bool queued = false;  // in the send queue
};

}  // namespace

// The state behind a Connection, shared by the handle, the posted handlers and, on a server, the
// endpoint's map. The TLS session and the library hold raw pointers to this object, so it must
// stay at one address for its whole life.
struct Connection::Impl : std::enable_shared_from_this<Impl> {
  // The TLS side reaches the connection through conn_ref, which looks `conn` up at each call. That
  // lets a client set up its session before the library's connection object exists.
  Impl(asio::any_io_executor e, bool is_server, Limits l) : ex(std::move(e)), server(is_server), limits(l), timer(ex) {
    conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; };
    conn_ref.user_data = this;
  }
  // The order matters: the connection uses the TLS session, and the session uses the credentials,
  // so each goes before what it depends on. A server connection leaves `cred` null because its
  // credentials belong to the endpoint.
  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  // --- set-up ---
  Status init_client_tls(const ClientConfig& c);
  Status init_server_tls(gnutls_certificate_credentials_t shared_cred);
  ngtcp2_callbacks callbacks() const;
  void fill_settings(ngtcp2_settings& s) const;
  void fill_params(ngtcp2_transport_params& p) const;

  // --- packet I/O ---
  void set_path(const udp::endpoint& local_ep, const udp::endpoint& remote_ep);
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
  // Counts a stream from its opening until credit_stream gives its slot back. With
  // unsent_uni_credit it estimates how many slots the peer sees as used, which decides whether a
  // flush is urgent.
  std::uint64_t held_uni = 0;           // peer-opened unidirectional streams not yet credited back
  // Compared with the stream limit in on_stream_data to bound early credit; drop_stream takes a
  // stream out of the count again.
  std::uint64_t credited_unread = 0;    // ended streams credited back on arrival, not yet taken
  std::uint64_t unsent_uni_credit = 0;  // credited back since the last flush
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;  // owned (client only)
  ngtcp2_crypto_conn_ref conn_ref{};
  std::string alpn;
  // The reason sent to the peer by abort_connection. An error code of zero means that none has
  // been recorded, and the first one recorded is kept.
  ngtcp2_connection_close_error last_error{};

  // Client: the socket of its own endpoint. Server: the endpoint's socket.
  std::shared_ptr<udp::socket> socket;
  // True for a client, which owns its socket and closes it when the connection ends. A server
  // connection must leave the socket open, since others share it.
  bool connected_socket = false;
  udp::endpoint local, remote;
  // Raw copies of both addresses for the library's path structures, which point into these members
  // rather than at temporaries.
  sockaddr_storage local_sa{}, remote_sa{};
  socklen_t local_len = 0, remote_len = 0;

  asio::steady_timer timer;
  // The expiry the timer is set for, or UINT64_MAX when it is not set. It lets arm_timer skip the
  // cancel and new wait when nothing has changed.
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  bool flush_posted = false;
  // Set once by terminate and never cleared. After it the library is no longer asked to read or
  // write, though bytes already received can still be read.
  bool ended = false;
  // Packets are then neither processed nor sent, but the connection has not ended and no error is
  // recorded.
  bool silent = false;
  bool handshake_complete = false;
  // The first failure, in words. Waiting calls report it, and has_incoming counts it as an event
  // so that a reader does not sleep through the end of the connection.
  std::optional<std::string> error;
  std::optional<CloseInfo> close_info;
  std::function<void()> on_ready;  // server: the handshake is done
  std::function<void()> on_end;    // server: forget this connection

  // References to the entries survive a rehash, so code may hold a Stream& while other streams are
  // added. Erasing that stream still invalidates it, and a coroutine must look it up again after
  // each wait.
  std::unordered_map<StreamId, Stream> streams;
  std::deque<StreamId> send_queue;
  // Streams the peer has opened and nobody has taken yet. The sets are ordered, so the lowest id
  // comes out first.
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

namespace {

using Impl = Connection::Impl;

// The library's user_data is the raw Impl pointer given when the connection was created. The
// callbacks below run inside library calls such as ngtcp2_conn_read_pkt, so they must not write
// packets themselves; they change state and leave sending to a later flush.
Impl* impl_of(void* user_data) { return static_cast<Impl*>(user_data); }

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t n, void* user_data, void*) {
  return impl_of(user_data)->on_stream_data(flags, id, data, n);
}
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) { return impl_of(user_data)->on_stream_open(id); }
int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
  return impl_of(user_data)->on_stream_close(id);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data, void*) {
  return impl_of(user_data)->on_stream_reset(id);
}
int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
  return impl_of(user_data)->on_acked(id, offset, len);
}
int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t n, void* user_data) {
  return impl_of(user_data)->on_datagram(data, n);
}
int cb_handshake_completed(ngtcp2_conn*, void* user_data) { return impl_of(user_data)->on_handshake_completed(); }
// The peer has raised its limit on streams, so coroutines waiting in open_stream get another try.
int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
  impl_of(user_data)->waiters.wake();
  return 0;
}
// A stream blocked by flow control was taken out of the send queue by flush. New credit puts it
// back here if it still has bytes or a FIN to send.
int cb_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
  auto* c = impl_of(user_data);
  if (auto it = c->streams.find(id); it != c->streams.end()) c->enqueue_send(id, it->second);
  return 0;
}
void cb_rand(std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) { random_bytes(dest, n); }
// Fills in a fresh connection ID and its reset token. If either cannot be drawn at random, the
// failure is reported to the library instead of handing out a predictable value.
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
  cid->datalen = len;
  if (!random_bytes(cid->data, len) || !random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// The server checks the client's protocol as soon as its hello has been read.
int server_client_hello_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // This runs after GnuTLS has processed the client hello, so the protocol is already negotiated.
  // A missing protocol, or one that differs in length or bytes from `alpn`, returns -1 and fails
  // the handshake before the server answers with its own messages.
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return -1;
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  const auto& want = static_cast<Impl*>(ref->user_data)->alpn;
  if (selected.size != want.size() || std::memcmp(selected.data, want.data(), want.size()) != 0) return -1;
  return 0;
}

}  // namespace

// Builds the credentials and the session for a client. Each failure returns at once and leaves
// what was created in the members, where the destructor frees it.
Status Impl::init_client_tls(const ClientConfig& c) {
  alpn = c.alpn;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return Error{gnutls_text(rv)};
  if (c.trust_files.empty()) {
    rv = gnutls_certificate_set_x509_system_trust(cred);
    if (rv < 0) return Error{"cannot load the system trust store: " + gnutls_text(rv)};
  } else {
    for (const auto& f : c.trust_files) {
      rv = gnutls_certificate_set_x509_trust_file(cred, f.c_str(), GNUTLS_X509_FMT_PEM);
      // The call returns the number of certificates loaded, so zero is an error too: a readable
      // file without a certificate would otherwise leave nothing to trust from it.
      if (rv <= 0) return Error{"cannot load trusted certificates from " + f};
    }
  }
  if ((rv = gnutls_init(&session, GNUTLS_CLIENT)) != 0) return Error{gnutls_text(rv)};
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) return Error{"cannot configure the TLS session"};
  if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) != 0) return Error{gnutls_text(rv)};
  gnutls_session_set_ptr(session, &conn_ref);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred)) != 0) return Error{gnutls_text(rv)};
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())};
  // Offers a single protocol and makes agreement mandatory. on_handshake_completed compares the
  // result once more on the client.
  if ((rv = gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY)) != 0) return Error{gnutls_text(rv)};
  // SNI carries host names only; an address is checked against the certificate all the same.
  if (!is_ip_literal(c.server_name)) {
    rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, c.server_name.data(), c.server_name.size());
    if (rv != 0) return Error{gnutls_text(rv)};
  }
  // GnuTLS checks nothing about the peer unless asked to.
  gnutls_session_set_verify_cert(session, c.server_name.c_str(), 0);
  return Ok{};
}

// Needs `alpn` to be set already, which Server::Impl::create does; the client's counterpart sets
// it itself. The credentials are borrowed, so they are not stored in `cred`, where the destructor
// would free them.
Status Impl::init_server_tls(gnutls_certificate_credentials_t shared_cred) {
  int rv = gnutls_init(&session, GNUTLS_SERVER);
  if (rv != 0) return Error{gnutls_text(rv)};
  if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) != 0) return Error{gnutls_text(rv)};
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     server_client_hello_hook);
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) return Error{"cannot configure the TLS session"};
  gnutls_session_set_ptr(session, &conn_ref);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, shared_cred)) != 0) return Error{gnutls_text(rv)};
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())};
  rv = gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  if (rv != 0) return Error{gnutls_text(rv)};
  return Ok{};
}

// Connects the library to its ready-made crypto helpers and to the functions above. The
// initial-packet callbacks depend on the role, and only a client handles a Retry. The table is
// passed by address while the connection is being created.
ngtcp2_callbacks Impl::callbacks() const {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_streams;
  cb.extend_max_local_streams_uni = cb_extend_streams;
  cb.extend_max_stream_data = cb_extend_stream_data;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = cb_recv_datagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

// Durations in Limits are milliseconds and the library counts nanoseconds, so an initial
// round-trip time of 333 ms becomes 333,000,000. The start time has to come from now_ns, like the
// times passed later.
void Impl::fill_settings(ngtcp2_settings& s) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.initial_rtt = static_cast<ngtcp2_duration>(limits.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  // Also the ceiling of path MTU discovery. The library derives the initial
  // congestion window from it (ten packets, at most 14,720 bytes) and starts
  // every path at 1200 bytes.
  s.max_tx_udp_payload_size = std::clamp<std::size_t>(limits.max_udp_payload, 1200, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  // The idle timeout is the only limit on a handshake.
  s.handshake_timeout = UINT64_MAX;
}

// What this side announces to the peer. One stream window applies to all three kinds of stream.
// The connection window is capped at the largest value QUIC's variable-length integers can carry,
// since a larger one could not be encoded. A non-zero datagram frame size is what tells the peer
// that datagrams are accepted.
void Impl::fill_params(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = limits.max_streams_bidi;
  p.initial_max_streams_uni = limits.max_streams_uni;
  p.initial_max_stream_data_bidi_local = limits.stream_window;
  p.initial_max_stream_data_bidi_remote = limits.stream_window;
  p.initial_max_stream_data_uni = limits.stream_window;
  p.initial_max_data = std::min<std::uint64_t>(limits.connection_window, NGTCP2_MAX_VARINT);
  p.max_idle_timeout = static_cast<ngtcp2_duration>(limits.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = 65535;
}

// Must run before the library's connection is created, and for a client after the socket is
// connected, because only then is the local address known.
void Impl::set_path(const udp::endpoint& local_ep, const udp::endpoint& remote_ep) {
  local = local_ep;
  remote = remote_ep;
  local_len = static_cast<socklen_t>(local.size());
  std::memcpy(&local_sa, local.data(), local_len);
  remote_len = static_cast<socklen_t>(remote.size());
  std::memcpy(&remote_sa, remote.data(), remote_len);
}

// Passes a packet to the library, which calls back for streams, datagrams and handshake progress
// before returning. On failure it records the reason and ends the connection, so a caller seeing
// false must not flush. A silent connection returns true, which keeps the read loop draining the
// socket while the packets are ignored.
bool Impl::feed(const std::uint8_t* data, std::size_t n) {
  if (ended || silent) return !ended;
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa), local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa), remote_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, n, now_ns());
  if (rv == 0) return true;
  // The peer has closed. Nothing may be sent in reply, so the connection ends without a close
  // packet. The code and reason are kept for peer_close and also put in words, for example
  // "connection closed by peer (application error 7: bye)".
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    CloseInfo info{cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, cc.error_code,
                   std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen)};
    std::string text = "connection closed by peer (";
    text += info.application ? "application" : "transport";
    text += " error " + std::to_string(info.code);
    if (!info.reason.empty()) text += ": " + info.reason;
    text += ")";
    close_info = std::move(info);
    fail(std::move(text));
    terminate();
    return false;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::string text = "TLS handshake failed";
    // A failed certificate check gives a more useful text than the alert it causes, so it is tried
    // first. The alert's name is the fallback for other TLS failures.
    const unsigned status = session ? gnutls_session_get_verify_cert_status(session) : 0;
    gnutls_datum_t out{};
    if (status != 0 && gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text += ": " + std::string(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
    } else if (const auto alert = ngtcp2_conn_get_tls_alert(conn)) {
      text += ": " + std::string(gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)));
    }
    if (!last_error.error_code)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&last_error, ngtcp2_conn_get_tls_alert(conn), nullptr,
                                                                  0);
    fail(std::move(text));
  } else if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    fail(liberr_text(rv));
    terminate();
    return false;
  } else {
    if (!last_error.error_code) ngtcp2_connection_close_error_set_transport_error_liberr(&last_error, rv, nullptr, 0);
    // A callback may already have stored a more exact text, as on_handshake_completed does for a
    // protocol mismatch. The library then reports just a callback failure, which must not replace
    // it.
    if (!error) fail(liberr_text(rv));
  }
  abort_connection();
  return false;
}

// Writes one close packet carrying last_error, so callers record the error first. If the
// connection is already closing or draining, or has gone silent, no packet is written. It ends the
// connection in either case.
void Impl::abort_connection() {
  if (ended) return;
  if (!silent && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto nw =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf.data(), txbuf.size(), &last_error, now_ns());
    if (nw > 0) send_packet(txbuf.data(), static_cast<std::size_t>(nw));
  }
  terminate();
}

// Records the first error and wakes the waiters, but does not end the connection; callers follow
// it with terminate or abort_connection. Later errors are consequences of the first and are not
// stored.
void Impl::fail(std::string text) {
  if (!error) error = std::move(text);
  waiters.wake();
}

void Impl::fail_liberr(int rv) {
  if (!last_error.error_code) ngtcp2_connection_close_error_set_transport_error_liberr(&last_error, rv, nullptr, 0);
  fail(liberr_text(rv));
}

// Can be reached by several paths, so the `ended` test makes it run once. Cancelling the timer and
// closing a client's socket complete their pending handlers, which releases the references those
// handlers hold to this object.
void Impl::terminate() {
  if (ended) return;
  ended = true;
  if (!error) error = "connection closed";
  timer.cancel();
  if (connected_socket && socket) {
    boost::system::error_code ec;
    socket->close(ec);
  }
  waiters.wake();
  if (auto f = std::move(on_end)) {
    const auto keep = shared_from_this();  // the server may hold the last reference
    f();
  }
}

// Failures are not reported to the caller. The library counts the packet as sent and recovers from
// the loss by its usual timers. The server's socket is not connected, so there the peer's address
// has to be given with each packet.
void Impl::send_packet(const std::uint8_t* data, std::size_t n) {
  if (!socket || silent) return;
  boost::system::error_code ec;
  // A packet the socket cannot take now is lost as on any network; QUIC
  // retransmits what needs it.
  if (connected_socket)
    socket->send(asio::buffer(data, n), 0, ec);
  else
    socket->send_to(asio::buffer(data, n), remote, 0, ec);
}

// Does nothing when there is nothing to send or the stream is queued already. A FIN without bytes
// counts as pending: write(id, "", true) leaves out_sent equal to out_total, yet the stream must
// be queued to deliver its end.
void Impl::enqueue_send(StreamId id, Stream& s) {
  const bool pending = s.out_sent < s.out_total || (s.out_fin && !s.fin_sent);
  if (!pending || s.queued) return;
  s.queued = true;
  send_queue.push_back(id);
  schedule_flush();
}

// Gathers the work of one turn of the executor, so ten writes in a row cost one flush and can
// share packets. Posting also keeps callbacks from writing while the library is still inside a
// call.
void Impl::schedule_flush() {
  if (flush_posted || ended) return;
  flush_posted = true;
  asio::post(ex, [self = shared_from_this()] {
    // Cleared before flushing, so that work requested during the flush can post another one.
    self->flush_posted = false;
    self->flush();
  });
}

// Writes packets until there is nothing to send, the library holds back, or the burst limit is
// reached. Stream data goes first, then datagrams once no stream in the queue can send, then
// whatever the library has of its own, such as acknowledgements. Each path that returns normally
// after writing must set the timer, or retransmission and pacing would stop.
void Impl::flush() {
  if (ended || silent || !conn) return;
  // Refused in a callback, shut down here, where the library expects such calls.
  for (const StreamId id : refused) ngtcp2_conn_shutdown_stream(conn, id, 0);
  refused.clear();
  unsent_uni_credit = 0;  // what was credited leaves with the packets written here
  const ngtcp2_tstamp ts = now_ns();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  // The library suggests how many bytes to send in one burst. With a quantum of 14,520 and packets
  // of 1452 bytes this allows 10 packets; the clamp ensures at least one and at most 64.
  const std::size_t max_packets = std::clamp<std::size_t>(quantum / std::max<std::size_t>(max_payload, 1), 1, 64);
  std::size_t packets = 0;
  std::array<ngtcp2_vec, 16> vecs;
  for (;;) {
    Stream* s = nullptr;
    StreamId sid = -1;
    // Finds the first stream that still has something to send, and drops finished or vanished ones
    // on the way. The stream found stays at the front, so it is served until it is done or
    // blocked.
    while (!send_queue.empty()) {
      sid = send_queue.front();
      auto it = streams.find(sid);
      if (it != streams.end() &&
          (it->second.out_sent < it->second.out_total || (it->second.out_fin && !it->second.fin_sent))) {
        s = &it->second;
        break;
      }
      if (it != streams.end()) it->second.queued = false;
      send_queue.pop_front();
    }
    ngtcp2_ssize nwrite = 0;
    if (s) {
      std::size_t nvec = 0;
      // Gathers the unsent part of the chunks without copying. With out_front 1000, chunks of 500
      // and 300 bytes and out_sent 1200, the first chunk ends at 1500 and is entered with 200
      // bytes skipped, leaving 300. The second is entered whole, and included_end becomes 1800.
      std::uint64_t at = s->out_front;
      std::uint64_t included_end = s->out_sent;
      for (auto& chunk : s->out) {
        const std::uint64_t end = at + chunk.size();
        if (end > s->out_sent) {
          if (nvec == vecs.size()) break;
          const std::size_t skip = static_cast<std::size_t>(s->out_sent > at ? s->out_sent - at : 0);
          vecs[nvec++] = ngtcp2_vec{reinterpret_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
          included_end = end;
        }
        at = end;
      }
      // The FIN may be offered only when the gathered pieces reach the end of the data. If more
      // than 16 chunks are waiting, the rest would otherwise be cut off.
      const bool last = included_end == s->out_total;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s->out_fin && last) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      // Stays at -1 if the library put no data of this stream in the packet. That differs from 0,
      // which is a valid result when a FIN goes out alone.
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, txbuf.data(), max_payload, &ndatalen, flags, sid,
                                         vecs.data(), nvec, ts);
      const auto advance = [&] {
        if (ndatalen < 0) return;
        s->out_sent += static_cast<std::uint64_t>(ndatalen);
        // The library may take fewer bytes than offered, and then it leaves out the FIN as well.
        // So the FIN counts as sent only when the offset has reached the end.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->out_sent == s->out_total) s->fin_sent = true;
      };
      if (nwrite < 0) {
        // The packet in txbuf has room left and is not finished. The loop goes on to add more to
        // it, and txbuf must not be used for anything else until a call returns the finished size.
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          advance();
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // Credit from the peer puts it back (extend_max_stream_data).
          s->queued = false;
          send_queue.pop_front();
          continue;
        }
        fail_liberr(static_cast<int>(nwrite));
        abort_connection();
        return;
      }
      advance();
    } else if (!datagrams_out.empty()) {
      auto& d = datagrams_out.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, txbuf.data(), max_payload, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      const auto pop = [&] {
        datagrams_out_bytes -= d.size();
        datagrams_out.pop_front();
        waiters.wake();
      };
      // Acceptance is separate from the return value: the datagram may be in the packet whether
      // that is complete or still open. If it was not accepted it stays at the front for the next
      // packet.
      if (accepted) pop();
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {  // larger than the peer takes
        if (!accepted) pop();
        continue;
      }
      if (nwrite == NGTCP2_ERR_INVALID_STATE) {  // the peer takes no datagrams
        datagrams_out.clear();
        datagrams_out_bytes = 0;
        continue;
      }
      if (nwrite < 0) {
        fail_liberr(static_cast<int>(nwrite));
        abort_connection();
        return;
      }
    } else {
      // Also finishes a packet left open by the branches above once the queues are empty.
      nwrite = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, txbuf.data(), max_payload, ts);
      if (nwrite < 0) {
        fail_liberr(static_cast<int>(nwrite));
        abort_connection();
        return;
      }
    }
    // Zero means that there is nothing to write or that congestion control or pacing forbids it
    // now. Queued streams and datagrams keep their places for the next flush.
    if (nwrite == 0) break;
    send_packet(txbuf.data(), static_cast<std::size_t>(nwrite));
    if (++packets >= max_packets) break;
  }
  // Tells the library when this burst left, so that it can pace the next one. The expiry read in
  // arm_timer takes that into account, which is how a flush stopped at its packet limit is resumed
  // by the timer.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

// Follows the library's next deadline, which moves with each packet sent or received. Setting a
// new expiry cancels the previous wait, whose handler then sees an error and does nothing. The
// handler holds a reference, so the connection lives at least as long as a pending wait.
void Impl::arm_timer() {
  if (ended) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == armed_expiry) return;
  armed_expiry = expiry;
  if (expiry == UINT64_MAX) {
    timer.cancel();
    return;
  }
  timer.expires_at(from_ns(expiry));
  timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->on_timer();
  });
}

void Impl::on_timer() {
  // The wait has been used up, so the record is cleared. Without this, an unchanged expiry would
  // look as if it were still armed and no new wait would start.
  armed_expiry = UINT64_MAX;
  if (ended || silent) return;
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
  if (rv != 0) {
    // An idle timeout ends the connection silently; anything else is told to the peer.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      fail(liberr_text(rv));
      terminate();
      return;
    }
    fail_liberr(rv);
    abort_connection();
    return;
  }
  flush();
}

int Impl::on_stream_open(StreamId id) {
  // Bit 1 of a QUIC stream id marks a unidirectional stream and bit 0 the side that opened it. Id
  // 3 is therefore a server's unidirectional stream, and id 1 one that it opened both ways.
  const bool uni = (id & 0x2) != 0;
  if (!server && !uni) {
    // A client has no use for a stream its server opens both ways. Counted as
    // incoming it would wake every waiter for good; kept unread it would hold
    // one of the server's slots. Its data is discarded (on_stream_data finds
    // no entry), reading and sending are stopped, and the slot goes back now.
    refused.push_back(id);
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    schedule_flush();
    return 0;
  }
  auto& s = streams[id];
  s.remote = true;
  s.uni = uni;
  if (uni) {
    uni_pending.insert(id);
    ++held_uni;
    ++stats.uni_streams_accepted;
  } else {
    bidi_pending.insert(id);
  }
  waiters.wake();
  return 0;
}

// Gives one stream slot back to the peer, once per stream however often it is called. It may run
// on arrival of the end or in drop_stream. Streams this side opened take none of the peer's slots
// and are skipped.
void Impl::credit_stream(Stream& s) {
  if (!s.remote || s.credited) return;
  s.credited = true;
  // ngtcp2 0.12 never closes a peer-opened stream that ended, so it never
  // raises the peer's stream limit by itself.
  if (s.uni) {
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
    --held_uni;
    ++unsent_uni_credit;
  } else {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
}

// Appends the bytes to the stream's buffer and wakes readers. Flow-control credit is not returned
// here for a stream that is still held, which is what makes a slow reader slow the peer down.
int Impl::on_stream_data(std::uint32_t flags, StreamId id, const std::uint8_t* data, std::size_t n) {
  auto it = streams.find(id);
  if (it == streams.end()) {
    // A stream this side has dropped: its data is discarded, its credit returned.
    ngtcp2_conn_extend_max_stream_offset(conn, id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    return 0;
  }
  auto& s = it->second;
  if (s.in_pos > 0 && s.in_pos == s.in.size()) {
    s.in.clear();
    s.in_pos = 0;
  }
  s.in.insert(s.in.end(), data, data + n);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s.fin = true;
    // An ended stream's slot goes back at once while fewer ended streams than
    // the limit wait unread, so a reader that falls behind for a burst does
    // not hold the peer back (with the slot held until the stream is taken,
    // the relay-stream benchmark lost about a quarter). Past that it goes back
    // only when the stream is taken: a reader that stops taking them stops the
    // peer opening more, and at most twice the limit wait unread.
    if (s.uni && s.remote && credited_unread < limits.max_streams_uni) {
      credit_stream(s);
      s.credited_early = true;
      ++credited_unread;
    }
  }
  waiters.wake();
  return 0;
}

// Only marks the stream. read_some hands out the bytes that arrived before the reset first and
// reports the reset afterwards.
int Impl::on_stream_reset(StreamId id) {
  if (auto it = streams.find(id); it != streams.end()) it->second.reset = true;
  waiters.wake();
  return 0;
}

int Impl::on_stream_close(StreamId id) {
  auto it = streams.find(id);
  if (it != streams.end()) {
    auto& s = it->second;
    if (!s.remote) {
      // Our own stream: once closed the library refers to none of its chunks.
      if (s.queued) std::erase(send_queue, id);
      streams.erase(it);
    } else {
      // The entry of a peer's stream stays, since its bytes may not have been read; drop_stream
      // removes it. If no end was received, marking it as reset keeps a reader from waiting for
      // data that cannot come.
      s.reset = s.reset || !s.fin;
    }
  }
  waiters.wake();
  return 0;
}

// Frees chunks that lie wholly below the acknowledged offset. With chunks of 500 and 300 bytes and
// 600 acknowledged, the first is freed and out_front becomes 500; the second stays until 800,
// because the library may have to retransmit part of it.
int Impl::on_acked(StreamId id, std::uint64_t offset, std::uint64_t len) {
  auto it = streams.find(id);
  if (it == streams.end()) return 0;
  auto& s = it->second;
  s.out_acked = std::max(s.out_acked, offset + len);
  while (!s.out.empty() && s.out_front + s.out.front().size() <= s.out_acked &&
         s.out_front + s.out.front().size() <= s.out_sent) {
    s.out_front += s.out.front().size();
    s.out.pop_front();
  }
  return 0;
}

int Impl::on_datagram(const std::uint8_t* data, std::size_t n) {
  // The receive buffer is bounded in bytes; the oldest datagrams give way,
  // and the reader sees a sequence gap as for a datagram lost on the way.
  while (!datagrams_in.empty() && datagrams_in_bytes + n > limits.datagram_receive_buffer) {
    datagrams_in_bytes -= datagrams_in.front().size();
    datagrams_in.pop_front();
    ++stats.datagrams_dropped;
  }
  if (n > limits.datagram_receive_buffer) {
    ++stats.datagrams_dropped;
    return 0;
  }
  // Datagrams are kept as whole messages, one queue entry each, and the byte count must change
  // with the queue. With a buffer of 1000 bytes holding two of 400, one of 300 pushes out the
  // oldest and leaves 700.
  datagrams_in.emplace_back(data, data + n);
  datagrams_in_bytes += n;
  waiters.wake();
  return 0;
}

// Runs inside the library's packet reading. A client checks the negotiated protocol here, while a
// server did so at the client hello. Returning a failure makes feed end the connection with the
// text stored in `error`.
int Impl::on_handshake_completed() {
  if (!server) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || selected.size != alpn.size() ||
        std::memcmp(selected.data, alpn.data(), alpn.size()) != 0) {
      error = "TLS handshake failed: the server did not select ALPN " + alpn;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  handshake_complete = true;
  waiters.wake();
  // Posted, so that the server hears of the connection after the library call has returned. The
  // function is tested again when it runs, because dropping the Connection clears it.
  if (on_ready)
    asio::post(ex, [self = shared_from_this()] {
      if (auto f = std::move(self->on_ready)) f();
    });
  return 0;
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (!impl_) return;
  // The peer learns nothing; a server-side connection stays until it idles out
  // on the peer's side, and is forgotten here at once.
  impl_->on_ready = nullptr;
  if (!impl_->ended) {
    impl_->fail("connection dropped");
    impl_->terminate();
  }
}

// The error is tested first, so a connection that completed its handshake and failed later reports
// the failure.
asio::awaitable<Status> Connection::handshake() {
  for (;;) {
    if (impl_->error) co_return Error{*impl_->error};
    if (impl_->handshake_complete) co_return Ok{};
    co_await impl_->waiters.wait(impl_->ex);
  }
}

// Tries to open, and on a full limit sleeps until cb_extend_streams or an error wakes it. Several
// waiters may wake for one free slot; those that lose the race wait again. Opening sends nothing,
// so the peer learns of the stream from its first bytes or its FIN.
asio::awaitable<Result<StreamId>> Impl::open_stream(bool uni) {
  for (;;) {
    if (error) co_return Error{*error};
    StreamId id = -1;
    const int rv =
        uni ? ngtcp2_conn_open_uni_stream(conn, &id, nullptr) : ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == 0) {
      streams[id].uni = uni;
      co_return id;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Error{liberr_text(rv)};
    co_await waiters.wait(ex);
  }
}

asio::awaitable<Result<StreamId>> Connection::open_bidi_stream() {
  auto opened = co_await impl_->open_stream(false);
  co_return opened;
}

asio::awaitable<Result<StreamId>> Connection::open_uni_stream() {
  auto opened = co_await impl_->open_stream(true);
  co_return opened;
}

// Queues the data and returns without waiting, so success means accepted, not sent. The queue has
// no limit here; a caller that produces faster than the peer reads has to limit itself. Empty data
// without fin changes nothing.
Status Connection::write(StreamId id, std::string data, bool fin) {
  if (impl_->error) return Error{*impl_->error};
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return Error{"stream closed"};
  auto& s = it->second;
  if (s.out_fin) return Error{"stream already finished"};
  s.out_total += data.size();
  // A deque leaves its elements in place when others are added at the back or removed at the
  // front. The library keeps pointers into these strings for retransmission, and for a short
  // string the bytes lie inside the string object itself.
  if (!data.empty()) s.out.push_back(std::move(data));
  s.out_fin = fin;
  impl_->enqueue_send(id, s);
  return Ok{};
}

// Returns as soon as any bytes are available, and zero at the end of the stream. Buffered bytes
// come before the end, a reset or a connection error, so data received before a failure is not
// lost. The stream is looked up anew after each wait because it may have been erased meanwhile.
asio::awaitable<Result<std::size_t>> Connection::read_some(StreamId id, std::span<std::uint8_t> out) {
  for (;;) {
    auto it = impl_->streams.find(id);
    if (it == impl_->streams.end()) co_return Error{"stream closed"};
    auto& s = it->second;
    const std::size_t avail = s.in.size() - s.in_pos;
    if (avail > 0 && !out.empty()) {
      const std::size_t n = std::min(avail, out.size());
      std::memcpy(out.data(), s.in.data() + s.in_pos, n);
      s.in_pos += n;
      if (s.in_pos == s.in.size()) {
        s.in.clear();
        s.in_pos = 0;
      }
      // Credit goes back as the bytes are consumed, not as they arrive.
      if (!impl_->ended) {
        ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, n);
        ngtcp2_conn_extend_max_offset(impl_->conn, n);
        impl_->schedule_flush();
      }
      co_return n;
    }
    if (s.fin) co_return std::size_t{0};
    if (s.reset) co_return Error{"stream reset by peer"};
    if (impl_->error) co_return Error{*impl_->error};
    co_await impl_->waiters.wait(impl_->ex);
  }
}

// A zero read before the span is full is an error here, unlike in read_some. Bytes already copied
// stay in `out` and are not put back. An empty span succeeds without touching the stream.
asio::awaitable<Status> Connection::read_exact(StreamId id, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = co_await read_some(id, out.subspan(got));
    if (!r) co_return Error{r.error()};
    if (r.value() == 0) co_return Error{"stream ended early"};
    got += r.value();
  }
  co_return Ok{};
}

// Ends this side's interest in a stream; for a peer's stream it is also what frees the entry and,
// if still held, the slot. An unknown or already dropped id is ignored.
void Connection::drop_stream(StreamId id) {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return;
  auto& s = it->second;
  if (!impl_->ended) {
    // Bytes that will never be read still occupy the flow-control windows. Without this credit
    // each dropped stream would shrink the window of the whole connection for good.
    const std::size_t unread = s.in.size() - s.in_pos;
    if (unread) {
      ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, unread);
      ngtcp2_conn_extend_max_offset(impl_->conn, unread);
    }
    if (s.credited_early) --impl_->credited_unread;
    const bool still_open = s.remote && !s.fin && !s.reset;
    // Asks the peer to stop sending. Data already on its way finds no entry in on_stream_data,
    // where it is discarded and credited.
    if (still_open) ngtcp2_conn_shutdown_stream_read(impl_->conn, id, 0);
    // Must come before the test below, which counts this credit. With a limit of 100, 20 streams
    // held and 31 credits unsent make 51, over half, so a flush is scheduled; at 50 the credit
    // would wait for the next one.
    impl_->credit_stream(s);
    // The credit of a stream read to its end need not leave at once while the
    // peer has room for many more: the flush after the next packets read takes
    // it along, where one flush per stream would cost a packet per stream.
    if (unread || still_open || !s.uni || impl_->peer_uni_room_low()) impl_->schedule_flush();
  }
  // A stream of ours with unacknowledged bytes has to stay, since the library still points into
  // its chunks. on_stream_close erases it later.
  if (s.remote || (s.out_acked >= s.out_total)) {
    if (s.queued) std::erase(impl_->send_queue, id);
    impl_->streams.erase(it);
  }
}

// Queues a copy and reports nothing back: an oversized payload, or one sent after the end, is
// dropped. When the queue is full the oldest datagrams go first, favouring fresh data. A sender
// that wants to avoid such losses waits in wait_datagram_room.
void Connection::send_datagram(std::span<const std::uint8_t> payload) {
  // One datagram must fit one packet of the smallest size a path may have.
  if (impl_->ended || payload.size() > kMaxDatagramPayload) return;
  while (!impl_->datagrams_out.empty() &&
         impl_->datagrams_out_bytes + payload.size() > impl_->limits.datagram_send_buffer) {
    impl_->datagrams_out_bytes -= impl_->datagrams_out.front().size();
    impl_->datagrams_out.pop_front();
  }
  impl_->datagrams_out.emplace_back(payload.begin(), payload.end());
  impl_->datagrams_out_bytes += payload.size();
  impl_->schedule_flush();
}

// Waits until the queue is at most half full, so that a sender resumes with room for several
// datagrams and not just one. It returns on an error too, so the caller must check error()
// afterwards.
asio::awaitable<void> Connection::wait_datagram_room() {
  while (!impl_->error && impl_->datagrams_out_bytes > impl_->limits.datagram_send_buffer / 2)
    co_await impl_->waiters.wait(impl_->ex);
}

// Returns when something can be taken or the connection has failed. The condition holds until the
// queues are emptied, so a caller that leaves an item in place will not sleep on the next call.
// Data on streams already taken does not count.
asio::awaitable<void> Connection::wait_incoming() {
  while (!impl_->has_incoming()) co_await impl_->waiters.wait(impl_->ex);
}

std::optional<std::vector<std::uint8_t>> Connection::take_datagram() {
  if (impl_->datagrams_in.empty()) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> d(std::move(impl_->datagrams_in.front()));
  impl_->datagrams_in.pop_front();
  impl_->datagrams_in_bytes -= d->size();
  return d;
}

// Takes the stream off the pending list only. Its entry and its bytes remain until the caller
// passes the id to drop_stream.
std::optional<StreamId> Connection::take_uni_stream() {
  if (impl_->uni_pending.empty()) return std::nullopt;
  const StreamId id = *impl_->uni_pending.begin();
  impl_->uni_pending.erase(impl_->uni_pending.begin());
  return id;
}

std::optional<StreamId> Connection::take_bidi_stream() {
  if (impl_->bidi_pending.empty()) return std::nullopt;
  const StreamId id = *impl_->bidi_pending.begin();
  impl_->bidi_pending.erase(impl_->bidi_pending.begin());
  return id;
}

const std::optional<std::string>& Connection::error() const { return impl_->error; }
std::optional<CloseInfo> Connection::peer_close() const { return impl_->close_info; }
bool Connection::handshake_done() const { return impl_->handshake_complete; }
Stats Connection::stats() const { return impl_->stats; }
udp::endpoint Connection::remote_endpoint() const { return impl_->remote; }

// Sends the application's code and reason at once, without flushing, so stream data and datagrams
// still queued are not sent. A second call does nothing. Pending operations on this side see
// "connection closed".
void Connection::close(std::uint64_t code, std::string_view reason) {
  auto& c = *impl_;
  if (c.ended) return;
  if (!c.silent && !ngtcp2_conn_is_in_closing_period(c.conn) && !ngtcp2_conn_is_in_draining_period(c.conn)) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto nw =
        ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, c.txbuf.data(), c.txbuf.size(), &cc, now_ns());
    if (nw > 0) c.send_packet(c.txbuf.data(), static_cast<std::size_t>(nw));
  }
  c.fail("connection closed");
  c.terminate();
}

// Stops timers, sending and processing without a word to the peer, which will notice only by its
// own timeouts. No error is set here, so local waiters are not woken by it.
void Connection::go_silent() {
  impl_->silent = true;
  impl_->timer.cancel();
}

// ---------------------------------------------------------------------------
// Client

namespace {

// What an ICMP message about a sent packet turns into on a connected socket.
bool unreachable(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ENOPROTOOPT: return true;
    default: return false;
  }
}

// Reads every packet that is waiting, then flushes once.
void client_read(std::shared_ptr<Impl> c) {
  // Fetched before the lambda takes over `c`, because the order in which the object and the
  // arguments are evaluated must not matter. The handler's reference keeps the connection alive
  // between packets.
  auto* sock = c->socket.get();
  sock->async_wait(udp::socket::wait_read, [c = std::move(c)](const boost::system::error_code& ec) mutable {
    // terminate closes the socket, which completes the wait with an error. This test ends the loop
    // quietly in that case, and the reason already recorded stands.
    if (c->ended) return;
    if (ec && !(c->handshake_complete && unreachable(ec))) {
      c->fail(ec.message());
      c->terminate();
      return;
    }
    // Larger than any UDP payload, so a datagram is never cut short.
    std::array<std::uint8_t, 65536> buf;
    for (std::size_t i = 0; i < kReadBatch; ++i) {
      boost::system::error_code rec;
      const std::size_t n = c->socket->receive(asio::buffer(buf), 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec) {
        // Before the handshake an ICMP error means nobody serves there: fail
        // fast. Afterwards one proves little (a route that flapped, a server
        // that reopened its socket); loss recovery and the idle timeout decide.
        if (c->handshake_complete && unreachable(rec)) continue;
        c->fail(rec.message());
        c->terminate();
        return;
      }
      if (!c->feed(buf.data(), n)) return;
    }
    c->flush();
    client_read(std::move(c));
  });
}

}  // namespace

Result<std::unique_ptr<Connection>> connect(asio::any_io_executor ex, const udp::endpoint& remote,
                                            const ClientConfig& config) {
  // The connection is returned before its handshake has finished; callers wait in handshake().
  // Until client_read starts, an early return simply destroys this object, and its destructor
  // frees whatever was set up.
  auto c = std::make_shared<Impl>(ex, false, config.limits);
  c->socket = std::make_shared<udp::socket>(ex);
  c->connected_socket = true;
  // The wildcard of the remote's own family, so that IPv6 relays are reachable too.
  const udp::endpoint any(remote.address().is_v6() ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0));
  if (auto st = open_socket(*c->socket, any); !st) return Error{st.error()};
  boost::system::error_code ec;
  if (c->socket->connect(remote, ec); ec) return Error{ec.message()};
  const auto local = c->socket->local_endpoint(ec);
  if (ec) return Error{ec.message()};
  c->set_path(local, remote);

  if (auto st = c->init_client_tls(config); !st) return Error{st.error()};
  const ngtcp2_cid dcid = random_cid(NGTCP2_MIN_INITIAL_DCIDLEN);
  const ngtcp2_cid scid = random_cid(kScidLen);
  ngtcp2_settings settings;
  c->fill_settings(settings);
  ngtcp2_transport_params params;
  c->fill_params(params);
  const ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa), c->local_len},
                         {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa), c->remote_len},
                         nullptr};
  const ngtcp2_callbacks cb = c->callbacks();
  const int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                        nullptr, c.get());
  if (rv != 0) return Error{liberr_text(rv)};
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  client_read(c);
  // The first flush makes the library write the client hello. It is posted, so nothing is sent
  // before the executor runs.
  c->schedule_flush();
  return std::make_unique<Connection>(std::move(c));
}

// ---------------------------------------------------------------------------
// Server

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor e, ServerConfig c)
      : ex(std::move(e)), config(std::move(c)), socket(std::make_shared<udp::socket>(ex)) {}
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  void read_loop();
  void on_packet(const std::uint8_t* data, std::size_t n, const udp::endpoint& from,
                 std::vector<std::shared_ptr<Connection::Impl>>& touched);
  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, std::size_t max_len);
  std::shared_ptr<Connection::Impl> create(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* ocid, const udp::endpoint& from);

  asio::any_io_executor ex;
  ServerConfig config;
  std::shared_ptr<udp::socket> socket;
  udp::endpoint local;
  gnutls_certificate_credentials_t cred = nullptr;
  // Key for Retry tokens, drawn anew by listen, so a token is of use only to the endpoint that
  // issued it.
  std::array<std::uint8_t, 32> secret{};
  // A packet from a known address goes to that connection whatever connection ID it carries. One
  // peer address and port can therefore hold one connection at a time, and on_end must erase the
  // entry before a new one can start.
  std::map<udp::endpoint, std::shared_ptr<Connection::Impl>> conns;
  // Connections whose handshake is done and that accept has not handed out yet. They stay in
  // `conns` as well, so they keep receiving packets while they wait.
  std::deque<std::shared_ptr<Connection::Impl>> ready;
  Waiters waiters;
  bool stopped = false;
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The work is posted with its own reference to the state, so it can run after this object is gone.
// The executor has to keep running for the socket to be closed.
Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::listen(asio::any_io_executor ex, const udp::endpoint& local,
                                               ServerConfig config) {
  auto s = std::make_shared<Impl>(ex, std::move(config));
  int rv = gnutls_certificate_allocate_credentials(&s->cred);
  if (rv < 0) return Error{gnutls_text(rv)};
  const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(s->config.certificate_pem.data()),
                            static_cast<unsigned>(s->config.certificate_pem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(s->config.private_key_pem.data()),
                           static_cast<unsigned>(s->config.private_key_pem.size())};
  if ((rv = gnutls_certificate_set_x509_key_mem(s->cred, &cert, &key, GNUTLS_X509_FMT_PEM)) < 0)
    return Error{"cannot load the server certificate: " + gnutls_text(rv)};
  random_bytes(s->secret.data(), s->secret.size());
  if (auto st = open_socket(*s->socket, local); !st) return Error{st.error()};
  boost::system::error_code ec;
  // Reads back the port chosen by the system when 0 was asked for. close_socket_for needs the
  // actual one to bind again.
  s->local = s->socket->local_endpoint(ec);
  if (ec) return Error{ec.message()};
  s->read_loop();
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

udp::endpoint Server::local_endpoint() const { return impl_->local; }

asio::awaitable<std::unique_ptr<Connection>> Server::accept() {
  for (;;) {
    if (impl_->stopped) co_return nullptr;
    if (!impl_->ready.empty()) {
      auto c = std::move(impl_->ready.front());
      impl_->ready.pop_front();
      // The peer may have gone between the handshake and this call. Such connections are passed
      // over, so the caller gets one that had not ended at this point.
      if (c->ended) continue;
      co_return std::make_unique<Connection>(std::move(c));
    }
    co_await impl_->waiters.wait(impl_->ex);
  }
}

void Server::stop() {
  asio::post(impl_->ex, [s = impl_] {
    if (s->stopped) return;
    s->stopped = true;
    boost::system::error_code ec;
    s->socket->close(ec);
    // The map is moved out and on_end cleared before any connection ends, so that ending one
    // cannot erase from the map being walked. fail comes before terminate to give waiters the
    // precise reason.
    auto conns = std::move(s->conns);
    for (auto& [ep, c] : conns) {
      c->on_end = nullptr;
      c->fail("server stopped");
      c->terminate();
    }
    s->ready.clear();
    s->waiters.wake();
  });
}

void Server::close_socket_for(std::chrono::milliseconds d) {
  // Posted, so that packets already on their way out leave first.
  asio::post(impl_->ex, [s = impl_, d] {
    if (s->stopped) return;
    boost::system::error_code ec;
    // The same socket object is closed and reopened, so the connections sharing it need no update.
    // Meanwhile their sends fail and count as lost packets, and the pending read ends its loop.
    s->socket->close(ec);
    auto t = std::make_shared<asio::steady_timer>(s->ex, d);
    // The handler holds the timer itself, since destroying the timer would cancel the wait. A new
    // read loop is needed because closing the socket stopped the old one.
    t->async_wait([s, t](const boost::system::error_code&) {
      if (!s->stopped && open_socket(*s->socket, s->local)) s->read_loop();
    });
  });
}

void Server::Impl::read_loop() {
  socket->async_wait(udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopped) return;
    std::array<std::uint8_t, 65536> buf;
    // Connections that received something in this pass. Flushing each once after the batch lets
    // one packet acknowledge several. The shared pointers keep a connection valid even if a later
    // packet in the batch ends it.
    std::vector<std::shared_ptr<Connection::Impl>> touched;
    for (std::size_t i = 0; i < kReadBatch; ++i) {
      udp::endpoint from;
      boost::system::error_code rec;
      const std::size_t n = self->socket->receive_from(asio::buffer(buf), from, 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec) continue;  // an ICMP error about some peer; nothing to do with the rest
      self->on_packet(buf.data(), n, from, touched);
    }
    for (auto& c : touched) c->flush();
    self->read_loop();
  });
}

void Server::Impl::on_packet(const std::uint8_t* data, std::size_t n, const udp::endpoint& from,
                             std::vector<std::shared_ptr<Connection::Impl>>& touched) {
  if (auto it = conns.find(from); it != conns.end()) {
    // A copy, because feed may end the connection and on_end then erases the map entry that `it`
    // refers to.
    auto c = it->second;
    if (c->feed(data, n) && std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
    return;
  }
  ngtcp2_pkt_hd hd;
  // Accepts only a packet that can start a connection. Anything else from an unknown address, such
  // as late packets of a forgotten connection, is dropped without an answer.
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  const ngtcp2_cid* ocid = nullptr;
  ngtcp2_cid original{};
  if (config.retry) {
    if (hd.token.len == 0) {
      // An unverified address may be sent at most three times what it sent. A first packet of 1200
      // bytes allows 3600, so the buffer size is then the tighter limit.
      send_retry(hd, from, n * 3);
      return;
    }
    const auto t = static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The token proves that the client received the Retry at this address. It is checked against
    // the address, the version and the ID the client now uses, and expires after 10 seconds.
    // Verification also recovers the ID from the client's very first packet.
    if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY ||
        ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, secret.data(), secret.size(),
                                         hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                         static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, 10 * NGTCP2_SECONDS,
                                         t) != 0)
      return;
    ocid = &original;
  }
  auto c = create(hd, ocid, from);
  if (!c) return;
  // Entered before the packet is fed: if that ends the connection, on_end removes the entry again.
  // In the other order a dead connection would stay in the map.
  conns[from] = c;
  if (c->feed(data, n)) touched.push_back(c);
}

// Answers without storing anything about the client, since what is needed later travels in the
// token. The new random ID becomes the client's next destination ID, which is why on_packet
// verifies the token against hd.dcid.
void Server::Impl::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, std::size_t max_len) {
  const ngtcp2_cid scid = random_cid(kScidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto t = static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), secret.data(), secret.size(), hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
      static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, t);
  if (tokenlen < 0) return;
  std::array<std::uint8_t, kPacketBuffer> buf;
  const auto nw = ngtcp2_crypto_write_retry(buf.data(), std::min(buf.size(), max_len), hd.version, &hd.scid, &scid,
                                            &hd.dcid, token.data(), static_cast<std::size_t>(tokenlen));
  if (nw <= 0) return;
  boost::system::error_code ec;
  socket->send_to(asio::buffer(buf.data(), static_cast<std::size_t>(nw)), from, 0, ec);
}

// Sets up a server connection from the header of the client's first packet, and returns null on
// failure, before the map or the ready queue knows of it.
std::shared_ptr<Connection::Impl> Server::Impl::create(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* ocid,
                                                       const udp::endpoint& from) {
  auto c = std::make_shared<Connection::Impl>(ex, true, config.limits);
  c->socket = socket;
  c->alpn = config.alpn;
  c->set_path(local, from);
  ngtcp2_settings settings;
  c->fill_settings(settings);
  settings.token = hd.token;
  ngtcp2_transport_params params;
  c->fill_params(params);
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof(params.stateless_reset_token));
  // The client compares these IDs with what it saw, which exposes a tampered handshake. After a
  // Retry its first ID comes from the token and hd.dcid is the one sent in the Retry. Without a
  // Retry, hd.dcid is itself the first ID.
  if (ocid) {
    params.original_dcid = *ocid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  const ngtcp2_cid scid = random_cid(kScidLen);
  const ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa), c->local_len},
                         {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa), c->remote_len},
                         nullptr};
  const ngtcp2_callbacks cb = c->callbacks();
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) !=
      0)
    return nullptr;
  if (!c->init_server_tls(cred)) return nullptr;
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  // Weak references, because the endpoint owns the connection and the connection stores these
  // functions. Strong ones would form a cycle and neither object would ever be freed.
  std::weak_ptr<Server::Impl> weak = shared_from_this();
  c->on_ready = [weak, c = std::weak_ptr<Connection::Impl>(c)] {
    auto s = weak.lock();
    auto conn = c.lock();
    if (!s || !conn || s->stopped) return;
    s->ready.push_back(std::move(conn));
    s->waiters.wake();
  };
  c->on_end = [weak, from] {
    if (auto s = weak.lock()) s->conns.erase(from);
  };
  return c;
}

// ---------------------------------------------------------------------------
// Certificates

namespace {

// Owns one GnuTLS object, so that the many early returns below free what has been created. A null
// handle is left alone.
template <class T, void (*Free)(T)>
struct Handle {
  T h = nullptr;
  ~Handle() {
    if (h) Free(h);
  }
};

// Copies the text and frees the buffer that GnuTLS allocated. The pointer in `d` is stale
// afterwards, so the datum may only be used as the target of another export.
std::string datum_text(gnutls_datum_t& d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

// Fills in all that the CA and the server certificate have in common but does not sign. The
// signature covers these fields, so the caller signs last. The chained tests stop at the first
// failure and leave its code in rv.
Status fill_certificate(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const std::string& cn, unsigned serial,
                        bool ca) {
  const auto now = std::time(nullptr);
  // Written with the highest byte first, as certificates store integers: serial 2 becomes 00 00 00
  // 02.
  unsigned char serial_bytes[4] = {static_cast<unsigned char>(serial >> 24), static_cast<unsigned char>(serial >> 16),
                                   static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)};
  int rv = 0;
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial_bytes, sizeof(serial_bytes))) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 30 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0 || (rv = gnutls_x509_crt_set_basic_constraints(crt, ca, -1)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(
           crt, ca ? GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN : GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0)
    return Error{gnutls_text(rv)};
  // The identifier is derived from the public key, so the key must have been set above.
  unsigned char id[64];
  std::size_t id_len = sizeof(id);
  if ((rv = gnutls_x509_crt_get_key_id(crt, 0, id, &id_len)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_key_id(crt, id, id_len)) < 0)
    return Error{gnutls_text(rv)};
  return Ok{};
}

}  // namespace

// Makes a self-signed CA and one server certificate issued by it, for the given host names and
// addresses. The CA's private key is not returned and goes away with its handle, so no further
// certificate can be issued under this CA.
Result<GeneratedCertificates> generate_certificates(const std::string& ca_name, const std::vector<std::string>& names) {
  Handle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> ca_key, key;
  Handle<gnutls_x509_crt_t, gnutls_x509_crt_deinit> ca, crt;
  int rv = 0;
  const unsigned bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
  if ((rv = gnutls_x509_privkey_init(&ca_key.h)) < 0 || (rv = gnutls_x509_privkey_init(&key.h)) < 0 ||
      (rv = gnutls_x509_privkey_generate(ca_key.h, GNUTLS_PK_ECDSA, bits, 0)) < 0 ||
      (rv = gnutls_x509_privkey_generate(key.h, GNUTLS_PK_ECDSA, bits, 0)) < 0 ||
      (rv = gnutls_x509_crt_init(&ca.h)) < 0 || (rv = gnutls_x509_crt_init(&crt.h)) < 0)
    return Error{gnutls_text(rv)};
  if (auto st = fill_certificate(ca.h, ca_key.h, ca_name, 1, true); !st) return Error{st.error()};
  if ((rv = gnutls_x509_crt_sign2(ca.h, ca.h, ca_key.h, GNUTLS_DIG_SHA256, 0)) < 0) return Error{gnutls_text(rv)};

  // The first name also becomes the common name. With no names the certificate says "localhost"
  // there and carries no alternative names.
  const std::string leaf_cn = names.empty() ? std::string("localhost") : names.front();
  if (auto st = fill_certificate(crt.h, key.h, leaf_cn, 2, false); !st) return Error{st.error()};
  for (const auto& name : names) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(name, ec);
    if (!ec && addr.is_v4()) {
      const auto b = addr.to_v4().to_bytes();
      rv = gnutls_x509_crt_set_subject_alt_name(crt.h, GNUTLS_SAN_IPADDRESS, b.data(), b.size(), GNUTLS_FSAN_APPEND);
    } else if (!ec) {
      const auto b = addr.to_v6().to_bytes();
      rv = gnutls_x509_crt_set_subject_alt_name(crt.h, GNUTLS_SAN_IPADDRESS, b.data(), b.size(), GNUTLS_FSAN_APPEND);
    } else {
      rv = gnutls_x509_crt_set_subject_alt_name(crt.h, GNUTLS_SAN_DNSNAME, name.data(),
                                                static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
    }
    if (rv < 0) return Error{gnutls_text(rv)};
  }
  // The issuer reference in the server certificate equals the CA's own subject key ID, as both
  // come from the same call on the CA. This lets a verifier match the two. Signing follows once
  // the last extension is set.
  unsigned char ca_id[64];
  std::size_t ca_id_len = sizeof(ca_id);
  if ((rv = gnutls_x509_crt_set_key_purpose_oid(crt.h, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0 ||
      (rv = gnutls_x509_crt_get_key_id(ca.h, 0, ca_id, &ca_id_len)) < 0 ||
      (rv = gnutls_x509_crt_set_authority_key_id(crt.h, ca_id, ca_id_len)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt.h, ca.h, ca_key.h, GNUTLS_DIG_SHA256, 0)) < 0)
    return Error{gnutls_text(rv)};

  GeneratedCertificates out;
  gnutls_datum_t d{};
  if ((rv = gnutls_x509_crt_export2(ca.h, GNUTLS_X509_FMT_PEM, &d)) < 0) return Error{gnutls_text(rv)};
  out.ca_pem = datum_text(d);
  if ((rv = gnutls_x509_crt_export2(crt.h, GNUTLS_X509_FMT_PEM, &d)) < 0) return Error{gnutls_text(rv)};
  out.server_pem = datum_text(d);
  // The server's key is exported without a password, so whoever receives the result holds a usable
  // private key.
  if ((rv = gnutls_x509_privkey_export2_pkcs8(key.h, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &d)) < 0)
    return Error{gnutls_text(rv)};
  out.server_key_pem = datum_text(d);
  return out;
}

}  // namespace tarnwick::quic
