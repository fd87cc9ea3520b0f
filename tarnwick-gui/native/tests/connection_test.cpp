// One symbol's connection on a recording host: the four connection tasks fed
// through real channels, and connect/disconnect through the product's
// command table against the relay simulator on loopback.

#include "connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../../../tarnwick/tests/test_ca.hpp"
#include "../../../tarnwick/tests/test_support.hpp"
#include "../../../tarnwick/tests/tls_test_support.hpp"
#include "helpers/session.hpp"
#include "log.hpp"
#include "luld.hpp"
#include "quic_relay.hpp"
#include "relay_channels.hpp"
#include "relay_sim.hpp"
#include "state.hpp"
#include "symbol.hpp"
#include "tasks.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarnwick::testing::eventually;
using tarnwick_gui::AppHandle;
using tarnwick_gui::AppState;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sim = tarnwick::relay_sim;

// Runs `body` on the application's runtime and waits for it (at most 10 s).
void on_runtime(const AppHandle& app, const std::function<asio::awaitable<void>()>& body) {
  auto task = app.spawn(body());
  ASSERT_TRUE(eventually([&] { return task.finished(); }, 10s)) << "the task did not finish";
}

// A simulator's options with a free port on loopback.
sim::Options on_loopback() {
  sim::Options opts;
  opts.host = "127.0.0.1";
  opts.port = 0;
  return opts;
}

tarnwick::DepthUpdate row(std::int32_t position, tarnwick::Side side, double price, std::int64_t size) {
  tarnwick::DepthUpdate u;
  u.position = position;
  u.side = side;
  u.operation = tarnwick::DepthOperation::Insert;
  u.price = price;
  u.size = size;
  u.exchange = "NSDQ";
  return u;
}

// True once the relay has the subscription of `symbol` (when given) and every
// other connection it accepted has ended.
bool only_subscription_left(const std::vector<sim::Event>& evs, const std::optional<std::string>& symbol) {
  std::size_t live = 0;
  for (const auto& e : evs)
    if (symbol && e.kind == sim::Event::Kind::Text && e.data.find("\"" + *symbol + "\"") != std::string::npos)
      live = e.connection;
  if (symbol && live == 0) return false;
  for (const auto& a : evs) {
    if (a.kind != sim::Event::Kind::Accepted || a.connection == live) continue;
    bool ended = false;
    for (const auto& e : evs) ended = ended || (e.kind == sim::Event::Kind::Ended && e.connection == a.connection);
    if (!ended) return false;
  }
  return true;
}

class ConnectionTest : public tarnwick_gui::testing::SessionTest {
 protected:
  void TearDown() override {
    tarnwick_gui::set_relay_client_options({});
    SessionTest::TearDown();
  }

  // The session with the product's state; whatever `drive` left running
  // stops before the window goes.
  void run_session(const std::function<void(const AppHandle&)>& drive) {
    SessionTest::run_session(true, [&](const AppHandle& app) {
      drive(app);
      EXPECT_EQ(call("disconnect"), "null");
    });
  }

  // The relay simulator with its market at `rate` messages a second; the
  // session's settings point at it. Null (and the test failed) when it did not start.
  std::unique_ptr<sim::BackgroundServer> start_relay(double rate) {
    sim::Options opts = on_loopback();
    opts.market.rate = rate;
    auto relay = std::make_unique<sim::BackgroundServer>(opts);
    const auto started = relay->start();
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    if (!started.ok()) return nullptr;
    params_.settings.remote = relay->url(sim::kRelayPath);
    return relay;
  }

  std::string call(const std::string& name, const std::string& args = "{}") {
    auto r = host().call(name, json::parse(args), 20s);
    return r.ok() ? r.value() : "error: " + r.error();
  }

  // How many events of that name the page has been sent, and their payloads.
  int count(const std::string& event) { return static_cast<int>(host().count(event)); }
  json events(const std::string& event) { return host().payloads(event); }

  // The window's title as the application last set it.
  std::string title() {
    const json last = host().last_window_call("set_title");
    return last.is_string() ? last.get<std::string>() : tarnwick_gui::product_name;
  }
};

TEST(CleanSymbol, TrimsUnicodeSpaceAndUpperCasesByUnicodeRules) {
  struct Case {
    const char* typed;
    const char* clean;
  } cases[] = {
      {"  msft ", "MSFT"},
      {"\xc2\xa0"
       "aapl\xe3\x80\x80",
       "AAPL"},                                    // no-break and ideographic spaces
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},  // été
      {"stra\xc3\x9f"
       "e",
       "STRASSE"},
      {" \t\xe2\x80\x83 ", ""},
      {"a\xff b ", "A\xff B"},  // not UTF-8: ASCII letters only, bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(tarnwick_gui::clean_symbol(c.typed), c.clean) << c.typed;
}

