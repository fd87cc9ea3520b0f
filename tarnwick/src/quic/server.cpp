// The server endpoint: one socket read in batches, packets told apart by
// the peer's address, new connections made from a client's first Initial
// (after a Retry round trip when asked), and handed out once their handshake
// is done.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/post.hpp>

#include "quic/engine.hpp"
#include "quic/server.hpp"

namespace tarnwick::quic {

namespace {

// The server checks the client's protocol as soon as its hello has been read.
int server_client_hello_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected;
  // The hook is installed to run after the hello has been processed, so the choice of protocol is
  // already made. A non-zero return stops the handshake.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return -1;
  // The session pointer is the conn_ref set by init_server_tls, and its user_data leads back to
  // the connection.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  const auto& want = static_cast<Connection::Impl*>(ref->user_data)->alpn;
  if (selected.size != want.size() || std::memcmp(selected.data, want.data(), want.size()) != 0) return -1;
  return 0;
}

// Retry tokens carry the wall-clock time they were made at.
ngtcp2_tstamp token_time() {
  // Unlike now_ns this uses the system clock. Making and checking a token must both use it, or the
  // computed age would be meaningless.
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// Prepares the TLS session of one accepted connection. On an early return the session stays in the
// Impl, whose destructor frees it, so no path here cleans up.
Status Connection::Impl::init_server_tls(gnutls_certificate_credentials_t shared_cred) {
  int rv = gnutls_init(&session, GNUTLS_SERVER);
  if (rv != 0) return Error{gnutls_text(rv)};
  if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) != 0) return Error{gnutls_text(rv)};
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     server_client_hello_hook);
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) return Error{"cannot configure the TLS session"};
  // Needed before any handshake data arrives: the crypto helper and the client-hello hook both
  // find the connection through this pointer.
  gnutls_session_set_ptr(session, &conn_ref);
  // The credentials belong to the server and serve all its connections. They are not stored in
  // this Impl's `cred`, which its destructor would free.
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, shared_cred)) != 0) return Error{gnutls_text(rv)};
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())};
  // With the mandatory flag, a client whose list lacks this protocol fails the handshake instead
  // of going on without one.
  rv = gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  if (rv != 0) return Error{gnutls_text(rv)};
  return Ok{};
}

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
  // Connections hold this same object. Closing and reopening it in place, as close_socket_for
  // does, therefore also gives them the new socket.
  std::shared_ptr<udp::socket> socket;
  udp::endpoint local;
  gnutls_certificate_credentials_t cred = nullptr;
  // Key for the Retry tokens, drawn at random in listen, so a token is good only for the Server
  // that issued it.
  std::array<std::uint8_t, 32> secret{};
  // Holds a reference from the first accepted packet until the connection ends. The peer's address
  // and port are the key, so one address has at most one connection.
  std::map<udp::endpoint, std::shared_ptr<Connection::Impl>> conns;
  // Handshake done but not yet accepted. An entry may end while it waits here; accept skips those.
  std::deque<std::shared_ptr<Connection::Impl>> ready;
  Waiters waiters;
  bool stopped = false;
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Does not wait: stop posts its work with a reference to the Impl, which lives on until that has
// run.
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
  // Asked after binding, so a requested port of 0 is replaced by the port really given.
  // Connections use this address in their paths, and close_socket_for binds to it again.
  s->local = s->socket->local_endpoint(ec);
  if (ec) return Error{ec.message()};
  s->read_loop();
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

udp::endpoint Server::local_endpoint() const { return impl_->local; }

// Yields null once the server has stopped. A wake-up resumes all callers waiting here, so each
// checks the state again and those that find nothing go back to waiting.
asio::awaitable<std::unique_ptr<Connection>> Server::accept() {
  for (;;) {
    if (impl_->stopped) co_return nullptr;
    if (!impl_->ready.empty()) {
      auto c = std::move(impl_->ready.front());
      impl_->ready.pop_front();
      if (c->ended) continue;
      co_return std::make_unique<Connection>(std::move(c));
    }
    co_await impl_->waiters.wait(impl_->ex);
  }
}

