// The simulator's fault modes as a WebSocket client sees them: refusals,
// flapping, silence, garbage beside an intact feed, trade storms, and the book
// a flood leaves, checked against the product's own book.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "book.hpp"
#include "faults.hpp"
#include "l2_types.hpp"
#include "relay_sim.hpp"
#include "sim_client.hpp"

namespace sim = tarnwick::relay_sim;
using namespace std::chrono_literals;
using sim_test::Client;

namespace {

// Uses EXPECT because an ASSERT can't return from a function with a result. A bad text marks the
// test failed, and the caller goes on with a default Fault.
sim::Fault fault(const std::string& text) {
  auto f = sim::parse_fault(text);
  EXPECT_TRUE(f) << text;
  return f ? f.value() : sim::Fault{};
}

}  // namespace

TEST(RelaySimFaults, ParsesEachForm) {
  using K = sim::Fault::Kind;
  // The two defaulted fields are what a fault that doesn't set them must parse to, so only the
  // pause and gap rows that carry an argument spell them out.
  struct Case {
    const char* text;
    bool ok;
    K kind;
    std::int64_t close_ms;
    double rate;
    std::int64_t silent_ms = 8000;
    std::uint32_t gaps = 3;
  };
  // Arguments in seconds come out in milliseconds, so "flap:2.5" expects 2500, while "storm:500"
  // sets the rate directly. In rejected rows the numbers are fillers: the loop leaves those rows
  // before comparing them.
  const Case cases[] = {
      {"none", true, K::None, 0, 20000},        {"flap", true, K::Flap, 0, 20000},
      {"flap:2.5", true, K::Flap, 2500, 20000}, {"refuse", true, K::Refuse, 0, 20000},
      {"silent", true, K::Silent, 0, 20000},    {"garbage", true, K::Garbage, 0, 20000},
      {"storm", true, K::Storm, 0, 20000},      {"storm:500", true, K::Storm, 0, 500},
      {"flap:0", false, K::None, 0, 0},         {"flap:x", false, K::None, 0, 0},
      {"refuse:1", false, K::None, 0, 0},       {"none:1", false, K::None, 0, 0},
      {"Flap", false, K::None, 0, 0},           {"", false, K::None, 0, 0},
      {"pause", true, K::Pause, 0, 20000},      {"pause:1.5", true, K::Pause, 0, 20000, 1500},
      {"gap", true, K::Gap, 0, 20000},          {"gap:7", true, K::Gap, 0, 20000, 8000, 7},
      {"gap:1.5", false, K::None, 0, 0},        {"pause:0", false, K::None, 0, 0},
      {"cross", true, K::Cross, 0, 20000},      {"cross:1", false, K::None, 0, 0},
  };
  for (const auto& c : cases) {
    const auto f = sim::parse_fault(c.text);
    // Must be an ASSERT: the lines below take the error or the value according to this result.
    ASSERT_EQ(static_cast<bool>(f), c.ok) << c.text;
    if (!f) {
      EXPECT_NE(f.error().find("unknown fault"), std::string::npos) << c.text;
      continue;
    }
    EXPECT_EQ(f.value().kind, c.kind) << c.text;
    EXPECT_EQ(f.value().close_after.count(), c.close_ms) << c.text;
    EXPECT_EQ(f.value().rate, c.rate) << c.text;
    EXPECT_EQ(f.value().silent_for.count(), c.silent_ms) << c.text;
    EXPECT_EQ(f.value().gaps, c.gaps) << c.text;
  }
  // A flap without a time has its delay drawn from the generator. The fixed seed repeats the same
  // 100 draws on every run, and both ends of the range are accepted.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 100; ++i) {
    const auto d = sim::flap_delay(sim::Fault{sim::Fault::Kind::Flap}, rng);
    ASSERT_GE(d, 1000ms);
    ASSERT_LE(d, 2000ms);
  }
}

// One server carries both faults, which shows that each endpoint follows its own: the relay fails
// the handshake, while the LULD endpoint accepts the connection and then sends nothing.
TEST(RelaySimFaults, RefuseAndSilentPerService) {
  auto o = sim_test::on_loopback();
  o.relay_fault = fault("refuse");
  o.luld_fault = fault("silent");
  sim::BackgroundServer server(o);
  ASSERT_TRUE(server.start());
  Client relay(server.port(), "/api/ws/l2");
  EXPECT_TRUE(relay.handshake_error) << "the relay refuses";

  Client band(server.port(), "/api/ws/luld", 1s);
  ASSERT_FALSE(band.handshake_error) << band.handshake_error.message();
  band.subscribe("QUIET");
  std::this_thread::sleep_for(1s);
  // Asks what has arrived instead of reading, since a read would have to wait for a message that
  // should not come.
  EXPECT_EQ(band.available(), 0u) << "nothing at all within a second";
  const auto events = server.events();
  ASSERT_FALSE(events.empty());
  // The relay client connected first, so its refusal is the first event; the data is the HTTP
  // status as text.
  EXPECT_EQ(events.front().kind, sim::Event::Kind::Refused);
  EXPECT_EQ(events.front().data, "503");
}

