// Any payload must decode to a value or an error: never a crash, a hang or a
// large allocation. Accepted payloads must survive a round trip through the
// canonical encoding, and feeding them to a book and the metrics must not
// trip over odd numbers (NaN and infinite prices, extreme sizes).

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "book.hpp"
#include "l2_types.hpp"
#include "metrics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  const auto decoded = decode_envelope(std::span(data, size));
  if (!decoded.ok()) return 0;

  const auto bytes = encode_envelope(decoded.value());
  const auto again = decode_envelope(bytes);
  if (!again.ok() || encode_envelope(again.value()) != bytes) __builtin_trap();

  L2Book book("FUZZ");
  const auto& message = decoded.value().message;
  if (const auto* d = std::get_if<DepthMessage>(&message)) book.apply_update(DepthUpdate::from_message(*d));
  if (const auto* s = std::get_if<SnapshotMessage>(&message)) {
    for (const auto& u : snapshot_updates(*s)) book.apply_update(u);
  }
  MetricsTracker metrics;
  const auto bids = L2Book::aggregate(book.bids(), 50, true);
  const auto asks = L2Book::aggregate(book.asks(), 50, false);
  (void)book.spread();
  (void)metrics.update(bids, asks, book.best_bid());
  return 0;
}