TEST_F(ConnectionTest, TasksTurnRecordsIntoStateAndEvents) {
  run_session([&](const AppHandle& app) {
    auto state = app.state<AppState>();
    const auto ex = app.runtime().executor();
    auto [senders, receivers] = tarnwick::make_relay_channels(ex);
    auto [shutdown_tx, shutdown_rx] = tarnwick::watch::channel(ex, false);
    on_runtime(app, [&]() -> asio::awaitable<void> {
      std::optional<std::string> symbol = "ABC";
      co_await state->symbol.set(symbol);
      co_await state->total_volume.set(100.0);
    });

    auto depth_task =
        app.spawn(tarnwick_gui::ws_depth_background(app, state, std::move(receivers.depth), shutdown_rx.clone()));
    auto trades_task =
        app.spawn(tarnwick_gui::ws_trades_background(app, std::move(receivers.trade), shutdown_rx.clone()));
    auto rtvolume_task =
        app.spawn(tarnwick_gui::ws_rtvolume_background(state, std::move(receivers.rt_volume), shutdown_rx.clone()));
    auto info_task =
        app.spawn(tarnwick_gui::ws_info_background(app, state, std::move(receivers.company_info), shutdown_rx.clone()));

    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(count("depth-update"), 0) << "nothing before the first change";

    // 500 changes land while the book is held, so they are all waiting when
    // the task gets the book: one emission shows them all.
    std::atomic<bool> held{false};
    auto holder = app.spawn([](AppState& s, std::atomic<bool>& flag) -> asio::awaitable<void> {
      auto book = co_await s.book.lock();
      flag = true;
      asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
      co_await timer.async_wait(asio::use_awaitable);
    }(*state, held));
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    for (int i = 0; i < 500; ++i) {
      const bool bid = i % 2 == 0;
      const int position = i % 40;
      auto u = row(position, bid ? tarnwick::Side::Bid : tarnwick::Side::Ask, bid ? 100.0 - position : 101.0 + position,
                   100 + i);
      ASSERT_EQ(senders.depth.try_send(u), tarnwick::TrySend::Sent) << i;
    }
    ASSERT_TRUE(eventually([&] { return count("depth-update") >= 1; }, 3s));
    std::this_thread::sleep_for(400ms);
    json depth = events("depth-update");
    ASSERT_EQ(depth.size(), 1u) << depth.dump();
    EXPECT_EQ(depth[0]["update_count"], 500);
    EXPECT_EQ(depth[0]["bids"].size(), 15u) << "cut to the depth";
    EXPECT_EQ(depth[0]["best_bid"], 100.0);
    EXPECT_EQ(depth[0]["best_ask"], 102.0);
    EXPECT_EQ(depth[0]["spread"], 2.0);
    EXPECT_EQ(depth[0]["total_volume"], 100.0);

    // Session totals: only positive values are stored; they show with the next depth update.
    for (auto v : {tarnwick::RtVolumeUpdate{0.0, 12.5}, tarnwick::RtVolumeUpdate{-1.0, 0.0},
                   tarnwick::RtVolumeUpdate{std::nan(""), std::nan("")}}) {
      ASSERT_EQ(senders.rt_volume.try_send(v), tarnwick::TrySend::Sent);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("depth-update"), 1) << "session totals alone emit nothing";

    // A new depth alone: exactly one update at the next tick, with the new number of levels.
    EXPECT_EQ(call("set_depth", R"({"depth": 25})"), "null");
    ASSERT_TRUE(eventually([&] { return count("depth-update") >= 2; }, 3s));
    std::this_thread::sleep_for(400ms);
    depth = events("depth-update");
    ASSERT_EQ(depth.size(), 2u);
    EXPECT_EQ(depth[1]["bids"].size(), 20u) << "twenty bid levels exist";
    EXPECT_EQ(depth[1]["asks"].size(), 20u);
    EXPECT_EQ(call("set_depth", R"({"depth": 10})"), "null");
    ASSERT_TRUE(eventually([&] { return count("depth-update") >= 3; }, 3s));
    depth = events("depth-update");
    EXPECT_EQ(depth[2]["bids"].size(), 10u);
    EXPECT_EQ(depth[2]["update_count"], 500) << "the book did not change";
    EXPECT_EQ(depth[2]["total_volume"], 100.0);
    EXPECT_EQ(depth[2]["vwap"], 12.5);

    tarnwick::TradeUpdate trade{.time = "09:30:01", .exchange = "", .price = 101.25, .size = 300};
    ASSERT_EQ(senders.trade.try_send(trade), tarnwick::TrySend::Sent);
    ASSERT_TRUE(eventually([&] { return count("trade-update") == 1; }, 3s));
    EXPECT_EQ(events("trade-update"), json::parse(R"([{"time":"09:30:01","price":101.25,"size":300,"exchange":""}])"));

    std::optional<tarnwick::CompanyInfo> info = tarnwick::CompanyInfo{"Abc Corp", "Tech", "Software"};
    ASSERT_EQ(senders.company_info.try_send(info), tarnwick::TrySend::Sent);
    ASSERT_TRUE(eventually([&] { return count("company-info") == 1; }, 3s));
    EXPECT_EQ(events("company-info")[0],
              json::parse(R"({"long_name":"Abc Corp","industry":"Tech","category":"Software"})"));
    EXPECT_EQ(json::parse(call("get_state"))["company_info"], events("company-info")[0]);

    // The client going away: the depth task says so once; the others end quietly.
    on_runtime(app, [&]() -> asio::awaitable<void> { co_await state->connected.set(true); });
    { auto gone = std::move(senders); }
    ASSERT_TRUE(eventually([&] { return count("connection-status") == 1; }, 3s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events("connection-status"), json::parse(R"([{"connected":false,"symbol":"ABC","ibkr_rows":10}])"));
    EXPECT_EQ(count("depth-update"), 3);
    EXPECT_EQ(json::parse(call("get_state"))["connected"], false);
    EXPECT_TRUE(eventually([&] {
      return depth_task.finished() && trades_task.finished() && rtvolume_task.finished() && info_task.finished();
    }));
    EXPECT_EQ(log_->lines_with("WS depth stream ended").size(), 1u);
    EXPECT_TRUE(log_->lines_with("shutting down").empty());
  });
}

TEST_F(ConnectionTest, TasksStopOnTheShutdownSignal) {
  run_session([&](const AppHandle& app) {
    auto state = app.state<AppState>();
    const auto ex = app.runtime().executor();
    auto [senders, receivers] = tarnwick::make_relay_channels(ex);
    auto [shutdown_tx, shutdown_rx] = tarnwick::watch::channel(ex, false);
    auto depth_task =
        app.spawn(tarnwick_gui::ws_depth_background(app, state, std::move(receivers.depth), shutdown_rx.clone()));
    auto trades_task =
        app.spawn(tarnwick_gui::ws_trades_background(app, std::move(receivers.trade), shutdown_rx.clone()));
    shutdown_tx.send(false);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(depth_task.finished() || trades_task.finished()) << "a change to false is ignored";
    shutdown_tx.send(true);
    EXPECT_TRUE(eventually([&] { return depth_task.finished() && trades_task.finished(); }));
    EXPECT_EQ(log_->lines_with("WS depth background task shutting down").size(), 1u);
    EXPECT_EQ(count("connection-status"), 0);
  });
}

TEST_F(ConnectionTest, ConnectAndDisconnectAgainstTheRelay) {
  const auto relay = start_relay(200);
  ASSERT_TRUE(relay);

  run_session([&](const AppHandle& app) {
    auto state = app.state<AppState>();
    EXPECT_EQ(call("disconnect"), "null") << "also while disconnected";
    ASSERT_TRUE(eventually([&] { return count("connection-status") == 1; }));
    EXPECT_EQ(events("connection-status"), json::parse(R"([{"connected":false,"symbol":null,"ibkr_rows":10}])"));

    EXPECT_EQ(call("connect", R"({"symbol": "  ", "depth": 40})"), "error: Symbol cannot be empty");
    EXPECT_EQ(json::parse(call("get_state"))["depth"], 15) << "nothing changed";

    EXPECT_EQ(call("connect", R"({"symbol": "aapl", "depth": 3})"), "null");
    ASSERT_TRUE(eventually([&] { return count("connection-status") == 2; }));
    json st = json::parse(call("get_state"));
    EXPECT_EQ(st["symbol"], "AAPL");
    EXPECT_EQ(st["depth"], 10);
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(events("connection-status")[1], json::parse(R"({"connected":true,"symbol":"AAPL","ibkr_rows":10})"));
    EXPECT_TRUE(eventually([&] { return title() == "AAPL \xe2\x80\x94 lsL2"; })) << title();

    // The simulator's market reaches the page as throttled depth updates.
    EXPECT_TRUE(relay->wait_for(
        [](const std::vector<sim::Event>& evs) {
          for (const auto& e : evs)
            if (e.kind == sim::Event::Kind::Text && e.data.find("AAPL") != std::string::npos) return true;
          return false;
        },
        5s));
    ASSERT_TRUE(eventually([&] { return count("depth-update") >= 3; }, 10s));
    json last = events("depth-update").back();
    EXPECT_FALSE(last["bids"].empty());
    EXPECT_LE(last["bids"].size(), 10u);
    EXPECT_GT(last["update_count"].get<std::uint64_t>(), 0u);

    // Two connects at once run in turn; the state follows whichever ran last.
    auto first = std::async(std::launch::async, [&] { return call("connect", R"({"symbol": "bbb", "depth": 10})"); });
    auto second = std::async(std::launch::async, [&] { return call("connect", R"({"symbol": "ccc", "depth": 10})"); });
    EXPECT_EQ(first.get(), "null");
    EXPECT_EQ(second.get(), "null");
    ASSERT_TRUE(eventually([&] { return count("connection-status") == 4; }));
    json statuses = events("connection-status");
    st = json::parse(call("get_state"));
    EXPECT_EQ(st["symbol"], statuses[3]["symbol"]);
    EXPECT_EQ(st["connected"], true);
    const std::string winner = st["symbol"];
    EXPECT_TRUE(relay->wait_for([&](const auto& evs) { return only_subscription_left(evs, winner); }, 10s))
        << "only the winner's client stays";
    EXPECT_TRUE(eventually([&] { return title() == winner + " \xe2\x80\x94 lsL2"; }));

    // A save while connected reconnects with the saved settings.
    EXPECT_EQ(call("save_settings",
                   json({{"remote", relay->url(sim::kRelayPath)}, {"apiKey", ""}, {"luldWsUrl", ""}}).dump()),
              "null");
    ASSERT_TRUE(eventually([&] { return count("connection-status") == 5; }));
    EXPECT_EQ(events("connection-status")[4]["connected"], true);

    EXPECT_EQ(call("disconnect"), "null");
    ASSERT_TRUE(eventually([&] { return count("connection-status") == 6; }));
    EXPECT_EQ(events("connection-status")[5], json({{"connected", false}, {"symbol", winner}, {"ibkr_rows", 10}}));
    EXPECT_TRUE(eventually([&] { return title() == "lsL2"; }));
    EXPECT_TRUE(relay->wait_for([&](const auto& evs) { return only_subscription_left(evs, std::nullopt); }, 10s))
        << "the client ends on the signal";
    const int updates = count("depth-update");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(count("depth-update"), updates) << "nothing after the disconnect";
    st = json::parse(call("get_state"));
    EXPECT_EQ(st["connected"], false);
    EXPECT_EQ(st["symbol"], winner) << "the symbol stays";

    // A save while disconnected writes the file and connects nothing.
    EXPECT_EQ(call("save_settings",
                   json({{"remote", relay->url(sim::kRelayPath)}, {"apiKey", ""}, {"luldWsUrl", ""}}).dump()),
              "null");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("connection-status"), 6);
    EXPECT_EQ(json::parse(call("get_state"))["connected"], false);
  });
  EXPECT_TRUE(log_->lines_with("ERROR").empty()) << log_->text();
}

