#include "tasks.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events.hpp"
#include "feed_readout.hpp"
#include "log.hpp"
#include "payloads.hpp"
#include "relay_channels.hpp"
#include "state.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace tarnwick_gui {
namespace {

using Clock = std::chrono::steady_clock;

// A tick taken later than this after it was due skips the ticks missed meanwhile.
constexpr std::chrono::milliseconds kTickSlack{5};

// Changes that wake the depth task before its tick: a quarter of the depth
// channel, so the relay client does not wait for room meanwhile.
constexpr std::size_t kDepthWakeBatch = tarnwick::kDepthCapacity / 4;

// The loop of the three simple tasks: the signal before the channel, each
// record handed to `handle` (which returns false to end the task), the task
// ending when the channel closes.
template <class T, class Handle>
asio::awaitable<void> drain(tarnwick::Receiver<T>& rx, tarnwick::watch::InputTaskStop& shutdown, Handle handle) {
  for (;;) {
    if (shutdown.stop_requested()) co_return;
    if (auto record = rx.try_recv()) {
      T value = std::move(*record);
      const bool go_on = co_await handle(value);
      if (!go_on) co_return;
      continue;
    }
    if (rx.is_closed()) co_return;
    auto ready = rx.wait_ready();
    co_await shutdown.race(std::move(ready));
  }
}

// Aggregation and best prices under one book lock, the statistics under a later one.
asio::awaitable<void> emit_depth_update(const AppHandle& app, AppState& state) {
  DepthUpdatePayload payload;
  const std::size_t depth = co_await state.depth.get();
  {
    auto book = co_await state.book.lock();
    fill_from_book(payload, *book, depth);
  }
  {
    auto metrics = co_await state.metrics.lock();
    const tarnwick::OrderFlowMetrics m = metrics->update(payload.bids, payload.asks, payload.best_bid);
    payload.pressure = m.pressure;
    payload.pressure_z = m.pressure_z;
    payload.cumulative_delta = m.cumulative_delta;
    payload.upticks = m.upticks;
    payload.downticks = m.downticks;
  }
  payload.total_volume = co_await state.total_volume.get();
  payload.vwap = co_await state.vwap.get();
  app.emit(events::depth_update(payload), to_json(payload));
}

// The window's urgency hint as the stale warning wants it; a task that ends
// with it raised takes it down.
class Attention {
 public:
  explicit Attention(AppHandle app) : app_(std::move(app)) {}
  Attention(const Attention&) = delete;
  Attention& operator=(const Attention&) = delete;
  ~Attention() { want(false); }

  void want(bool urgent) {
    if (urgent == raised_) return;
    raised_ = urgent;
    if (auto window = app_.window()) window->set_urgency_hint(urgent);
  }

 private:
  AppHandle app_;
  bool raised_ = false;
};

// The readout for this tick, when it shows differently from the one the page
// has (`sent`), and the urgency hint that goes with it; nothing while the
// feed-health view is off.
asio::awaitable<void> report_feed_health(const AppHandle& app, AppState& state, FeedReadout& readout,
                                         std::optional<FeedHealthPayload>& sent, Attention& attention,
                                         Clock::time_point now) {
  const ViewSettings view = co_await state.view.get();
  if (!view.feed_health) {
    attention.want(false);
    sent.reset();
    co_return;
  }
  const FeedHealthPayload figures = readout.take(now);
  attention.want(FeedReadout::is_stale(figures, view.stale_after_ms));
  if (sent && !FeedReadout::shows_differently(figures, *sent, view.stale_after_ms)) co_return;
  sent = figures;
  app.emit(events::feed_health(figures), to_json(figures));
}

// Who holds the inside: the prints passed on since the last look, then this
// tick's sample, under one book lock; once a second, while the panel is open,
// the figures for the page.
constexpr int kInsideEveryTicks = 10;
constexpr std::size_t kInsidePerSide = 5;

void take_prints(InsideTracker& inside, InsidePrints* prints, std::vector<std::pair<double, Clock::time_point>>& buffer,
                 const tarnwick::L2Book& book) {
  if (!prints) return;
  prints->take(buffer);
  for (const auto& [price, at] : buffer) inside.on_print(price, book, at);
}

asio::awaitable<void> report_inside(const AppHandle& app, AppState& state, InsideTracker& inside, InsidePrints* prints,
                                    std::vector<std::pair<double, Clock::time_point>>& buffer, int& ticks,
                                    Clock::time_point now) {
  {
    auto book = co_await state.book.lock();
    take_prints(inside, prints, buffer, *book);
    inside.on_tick(*book, now);
  }
  const ViewSettings view = co_await state.view.get();
  if (!view.inside_panel) {
    ticks = 0;
    co_return;
  }
  // The first tick after the panel opens sends at once.
  if (ticks++ % kInsideEveryTicks != 0) co_return;
  const InsidePayload payload = inside.top(kInsidePerSide, now);
  app.emit(events::inside_update(payload), to_json(payload));
}

asio::awaitable<void> announce_stream_end(const AppHandle& app, AppState& state) {
  tarnwick::log::get("tarnwick_gui")->info("WS depth stream ended");
  co_await state.connected.set(false);
  co_await announce_connection(app, state, false);
}

// The next tick, or a batch of changes before it.
asio::awaitable<void> tick_or_batch(asio::steady_timer& timer, tarnwick::Receiver<tarnwick::DepthUpdate>& depth) {
  auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The book is read only on the tick, so the task wakes before it only for
  // a batch of changes: once per record would cost a thread wake-up each.
  auto ready = depth.wait_ready(kDepthWakeBatch);
  co_await (std::move(tick) || std::move(ready));
}

}  // namespace

