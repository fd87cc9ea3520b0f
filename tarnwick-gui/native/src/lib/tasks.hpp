#pragma once
// The four tasks of one relay connection. Each drains one of the client's
// channels until the connection's shutdown signal turns true or its channel
// closes, and turns the records into application state and page events.
//
// Every task waits on its sources at once and, when several are ready, takes
// the shutdown signal first, then the records; the depth task takes waiting
// records before a due tick, so a burst is applied whole before it is shown.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "channel.hpp"
#include "feed_health.hpp"
#include "host/app_handle.hpp"
#include "inside.hpp"
#include "relay_channels.hpp"
#include "trade_tape.hpp"
#include "watch.hpp"

namespace tarnwick_gui {

struct AppState;

// Applies the book changes, all that are waiting before each tick (and
// earlier whenever a batch has come), and emits "depth-update" on the grid of
// events::kDepthTick; when the channel closes it marks the state disconnected
// and emits "connection-status" false. With the feed's health (and the feed-health view
// on) every tick also emits "feed-health", and the window asks for attention
// while the feed is stale, until the warning clears or the task ends.
// The task keeps who holds the inside (inside.hpp) from the book and the
// `prints` the trades task passes on, and emits "inside-update" once a
// second while the view's inside panel is open.
boost::asio::awaitable<void> ws_depth_background(AppHandle app, std::shared_ptr<AppState> state,
                                                 tarnwick::Receiver<tarnwick::DepthUpdate> depth,
                                                 tarnwick::watch::Receiver shutdown,
                                                 std::shared_ptr<const tarnwick::FeedHealth> health = nullptr,
                                                 std::shared_ptr<InsidePrints> prints = nullptr);

// Emits one "trade-update" per trade as it is taken. The page does not get
// it at once: the shell's event queue defers trades until the next batch
// another event starts (a depth update, say) or one depth tick, and keeps the
// newest 201 while they wait. Each trade also goes on `tape`, when there is
// one, and its price to `prints`, for the depth task's inside figures.
boost::asio::awaitable<void> ws_trades_background(AppHandle app, tarnwick::Receiver<tarnwick::TradeUpdate> trades,
                                                  tarnwick::watch::Receiver shutdown,
                                                  std::shared_ptr<TradeTape> tape = nullptr,
                                                  std::shared_ptr<InsidePrints> prints = nullptr);

// Stores the session volume and VWAP for the next depth update; only positive values count.
boost::asio::awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                                    tarnwick::Receiver<tarnwick::RtVolumeUpdate> rt_volume,
                                                    tarnwick::watch::Receiver shutdown);

// Stores each company line and emits "company-info"; an absent one ends the task.
boost::asio::awaitable<void> ws_info_background(AppHandle app, std::shared_ptr<AppState> state,
                                                tarnwick::Receiver<std::optional<tarnwick::CompanyInfo>> info,
                                                tarnwick::watch::Receiver shutdown);

}  // namespace tarnwick_gui
