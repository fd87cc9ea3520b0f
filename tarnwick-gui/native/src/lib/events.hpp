#pragma once
// The events the page listens to, in one table: each event's name, the
// payload it carries and how it waits in the event queue while the page is
// busy. An emitter names its event with the payload it sends,
//   app.emit(events::depth_update(payload), to_json(payload));
// so a payload of another type does not compile; the queue's limits are
// built from the same rows.

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "host/event_queue.hpp"
#include "payloads.hpp"

namespace tarnwick_gui::events {

// How an event waits for a busy page (event_queue.hpp).
struct QueueLimit {
  bool latest_only = false;   // a newer payload replaces the waiting one
  std::size_t keep_last = 0;  // how many of the newest wait; 0: the queue's default
  bool deferred = false;      // rides with the next batch, or waits at most one depth tick
};

struct Event {
  std::string_view name;
  QueueLimit limit;
};

template <class Payload>
struct EventOf : Event {
  // The event's name, for a payload of its own type only.
  constexpr std::string_view operator()(const Payload& /*payload*/) const { return name; }
};

// Each of these payloads is the whole state its listener shows, so a newer
// one makes a waiting one useless.
inline constexpr QueueLimit latest_only{.latest_only = true};
// Statuses that change seldom: every one reaches the page.
inline constexpr QueueLimit every_one{};

// At most one "depth-update" per period, and none while neither the book nor the depth changed.
inline constexpr std::chrono::milliseconds kDepthTick{100};
inline constexpr EventOf<DepthUpdatePayload> depth_update{{"depth-update", latest_only}};
// Trades are rows: the table shows kTradeRows, and one more keeps the up/down
// colour of the oldest shown row right. They ride with the next depth update,
// or wait at most one depth tick: a script per trade would repaint the window
// at its full frame rate.
inline constexpr EventOf<TradeUpdatePayload> trade_update{
    {"trade-update", {.keep_last = kTradeRows + 1, .deferred = true}}};
inline constexpr EventOf<CompanyInfoPayload> company_info{{"company-info", latest_only}};
inline constexpr EventOf<ConnectionStatusPayload> connection_status{{"connection-status", latest_only}};
inline constexpr EventOf<LuldUpdatePayload> luld_update{{"luld-update", latest_only}};
inline constexpr EventOf<LuldConnectionStatusPayload> luld_connection_status{{"luld-connection-status", every_one}};
inline constexpr EventOf<FeedHealthPayload> feed_health{{"feed-health", latest_only}};
inline constexpr EventOf<tarnwick::RecorderStatus> recording_status{{"recording-status", every_one}};
inline constexpr EventOf<ScreenReaderStatusPayload> screen_reader_status{{"screen-reader-status", every_one}};

// Who holds the inside, once a second while the panel is open.
inline constexpr EventOf<InsidePayload> inside_update{{"inside-update", latest_only}};

inline constexpr std::array<Event, 10> all{
    depth_update,           trade_update, company_info,     connection_status,    luld_update,
    luld_connection_status, feed_health,  recording_status, screen_reader_status, inside_update};

// The event queue's limits, from the table.
EventLimits queue_limits();

}  // namespace tarnwick_gui::events
