// The JSON the page receives, byte for byte, and the table of its events.

#include "payloads.hpp"

#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "events.hpp"
#include "launch.hpp"

namespace {

using namespace tarnwick_gui;
using tarnwick::DepthOperation;
using tarnwick::DepthUpdate;
using tarnwick::L2Book;
using tarnwick::Side;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows go in one at a time, in list order, so their order matters: each side's first value starts
// at 0 and rises by one per row. Bid and ask rows may share a list, since each side counts from 0
// on its own.
L2Book book_of(std::initializer_list<DepthUpdate> rows) {
  L2Book book("ABAT");
  for (const auto& row : rows) book.apply_update(row);
  return book;
}

TEST(Payloads, DepthUpdateWithAnEmptyAskSide) {
  // A two-row level (sizes differ, so their order is fixed), and a row of an empty exchange.
  const L2Book book = book_of({
      {0, Side::Bid, DepthOperation::Insert, 100.25, 300, "NSDQ"},
      {1, Side::Bid, DepthOperation::Insert, 100.25, 200, "ARCA"},
      {2, Side::Bid, DepthOperation::Insert, 100.24, 100, ""},
  });
  // Members not assigned below keep their defaults; pressure_z is one of them and comes out as
  // null.
  DepthUpdatePayload p;
  // Fills the levels, spread, best prices and update count. The two rows at 100.25 merge into one
  // level, 300 + 200 = 500, with each exchange still listed. With no asks, best_ask and spread
  // have no value and become null, while asks stays an empty array.
  fill_from_book(p, book, 10);
  p.pressure = 1.5;
  p.cumulative_delta = -0.25;
  p.upticks = 2;
  p.downticks = 1;
  p.total_volume = 1234567.0;
  p.vwap = 100.123;
  // The comparison is of text, so member order and number form count too: the double 1234567.0
  // keeps its ".0", while integer sizes have none.
  EXPECT_EQ(json_text(to_json(p)),
            R"({"bids":[{"price":100.25,"total_size":500,"exchanges":[["NSDQ",300],["ARCA",200]]},)"
            R"({"price":100.24,"total_size":100,"exchanges":[["",100]]}],"asks":[],)"
            R"("spread":null,"best_bid":100.25,"best_ask":null,"update_count":3,"pressure":1.5,"pressure_z":null,)"
            R"("cumulative_delta":-0.25,"upticks":2,"downticks":1,"total_volume":1234567.0,"vwap":100.123})");
}

TEST(Payloads, DepthUpdateCutToDepthWithShortestFloatsAndNonFiniteAsNull) {
  const L2Book book = book_of({
      {0, Side::Bid, DepthOperation::Insert, 100.25, 10, "A"},
      {1, Side::Bid, DepthOperation::Insert, 100.24, 20, "B"},
      {0, Side::Ask, DepthOperation::Insert, 100.26, 30, "C"},
  });
  DepthUpdatePayload p;
  // A depth of 1 drops the 100.24 bid, yet update_count stays 3, because it counts the updates
  // applied to the book and not the rows sent.
  fill_from_book(p, book, 1);
  // JSON has no spelling for NaN or infinity, so null stands in. The reader cannot tell a
  // non-finite pressure_z from one that was never set.
  p.pressure = kNaN;
  p.pressure_z = -kInf;
  // In binary doubles this sum is not exactly 0.3, and the shortest text that reads back to the
  // same value is 0.30000000000000004.
  p.cumulative_delta = 0.1 + 0.2;
  p.total_volume = kInf;
  p.vwap = 1e21;
  // The spread is the raw difference 100.26 - 100.25, not rounded to a cent, hence the long tail
  // of digits. Rounding it anywhere on the way would change this text.
  EXPECT_EQ(json_text(to_json(p)),
            R"({"bids":[{"price":100.25,"total_size":10,"exchanges":[["A",10]]}],)"
            R"("asks":[{"price":100.26,"total_size":30,"exchanges":[["C",30]]}],)"
            R"("spread":0.010000000000005116,"best_bid":100.25,"best_ask":100.26,"update_count":3,)"
            R"("pressure":null,"pressure_z":null,"cumulative_delta":0.30000000000000004,"upticks":0,"downticks":0,)"
            R"("total_volume":null,"vwap":1e+21})");
}

TEST(Payloads, EveryOtherTypeKeepsItsMembersInOrder) {
  // The dropped and error members are left alone, so the expected text below also pins their
  // defaults, 0 and "".
  tarnwick::RecorderStatus recording;
  recording.state = tarnwick::RecorderState::On;
  recording.file = "/r/a.rec";
  recording.seq = 2;
  struct Case {
    Json json;
    const char* text;
  } cases[] = {
      {to_json(StatePayload{}),
       R"({"symbol":null,"connected":false,"depth":0,"ibkr_rows":0,"company_info":null,"stats_visible":true,)"
       R"("always_on_top":false,"luld_enabled":false})"},
      {to_json(StatePayload{.symbol = "ABAT",
                            .connected = true,
                            .depth = 18446744073709551615u,
                            .ibkr_rows = -2147483647 - 1,
                            .company_info = CompanyInfoPayload{"American Battery", "Industrial", "Batteries"},
                            .stats_visible = false,
                            .always_on_top = true,
                            .luld_enabled = true}),
       R"({"symbol":"ABAT","connected":true,"depth":18446744073709551615,"ibkr_rows":-2147483648,)"
       R"("company_info":{"long_name":"American Battery","industry":"Industrial","category":"Batteries"},)"
       R"("stats_visible":false,"always_on_top":true,"luld_enabled":true})"},
      {to_json(SettingsPayload{"ws://r/l2", "", "ws://r/luld"}),
       R"({"remote":"ws://r/l2","api_key":"","luld_ws_url":"ws://r/luld"})"},
      {to_json(ConnectionStatusPayload{false, std::nullopt, 10}),
       R"({"connected":false,"symbol":null,"ibkr_rows":10})"},
      {to_json(ConnectionStatusPayload{true, "MSFT", -1}), R"({"connected":true,"symbol":"MSFT","ibkr_rows":-1})"},
      {to_json(LuldConnectionStatusPayload{true}), R"({"connected":true})"},
      {to_json(TradeUpdatePayload::from(tarnwick::TradeUpdate{"09:30:01", "", 100.5, 7})),
       R"({"time":"09:30:01","price":100.5,"size":7,"exchange":""})"},
      {to_json(TradeUpdatePayload{"t", kNaN, -9223372036854775807 - 1, "<img src=x onerror=alert(1)>"}),
       R"({"time":"t","price":null,"size":-9223372036854775808,"exchange":"<img src=x onerror=alert(1)>"})"},
      {to_json(LuldUpdatePayload{"ABAT", 5.25, 4.75, std::nullopt}),
       R"({"symbol":"ABAT","limit_up":5.25,"limit_down":4.75,"indicator":null})"},
      {to_json(LuldUpdatePayload{"ABAT", kInf, 0.0, "\"q\"\n\u00e9"}),
       R"({"symbol":"ABAT","limit_up":null,"limit_down":0.0,"indicator":"\"q\"\n)"
       "\u00e9"
       R"("})"},
      {to_json(tarnwick::AggregatedLevel{2.0, 0, {}}), R"({"price":2.0,"total_size":0,"exchanges":[]})"},
      {to_json(ScreenReaderStatusPayload{true}), R"({"running":true})"},
      {to_json(ViewSettingsPayload{.feed_health = false,
                                   .stale_after_ms = 3000,
                                   .record = true,
                                   .recording = recording,
                                   .chart = true,
                                   .chart_width = 480,
                                   .zoom_percent = 125,
                                   .high_contrast = true,
                                   .large_size = 2000,
                                   .large_size_median = 3,
                                   .large_print = 5000,
                                   .min_print = 100,
                                   .mm_focus = true,
                                   .mm_marks = {{"ABAT", {"GSCO", "NITE"}}},
                                   .inside_panel = true}),
       R"({"feed_health":false,"stale_after_ms":3000,"record":true,)"
       R"("recording":{"state":"on","file":"/r/a.rec","dropped":0,"error":"","seq":2},)"
       R"("chart":true,"chart_width":480,"zoom_percent":125,"high_contrast":true,"large_size":2000,)"
       R"("large_size_median":3,"large_print":5000,"min_print":100,"mm_focus":true,)"
       R"("mm_marks":{"ABAT":["GSCO","NITE"]},"inside_panel":true})"},
      {to_json(InsidePanelPayload{true}), R"({"inside_panel":true})"},
      {to_json(ChartOpenPayload{false, 480}), R"({"chart":false,"chart_width":480})"},
      {to_json(ZoomPayload{90}), R"({"zoom_percent":90})"},
      {to_json(HighContrastPayload{true}), R"({"high_contrast":true})"},
      {to_json(TradeExportPayload{"/home/u/Downloads/trades.csv", 12, 3}),
       R"({"path":"/home/u/Downloads/trades.csv","trades":12,"dropped":3})"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every case that differs.
  for (const auto& c : cases) EXPECT_EQ(json_text(c.json), c.text);
}

TEST(Payloads, InvalidUtf8FromTheRelayIsReplacedNotFatal) {
  // The byte C3 opens a two-byte UTF-8 sequence, but the string ends before the second byte. It
  // becomes EF BF BD, the replacement character U+FFFD, and the valid text around it is kept. A
  // hex escape swallows all hex digits that follow it, so take care when adding letters after one.
  CompanyInfoPayload p{"Caf\xC3", "ok", ""};
  EXPECT_EQ(json_text(to_json(p)), "{\"long_name\":\"Caf\xEF\xBF\xBD\",\"industry\":\"ok\",\"category\":\"\"}");
}

// ---- The event table

// An event's name is taken with a payload of its own type only.
template <class Event, class Payload>
concept NamesPayload = requires(const Event& event, const Payload& payload) {
  // This is only checked for validity and never run. The concept is false when the call itself is
  // rejected; an error inside the body of the called function would stop the build instead.
  event(payload);
};
static_assert(NamesPayload<decltype(events::depth_update), DepthUpdatePayload>);
static_assert(!NamesPayload<decltype(events::depth_update), TradeUpdatePayload>);
// Both payloads carry a connected flag, but a similar shape is not enough to be accepted.
static_assert(!NamesPayload<decltype(events::connection_status), LuldConnectionStatusPayload>);

TEST(Events, TheQueueLimitsAreTheTables) {
  std::set<std::string> names;
  // The insert reports false for a name already present. The set comparison below could not notice
  // a duplicate, since a set keeps one copy.
  for (const auto& event : events::all) EXPECT_TRUE(names.insert(std::string(event.name)).second) << event.name;
  // A new event must be added here, and to the limits below if it needs one of its own.
  EXPECT_EQ(names, (std::set<std::string>{"depth-update", "trade-update", "company-info", "connection-status",
                                          "luld-update", "luld-connection-status", "feed-health", "recording-status",
                                          "screen-reader-status", "inside-update"}));

  const EventLimits limits = events::queue_limits();
  // Compared as sets, so the order of this list is free. Three names appear neither here nor in
  // keep_last: luld-connection-status, recording-status and screen-reader-status.
  EXPECT_EQ(std::set<std::string>(limits.latest_only.begin(), limits.latest_only.end()),
            (std::set<std::string>{"depth-update", "connection-status", "luld-update", "company-info", "feed-health",
                                   "inside-update"}));
  // The limit follows kTradeRows, so changing that constant needs no edit here. Vector equality
  // also means that no other event may have an entry.
  EXPECT_EQ(limits.keep_last, (std::vector<std::pair<std::string, std::size_t>>{{"trade-update", kTradeRows + 1}}));
  EXPECT_EQ(limits.deferred, std::vector<std::string>{"trade-update"});
  EXPECT_EQ(limits.defer_for, std::chrono::milliseconds(100));
  EXPECT_EQ(limits.default_keep_last, 1000u);
}

}  // namespace
