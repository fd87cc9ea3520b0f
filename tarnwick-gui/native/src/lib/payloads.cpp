/*
 * Turns the program's payload structs into the JSON objects the page reads, and fills two of them
 * from the market data types. Each to_json overload assigns its members one after another into an
 * ordered object, so the order of the assignments is the order in the text. Small helpers map
 * unset optionals and non-finite doubles to null, which keeps every key present. Larger payloads
 * call the overloads of the types nested in them.
 */
#include "payloads.hpp"

#include <cmath>

namespace tarnwick_gui {
namespace {

// A float the page can read: JSON has no NaN or infinity.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Goes through the double overload, so a value that is set but NaN also becomes null, just like an
// unset one.
Json number(const std::optional<double>& v) { return v ? number(*v) : Json(nullptr); }

Json text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Starts from an explicit array so that an empty side is written as [] and not null. The order of
// the levels is kept as given.
Json levels(const std::vector<tarnwick::AggregatedLevel>& side) {
  Json out = Json::array();
  for (const auto& level : side) out.push_back(to_json(level));
  return out;
}

}  // namespace

// The values are matched to the struct by position, so reordering the members of
// TradeUpdatePayload means reordering them here too.
TradeUpdatePayload TradeUpdatePayload::from(const tarnwick::TradeUpdate& trade) {
  return TradeUpdatePayload{trade.time, trade.price, trade.size, trade.exchange};
}

// Overwrites only the members that come from the book. Pressure, delta, tick counts, volume and
// vwap keep what the caller put there, so they may be set before or after this call.
void fill_from_book(DepthUpdatePayload& payload, const tarnwick::L2Book& book, std::size_t depth) {
  payload.bids = tarnwick::L2Book::aggregate(book.bids(), depth, true);
  payload.asks = tarnwick::L2Book::aggregate(book.asks(), depth, false);
  payload.best_bid = book.best_bid();
  payload.best_ask = book.best_ask();
  payload.spread = book.spread();
  payload.update_count = book.update_count();
}

Json to_json(const CompanyInfoPayload& p) {
  Json j = Json::object();
  j["long_name"] = p.long_name;
  j["industry"] = p.industry;
  j["category"] = p.category;
  return j;
}

Json to_json(const StatePayload& p) {
  Json j = Json::object();
  j["symbol"] = text(p.symbol);
  j["connected"] = p.connected;
  j["depth"] = p.depth;
  j["ibkr_rows"] = p.ibkr_rows;
  j["company_info"] = p.company_info ? to_json(*p.company_info) : Json(nullptr);
  j["stats_visible"] = p.stats_visible;
  j["always_on_top"] = p.always_on_top;
  j["luld_enabled"] = p.luld_enabled;
  return j;
}

Json to_json(const SettingsPayload& p) {
  Json j = Json::object();
  j["remote"] = p.remote;
  j["api_key"] = p.api_key;
  j["luld_ws_url"] = p.luld_ws_url;
  return j;
}

Json to_json(const ConnectionStatusPayload& p) {
  Json j = Json::object();
  j["connected"] = p.connected;
  j["symbol"] = text(p.symbol);
  j["ibkr_rows"] = p.ibkr_rows;
  return j;
}

Json to_json(const LuldConnectionStatusPayload& p) {
  Json j = Json::object();
  j["connected"] = p.connected;
  return j;
}

Json to_json(const FeedHealthPayload& p) {
  Json j = Json::object();
  j["messages_per_second"] = number(p.messages_per_second);
  j["last_message_age_ms"] = p.last_message_age_ms;
  j["gaps"] = p.gaps;
  j["reconnects"] = p.reconnects;
  return j;
}

Json to_json(const tarnwick::RecorderStatus& status) {
  Json j = Json::object();
  // Each case writes "state" before the members below, which keeps it first in the object. A new
  // enumerator needs a case of its own here, or the key would be absent from the text.
  switch (status.state) {
    case tarnwick::RecorderState::Off: j["state"] = "off"; break;
    case tarnwick::RecorderState::On: j["state"] = "on"; break;
    case tarnwick::RecorderState::Failed: j["state"] = "failed"; break;
  }
  j["file"] = status.file.string();
  j["dropped"] = status.dropped;
  j["error"] = status.error;
  j["seq"] = status.seq;
  return j;
}

Json to_json(const ScreenReaderStatusPayload& p) {
  Json j = Json::object();
  j["running"] = p.running;
  return j;
}

Json to_json(const ViewSettingsPayload& p) {
  Json j = Json::object();
  j["feed_health"] = p.feed_health;
  j["stale_after_ms"] = p.stale_after_ms;
  j["record"] = p.record;
  j["recording"] = to_json(p.recording);
  j["chart"] = p.chart;
  j["chart_width"] = p.chart_width;
  j["zoom_percent"] = p.zoom_percent;
  j["high_contrast"] = p.high_contrast;
  j["large_size"] = p.large_size;
  j["large_size_median"] = p.large_size_median;
  j["large_print"] = p.large_print;
  j["min_print"] = p.min_print;
  j["mm_focus"] = p.mm_focus;
  // Set to an object before the loop, since with no marks the loop adds nothing and the page would
  // otherwise find no "mm_marks" key. The std::map yields the symbols in sorted order.
  j["mm_marks"] = Json::object();
  for (const auto& [symbol, marks] : p.mm_marks) j["mm_marks"][symbol] = marks;
  j["inside_panel"] = p.inside_panel;
  return j;
}

Json to_json(const InsidePayload& p) {
  Json j = Json::object();
  j["window_s"] = number(p.window_s);
  // Pairs each key with a pointer to its side, so one loop body writes "bid" and then "ask"
  // without copying the vectors. A side with no holders becomes an empty array.
  for (const auto& [name, holders] : {std::pair{"bid", &p.bid}, std::pair{"ask", &p.ask}}) {
    Json list = Json::array();
    for (const InsideHolder& h : *holders) {
      Json line = Json::object();
      line["mm"] = h.mm;
      line["share"] = number(h.share);
      line["avg_size"] = number(h.avg_size);
      line["refreshes"] = h.refreshes;
      list.push_back(std::move(line));
    }
    j[name] = std::move(list);
  }
  return j;
}

Json to_json(const InsidePanelPayload& p) {
  Json j = Json::object();
  j["inside_panel"] = p.inside_panel;
  return j;
}

Json to_json(const ChartOpenPayload& p) {
  Json j = Json::object();
  j["chart"] = p.chart;
  j["chart_width"] = p.chart_width;
  return j;
}

Json to_json(const ZoomPayload& p) {
  Json j = Json::object();
  j["zoom_percent"] = p.zoom_percent;
  return j;
}

Json to_json(const HighContrastPayload& p) {
  Json j = Json::object();
  j["high_contrast"] = p.high_contrast;
  return j;
}

Json to_json(const TradeExportPayload& p) {
  Json j = Json::object();
  j["path"] = p.path;
  j["trades"] = p.trades;
  j["dropped"] = p.dropped;
  return j;
}

Json to_json(const TradeUpdatePayload& p) {
  Json j = Json::object();
  j["time"] = p.time;
  j["price"] = number(p.price);
  j["size"] = p.size;
  j["exchange"] = p.exchange;
  return j;
}

// Limits missing from the service's message arrive here as 0.0 and are sent as zero, not null.
// Only the indicator can show the page that it was absent.
Json to_json(const LuldUpdatePayload& p) {
  Json j = Json::object();
  j["symbol"] = p.symbol;
  j["limit_up"] = number(p.limit_up);
  j["limit_down"] = number(p.limit_down);
  j["indicator"] = text(p.indicator);
  return j;
}

Json to_json(const tarnwick::AggregatedLevel& level) {
  Json exchanges = Json::array();
  // Each exchange becomes a two-element array, not an object: "ABC" with size 300 is written as
  // ["ABC",300].
  for (const auto& [exchange, size] : level.exchanges) exchanges.push_back(Json::array({exchange, size}));
  Json j = Json::object();
  j["price"] = number(level.price);
  j["total_size"] = level.total_size;
  j["exchanges"] = std::move(exchanges);
  return j;
}

// An unset spread, best price or pressure_z is sent as null. The plain doubles have no unset
// state, so for them null means the value was not finite.
Json to_json(const DepthUpdatePayload& p) {
  Json j = Json::object();
  j["bids"] = levels(p.bids);
  j["asks"] = levels(p.asks);
  j["spread"] = number(p.spread);
  j["best_bid"] = number(p.best_bid);
  j["best_ask"] = number(p.best_ask);
  j["update_count"] = p.update_count;
  j["pressure"] = number(p.pressure);
  j["pressure_z"] = number(p.pressure_z);
  j["cumulative_delta"] = number(p.cumulative_delta);
  j["upticks"] = p.upticks;
  j["downticks"] = p.downticks;
  j["total_volume"] = number(p.total_volume);
  j["vwap"] = number(p.vwap);
  return j;
}

}  // namespace tarnwick_gui