TEST_F(ConnectionTest, TransportAndAutoConnect) {
  sim::Options opts = on_loopback();
  sim::BackgroundServer relay(opts);
  ASSERT_TRUE(relay.start().ok());
  sim::QuicOptions qopts;
  qopts.host = "127.0.0.1";
  qopts.port = 0;
  qopts.market.rate = 200;
  sim::BackgroundQuicRelay quic(qopts);
  ASSERT_TRUE(quic.start().ok());
  const fs::path ca = home_ / "relay-ca.pem";
  std::ofstream(ca) << quic.ca_pem();
  tarnwick_gui::RelayClientOptions options;
  options.quic.trust_files = {ca.string()};
  tarnwick_gui::set_relay_client_options(options);
  params_.settings.remote = relay.url(sim::kRelayPath);
  params_.settings.quic_url = quic.url();

  run_session([&](const AppHandle& app) {
    auto state = app.state<AppState>();
    auto set_protocol = [&](std::string protocol) {
      on_runtime(app, [&]() -> asio::awaitable<void> {
        auto settings = co_await state->settings.lock();
        settings->protocol = protocol;
      });
    };
    auto relay_connections = [&] {
      std::size_t n = 0;
      for (const auto& e : relay.events()) n += e.kind == sim::Event::Kind::Accepted;
      return n;
    };

    // Start-up symbols: only one that is not empty once cleaned connects.
    tarnwick_gui::auto_connect(app, std::string("   "));
    tarnwick_gui::auto_connect(app, std::nullopt);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("connection-status"), 0);
    tarnwick_gui::auto_connect(app, std::string("  msft "));
    ASSERT_TRUE(eventually([&] { return count("connection-status") == 1; }));
    EXPECT_EQ(events("connection-status")[0]["symbol"], "MSFT");
    EXPECT_TRUE(eventually([&] { return relay_connections() == 1; }));

    for (const char* protocol : {"QUIC", " quic", "quic "}) {
      set_protocol(protocol);
      const std::size_t before = relay_connections();
      EXPECT_EQ(call("connect", R"({"symbol": "msft", "depth": 10})"), "null");
      EXPECT_TRUE(eventually([&] { return relay_connections() == before + 1; })) << protocol;
    }
    EXPECT_TRUE(log_->lines_with("via QUIC").empty());

    set_protocol("quic");
    EXPECT_EQ(call("connect", R"({"symbol": "ibm", "depth": 10})"), "null");
    EXPECT_EQ(log_->lines_with("L2 GUI: connecting via QUIC to " + quic.url() + " for IBM").size(), 1u) << log_->text();
    EXPECT_TRUE(quic.wait_for(
        [](const std::vector<sim::QuicEvent>& evs) {
          for (const auto& e : evs)
            if (e.kind == sim::QuicEvent::Kind::Line && e.data.find("IBM") != std::string::npos) return true;
          return false;
        },
        10s));
    const int before = count("depth-update");
    EXPECT_TRUE(eventually([&] { return count("depth-update") >= before + 2; }, 10s)) << "the market over QUIC";
    EXPECT_EQ(events("depth-update").back()["bids"].empty(), false);

    // A key pasted into the QUIC URL reaches no log line.
    on_runtime(app, [&]() -> asio::awaitable<void> {
      auto settings = co_await state->settings.lock();
      settings->quic_url = quic.url() + "?api_key=S3cr3t";
    });
    EXPECT_EQ(call("connect", R"({"symbol": "aapl", "depth": 10})"), "null");
    EXPECT_TRUE(eventually([&] { return !log_->lines_with("L2 QUIC connection error for AAPL").empty(); }, 10s));
    EXPECT_EQ(log_->lines_with("L2 GUI: connecting via QUIC to " + quic.url() + "?api_key=*** for AAPL").size(), 1u)
        << log_->text();
    EXPECT_EQ(log_->text().find("S3cr3t"), std::string::npos) << log_->text();
  });
}