// Each connection is served normally and closed at the time the fault says.
TEST(RelaySimFaults, FlapClosesAfterTheSubscribe) {
  auto o = sim_test::on_loopback();
  o.relay_fault = fault("flap:0.5");
  o.luld_fault = fault("flap");  // 1 to 2 s
  sim::BackgroundServer server(o);
  ASSERT_TRUE(server.start());
  // The bounds leave slack around each delay: 500 ms may measure 400 to 1000, and the drawn 1 to 2
  // s may measure 900 to 2500.
  for (const auto& [target, low, high] :
       {std::tuple{"/api/ws/l2", 400ms, 1000ms}, std::tuple{"/api/ws/luld", 900ms, 2500ms}}) {
    Client c(server.port(), target);
    ASSERT_FALSE(c.handshake_error);
    const auto start = std::chrono::steady_clock::now();
    c.subscribe("FLAP");
    // The loop counts messages until the client reports an error, whose text stays in m for the
    // check of how the connection ended.
    int messages = 0;
    std::string m;
    while (!(m = c.next()).starts_with("E:")) ++messages;
    const auto lived = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(m, "E:The WebSocket stream was gracefully closed at both endpoints") << target;
    EXPECT_GT(messages, 0) << target << ": served before closing";
    EXPECT_GE(lived, low) << target;
    EXPECT_LE(lived, high) << target;
  }
}

// Garbage rides beside the market: whatever decodes is the market, numbered
// without a gap, and the rest fails to decode.
TEST(RelaySimFaults, GarbageBesideAnIntactFeed) {
  auto o = sim_test::on_loopback();
  o.relay_fault = fault("garbage");
  sim_test::Subscribed feed(o, "GRBG");
  auto& c = feed.client;
  // Starting last at 0 also requires the first decoded message to be number 1.
  std::uint64_t last = 0, good = 0, bad = 0;
  // An ASSERT inside the lambda leaves only the lambda, so the wrapper is what ends the test on a
  // fatal failure.
  ASSERT_NO_FATAL_FAILURE(sim_test::read_binaries_for(c, 700ms, [&](std::string_view payload) {
    const auto e = tarnwick::decode_envelope(payload);
    if (!e) {
      // Garbage returns before last is touched, so it can't disturb the sequence check.
      ++bad;
      return;
    }
    ASSERT_EQ(e.value().seq, last + 1);
    last = e.value().seq;
    ++good;
  }));
  EXPECT_GT(good, 50u);
  // With 60 good messages, for example, more than 3000 undecodable ones are needed.
  EXPECT_GT(bad, 50 * good) << "garbage at full rate outweighs the market";
}

// A pause is silence on an open connection (no ping either), then the feed
// again, numbered on; a gap fault leaves out exactly its count of numbers.
TEST(RelaySimFaults, PauseFallsSilentAndGapSkipsNumbers) {
  using clock = std::chrono::steady_clock;
  auto o = sim_test::on_loopback();
  o.relay_fault = fault("pause:1");
  // Pings this frequent make the check on the longest silence meaningful: if they went on during
  // the pause, no gap would come near 900 ms.
  o.market.ping_interval = 100ms;
  sim_test::Subscribed paused(o, "PAUS");
  auto last_at = clock::now();
  clock::duration longest{};
  std::uint64_t last = 0, after = 0;
  const auto start = clock::now();
  while (clock::now() - start < 3500ms) {
    const auto m = paused.client.next();
    ASSERT_FALSE(m.starts_with("E:")) << m;
    const auto now = clock::now();
    // Measured before texts are skipped, so any message, numbered or not, ends a silence.
    longest = std::max(longest, now - last_at);
    last_at = now;
    if (m.starts_with("T:")) continue;
    const auto e = tarnwick::decode_envelope(std::string_view(m).substr(2));
    ASSERT_TRUE(e) << e.error();
    ASSERT_EQ(e.value().seq, last + 1);
    last = e.value().seq;
    // Adds 1 for each binary message later than 3.1 s, so the feed must still be running near the
    // end of the window.
    after += now - start > 3100ms;
  }
  EXPECT_GE(longest, 900ms);
  EXPECT_LE(longest, 1300ms);
  EXPECT_GT(after, 0u) << "the feed goes on after the pause";

  // The options are reused with only the relay fault replaced; the short ping interval stays.
  o.relay_fault = fault("gap:2");
  sim_test::Subscribed gapped(o, "GAPS");
  std::vector<std::uint64_t> skipped;
  last = 0;
  ASSERT_NO_FATAL_FAILURE(sim_test::read_binaries_for(gapped.client, 2s, [&](std::string_view payload) {
    const auto e = tarnwick::decode_envelope(payload);
    ASSERT_TRUE(e) << e.error();
    // Going from 10 to 12 records 12 - 10 - 1 = 1 skipped number. A repeated number would wrap to
    // a huge unsigned value and fail the comparison below.
    if (e.value().seq != last + 1) skipped.push_back(e.value().seq - last - 1);
    last = e.value().seq;
  }));
  // The count in "gap:2" is the number of separate gaps, each one number wide, not the width of a
  // single gap.
  EXPECT_EQ(skipped, (std::vector<std::uint64_t>{1, 1}));
}

