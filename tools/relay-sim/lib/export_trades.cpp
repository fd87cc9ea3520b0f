/*
 * Turns the bytes of a recording into CSV text by parsing them, decoding the relay's binary
 * records and adding a row for each trade in record order.
 */
#include "export_trades.hpp"

#include <variant>
#include <vector>

#include "l2_types.hpp"
#include "replay.hpp"
#include "trade_csv.hpp"

namespace tarnwick::relay_sim {

Result<TradeExport> export_trades(std::span<const std::uint8_t> recording) {
  auto parsed = parse_recording(std::vector<std::uint8_t>(recording.begin(), recording.end()));
  if (!parsed) return Error{parsed.error()};
  const Recording& rec = parsed.value();
  TradeExport out;
  out.csv = TradeCsv::header;
  // A recording that was cut short still exports the records before the cut; the reason travels
  // beside the CSV instead of failing the call.
  out.warning = rec.cut;
  TradeCsv rows;
  for (const auto& e : rec.records) {
    if (e.source != RecordSource::Relay || e.kind != RecordKind::Binary) continue;
    const auto envelope = decode_envelope(rec.payload(e));
    if (!envelope) continue;
    if (const auto* t = std::get_if<TradeMessage>(&envelope.value().message)) {
      out.csv += rows.row(t->time, t->price, t->size, t->exchange);
      ++out.trades;
    }
  }
  return out;
}

}  // namespace tarnwick::relay_sim
