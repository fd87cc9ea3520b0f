/*
 * Carries a received payload from its bytes to the channel for its kind of message. feed_payload
 * decodes it and checks its sequence number, then either queues a depth update at once or returns
 * a dispatch_l2_message coroutine that waits for room. The last sequence number lives in RelayFeed
 * and carries over between payloads, so their order decides what counts as a gap.
 */
#include "relay_feed.hpp"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tarnwick {

namespace asio = boost::asio;

// Records are built as named values before they are handed to send(): GCC 12
// mis-copies a class prvalue passed straight into a coroutine parameter (a
// short string then points into a dead frame).
asio::awaitable<bool> dispatch_l2_message(L2Message message, RelaySenders& senders) {
  if (const auto* m = std::get_if<DepthMessage>(&message)) {
    auto update = DepthUpdate::from_message(*m);
    co_return co_await senders.depth.send(std::move(update));
  }
  if (const auto* m = std::get_if<TradeMessage>(&message)) {
    TradeUpdate trade{std::string(m->time), std::string(m->exchange), m->price, m->size};
    co_return co_await senders.trade.send(std::move(trade));
  }
  if (const auto* m = std::get_if<RtVolumeMessage>(&message)) {
    RtVolumeUpdate totals{m->total_volume, m->vwap};
    co_return co_await senders.rt_volume.send(std::move(totals));
  }
  if (const auto* m = std::get_if<ContractInfoMessage>(&message)) {
    std::optional<CompanyInfo> info(
        CompanyInfo{std::string(m->long_name), std::string(m->industry), std::string(m->category)});
    // The result is dropped on purpose: a gone reader here must not end the feed.
    co_await senders.company_info.send(std::move(info));
    co_return true;
  }
  if (auto* m = std::get_if<SnapshotMessage>(&message)) {
    co_await replay_snapshot_entries(std::move(m->bids), std::move(m->asks), senders.depth);
    co_return true;
  }
  // The last alternative left: std::get throws for any other, so a new message type needs its own
  // branch above.
  std::string text(std::get<DepthStatusMessage>(message).message);
  co_await senders.status.send(std::move(text));
  co_return true;
}

asio::awaitable<void> replay_snapshot_entries(std::vector<SnapshotEntry> bids, std::vector<SnapshotEntry> asks,
                                              Sender<DepthUpdate>& depth) {
  auto updates = snapshot_updates(bids, asks);
  for (auto& update : updates) {
    if (!co_await depth.send(std::move(update))) co_return;
  }
}

std::uint64_t sequence_gap(std::uint64_t seq, std::uint64_t& last) {
  // Stored even when seq goes backwards. From 7, a 10 reports 2 missed; a late 9 then reports 0
  // but becomes the last number, so 11 reports 1.
  const std::uint64_t prev = std::exchange(last, seq);
  if (prev != 0 && seq > prev && seq - prev > 1) return seq - prev - 1;
  return 0;
}

bool track_sequence(std::uint64_t seq, std::uint64_t& last, const GapLine& gap) {
  // Kept for the log line, because sequence_gap overwrites `last`.
  const std::uint64_t prev = last;
  const auto missed = sequence_gap(seq, last);
  if (missed == 0) return false;
  gap.logger.warn(fmt::vformat(fmt::string_view(gap.text), fmt::make_format_args(missed, prev, seq)));
  return true;
}

Result<std::optional<asio::awaitable<bool>>> feed_payload(std::span<const std::uint8_t> payload, RelayFeed& feed) {
  auto envelope = decode_envelope(payload);
  if (!envelope) return Error{envelope.error()};
  // track_sequence stands first so that the number advances and the gap is logged even when health
  // is null.
  if (track_sequence(envelope.value().seq, feed.last_seq, feed.gap) && feed.senders.health) feed.senders.health->gap();
  if (auto* d = std::get_if<DepthMessage>(&envelope.value().message)) {
    auto update = DepthUpdate::from_message(*d);
    // Any result but Sent falls through to the dispatch, which builds the update again from the
    // message and awaits the send.
    if (feed.senders.depth.try_send(update) == TrySend::Sent) return std::optional<asio::awaitable<bool>>();
  }
  // The coroutine owns the moved message but refers to the senders, and does nothing until
  // awaited.
  return std::optional(dispatch_l2_message(std::move(envelope.value().message), feed.senders));
}

}  // namespace tarnwick