// Storm trades share the feed's numbering, so every message must decode and follow the one before
// it.
TEST(RelaySimFaults, TradeStormKeepsTheNumbering) {
  auto o = sim_test::on_loopback();
  o.relay_fault = fault("storm:5000");
  sim_test::Subscribed feed(o, "STRM");
  auto& c = feed.client;
  std::uint64_t last = 0, trades = 0;
  ASSERT_NO_FATAL_FAILURE(sim_test::read_binaries_for(c, 1s, [&](std::string_view payload) {
    const auto e = tarnwick::decode_envelope(payload);
    ASSERT_TRUE(e) << e.error();
    ASSERT_EQ(e.value().seq, last + 1);
    last = e.value().seq;
    trades += std::holds_alternative<tarnwick::TradeMessage>(e.value().message);
  }));
  // The bounds are 30 percent either side of 5000 trades in the one second read.
  EXPECT_GT(trades, 3500u);
  EXPECT_LT(trades, 6500u);
}

// The book file equals what the product's own book makes of the same flood.
TEST(RelaySimFaults, FloodBookMatchesTheClientsBook) {
  const auto path = std::filesystem::path(testing::TempDir()) / "relay_sim_flood_book.json";
  // A file left by an earlier run that stopped at an ASSERT would satisfy the wait for its
  // existence below.
  std::filesystem::remove(path);
  auto o = sim_test::on_loopback();
  o.market.flood = 20000;
  o.market.flood_book = std::make_shared<sim::FloodBook>(path.string());
  sim_test::Subscribed feed(o, "FLD");
  auto& c = feed.client;
  tarnwick::L2Book book;
  // Every one of the 20000 messages must be a binary depth change; std::get throws on any other
  // kind.
  for (int i = 0; i < 20000; ++i) {
    const auto m = c.next();
    ASSERT_TRUE(m.starts_with("B:")) << m;
    const auto e = tarnwick::decode_envelope(std::string_view(m).substr(2));
    ASSERT_TRUE(e) << e.error();
    book.apply_update(tarnwick::DepthUpdate::from_message(std::get<tarnwick::DepthMessage>(e.value().message)));
  }
  // The predicate ignores the events it is given and looks only for the file.
  ASSERT_TRUE(feed.server.wait_for([&](const auto&) { return std::filesystem::exists(path); }, 5s));
  const auto written = nlohmann::json::parse(std::ifstream(path));
  EXPECT_EQ(written["changes"], 20000);
  // Gives the client's book the shape of the file. Exchange pairs are sorted because their order
  // carries no meaning, but levels keep theirs, so level order is compared too.
  const auto side = [](const std::vector<tarnwick::AggregatedLevel>& levels) {
    auto out = nlohmann::json::array();
    for (const auto& l : levels) {
      auto pairs = nlohmann::json::array();
      for (const auto& [ex, size] : l.exchanges) pairs.push_back(nlohmann::json::array({ex, size}));
      std::sort(pairs.begin(), pairs.end());
      out.push_back({{"price", l.price}, {"total_size", l.total_size}, {"exchanges", pairs}});
    }
    return out;
  };
  // Takes its argument by value, so sorting leaves the parsed file unchanged.
  auto sorted = [](nlohmann::json levels) {
    for (auto& l : levels) std::sort(l["exchanges"].begin(), l["exchanges"].end());
    return levels;
  };
  const auto bids = side(tarnwick::L2Book::aggregate(book.bids(), 1000, true));
  const auto asks = side(tarnwick::L2Book::aggregate(book.asks(), 1000, false));
  // Keeps the comparison from passing on two empty or nearly empty books.
  EXPECT_GE(bids.size(), 12u) << "the flood spreads over many levels";
  EXPECT_EQ(sorted(written["bids"]), bids);
  EXPECT_EQ(sorted(written["asks"]), asks);
  std::filesystem::remove(path);
}