// ---- The LULD band feed

TEST(Luld, SubscribeTextAndBandValues) {
  EXPECT_EQ(tarnwick_gui::luld_subscribe_text("AB\"C\\"), R"({"action":"subscribe","symbol":"AB\"C\\"})");
  struct Case {
    const char* data;
    const char* payload;
  } cases[] = {
      {R"({"symbol":"ABC","limit_up":10.5,"limit_down":9.5,"indicator":"X"})",
       R"({"symbol":"ABC","limit_up":10.5,"limit_down":9.5,"indicator":"X"})"},
      {R"({"symbol":"ABC","limit_up":10.5,"limit_down":9.5})",
       R"({"symbol":"ABC","limit_up":10.5,"limit_down":9.5,"indicator":null})"},
      {R"({"symbol":"ABC","limit_up":"10.5","indicator":7})",
       R"({"symbol":"ABC","limit_up":0.0,"limit_down":0.0,"indicator":null})"},
      {R"({})", R"({"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":null})"},
      {R"([1,2])", R"({"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarnwick_gui::to_json(tarnwick_gui::luld_update_from(json::parse(c.data))).dump(), c.payload) << c.data;
  }
}

std::size_t count_kind(const std::vector<sim::Event>& evs, sim::Event::Kind kind) {
  std::size_t n = 0;
  for (const auto& e : evs) n += e.kind == kind;
  return n;
}

