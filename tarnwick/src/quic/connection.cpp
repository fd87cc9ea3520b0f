// Streams and datagrams: what the callbacks record, and the Connection API
// that reads, writes and waits on them.
#include <algorithm>
#include <cstring>

#include "quic/engine.hpp"

namespace tarnwick::quic {

namespace {

using Impl = Connection::Impl;

constexpr std::size_t kMaxDatagramPayload = 1100;

}  // namespace

void Impl::enqueue_send(StreamId id, Stream& s) {
  const bool pending = s.out_sent < s.out_total || (s.out_fin && !s.fin_sent);
  if (!pending || s.queued) return;
  s.queued = true;
  send_queue.push_back(id);
  schedule_flush();
}

int Impl::on_stream_open(StreamId id) {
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
      s.reset = s.reset || !s.fin;
    }
  }
  waiters.wake();
  return 0;
}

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
  datagrams_in.emplace_back(data, data + n);
  datagrams_in_bytes += n;
  waiters.wake();
  return 0;
}

// ---------------------------------------------------------------------------
// The Connection API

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

asio::awaitable<Status> Connection::handshake() {
  for (;;) {
    if (impl_->error) co_return Error{*impl_->error};
    if (impl_->handshake_complete) co_return Ok{};
    co_await impl_->waiters.wait(impl_->ex);
  }
}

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

Status Connection::write(StreamId id, std::string data, bool fin) {
  if (impl_->error) return Error{*impl_->error};
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return Error{"stream closed"};
  auto& s = it->second;
  if (s.out_fin) return Error{"stream already finished"};
  s.out_total += data.size();
  if (!data.empty()) s.out.push_back(std::move(data));
  s.out_fin = fin;
  impl_->enqueue_send(id, s);
  return Ok{};
}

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

void Connection::drop_stream(StreamId id) {
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return;
  auto& s = it->second;
  if (!impl_->ended) {
    const std::size_t unread = s.in.size() - s.in_pos;
    if (unread) {
      ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, unread);
      ngtcp2_conn_extend_max_offset(impl_->conn, unread);
    }
    if (s.credited_early) --impl_->credited_unread;
    const bool still_open = s.remote && !s.fin && !s.reset;
    if (still_open) ngtcp2_conn_shutdown_stream_read(impl_->conn, id, 0);
    impl_->credit_stream(s);
    // The credit of a stream read to its end need not leave at once while the
    // peer has room for many more: the flush after the next packets read takes
    // it along, where one flush per stream would cost a packet per stream.
    if (unread || still_open || !s.uni || impl_->peer_uni_room_low()) impl_->schedule_flush();
  }
  if (s.remote || (s.out_acked >= s.out_total)) {
    if (s.queued) std::erase(impl_->send_queue, id);
    impl_->streams.erase(it);
  }
}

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

asio::awaitable<void> Connection::wait_datagram_room() {
  while (!impl_->error && impl_->datagrams_out_bytes > impl_->limits.datagram_send_buffer / 2)
    co_await impl_->waiters.wait(impl_->ex);
}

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
Stats Connection::stats() const { return impl_->stats; }

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto& c = *impl_;
  if (c.ended) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  c.send_connection_close(cc);
  c.fail("connection closed");
  c.terminate();
}

void Connection::go_silent() {
  impl_->silent = true;
  impl_->timer.cancel();
}

}  // namespace tarnwick::quic
