// The connection engine: the library's callbacks, set-up, reading packets
// in, writing them out (one flush per batch) and the timer.
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include "quic/engine.hpp"

namespace tarnwick::quic {

namespace {

// The size asked for in each direction. The system may grant less, and open_socket does not treat
// that as an error.
constexpr std::size_t kSocketBuffer = 4 * 1024 * 1024;

// Turns a library timestamp back into a timer deadline. This works because now_ns counts
// nanoseconds on the same steady clock. UINT64_MAX, the library's "no expiry", does not fit the
// signed count and has to be handled before calling, as arm_timer does.
std::chrono::steady_clock::time_point from_ns(ngtcp2_tstamp t) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t));
}

// Path MTU discovery relies on oversized probes being refused, never fragmented.
void set_dont_fragment(udp::socket& s, bool v6) {
  const int value = v6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;
  if (v6)
    ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &value, sizeof(value));
  else
    ::setsockopt(s.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof(value));
}

}  // namespace

// `len` must fit the library's fixed array of 20 bytes; kScidLen, at 18, does.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
}

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

std::string liberr_text(int rv) {
  switch (rv) {
    case NGTCP2_ERR_IDLE_CLOSE: return "idle timeout";
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT: return "handshake timeout";
    default: return ngtcp2_strerror(rv);
  }
}

Status open_socket(udp::socket& s, const udp::endpoint& bind_to) {
  boost::system::error_code ec;
  if (s.open(bind_to.protocol(), ec); ec) return Error{ec.message()};
  // Has to come before bind. It keeps an IPv6 socket from also taking IPv4 traffic, so peers never
  // show up under IPv4-mapped addresses.
  if (bind_to.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (s.bind(bind_to, ec); ec) return Error{ec.message()};
  // Non-blocking mode lets the server's batch loop stop at would_block when the socket is drained,
  // and makes a send to a full socket return at once instead of stalling the executor.
  s.non_blocking(true, ec);
  s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  set_dont_fragment(s, bind_to.address().is_v6());
  return Ok{};
}

namespace {

using Impl = Connection::Impl;

// `user_data` is the raw Impl pointer given when the library connection was made. It holds no
// reference; it stays valid because ~Impl deletes the library connection.
Impl* impl_of(void* user_data) { return static_cast<Impl*>(user_data); }

// The stream offset is dropped because the library delivers a stream's bytes in order and without
// gaps.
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
// The new limit itself is not needed: waking is enough, since a waiter checks its own condition
// again. Both the bidirectional and the unidirectional entry use this callback.
int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
  impl_of(user_data)->waiters.wake();
  return 0;
}
// The way back for a stream that flush took out of the send queue for lack of peer credit. The
// lookup can miss, because the stream may have been forgotten in the meantime.
int cb_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
  auto* c = impl_of(user_data);
  if (auto it = c->streams.find(id); it != c->streams.end()) c->enqueue_send(id, it->second);
  return 0;
}
void cb_rand(std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) { random_bytes(dest, n); }
// The library chooses the length. If the random source fails, the failure code makes the
// surrounding library call fail, so no id or reset token goes out half filled.
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
  cid->datalen = len;
  if (!random_bytes(cid->data, len) || !random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

}  // namespace