TEST_F(ConnectionTest, LuldFeedFollowsTheConnection) {
  using sim::Step;
  sim::Options opts = on_loopback();
  opts.relay_scripts = {sim::Script{false, {}}};
  opts.luld_scripts = {
      sim::Script{
          false,
          {Step::await_text(),
           Step::text(R"({"type":"Luld","data":{"symbol":"ABC","limit_up":10.5,"limit_down":9.5,"indicator":"X"}})"),
           Step::text(R"({"type":"Luld","data":{"symbol":"ABC","limit_up":"10.5","limit_down":9.5}})"),
           Step::text(R"({"type":"luld","data":{"symbol":"ABC"}})"), Step::text(R"({"type":"Luld"})"),
           Step::text(R"({"type":"Luld","data":{}})"), Step::text("not json"), Step::ping("frame"),
           Step::text(R"({"type":"Ping"})"), Step::await_text(), Step::close()}},
      sim::Script{false, {Step::await_text()}},
  };
  sim::BackgroundServer service(opts);
  ASSERT_TRUE(service.start().ok());
  params_.settings.remote = service.url(sim::kRelayPath);
  params_.settings.luld_ws_url = service.url(sim::kLuldPath);
  params_.luld_enabled = true;

  run_session([&](const AppHandle&) {
    EXPECT_EQ(call("connect", R"({"symbol": "xyz", "depth": 10})"), "null");
    ASSERT_TRUE(eventually([&] { return count("luld-update") == 3; }, 5s));
    EXPECT_EQ(events("luld-update"), json::parse(R"([
        {"symbol":"ABC","limit_up":10.5,"limit_down":9.5,"indicator":"X"},
        {"symbol":"ABC","limit_up":0.0,"limit_down":9.5,"indicator":null},
        {"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":null}])"));
    // Closed by the service after the pong: true, then false, then a reconnect 5 s later.
    ASSERT_TRUE(eventually([&] { return count("luld-connection-status") == 2; }, 5s));
    const auto closed_at = std::chrono::steady_clock::now();
    EXPECT_EQ(events("luld-connection-status"), json::parse(R"([{"connected":true},{"connected":false}])"));
    const auto evs = service.events();
    std::vector<std::string> sent;
    for (const auto& e : evs)
      if (e.kind == sim::Event::Kind::Text) sent.push_back(e.data);
    EXPECT_NE(std::find(sent.begin(), sent.end(), R"({"action":"subscribe","symbol":"XYZ"})"), sent.end());
    EXPECT_EQ(std::count(sent.begin(), sent.end(), R"({"action":"pong"})"), 1) << "one pong, for the Ping text only";
    EXPECT_EQ(log_->lines_with("LULD WS connected, subscribed to XYZ").size(), 1u);
    EXPECT_TRUE(
        eventually([&] { return log_->lines_with("LULD WS disconnected, reconnecting in 5s...").size() == 1; }));

    ASSERT_TRUE(eventually([&] { return count("luld-connection-status") == 3; }, 8s));
    const auto waited = std::chrono::steady_clock::now() - closed_at;
    EXPECT_GT(waited, 4500ms);
    EXPECT_LT(waited, 6500ms);

    // Off: the feed stops and the page is told; on while connected: it starts again.
    // The task may say false itself before it is cancelled; the command always does.
    EXPECT_EQ(call("set_luld_enabled", R"({"enabled": false})"), "null");
    ASSERT_TRUE(eventually([&] { return count("luld-connection-status") >= 4; }));
    std::this_thread::sleep_for(200ms);
    const int off = count("luld-connection-status");
    EXPECT_LE(off, 5);
    EXPECT_EQ(events("luld-connection-status").back(), json::parse(R"({"connected":false})"));
    EXPECT_EQ(call("set_luld_enabled", R"({"enabled": true})"), "null");
    ASSERT_TRUE(eventually([&] { return count("luld-connection-status") == off + 1; }));
    EXPECT_EQ(events("luld-connection-status").back(), json::parse(R"({"connected":true})"));

    // A second symbol: the band task of the first stops, one for the second starts.
    EXPECT_EQ(call("connect", R"({"symbol": "qqq", "depth": 10})"), "null");
    EXPECT_TRUE(service.wait_for(
        [](const std::vector<sim::Event>& evs) {
          for (const auto& e : evs)
            if (e.kind == sim::Event::Kind::Text && e.data == R"({"action":"subscribe","symbol":"QQQ"})") return true;
          return false;
        },
        5s));

    EXPECT_EQ(call("disconnect"), "null");
    EXPECT_TRUE(service.wait_for(
        [](const std::vector<sim::Event>& evs) {
          return count_kind(evs, sim::Event::Kind::Accepted) == count_kind(evs, sim::Event::Kind::Ended);
        },
        5s))
        << "every connection ends with the disconnect";
    // A false the ending task says itself may still be on its way to the page.
    std::this_thread::sleep_for(300ms);
    const int statuses = count("luld-connection-status");
    const std::size_t accepted = count_kind(service.events(), sim::Event::Kind::Accepted);
    EXPECT_EQ(call("set_luld_enabled", R"({"enabled": true})"), "null");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("luld-connection-status"), statuses) << "on while disconnected only stores the flag";
    EXPECT_EQ(count_kind(service.events(), sim::Event::Kind::Accepted), accepted);
  });
  EXPECT_TRUE(log_->lines_with("ERROR").empty()) << log_->text();
}

