#pragma once
// A window's application state, created by its setup hook and shared by
// reference counting between command handlers and background tasks. Each
// window has its own; what all windows share (the connection settings, the
// view settings and the view file's writer) is one `SharedState` that each
// window's state refers to.
//
// Every field has its own asynchronous lock; code takes one at a time, except
// that a connect holds `connect_lock` throughout and takes the others inside
// it, and `get_state` takes its seven in the order the fields are declared
// here (symbol, connected, depth, ibkr_rows, company_info, stats_visible,
// always_on_top). Anything else needing several of those takes them in that
// order too. `depth_changed` is a lock-free flag.
//
// The locks belong to the runtime's execution context: the state must go
// before the runtime does (the shell drops it first).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "book.hpp"
#include "host/app_handle.hpp"
#include "host/async_mutex.hpp"
#include "host/runtime.hpp"
#include "metrics.hpp"
#include "payloads.hpp"
#include "recorder.hpp"
#include "relay_connection.hpp"
#include "settings.hpp"
#include "startup.hpp"
#include "trade_tape.hpp"
#include "view_file.hpp"
#include "view_settings.hpp"

namespace tarnwick_gui {

// What every window's state refers to: one file each, so one value and one writer.
struct SharedState {
  SharedState(const boost::asio::any_io_executor& ex, const StartupParams& params);

  Guarded<AppSettings> settings;
  Guarded<ViewSettings> view;
  ViewFile view_file;
};

struct AppState {
  // `shared` made from the same parameters when none is given (the first window).
  AppState(const boost::asio::any_io_executor& ex, const StartupParams& params,
           std::shared_ptr<SharedState> shared = nullptr);

  Guarded<std::optional<std::string>> symbol;
  Guarded<bool> connected;
  Guarded<std::size_t> depth;  // levels per side; commands never store less than 10
  Guarded<std::int32_t> ibkr_rows;
  Guarded<std::optional<CompanyInfoPayload>> company_info;
  Guarded<bool> stats_visible;
  Guarded<bool> always_on_top;

  std::shared_ptr<SharedState> shared;
  Guarded<AppSettings>& settings;  // shared by every window
  Guarded<tarnwick::MetricsTracker> metrics;
  Guarded<tarnwick::L2Book> book;
  Guarded<double> total_volume;
  Guarded<double> vwap;
  Guarded<bool> luld_enabled;
  // The program's own preferences (tarnwick-gui-view.json), shared by every window.
  Guarded<ViewSettings>& view;
  // Orders every change of `view` and writes the file, outside `view`'s lock.
  ViewFile& view_file;
  // This window's chart pane and zoom, which the view settings keep for the
  // next start: each window opens and zooms on its own.
  Guarded<bool> chart_open;
  Guarded<int> zoom_percent;
  // Thread-safe on its own; the relay and LULD clients of each connection share it.
  std::shared_ptr<tarnwick::Recorder> recorder;
  // The trades received since the connect, for the export; replaced on each connect.
  Guarded<std::shared_ptr<TradeTape>> tape;

  // What runs for the connected symbol: the relay client's signal, the four
  // tasks and the LULD feed. Changed only under `connect_lock`.
  Guarded<RelayConnection> connection;

  AsyncMutex connect_lock;  // held for the whole of a connect
  // Raised when the depth setting changes so the next tick re-sends the ladder.
  std::atomic<bool> depth_changed{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
};

// Creates the state from the start-up parameters and registers it with the
// shell; a state registered before stays and the new one is dropped. A later
// window's state shares `shared` with the first one's (null for the first).
// The state registered, or null.
std::shared_ptr<AppState> create_state(const AppHandle& app, const StartupParams& params,
                                       std::shared_ptr<SharedState> shared = nullptr);

// The page's view of the state, taken under the seven locks in their order.
boost::asio::awaitable<StatePayload> state_payload(AppState& state);

// Emits "connection-status" with the symbol and the rows as the state has them.
boost::asio::awaitable<void> announce_connection(const AppHandle& app, AppState& state, bool connected);

}  // namespace tarnwick_gui