// Entries not set here stay null. The handler for the first Initial is among them and is
// mandatory, so the caller must add it before making the connection, as Server::Impl::create does
// with recv_client_initial.
ngtcp2_callbacks Impl::callbacks() const {
  ngtcp2_callbacks cb{};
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

// The defaults go in first because that call overwrites the whole struct; a caller must likewise
// add its own fields, such as the token, afterwards. The start time comes from the clock used for
// all later timestamps. Milliseconds become nanoseconds: an initial RTT of 333 ms is stored as
// 333,000,000.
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

// Values this side announces to the peer. As in fill_settings, the defaults overwrite the struct,
// so the server sets its connection ids and reset token after this call.
void Impl::fill_params(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = limits.max_streams_bidi;
  p.initial_max_streams_uni = limits.max_streams_uni;
  // "Local" means streams opened by this side and "remote" those opened by the peer. Both get the
  // same receive window, as do unidirectional streams.
  p.initial_max_stream_data_bidi_local = limits.stream_window;
  p.initial_max_stream_data_bidi_remote = limits.stream_window;
  p.initial_max_stream_data_uni = limits.stream_window;
  // The parameter travels as a QUIC variable-length integer, which ends at 2^62 - 1. The default
  // window of UINT64_MAX would not be encodable, so it is cut to that value.
  p.initial_max_data = std::min<std::uint64_t>(limits.connection_window, NGTCP2_MAX_VARINT);
  // 30000 ms becomes 30,000,000,000 ns. Zero means that this side asks for no idle timeout.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(limits.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // A non-zero value is what tells the peer that datagrams are accepted; 65535 admits any that fit
  // in a packet.
  p.max_datagram_frame_size = 65535;
}

// Copies both addresses into storage owned by the Impl, because path() hands out pointers rather
// than copies. It must run before path() is used, and a later call changes what earlier paths
// point at.
void Impl::set_path(const udp::endpoint& local_ep, const udp::endpoint& remote_ep) {
  local = local_ep;
  remote = remote_ep;
  local_len = static_cast<socklen_t>(local.size());
  std::memcpy(&local_sa, local.data(), local_len);
  remote_len = static_cast<socklen_t>(remote.size());
  std::memcpy(&remote_sa, remote.data(), remote_len);
}

ngtcp2_path Impl::path() {
  return {{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa), local_len},
          {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa), remote_len},
          nullptr};
}

bool Impl::feed(const std::uint8_t* data, std::size_t n) {
  // A silent connection swallows the packet yet reports true, since it has not ended; an ended one
  // reports false.
  if (ended || silent) return !ended;
  const ngtcp2_path current = path();
  ngtcp2_pkt_info pi{};
  // The library runs the stream, datagram and handshake callbacks inside this call, so state and
  // even `error` may have changed by the time it returns.
  const int rv = ngtcp2_conn_read_pkt(conn, &current, &pi, data, n, now_ns());
  if (rv == 0) return true;
  // The peer has closed, so nothing may be sent back: this branch calls terminate directly and not
  // abort_connection. Application code 7 with reason "bye" gives "connection closed by peer
  // (application error 7: bye)".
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
    // A non-zero status means the certificate was checked and refused, which says more than the
    // alert, so it is tried first. The printed text is allocated by GnuTLS and must be released
    // with gnutls_free.
    const unsigned status = session ? gnutls_session_get_verify_cert_status(session) : 0;
    gnutls_datum_t out{};
    if (status != 0 && gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text += ": " + std::string(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
    } else if (const auto alert = ngtcp2_conn_get_tls_alert(conn)) {
      text += ": " + std::string(gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)));
    }
    // An error code recorded earlier is kept. Otherwise the alert becomes a QUIC crypto error,
    // 0x100 plus the alert number: alert 42 is sent as 0x12a.
    if (!last_error.error_code)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&last_error, ngtcp2_conn_get_tls_alert(conn), nullptr,
                                                                  0);
    fail(std::move(text));
  } else if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    // In both cases the library wants the connection state discarded, so it ends without a
    // CONNECTION_CLOSE.
    fail(liberr_text(rv));
    terminate();
    return false;
  } else {
    if (!last_error.error_code) ngtcp2_connection_close_error_set_transport_error_liberr(&last_error, rv, nullptr, 0);
    // on_handshake_completed may already have stored a precise text for an ALPN mismatch; a
    // generic "callback failure" must not replace it. The waiters are then woken by terminate,
    // through abort_connection below.
    if (!error) fail(liberr_text(rv));
  }
  abort_connection();
  return false;
}