// A band service with an untrusted CA, a name that is not its own and an
// expired certificate: each is refused with a WARN line (key redacted) and
// tried again 5 s later, and nothing of it reaches the page.
TEST_F(ConnectionTest, LuldServiceWithABadCertificateIsRefusedAndRetried) {
  TestCa ca("Tarnwick LULD test CA"), other("Some other CA");
  ASSERT_TRUE(ca.ok && other.ok) << "openssl failed";
  // The band client trusts the system store; OpenSSL reads it from here. Set
  // before the first secure band connection of this process builds its context.
  setenv("SSL_CERT_FILE", ca.ca_pem.c_str(), 1);
  struct Case {
    std::string certificate;
    std::string key;
  };
  const std::vector<Case> cases = {
      {other.server_pem, other.server_key}, {ca.misnamed_pem, ca.server_key}, {ca.expired_pem, ca.server_key}};
  const std::string band =
      R"({"type":"Luld","data":{"symbol":"ABC","limit_up":10.5,"limit_down":9.5,"indicator":"X"}})";
  std::vector<std::unique_ptr<sim::BackgroundServer>> services;
  std::vector<std::string> warns;
  for (const auto& c : cases) {
    auto tls = server_tls_context(c.certificate, c.key);
    sim::Options o = on_loopback();
    o.luld_scripts = {sim::Script{false, {sim::Step::await_text(), sim::Step::text(band)}}};
    o.tls = tls;
    services.push_back(std::make_unique<sim::BackgroundServer>(o));
    ASSERT_TRUE(services.back()->start().ok());
    warns.push_back(" WARN tarnwick_gui: LULD WS connect failed (" + services.back()->url(sim::kLuldPath) +
                    "?api_key=***): certificate verify failed");
  }

  run_session([&](const AppHandle& app) {
    std::vector<tarnwick::watch::Sender> stops;
    for (const auto& service : services) {
      auto [tx, rx] = tarnwick::watch::channel(app.runtime().executor(), false);
      stops.push_back(std::move(tx));
      app.spawn(
          tarnwick_gui::luld_background(app, "ABC", service->url(sim::kLuldPath) + "?api_key=K3yK3y", std::move(rx)));
    }
    // The wait between each service's first and second refusal in the log.
    const auto waits = tarnwick::testing::first_to_second(
        cases.size(), [&](std::size_t i) { return log_->lines_with(warns[i]).size(); }, 15s);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(log_->lines_with(warns[i]).size(), 2u) << log_->text();
      const auto waited = waits[i];
      EXPECT_GT(waited, 4500ms);
      EXPECT_LT(waited, 6500ms);
      EXPECT_EQ(count_kind(services[i]->events(), sim::Event::Kind::Text), 0u) << "the subscribe is never sent";
    }
    EXPECT_EQ(count("luld-update"), 0);
    EXPECT_EQ(count("luld-connection-status"), 0);
    for (auto& stop : stops) stop.send(true);
  });
  EXPECT_EQ(log_->text().find("K3yK3y"), std::string::npos) << "the key never reaches the log";
  unsetenv("SSL_CERT_FILE");
}

TEST_F(ConnectionTest, UnreachableLuldServiceRetriesQuietlyAndStopsAtOnce) {
  params_.settings.luld_ws_url = "ws://127.0.0.1:1/api/ws/luld";
  params_.settings.api_key = "sekrit key";
  run_session([&](const AppHandle&) {
    EXPECT_EQ(call("set_luld_enabled", R"({"enabled": false})"), "null");
    ASSERT_TRUE(eventually([&] { return count("luld-connection-status") == 1; }));
    EXPECT_EQ(events("luld-connection-status")[0], json::parse(R"({"connected":false})"))
        << "off is announced even while disconnected";
    EXPECT_EQ(log_->lines_with("LULD WS disconnected").size(), 1u) << "logged with nothing running too";

    EXPECT_EQ(call("set_luld_enabled", R"({"enabled": true})"), "null");
    EXPECT_EQ(call("connect", R"({"symbol": "abc", "depth": 10})"), "null");
    ASSERT_TRUE(eventually([&] { return !log_->lines_with("LULD WS connect failed").empty(); }));
    const std::string line = log_->lines_with("LULD WS connect failed")[0];
    EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
    EXPECT_NE(line.find("LULD WS connect failed (ws://127.0.0.1:1/api/ws/luld?api_key="), std::string::npos) << line;
    EXPECT_EQ(log_->text().find("sekrit"), std::string::npos) << "the key never reaches the log";

    // Stopped in the middle of its 5 s wait: the command returns at once.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(call("set_luld_enabled", R"({"enabled": false})"), "null");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    ASSERT_TRUE(eventually([&] { return count("luld-connection-status") == 2; }));
    EXPECT_EQ(log_->lines_with("LULD WS connect failed").size(), 1u);
  });
}

