#include "commands.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "connection.hpp"
#include "luld.hpp"
#include "payloads.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "symbol.hpp"
#include "view_settings.hpp"

namespace asio = boost::asio;

namespace tarnwick_gui {
namespace {

constexpr std::size_t kMinDepth = 10;

// Dispatch hands a command that needs the state only once it is registered,
// so a missing or foreign state is a wiring bug.
std::shared_ptr<AppState> app_state(const Invocation& inv) {
  auto state = inv.state.get<AppState>();
  if (!state) throw std::logic_error("the registered state is not the application's");
  return state;
}

CommandResult null_result() { return Json(nullptr); }

std::size_t clamped_depth(const nlohmann::json& arg) {
  return std::max<std::size_t>(arg.get<std::size_t>(), kMinDepth);
}

asio::awaitable<CommandResult> connect(Invocation inv) {
  auto state = app_state(inv);
  std::string symbol = clean_symbol(inv.args["symbol"].get<std::string>());
  if (symbol.empty()) co_return tarnwick::Error{"Symbol cannot be empty"};
  std::size_t depth = clamped_depth(inv.args["depth"]);
  co_await state->depth.set(depth);
  co_await connect_inner(inv.app, state, std::move(symbol));
  co_return null_result();
}

asio::awaitable<CommandResult> disconnect(Invocation inv) {
  auto state = app_state(inv);
  co_await disconnect_and_announce(inv.app, state);
  co_return null_result();
}

asio::awaitable<CommandResult> set_depth(Invocation inv) {
  auto state = app_state(inv);
  std::size_t depth = clamped_depth(inv.args["depth"]);
  co_await state->depth.set(depth);
  // Raised after the store, so the tick that sees the flag reads the new depth.
  state->depth_changed.store(true);
  co_return null_result();
}

asio::awaitable<CommandResult> set_stats_visible(Invocation inv) {
  auto state = app_state(inv);
  bool visible = inv.args["visible"].get<bool>();
  co_await state->stats_visible.set(visible);
  co_return null_result();
}

asio::awaitable<CommandResult> set_always_on_top(Invocation inv) {
  auto state = app_state(inv);
  bool enabled = inv.args["enabled"].get<bool>();
  // Stored only once the window has taken it, so get_state reports what the
  // window does. The lock is held across the change: two calls in a row end
  // with the value of the one applied last.
  auto on_top = co_await state->always_on_top.lock();
  if (!inv.window) co_return tarnwick::Error{"the window is closed"};
  auto applied = co_await inv.window->set_always_on_top(enabled);
  if (!applied) co_return tarnwick::Error{applied.error()};
  *on_top = enabled;
  co_return null_result();
}

asio::awaitable<CommandResult> set_luld_enabled_command(Invocation inv) {
  auto state = app_state(inv);
  bool enabled = inv.args["enabled"].get<bool>();
  co_await tarnwick_gui::set_luld_enabled(inv.app, state, enabled);
  co_return null_result();
}

asio::awaitable<CommandResult> get_state(Invocation inv) {
  auto state = app_state(inv);
  StatePayload payload = co_await state_payload(*state);
  co_return to_json(payload);
}

asio::awaitable<CommandResult> get_settings(Invocation inv) {
  auto state = app_state(inv);
  SettingsPayload payload;
  {
    auto settings = co_await state->settings.lock();
    payload.remote = settings->remote;
    payload.api_key = settings->api_key.value_or("");
    payload.luld_ws_url = settings->luld_ws_url;
  }
  co_return to_json(payload);
}

asio::awaitable<CommandResult> save_settings_command(Invocation inv) {
  auto state = app_state(inv);
  std::string api_key = inv.args["apiKey"].get<std::string>();
  {
    auto settings = co_await state->settings.lock();
    settings->remote = inv.args["remote"].get<std::string>();
    settings->api_key = api_key.empty() ? std::nullopt : std::optional<std::string>(std::move(api_key));
    settings->luld_ws_url = inv.args["luldWsUrl"].get<std::string>();
  }
  {
    // Held through the write, so a concurrent reader sees the values once they are on disk.
    auto settings = co_await state->settings.lock();
    const AppSettings current = *settings;
    auto saved = tarnwick_gui::save_settings(config_path(), current);
    if (!saved) co_return tarnwick::Error{saved.error()};
  }
  // The file is every window's: each connected window connects again with it.
  for (const AppHandle& window : inv.app.windows()) {
    auto window_state = window.state<AppState>();
    if (window_state) co_await reconnect_after_save(window, std::move(window_state));
  }
  co_return null_result();
}

asio::awaitable<CommandResult> get_view_settings(Invocation inv) {
  auto state = app_state(inv);
  const ViewSettings view = co_await state->view.get();
  const bool chart = co_await state->chart_open.get();
  const int zoom_percent = co_await state->zoom_percent.get();
  const ViewSettingsPayload payload{
      .feed_health = view.feed_health,
      .stale_after_ms = view.stale_after_ms,
      .record = view.record,
      .recording = state->recorder->status(),
      .chart = chart,
      .chart_width = kChartPaneWidth,
      .zoom_percent = zoom_percent,
      .high_contrast = view.high_contrast,
      .large_size = view.large_size,
      .large_size_median = view.large_size_median,
      .large_print = view.large_print,
      .min_print = view.min_print,
      .mm_focus = view.mm_focus,
      .mm_marks = view.mm_marks,
      .inside_panel = view.inside_panel,
  };
  co_return to_json(payload);
}

// What a view change does beyond the file and the state (the window, the
// recorder); told whether the settings changed.
using ApplyView = std::function<asio::awaitable<tarnwick::Status>(bool changed)>;

// Changes the view settings in turn with every other view change: the file is
// written with `change` applied, only then does the state keep the values,
// and then `apply` runs, all before the next change starts, so the file, the
// state and the window end at the same values. A file that cannot be written
// leaves all of them as they were. The view lock is free while the file is
// written (the depth task takes it every tick); a reader sees the values once
// they are on disk. Settings that `change` leaves as they were are written
// again only with `rewrite`. True when they changed.
asio::awaitable<tarnwick::Result<bool>> change_view(AppState& state, const std::function<void(ViewSettings&)>& change,
                                                    bool rewrite = false, const ApplyView& apply = nullptr) {
  auto turn = co_await state.view_file.turn();
  ViewSettings changed = co_await state.view.get();
  const ViewSettings before = changed;
  change(changed);
  const bool differs = !(changed == before);
  if (differs || rewrite) {
    auto saved = co_await state.view_file.write(changed);
    if (!saved) co_return tarnwick::Error{saved.error()};
    co_await state.view.set(std::move(changed));
  }
  if (apply) {
    auto applying = apply(differs);
    auto applied = co_await std::move(applying);
    if (!applied) co_return tarnwick::Error{applied.error()};
  }
  co_return differs;
}

// The threshold comes as typed, so that whatever the field holds gets the one rule's text.
asio::awaitable<CommandResult> save_view_settings_command(Invocation inv) {
  auto state = app_state(inv);
  const auto stale_after_ms = parse_stale_after_ms(inv.args["staleAfterMs"].get<std::string>());
  if (!stale_after_ms) co_return tarnwick::Error{stale_after_ms.error()};
  const bool feed_health = inv.args["feedHealth"].get<bool>();
  const std::function<void(ViewSettings&)> change = [&](ViewSettings& v) {
    v.stale_after_ms = stale_after_ms.value();
    v.feed_health = feed_health;
  };
  auto saved = co_await change_view(*state, change, /*rewrite=*/true);
  if (!saved) co_return tarnwick::Error{saved.error()};
  co_return null_result();
}

// Ctrl+R and the dialog's check box: saved with the view settings, then
// switched in the same turn; a file that cannot be saved leaves both as they were.
asio::awaitable<CommandResult> set_recording(Invocation inv) {
  auto state = app_state(inv);
  const bool on = inv.args["enabled"].get<bool>();
  const std::function<void(ViewSettings&)> change = [on](ViewSettings& v) { v.record = on; };
  // The setting is every window's, so every window's recorder follows it.
  const ApplyView switch_recorder = [&inv, on](bool) -> asio::awaitable<tarnwick::Status> {
    for (const AppHandle& window : inv.app.windows())
      if (auto window_state = window.state<AppState>()) window_state->recorder->set_enabled(on);
    co_return tarnwick::Ok{};
  };
  auto saved = co_await change_view(*state, change, /*rewrite=*/true, switch_recorder);
  if (!saved) co_return tarnwick::Error{saved.error()};
  co_return to_json(state->recorder->status());
}

// Ctrl+G: saved with the view settings, then the window grows or shrinks by
// the pane, so the ladder keeps its width. Asking for the state it is in
// changes nothing.
asio::awaitable<CommandResult> set_chart_open(Invocation inv) {
  auto state = app_state(inv);
  const bool open = inv.args["open"].get<bool>();
  const std::function<void(ViewSettings&)> change = [open](ViewSettings& v) { v.chart = open; };
  // Judged by this window's pane: another window may have saved the setting already.
  const ApplyView widen_window = [&inv, &state, open](bool) -> asio::awaitable<tarnwick::Status> {
    auto chart = co_await state->chart_open.lock();
    if (*chart == open) co_return tarnwick::Ok{};
    if (inv.window) {
      auto widened = co_await inv.window->widen(open ? kChartPaneWidth : -kChartPaneWidth);
      if (!widened) co_return widened;
    }
    *chart = open;
    co_return tarnwick::Ok{};
  };
  auto changed = co_await change_view(*state, change, /*rewrite=*/false, widen_window);
  if (!changed) co_return tarnwick::Error{changed.error()};
  const ChartOpenPayload payload{.chart = open, .chart_width = kChartPaneWidth};
  co_return to_json(payload);
}

// Ctrl + wheel, Ctrl+0 and the dialog's selector: saved with the view
// settings, then the page zooms and the window follows, in the same turn.
asio::awaitable<CommandResult> set_zoom(Invocation inv) {
  auto state = app_state(inv);
  // However large, a level past the range gets the range's rule.
  const auto asked = std::min<std::uint64_t>(inv.args["percent"].get<std::uint64_t>(), kMaxZoomPercent + 1);
  const int zoom = static_cast<int>(asked);
  if (auto checked = check_zoom_percent(zoom); !checked) co_return tarnwick::Error{checked.error()};
  const std::function<void(ViewSettings&)> change = [zoom](ViewSettings& v) { v.zoom_percent = zoom; };
  const ApplyView zoom_window = [&inv, &state, zoom](bool) -> asio::awaitable<tarnwick::Status> {
    if (!inv.window) co_return tarnwick::Ok{};
    auto zoomed = co_await inv.window->set_zoom(zoom / 100.0);
    if (zoomed) co_await state->zoom_percent.set(zoom);
    co_return zoomed;
  };
  auto saved = co_await change_view(*state, change, /*rewrite=*/false, zoom_window);
  if (!saved) co_return tarnwick::Error{saved.error()};
  const ZoomPayload payload{.zoom_percent = zoom};
  co_return to_json(payload);
}

// The dialog's "High contrast": saved with the view settings; the page
// switches its colours.
asio::awaitable<CommandResult> set_high_contrast(Invocation inv) {
  auto state = app_state(inv);
  const bool on = inv.args["enabled"].get<bool>();
  const std::function<void(ViewSettings&)> change = [on](ViewSettings& v) { v.high_contrast = on; };
  auto saved = co_await change_view(*state, change);
  if (!saved) co_return tarnwick::Error{saved.error()};
  const HighContrastPayload payload{.high_contrast = on};
  co_return to_json(payload);
}

// The Preferences dialog's montage group, as typed: every threshold gets its
// rule's text, and a refusal changes none of them.
asio::awaitable<CommandResult> save_montage(Invocation inv) {
  auto state = app_state(inv);
  const auto large_size = parse_montage_shares("large_size", inv.args["largeSize"].get<std::string>());
  if (!large_size) co_return tarnwick::Error{large_size.error()};
  const auto median = parse_large_size_median(inv.args["largeSizeMedian"].get<std::string>());
  if (!median) co_return tarnwick::Error{median.error()};
  const auto large_print = parse_montage_shares("large_print", inv.args["largePrint"].get<std::string>());
  if (!large_print) co_return tarnwick::Error{large_print.error()};
  const auto min_print = parse_montage_shares("min_print", inv.args["minPrint"].get<std::string>());
  if (!min_print) co_return tarnwick::Error{min_print.error()};
  const bool focus = inv.args["focus"].get<bool>();
  const std::function<void(ViewSettings&)> change = [&](ViewSettings& v) {
    v.large_size = large_size.value();
    v.large_size_median = median.value();
    v.large_print = large_print.value();
    v.min_print = min_print.value();
    v.mm_focus = focus;
  };
  auto saved = co_await change_view(*state, change);
  if (!saved) co_return tarnwick::Error{saved.error()};
  co_return null_result();
}

// A click on an exchange cell: the symbol's marks as the page now has them
// (none removes the symbol's entry).
asio::awaitable<CommandResult> set_focus_marks(Invocation inv) {
  auto state = app_state(inv);
  const std::string symbol = clean_symbol(inv.args["symbol"].get<std::string>());
  if (symbol.empty()) co_return tarnwick::Error{"marks need a symbol"};
  auto marks = parse_focus_marks(inv.args["marks"].get<std::string>());
  if (!marks) co_return tarnwick::Error{marks.error()};
  const std::function<void(ViewSettings&)> change = [&](ViewSettings& v) {
    if (marks.value().empty())
      v.mm_marks.erase(symbol);
    else
      v.mm_marks[symbol] = marks.value();
  };
  auto saved = co_await change_view(*state, change);
  if (!saved) co_return tarnwick::Error{saved.error()};
  co_return null_result();
}

// Ctrl+I and the dialog's check box: the depth task sends the panel's
// figures while it is open.
asio::awaitable<CommandResult> set_inside_panel(Invocation inv) {
  auto state = app_state(inv);
  const bool open = inv.args["open"].get<bool>();
  const std::function<void(ViewSettings&)> change = [open](ViewSettings& v) { v.inside_panel = open; };
  auto saved = co_await change_view(*state, change);
  if (!saved) co_return tarnwick::Error{saved.error()};
  const InsidePanelPayload payload{.inside_panel = open};
  co_return to_json(payload);
}

// Ctrl+E: the trades since the connect as CSV in the Downloads folder. The
// tape goes on at once; the file is made on the runtime's blocking thread.
asio::awaitable<CommandResult> export_trades(Invocation inv) {
  auto state = app_state(inv);
  const auto tape = co_await state->tape.get();
  const auto symbol = co_await state->symbol.get();
  const TradeTape::Snapshot trades = tape->snapshot();
  const std::filesystem::path directory = inv.app.downloads_dir();
  std::optional<tarnwick::Result<std::filesystem::path>> written;
  std::function<void()> write = [&] { written = write_trade_export(directory, symbol.value_or(""), trades); };
  co_await inv.app.runtime().run_blocking(std::move(write));
  if (!*written) co_return tarnwick::Error{written->error()};
  const TradeExportPayload payload{
      .path = written->value().string(), .trades = trades.trades(), .dropped = trades.dropped()};
  co_return to_json(payload);
}

// Ctrl+N's twin in the Preferences dialog: one more window, empty and not connected.
asio::awaitable<CommandResult> new_window(Invocation inv) {
  auto opened = inv.app.open_window();
  if (!opened) co_return tarnwick::Error{opened.error()};
  co_return null_result();
}

asio::awaitable<CommandResult> close_window(Invocation inv) {
  if (!inv.window) co_return tarnwick::Error{"the window is closed"};
  auto closed = co_await inv.window->close();
  if (!closed) co_return tarnwick::Error{closed.error()};
  co_return null_result();
}

}  // namespace

CommandTable page_commands() {
  using AT = ArgType;
  CommandTable t;
  t.add("connect", {{{"symbol", AT::text}, {"depth", AT::unsigned_integer}}, true, connect});
  t.add("disconnect", {{}, true, disconnect});
  t.add("set_depth", {{{"depth", AT::unsigned_integer}}, true, set_depth});
  t.add("set_stats_visible", {{{"visible", AT::boolean}}, true, set_stats_visible});
  t.add("set_always_on_top", {{{"enabled", AT::boolean}}, true, set_always_on_top});
  t.add("set_luld_enabled", {{{"enabled", AT::boolean}}, true, set_luld_enabled_command});
  t.add("get_state", {{}, true, get_state});
  t.add("get_settings", {{}, true, get_settings});
  t.add("save_settings",
        {{{"remote", AT::text}, {"apiKey", AT::text}, {"luldWsUrl", AT::text}}, true, save_settings_command});
  t.add("close_window", {{}, false, close_window});
  t.add("get_view_settings", {{}, true, get_view_settings});
  t.add("save_view_settings",
        {{{"staleAfterMs", AT::text}, {"feedHealth", AT::boolean}}, true, save_view_settings_command});
  t.add("set_recording", {{{"enabled", AT::boolean}}, true, set_recording});
  t.add("export_trades", {{}, true, export_trades});
  t.add("set_chart_open", {{{"open", AT::boolean}}, true, set_chart_open});
  t.add("set_zoom", {{{"percent", AT::unsigned_integer}}, true, set_zoom});
  t.add("set_high_contrast", {{{"enabled", AT::boolean}}, true, set_high_contrast});
  t.add("save_montage", {{{"largeSize", AT::text},
                          {"largeSizeMedian", AT::text},
                          {"largePrint", AT::text},
                          {"minPrint", AT::text},
                          {"focus", AT::boolean}},
                         true,
                         save_montage});
  t.add("set_focus_marks", {{{"symbol", AT::text}, {"marks", AT::text}}, true, set_focus_marks});
  t.add("set_inside_panel", {{{"open", AT::boolean}}, true, set_inside_panel});
  t.add("new_window", {{}, false, new_window});
  return t;
}

}  // namespace tarnwick_gui
