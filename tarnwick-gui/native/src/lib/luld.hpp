#pragma once
// The LULD band feed: one task keeps a WebSocket to the band service open for
// the connected symbol, subscribes, turns every band message into
// "luld-update" and reports its connection with "luld-connection-status". It
// reconnects 5 seconds after any failure until its stop signal says stop.
// It is independent of the relay connection and touches no shared state.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"
#include "luld_text.hpp"
#include "payloads.hpp"
#include "recorder.hpp"
#include "relay_endpoints.hpp"
#include "watch.hpp"

namespace tarnwick_gui {

struct AppState;

inline constexpr std::chrono::seconds kLuldReconnectDelay = tarnwick::relay_endpoints::kLuldReconnectDelay;

// Starts a band task for the symbol with the configured URL and key; the
// caller has stopped any running one. Returns once the task is started.
boost::asio::awaitable<void> start_luld_task(AppHandle app, std::shared_ptr<AppState> state, std::string symbol);

// Stops the band task, if any, and waits for its end. Logs "LULD WS disconnected" on every call.
boost::asio::awaitable<void> stop_luld_task(std::shared_ptr<AppState> state);

// The set_luld_enabled command: stores the flag; off stops the feed and says
// so, on restarts it for the connected symbol. Holds `connect_lock`
// throughout, so it never interleaves with a connect or a disconnect.
boost::asio::awaitable<void> set_luld_enabled(AppHandle app, std::shared_ptr<AppState> state, bool enabled);

// The task body; returns only when stopped.
// Every band text goes to `recorder` too, when there is one.
boost::asio::awaitable<void> luld_background(AppHandle app, std::string symbol, std::string url,
                                             tarnwick::watch::Receiver stop,
                                             std::shared_ptr<tarnwick::Recorder> recorder = nullptr);

}  // namespace tarnwick_gui