// A band service that takes the upgrade and resets the connection at once:
// the reset follows its answer without a pause, so the client's subscribe
// send fails.
class ResettingService {
 public:
  ResettingService() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ResettingService() {
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(sim::kLuldPath);
  }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      serve(socket);
      accept();
    });
  }

  // Blocking, on the service's thread, so nothing comes between the answer and the reset.
  static void serve(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    asio::streambuf request;
    asio::read_until(socket, request, "\r\n\r\n", ec);
    if (ec) return;
    const std::string text(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
    const std::string field = "Sec-WebSocket-Key: ";
    const auto at = text.find(field);
    if (at == std::string::npos) return;
    const auto from = at + field.size();
    const std::string key = text.substr(from, text.find("\r\n", from) - from);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        websocket_accept_token(key) + "\r\nX-Padding: " + std::string(6000, 'p') + "\r\n\r\n";
    // The padding keeps the client parsing while the reset arrives.
    asio::write(socket, asio::buffer(answer), ec);
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// A failed subscribe is followed by the same 5 s wait as any other failure,
// not by a new connect at once. Whether the reset beats the client's send is
// a race, so several tasks try; each connects once in the first seconds,
// whichever way its race went.
TEST_F(ConnectionTest, LuldSubscribeThatFailsWaitsBeforeTheNextConnect) {
  constexpr std::size_t kTasks = 4;
  ResettingService service;
  run_session([&](const AppHandle& app) {
    std::vector<tarnwick::watch::Sender> stops;
    std::vector<tarnwick_gui::TaskHandle> tasks;
    for (std::size_t i = 0; i < kTasks; ++i) {
      auto [tx, rx] = tarnwick::watch::channel(app.runtime().executor(), false);
      stops.push_back(std::move(tx));
      tasks.push_back(app.spawn(tarnwick_gui::luld_background(app, "ABC", service.url(), std::move(rx))));
    }
    ASSERT_TRUE(eventually([&] { return service.accepted() >= kTasks; }));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(service.accepted(), kTasks) << log_->text();
    EXPECT_LE(log_->lines_with(" WARN tarnwick_gui: LULD WS subscribe send failed: ").size(), kTasks);
    for (auto& stop : stops) stop.send(true);
    EXPECT_TRUE(
        eventually([&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.finished(); }); }, 1s))
        << "a stop during the wait ends each task at once";
  });
}

// A service that ends the connection right after the subscribe: the ended
// connection is closed at once, not held through the 5 s wait.
TEST_F(ConnectionTest, LuldConnectionThatEndedIsClosedBeforeTheWait) {
  using sim::Step;
  sim::Options o = on_loopback();
  o.luld_scripts = {{false, {Step::await_text(), Step::half_close()}}};
  sim::BackgroundServer service(o);
  ASSERT_TRUE(service.start().ok());
  run_session([&](const AppHandle& app) {
    auto [tx, rx] = tarnwick::watch::channel(app.runtime().executor(), false);
    app.spawn(tarnwick_gui::luld_background(app, "ABC", service.url(sim::kLuldPath), std::move(rx)));
    ASSERT_TRUE(eventually([&] { return !log_->lines_with("LULD WS disconnected, reconnecting in 5s...").empty(); }));
    ASSERT_TRUE(service.wait_for([](const auto& evs) { return count_kind(evs, sim::Event::Kind::Ended) > 0; }, 2s))
        << "the client still holds the socket";
    const auto evs = service.events();
    EXPECT_EQ(count_kind(evs, sim::Event::Kind::Accepted), 1u);
    tx.send(true);
  });
}

// A stop that comes while the reader is busy answering pings is seen, also
// while its sender stays: the watcher leaves such a stop to the reader.
TEST_F(ConnectionTest, LuldTaskBusyWithMessagesStillStops) {
  using sim::Step;
  std::vector<Step> steps{Step::await_text()};
  for (int burst = 0; burst < 300; ++burst) {
    steps.insert(steps.end(), 20, Step::text(R"({"type":"Ping"})"));
    steps.push_back(Step::sleep(2ms));
  }
  sim::Options o = on_loopback();
  o.luld_scripts = {sim::Script{false, steps}};
  sim::BackgroundServer service(o);
  ASSERT_TRUE(service.start().ok());
  run_session([&](const AppHandle& app) {
    for (std::size_t round = 1; round <= 10; ++round) {
      SCOPED_TRACE(round);
      auto [tx, rx] = tarnwick::watch::channel(app.runtime().executor(), false);
      auto task = app.spawn(tarnwick_gui::luld_background(app, "ABC", service.url(sim::kLuldPath), std::move(rx)));
      ASSERT_TRUE(service.wait_for(
          [&](const auto& evs) {
            return std::count_if(evs.begin(), evs.end(), [&](const sim::Event& e) {
                     return e.connection == round && e.kind == sim::Event::Kind::Text;
                   }) > 0;
          },
          5s));
      std::this_thread::sleep_for(50ms);  // in the middle of the pings
      tx.send(true);
      EXPECT_TRUE(eventually([&] { return task.finished(); }, 2s)) << "the stop was lost";
      { auto gone = std::move(tx); }
      ASSERT_TRUE(eventually([&] { return task.finished(); }, 2s));
    }
  });
}

