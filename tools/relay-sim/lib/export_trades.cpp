#include "export_trades.hpp"

#include <variant>

#include "l2_types.hpp"
#include "recording.hpp"
#include "trade_csv.hpp"

namespace tarnwick::relay_sim {

Result<TradeExport> export_trades(std::span<const std::uint8_t> recording) {
  RecordingReader reader(recording);
  if (auto header = reader.header(); !header) return Error{header.error()};
  TradeExport out;
  out.csv = TradeCsv::header;
  TradeCsv rows;
  for (;;) {
    auto record = reader.next();
    if (!record) {
      out.warning = record.error();
      break;
    }
    if (!record.value()) break;
    const Record& r = *record.value();
    if (r.source != RecordSource::Relay || r.kind != RecordKind::Binary) continue;
    const auto envelope = decode_envelope(r.payload);
    if (!envelope) continue;
    if (const auto* t = std::get_if<TradeMessage>(&envelope.value().message)) {
      out.csv += rows.row(t->time, t->price, t->size, t->exchange);
      ++out.trades;
    }
  }
  return out;
}

}  // namespace tarnwick::relay_sim