// The close has to be written first: terminate may close the socket. An ended connection is left
// alone, so calling this twice is harmless.
void Impl::abort_connection() {
  if (ended) return;
  send_connection_close(last_error);
  terminate();
}

// Builds the packet in txbuf, which flush also uses, so it must not run while flush holds a
// half-built packet it still means to send. When the library yields no packet, nothing is sent.
void Impl::send_connection_close(const ngtcp2_connection_close_error& cc) {
  if (silent || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto nw = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf.data(), txbuf.size(), &cc, now_ns());
  if (nw > 0) send_packet(txbuf.data(), static_cast<std::size_t>(nw));
}

// Only the first failure text is kept, as later ones are usually consequences of it. This records
// and wakes but does not end the connection; that takes terminate.
void Impl::fail(std::string text) {
  if (!error) error = std::move(text);
  waiters.wake();
}

void Impl::fail_liberr(int rv) {
  if (!last_error.error_code) ngtcp2_connection_close_error_set_transport_error_liberr(&last_error, rv, nullptr, 0);
  fail(liberr_text(rv));
}

// Runs its body once, guarded by `ended`. Cancelling the timer completes the pending wait with an
// error, which releases the reference its handler holds.
void Impl::terminate() {
  if (ended) return;
  ended = true;
  if (!error) error = "connection closed";
  timer.cancel();
  // Only a socket of the connection's own is closed. A server connection shares its socket with
  // the endpoint, and closing it would cut off the other peers.
  if (connected_socket && socket) {
    boost::system::error_code ec;
    socket->close(ec);
  }
  waiters.wake();
  // Comes last because the server's handler erases the connection from its map. The function is
  // moved to a local first, so it does not depend on the member while it runs.
  if (auto f = std::move(on_end)) {
    const auto keep = shared_from_this();  // the server may hold the last reference
    f();
  }
}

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

// Merges requests: three calls before the posted handler runs lead to one flush. Posting also
// keeps packet writing out of the library's callbacks, from which it must not be re-entered.
void Impl::schedule_flush() {
  if (flush_posted || ended) return;
  flush_posted = true;
  asio::post(ex, [self = shared_from_this()] {
    // Cleared before flushing, so that a request made during the flush posts another one instead
    // of being lost.
    self->flush_posted = false;
    self->flush();
  });
}