// Saving the view file on a disk that is slow to sync (the slow_fsync
// library preloaded, SLOW_FSYNC_MS set; ctest runs it as gui_slow_disk_test)
// holds nothing the depth task needs: the ladder keeps its 100 ms rhythm.
TEST_F(ConnectionTest, DepthUpdatesKeepTheirRhythmWhileTheViewFileSyncsSlowly) {
  const char* slow = std::getenv("SLOW_FSYNC_MS");
  if (!slow) GTEST_SKIP() << "needs the slow_fsync library preloaded";
  const auto sync_delay = std::chrono::milliseconds(std::atol(slow));
  const auto relay = start_relay(200);
  ASSERT_TRUE(relay);

  run_session([&](const AppHandle&) {
    EXPECT_EQ(call("connect", R"({"symbol": "AAPL", "depth": 10})"), "null");
    ASSERT_TRUE(host().wait_count("depth-update", 5, 10s));

    const auto saves_from = std::chrono::steady_clock::now();
    struct Save {
      const char* command;
      const char* args;
    } saves[] = {{"set_zoom", R"({"percent": 110})"},
                 {"save_view_settings", R"({"staleAfterMs": "3000", "feedHealth": true})"}};
    for (const auto& save : saves) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(call(save.command, save.args).rfind("error", 0), std::string::npos) << save.command;
      EXPECT_GE(std::chrono::steady_clock::now() - started, sync_delay) << save.command << ": the disk was not slow";
    }
    // The updates while the saves ran, and the longest wait for one.
    const auto to = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> at{saves_from};
    for (const auto& e : host().events())
      if (e.name == "depth-update" && e.at > saves_from) at.push_back(e.at);
    at.push_back(to);
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    double longest = 0;
    for (std::size_t i = 1; i < at.size(); ++i) longest = std::max(longest, ms(at[i] - at[i - 1]));
    const json seen = {{"span", ms(to - saves_from)}, {"updates", at.size() - 2}, {"longest", longest}};
    EXPECT_GE(seen["updates"].get<double>(), seen["span"].get<double>() / 100 / 2) << seen.dump();
    EXPECT_LT(seen["longest"].get<double>(), 600) << seen.dump();
  });
}

// Commands that race a connect or a disconnect: whatever order they take,
// the band feed ends up running exactly while a symbol is connected, for
// that symbol, and a save reconnects the symbol connected last.
TEST_F(ConnectionTest, CommandsRacingAConnectLeaveAConsistentState) {
  sim::Options opts = on_loopback();
  opts.market.rate = 50;
  sim::BackgroundServer service(opts);
  ASSERT_TRUE(service.start().ok());
  params_.settings.remote = service.url(sim::kRelayPath);
  params_.settings.luld_ws_url = service.url(sim::kLuldPath);
  const std::string save_args =
      json({{"remote", service.url(sim::kRelayPath)}, {"apiKey", ""}, {"luldWsUrl", service.url(sim::kLuldPath)}})
          .dump();

  run_session([&](const AppHandle& app) {
    auto state = app.state<AppState>();
    // The feed's subscription for `symbol` is the only band connection left
    // (none at all when nullopt); the relay likewise.
    auto settled = [&](const std::optional<std::string>& symbol) {
      return service.wait_for(
          [&](const std::vector<sim::Event>& evs) {
            std::vector<sim::Event> luld, relay;
            std::set<std::size_t> luld_ids;
            for (const auto& e : evs)
              if (e.kind == sim::Event::Kind::Accepted && e.data == sim::kLuldPath) luld_ids.insert(e.connection);
            for (const auto& e : evs) (luld_ids.count(e.connection) ? luld : relay).push_back(e);
            return only_subscription_left(luld, symbol) && only_subscription_left(relay, symbol);
          },
          5s);
    };
    auto connected_symbol = [&] {
      const json s = json::parse(call("get_state"));
      return s["connected"] == true ? std::optional<std::string>(s["symbol"].get<std::string>()) : std::nullopt;
    };

    EXPECT_EQ(call("connect", R"({"symbol": "R0", "depth": 10})"), "null");
    for (int round = 1; round <= 20; ++round) {
      SCOPED_TRACE(round);
      // The second command starts a little later each round, so the two meet at different steps.
      const auto stagger = std::chrono::milliseconds(round % 5 * 2);
      const std::string next = "R" + std::to_string(round);
      const std::string connect = R"({"symbol": ")" + next + R"(", "depth": 10})";
      // Feed on while a connect to another symbol runs.
      auto on = std::async(std::launch::async, [&] { return call("set_luld_enabled", R"({"enabled": true})"); });
      std::this_thread::sleep_for(stagger);
      EXPECT_EQ(call("connect", connect), "null");
      EXPECT_EQ(on.get(), "null");
      ASSERT_TRUE(settled(next)) << "round " << round << ": feed or relay not for " << next;

      // A save while a connect to another symbol runs reconnects the symbol connected last.
      const std::string after = next + "S";
      auto save = std::async(std::launch::async, [&] { return call("save_settings", save_args); });
      std::this_thread::sleep_for(stagger);
      EXPECT_EQ(call("connect", R"({"symbol": ")" + after + R"(", "depth": 10})"), "null");
      EXPECT_EQ(save.get(), "null");
      EXPECT_EQ(connected_symbol(), after);
      ASSERT_TRUE(settled(after));

      // Feed on while a disconnect runs: nothing is left running.
      auto on_again = std::async(std::launch::async, [&] { return call("set_luld_enabled", R"({"enabled": true})"); });
      std::this_thread::sleep_for(stagger);
      EXPECT_EQ(call("disconnect"), "null");
      EXPECT_EQ(on_again.get(), "null");
      EXPECT_EQ(connected_symbol(), std::nullopt);
      ASSERT_TRUE(settled(std::nullopt)) << "round " << round << ": something still runs after the disconnect";
      EXPECT_EQ(call("set_luld_enabled", R"({"enabled": false})"), "null");
      EXPECT_EQ(call("connect", R"({"symbol": "R0", "depth": 10})"), "null");
    }
  });
}

}  // namespace