void Server::stop() {
  // Posted so that the shared state is touched on the executor, whichever thread calls. A second
  // call finds `stopped` set and does nothing.
  asio::post(impl_->ex, [s = impl_] {
    if (s->stopped) return;
    s->stopped = true;
    boost::system::error_code ec;
    s->socket->close(ec);
    // The map is moved out, so nothing can erase from it while the loop walks it.
    auto conns = std::move(s->conns);
    for (auto& [ep, c] : conns) {
      c->on_end = nullptr;
      // Comes before terminate, which would otherwise record the plain "connection closed". An
      // earlier error still wins. The socket is already closed, so peers get no close packet.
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
    // Closing also fails the pending wait in read_loop, which ends that chain. The connections
    // stay in the map and keep their timers, so to them this is a network outage.
    s->socket->close(ec);
    // The handler captures the timer's own shared pointer; without it the timer would be destroyed
    // on return and the wait cancelled.
    auto t = std::make_shared<asio::steady_timer>(s->ex, d);
    t->async_wait([s, t](const boost::system::error_code&) {
      if (!s->stopped && open_socket(*s->socket, s->local)) s->read_loop();
    });
  });
}

// Waits until the socket is readable, drains up to 64 packets, flushes, and starts over. The
// handler's reference keeps the Impl alive while a wait is pending; an error or a stop ends the
// chain.
void Server::Impl::read_loop() {
  socket->async_wait(udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopped) return;
    // Larger than any UDP payload, so no packet is cut short.
    std::array<std::uint8_t, 65536> buf;
    std::vector<std::shared_ptr<Connection::Impl>> touched;
    // The limit lets other handlers run under heavy traffic. Packets left over make the next wait
    // complete at once.
    for (std::size_t i = 0; i < kReadBatch; ++i) {
      udp::endpoint from;
      boost::system::error_code rec;
      const std::size_t n = self->socket->receive_from(asio::buffer(buf), from, 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec) continue;  // an ICMP error about some peer; nothing to do with the rest
      self->on_packet(buf.data(), n, from, touched);
    }
    // After the whole batch, so 64 packets from one peer are answered by one flush rather than 64.
    for (auto& c : touched) c->flush();
    self->read_loop();
  });
}

void Server::Impl::on_packet(const std::uint8_t* data, std::size_t n, const udp::endpoint& from,
                             std::vector<std::shared_ptr<Connection::Impl>>& touched) {
  if (auto it = conns.find(from); it != conns.end()) {
    // A copy, not a reference: feed may end the connection, whose on_end erases this map entry.
    auto c = it->second;
    if (c->feed(data, n) && std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
    return;
  }
  ngtcp2_pkt_hd hd;
  // Packets that cannot start a connection, such as late ones for a forgotten peer, are dropped
  // without an answer.
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  const ngtcp2_cid* ocid = nullptr;
  ngtcp2_cid original{};
  if (config.retry) {
    if (hd.token.len == 0) {
      // Nothing is stored for the client yet. The reply is held to three times the bytes received,
      // QUIC's limit toward an unproven address: a 1200-byte Initial allows 3600, which the
      // 1500-byte buffer then caps.
      send_retry(hd, from, n * 3);
      return;
    }
    const ngtcp2_tstamp t = token_time();
    // Reading the first byte relies on the empty-token case having returned above. Verification
    // ties the token to the address, version and connection id, allows an age of ten seconds, and
    // recovers the id from the client's first Initial.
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
  // Registered before feeding. If the first packet ends the connection, on_end removes the entry;
  // added afterwards, a dead connection would stay in the map.
  conns[from] = c;
  if (c->feed(data, n)) touched.push_back(c);
}

void Server::Impl::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, std::size_t max_len) {
  // The client must address its next Initial to this id. It is also bound into the token, so
  // verification can compare it with the id that comes back.
  const ngtcp2_cid scid = random_cid(kScidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_tstamp t = token_time();
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), secret.data(), secret.size(), hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
      static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, t);
  if (tokenlen < 0) return;
  std::array<std::uint8_t, kPacketBuffer> buf;
  // The ids swap roles in a reply: the client's source id becomes the destination.
  const auto nw = ngtcp2_crypto_write_retry(buf.data(), std::min(buf.size(), max_len), hd.version, &hd.scid, &scid,
                                            &hd.dcid, token.data(), static_cast<std::size_t>(tokenlen));
  if (nw <= 0) return;
  boost::system::error_code ec;
  socket->send_to(asio::buffer(buf.data(), static_cast<std::size_t>(nw)), from, 0, ec);
}

// Builds a connection ready for its first packet, or returns null. On failure the library state
// and TLS session are released with the shared pointer.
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
  // The client checks these ids against what it saw. After a Retry, its current destination id is
  // the one the Retry chose, so the first one has to come from the token.
  if (ocid) {
    params.original_dcid = *ocid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  const ngtcp2_cid scid = random_cid(kScidLen);
  const ngtcp2_path path = c->path();
  ngtcp2_callbacks cb = c->callbacks();
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) !=
      0)
    return nullptr;
  if (!c->init_server_tls(cred)) return nullptr;
  // Needs both the library connection and the session, and must precede the first feed, which
  // starts the handshake.
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  // Both handlers hold weak references. The server owns its connections and each connection owns
  // its handlers, so strong ones would form cycles that are never freed.
  std::weak_ptr<Server::Impl> weak = shared_from_this();
  c->on_ready = [weak, c = std::weak_ptr<Connection::Impl>(c)] {
    auto s = weak.lock();
    auto conn = c.lock();
    if (!s || !conn || s->stopped) return;
    // The map keeps its own reference; this one passes to whoever accepts the connection.
    s->ready.push_back(std::move(conn));
    s->waiters.wake();
  };
  c->on_end = [weak, from] {
    if (auto s = weak.lock()) s->conns.erase(from);
  };
  return c;
}

}  // namespace tarnwick::quic