// Fills packets from three sources in order: queued stream data, then datagrams, then whatever the
// library itself has to send, such as acknowledgements. Several frames can share a packet, so a
// pass of the loop does not always end in a send.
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
  // Limits one burst to what the library allows: a quantum of 65,536 bytes with 1452-byte packets
  // gives 45. The result is at least 1, so a small quantum still makes progress, and at most 64.
  const std::size_t max_packets = std::clamp<std::size_t>(quantum / std::max<std::size_t>(max_payload, 1), 1, 64);
  std::size_t packets = 0;
  std::array<ngtcp2_vec, 16> vecs;
  for (;;) {
    Stream* s = nullptr;
    StreamId sid = -1;
    while (!send_queue.empty()) {
      sid = send_queue.front();
      auto it = streams.find(sid);
      // An entry counts only while its stream exists and has bytes or an end left to send. Others
      // are removed and their `queued` flag cleared with them. A usable stream stays at the front
      // until it is drained or blocked, so streams are served one after another.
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
      std::uint64_t at = s->out_front;
      // Starts at out_sent so that a stream with nothing left but its end also satisfies the
      // `last` test below, with no buffers at all.
      std::uint64_t included_end = s->out_sent;
      // Skips what was already sent. With out_front 100, chunks of 50 and 30 bytes and out_sent
      // 120, the first chunk ends at 150 and gives its last 30 bytes (skip 20); the second gives
      // all 30, and included_end is 180.
      for (auto& chunk : s->out) {
        const std::uint64_t end = at + chunk.size();
        if (end > s->out_sent) {
          // At most 16 pieces go into one call. Stopping here leaves included_end short of the
          // total, so the end of the stream is not announced too early.
          if (nvec == vecs.size()) break;
          const std::size_t skip = static_cast<std::size_t>(s->out_sent > at ? s->out_sent - at : 0);
          vecs[nvec++] = ngtcp2_vec{reinterpret_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
          included_end = end;
        }
        at = end;
      }
      const bool last = included_end == s->out_total;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s->out_fin && last) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, txbuf.data(), max_payload, &ndatalen, flags, sid,
                                         vecs.data(), nvec, ts);
      const auto advance = [&] {
        // A negative count means no stream frame was written. If 60 bytes were offered and 40
        // taken, out_sent moves by 40 and fin_sent stays false even though the flag was passed.
        if (ndatalen < 0) return;
        s->out_sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->out_sent == s->out_total) s->fin_sent = true;
      };
      if (nwrite < 0) {
        // Not a failure: the frame is in txbuf but the packet has room left. Nothing is sent yet;
        // a later pass adds to the same buffer or completes it.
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
      // `accepted` and the return value are independent: a packet can be completed without this
      // datagram, which then stays at the front for the next one.
      auto& d = datagrams_out.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, txbuf.data(), max_payload, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      const auto pop = [&] {
        // The size is subtracted first because `d` refers to the element about to be removed. The
        // wake-up is for wait_datagram_room.
        datagrams_out_bytes -= d.size();
        datagrams_out.pop_front();
        waiters.wake();
      };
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
      // With no data queued this writes acknowledgements, retransmissions and probes, and it also
      // completes a packet left open by the MORE flags above.
      nwrite = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, txbuf.data(), max_payload, ts);
      if (nwrite < 0) {
        fail_liberr(static_cast<int>(nwrite));
        abort_connection();
        return;
      }
    }
    // Zero means there is nothing to send or that congestion control or pacing allows nothing now.
    if (nwrite == 0) break;
    send_packet(txbuf.data(), static_cast<std::size_t>(nwrite));
    if (++packets >= max_packets) break;
  }
  // Tells the library that the burst is over so it can compute when the next may leave. That time
  // is part of the expiry, so this must precede arm_timer; the timer then continues with data left
  // behind.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

void Impl::arm_timer() {
  if (ended) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  // Flushes are frequent and the expiry often stays the same, so the running wait is kept in that
  // case.
  if (expiry == armed_expiry) return;
  armed_expiry = expiry;
  if (expiry == UINT64_MAX) {
    timer.cancel();
    return;
  }
  // Setting a new deadline cancels the earlier wait, whose handler sees an error and does nothing.
  // A deadline already past fires at once.
  timer.expires_at(from_ns(expiry));
  timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->on_timer();
  });
}

void Impl::on_timer() {
  // The wait has been used up. Without this reset, an unchanged expiry would look armed and
  // arm_timer would skip it.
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
  // Sends what the expiry made due, such as a probe or a paced packet, and arms the timer again.
  flush();
}

int Impl::on_handshake_completed() {
  if (!server) {
    gnutls_datum_t selected{};
    // A client accepts only an exact match, length included. A server has no check here because
    // its client-hello hook has already made it.
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || selected.size != alpn.size() ||
        std::memcmp(selected.data, alpn.data(), alpn.size()) != 0) {
      // Stored directly: the returned failure makes ngtcp2_conn_read_pkt fail, and feed then keeps
      // this text and ends the connection.
      error = "TLS handshake failed: the server did not select ALPN " + alpn;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  handshake_complete = true;
  waiters.wake();
  // Posted because this runs inside a library callback, while the handler may hand the connection
  // to other code.
  if (on_ready)
    asio::post(ex, [self = shared_from_this()] {
      if (auto f = std::move(self->on_ready)) f();
    });
  return 0;
}

}  // namespace tarnwick::quic
