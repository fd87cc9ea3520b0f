#pragma once
// Command results and event payloads as the page receives them: JSON objects
// with every member present, in a fixed order. Absent values and non-finite
// floats are null; floats are written in shortest round-trip form.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "book.hpp"
#include "ibkr.hpp"
#include "json_text.hpp"
#include "recorder.hpp"

namespace tarnwick_gui {

using Json = nlohmann::ordered_json;

struct CompanyInfoPayload {
  std::string long_name;
  std::string industry;
  std::string category;

  bool operator==(const CompanyInfoPayload&) const = default;
};

struct StatePayload {
  std::optional<std::string> symbol;
  bool connected = false;
  std::uint64_t depth = 0;
  std::int32_t ibkr_rows = 0;
  std::optional<CompanyInfoPayload> company_info;
  bool stats_visible = true;
  bool always_on_top = false;
  // Last, so the members before it keep their places: the page shows the
  // LULD checkbox as the feed really is (on with --luld-enabled).
  bool luld_enabled = false;
};

struct SettingsPayload {
  std::string remote;
  std::string api_key;
  std::string luld_ws_url;
};

struct ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  std::int32_t ibkr_rows = 0;
};

struct LuldConnectionStatusPayload {
  bool connected = false;
};

// Rows the page's time-and-sales table shows: MAX_TAS_ROWS in main.js, which
// the page test checks against this.
inline constexpr std::size_t kTradeRows = 200;

struct TradeUpdatePayload {
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;

  static TradeUpdatePayload from(const tarnwick::TradeUpdate& trade);
};

struct LuldUpdatePayload {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
};

// The feed readout, once per depth tick while the feed-health view is on.
struct FeedHealthPayload {
  double messages_per_second = 0.0;       // over the last second
  std::uint64_t last_message_age_ms = 0;  // since the last message, or the connect before the first
  std::uint64_t gaps = 0;                 // sequence gaps since the connect, one per gap line
  std::uint64_t reconnects = 0;           // the relay client's, since the connect
};

struct DepthUpdatePayload {
  std::vector<tarnwick::AggregatedLevel> bids;  // best (highest) first
  std::vector<tarnwick::AggregatedLevel> asks;  // best (lowest) first
  std::optional<double> spread;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
  double pressure = 0.0;
  std::optional<double> pressure_z;
  double cumulative_delta = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
  double total_volume = 0.0;
  double vwap = 0.0;
};

// Whether a screen reader runs; the shell watches for one.
struct ScreenReaderStatusPayload {
  bool running = false;
};

// The program's own preferences as the page shows them (get_view_settings).
struct ViewSettingsPayload {
  bool feed_health = true;
  int stale_after_ms = 0;
  bool record = false;
  tarnwick::RecorderStatus recording;
  bool chart = false;
  int chart_width = 0;  // the pane's width, which the window grows by
  int zoom_percent = 0;
  bool high_contrast = false;
  std::int64_t large_size = 0;
  int large_size_median = 0;
  std::int64_t large_print = 0;
  std::int64_t min_print = 0;
  bool mm_focus = false;
  std::map<std::string, std::vector<std::string>> mm_marks;  // per symbol
  bool inside_panel = false;
};

// One market maker's line in the panel.
struct InsideHolder {
  std::string mm;
  double share = 0.0;     // of the window's ticks, 0 to 1
  double avg_size = 0.0;  // over the ticks it was at the best price
  std::uint32_t refreshes = 0;

  bool operator==(const InsideHolder&) const = default;
};

// "inside-update": the top holders per side, largest share first.
struct InsidePayload {
  double window_s = 0.0;  // the time the figures cover, up to the window
  std::vector<InsideHolder> bid;
  std::vector<InsideHolder> ask;
};

// The answers of the commands that change one preference.
struct ChartOpenPayload {
  bool chart = false;
  int chart_width = 0;
};
struct ZoomPayload {
  int zoom_percent = 0;
};
struct HighContrastPayload {
  bool high_contrast = false;
};
struct InsidePanelPayload {
  bool inside_panel = false;
};

// Where the export went and how many trades it holds; `dropped` trades were no longer kept.
struct TradeExportPayload {
  std::string path;
  std::size_t trades = 0;
  std::size_t dropped = 0;
};

// The book's part of a depth update, all from the one state of the book:
// both sides cut to `depth` levels, best prices, spread and update count.
void fill_from_book(DepthUpdatePayload& payload, const tarnwick::L2Book& book, std::size_t depth);

// One serializer per type.
Json to_json(const CompanyInfoPayload& p);
Json to_json(const StatePayload& p);
Json to_json(const SettingsPayload& p);
Json to_json(const ConnectionStatusPayload& p);
Json to_json(const LuldConnectionStatusPayload& p);
Json to_json(const TradeUpdatePayload& p);
Json to_json(const LuldUpdatePayload& p);
Json to_json(const tarnwick::AggregatedLevel& level);
Json to_json(const DepthUpdatePayload& p);
Json to_json(const FeedHealthPayload& p);
// "recording-status": {"state": "on" | "off" | "failed", "file", "dropped", "error", "seq"};
// a higher "seq" is the newer status, whatever order they arrive in.
Json to_json(const tarnwick::RecorderStatus& status);
Json to_json(const ScreenReaderStatusPayload& p);
Json to_json(const ViewSettingsPayload& p);
Json to_json(const ChartOpenPayload& p);
Json to_json(const ZoomPayload& p);
Json to_json(const HighContrastPayload& p);
Json to_json(const InsidePanelPayload& p);
// "inside-update": {"window_s", "bid", "ask"}, each side a list of
// {"mm", "share", "avg_size", "refreshes"}.
Json to_json(const InsidePayload& p);
Json to_json(const TradeExportPayload& p);

// The text the page receives.
using tarnwick::json_text;

}  // namespace tarnwick_gui
