// Client connections: the TLS session of a client, the read loop of its own
// socket (and what an ICMP error there means), and `connect`.
#include <array>
#include <cerrno>
#include <memory>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/ip/address.hpp>

#include "quic/client.hpp"
#include "quic/engine.hpp"

namespace tarnwick::quic {

namespace {

using Impl = Connection::Impl;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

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
  auto* sock = c->socket.get();
  sock->async_wait(udp::socket::wait_read, [c = std::move(c)](const boost::system::error_code& ec) mutable {
    if (c->ended) return;
    if (ec && !(c->handshake_complete && unreachable(ec))) {
      c->fail(ec.message());
      c->terminate();
      return;
    }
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
      if (rv <= 0) return Error{"cannot load trusted certificates from " + f};
    }
  }
  if ((rv = gnutls_init(&session, GNUTLS_CLIENT)) != 0) return Error{gnutls_text(rv)};
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) return Error{"cannot configure the TLS session"};
  if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) != 0) return Error{gnutls_text(rv)};
  gnutls_session_set_ptr(session, &conn_ref);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred)) != 0) return Error{gnutls_text(rv)};
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())};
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

Result<std::unique_ptr<Connection>> connect(asio::any_io_executor ex, const udp::endpoint& remote,
                                            const ClientConfig& config) {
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
  const ngtcp2_path path = c->path();
  ngtcp2_callbacks cb = c->callbacks();
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  const int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                        nullptr, c.get());
  if (rv != 0) return Error{liberr_text(rv)};
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  client_read(c);
  c->schedule_flush();
  return std::make_unique<Connection>(std::move(c));
}

}  // namespace tarnwick::quic