asio::awaitable<void> ws_depth_background(AppHandle app, std::shared_ptr<AppState> state,
                                          tarnwick::Receiver<tarnwick::DepthUpdate> depth,
                                          tarnwick::watch::Receiver shutdown_rx,
                                          std::shared_ptr<const tarnwick::FeedHealth> health,
                                          std::shared_ptr<InsidePrints> prints) {
  tarnwick::watch::InputTaskStop shutdown(std::move(shutdown_rx));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point next_tick = Clock::now();  // the first tick is due at once
  bool book_dirty = false;
  std::optional<FeedReadout> readout;
  if (health) readout.emplace(std::move(health));
  std::optional<FeedHealthPayload> readout_sent;
  Attention attention(app);
  InsideTracker inside;
  std::vector<std::pair<double, Clock::time_point>> print_buffer;
  int inside_ticks = 0;

  for (;;) {
    if (shutdown.stop_requested()) {
      tarnwick::log::get("tarnwick_gui")->info("WS depth background task shutting down");
      co_return;
    }
    if (auto update = depth.try_recv()) {
      auto book = co_await state->book.lock();
      // Prints before the changes that follow them, so a market maker hit
      // at the inside is watched before it comes back.
      const auto arrived = Clock::now();
      take_prints(inside, prints.get(), print_buffer, *book);
      inside.on_change(*update, *book, arrived);
      book->apply_update(*update);
      // What else is waiting goes in under the same lock; no more than was
      // waiting, so a feed that keeps sending cannot hold the loop here.
      for (std::size_t waiting = depth.size(); waiting > 0; --waiting) {
        auto next = depth.try_recv();
        if (!next) break;
        inside.on_change(*next, *book, arrived);
        book->apply_update(*next);
      }
      book_dirty = true;
      continue;
    }
    if (depth.is_closed()) {
      co_await announce_stream_end(app, *state);
      co_return;
    }
    const auto now = Clock::now();
    if (now >= next_tick) {
      // Every tick clears the flag, so a raise is seen by exactly one tick.
      const bool depth_changed = state->depth_changed.exchange(false);
      if (depth_changed || book_dirty) {
        co_await emit_depth_update(app, *state);
        book_dirty = false;
      }
      if (readout) co_await report_feed_health(app, *state, *readout, readout_sent, attention, now);
      co_await report_inside(app, *state, inside, prints.get(), print_buffer, inside_ticks, now);
      const auto late = now - next_tick;
      if (late > kTickSlack) {
        next_tick += events::kDepthTick * (late / events::kDepthTick + 1);  // the next grid point after now
      } else {
        next_tick += events::kDepthTick;
      }
      continue;
    }
    timer.expires_at(next_tick);
    auto waiting = tick_or_batch(timer, depth);
    co_await shutdown.race(std::move(waiting));
  }
}

asio::awaitable<void> ws_trades_background(AppHandle app, tarnwick::Receiver<tarnwick::TradeUpdate> trades,
                                           tarnwick::watch::Receiver shutdown_rx, std::shared_ptr<TradeTape> tape,
                                           std::shared_ptr<InsidePrints> prints) {
  tarnwick::watch::InputTaskStop shutdown(std::move(shutdown_rx));
  auto handle = [&app, &tape, &prints](const tarnwick::TradeUpdate& trade) -> asio::awaitable<bool> {
    if (tape) tape->add(trade);
    if (prints) prints->add(trade.price, Clock::now());
    const TradeUpdatePayload payload = TradeUpdatePayload::from(trade);
    app.emit(events::trade_update(payload), to_json(payload));
    co_return true;
  };
  co_await drain(trades, shutdown, handle);
}

asio::awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                             tarnwick::Receiver<tarnwick::RtVolumeUpdate> rt_volume,
                                             tarnwick::watch::Receiver shutdown_rx) {
  tarnwick::watch::InputTaskStop shutdown(std::move(shutdown_rx));
  auto handle = [&state](const tarnwick::RtVolumeUpdate& update) -> asio::awaitable<bool> {
    // "> 0" is false for NaN too, so a NaN is never stored.
    if (update.total_volume > 0) co_await state->total_volume.set(update.total_volume);
    if (update.vwap > 0) co_await state->vwap.set(update.vwap);
    co_return true;
  };
  co_await drain(rt_volume, shutdown, handle);
}

asio::awaitable<void> ws_info_background(AppHandle app, std::shared_ptr<AppState> state,
                                         tarnwick::Receiver<std::optional<tarnwick::CompanyInfo>> info,
                                         tarnwick::watch::Receiver shutdown_rx) {
  tarnwick::watch::InputTaskStop shutdown(std::move(shutdown_rx));
  auto handle = [&app, &state](const std::optional<tarnwick::CompanyInfo>& triple) -> asio::awaitable<bool> {
    if (!triple) co_return false;
    std::optional<CompanyInfoPayload> payload =
        CompanyInfoPayload{triple->long_name, triple->industry, triple->category};
    co_await state->company_info.set(payload);
    app.emit(events::company_info(*payload), to_json(*payload));
    co_return true;
  };
  co_await drain(info, shutdown, handle);
}

}  // namespace tarnwick_gui
