// The relay simulator as a client sees it: the synthetic market's messages
// and their consistency, the LULD band, API-key checks and default endpoints.

#include "relay_sim.hpp"
#include "export_trades.hpp"
#include "recording.hpp"

#include <chrono>
#include <cmath>
#include <deque>
#include <map>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "book.hpp"
#include "l2_types.hpp"
#include "market.hpp"
#include "sim_client.hpp"

namespace asio = boost::asio;
namespace sim = tarnwick::relay_sim;
using namespace std::chrono_literals;
using sim_test::Client;

namespace {

// Pings and statuses often enough to be seen within a test.
sim::Options local(double rate = 200) {
  // Port 0 and seed 7 come from on_loopback(). Tests adjust the returned options further before a
  // server is built from them.
  auto o = sim_test::on_loopback(rate);
  o.market.ping_interval = 300ms;
  o.market.status_interval = 400ms;
  return o;
}

}  // namespace

// The server is only constructed and its io_context never runs, so url() shows port 0 even though
// the options ask for 30083.
TEST(RelaySim, DefaultEndpoints) {
  const sim::Options o;
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 30083);
  EXPECT_FALSE(o.api_key.has_value());
  asio::io_context io;
  const sim::Server s(io.get_executor(), o);
  EXPECT_EQ(s.url(sim::kRelayPath), "ws://127.0.0.1:0/api/ws/l2") << "no port before start";
  EXPECT_EQ(sim::kLuldPath, "/api/ws/luld");
}

// Collects the stream for a fixed time first, then checks it as a whole, because the running
// totals below need the messages in order from the very first.
TEST(RelaySim, MarketIsConsistent) {
  sim_test::Subscribed feed(local(), "SIMX");
  auto& c = feed.client;
  ASSERT_FALSE(c.handshake_error) << c.handshake_error.message();

  // A deque never moves its elements on emplace_back. In a vector, growth would relocate the
  // strings and leave views into short ones dangling.
  std::deque<std::string> frames;  // decoded texts point into their frames
  std::vector<tarnwick::L2Envelope> msgs;
  int pings = 0;
  // 1.5 s at 200 messages a second gives about 300, and the limits below allow half of that either
  // way. Pings every 300 ms give about five, of which three are enough.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    const auto m = c.next();
    ASSERT_FALSE(m.starts_with("E:")) << m;
    if (m.starts_with("T:")) {
      EXPECT_EQ(m, R"(T:{"type":"Ping"})");
      ++pings;
      continue;
    }
    // Decodes from the copy kept in the deque, not from m, which dies at the end of this pass.
    // substr(2) drops the "B:".
    auto e = tarnwick::decode_envelope(std::string_view(frames.emplace_back(m)).substr(2));
    ASSERT_TRUE(e) << e.error();
    msgs.push_back(std::move(e.value()));
  }
  EXPECT_GE(pings, 3);
  ASSERT_GT(msgs.size(), 150u);
  EXPECT_LT(msgs.size(), 450u) << "about 200 messages a second";
  // These two are fatal because the std::get below would throw on another type. The size check
  // above already makes both indexes valid.
  ASSERT_TRUE(std::holds_alternative<tarnwick::ContractInfoMessage>(msgs[0].message));
  ASSERT_TRUE(std::holds_alternative<tarnwick::SnapshotMessage>(msgs[1].message));
  const auto& snap = std::get<tarnwick::SnapshotMessage>(msgs[1].message);
  EXPECT_EQ(snap.bids.size(), 12u);
  EXPECT_EQ(snap.asks.size(), 12u);
  EXPECT_LT(snap.bids[0].price, snap.asks[0].price);

  std::map<std::string, int> kinds;
  // Totals of the trades seen so far. Each volume message is compared with them at its own place
  // in the stream, so one that came before any trade would fail: 0 / 0 is not a number.
  double volume = 0, notional = 0;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].seq, i + 1) << "consecutive sequence numbers";
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          EXPECT_EQ(m.symbol, "SIMX");
          if constexpr (std::is_same_v<M, tarnwick::DepthMessage>) {
            ++kinds["depth" + std::to_string(m.operation)];
            // Positions count from 0, so the twelve rows a side seen in the snapshot end at 11.
            EXPECT_LT(m.position, 12);
            EXPECT_FALSE(m.exchange.empty());
          } else if constexpr (std::is_same_v<M, tarnwick::TradeMessage>) {
            ++kinds["trade"];
            EXPECT_FALSE(m.exchange.empty());
            EXPECT_EQ(m.time.size(), 8u);
            volume += static_cast<double>(m.size);
            notional += m.price * static_cast<double>(m.size);
          } else if constexpr (std::is_same_v<M, tarnwick::RtVolumeMessage>) {
            ++kinds["rt_volume"];
            EXPECT_DOUBLE_EQ(m.total_volume, volume);
            EXPECT_NEAR(m.vwap, notional / volume, 1e-9);
          } else if constexpr (std::is_same_v<M, tarnwick::DepthStatusMessage>) {
            ++kinds["depth_status"];
          }
        },
        msgs[i].message);
  }
  // operator[] adds a missing kind with count 0, so a kind that never came fails here under its
  // own name.
  for (const char* k : {"depth0", "depth1", "depth2", "trade", "rt_volume", "depth_status"})
    EXPECT_GT(kinds[k], 0) << k;
}

// With a start price of 40 the band is 40 * 1.05 = 42 and 40 * 0.95 = 38. The 0.2 leaves room for
// the price to have moved a little before the first message.
TEST(RelaySim, LuldBandAroundThePrice) {
  auto o = local();
  o.market.start_price = 40.0;
  sim::BackgroundServer relay(o);
  ASSERT_TRUE(relay.start());
  // No key is set in the options, so any api_key in the query has to be accepted.
  Client c(relay.port(), "/api/ws/luld?api_key=whatever");
  ASSERT_FALSE(c.handshake_error);
  c.send(R"({"action":"subscribe","symbol":"BAND"})");
  const auto first = c.next();
  ASSERT_TRUE(first.starts_with("T:")) << first;
  const auto j = nlohmann::json::parse(first.substr(2));
  EXPECT_EQ(j["type"], "Luld");
  EXPECT_EQ(j["data"]["symbol"], "BAND");
  const double up = j["data"]["limit_up"], down = j["data"]["limit_down"];
  EXPECT_NEAR(up, 42.0, 0.2);
  EXPECT_NEAR(down, 38.0, 0.2);
  // Half the width over the middle, (42 - 38) / (42 + 38) = 0.05. This ratio does not depend on
  // where the price stands, hence the tighter tolerance.
  EXPECT_NEAR((up - down) / (up + down), 0.05, 0.001) << "plus and minus 5 %";
  EXPECT_TRUE(j["data"]["indicator"].is_string());
  bool ping = false;
  // Further band messages may arrive before the ping, so up to five messages are read, stopping at
  // the first ping.
  for (int i = 0; i < 5 && !ping; ++i) ping = c.next() == R"(T:{"type":"Ping"})";
  EXPECT_TRUE(ping);
}

TEST(RelaySim, ApiKeyWhenRequired) {
  auto o = local();
  // The "&" would split the query string if sent as it is, so a client has to write it as %26. The
  // accepted cases thus also prove that the server decodes the value.
  o.api_key = "k&y";
  sim::BackgroundServer relay(o);
  ASSERT_TRUE(relay.start());
  const struct {
    std::string target;
    bool accepted;
  } cases[] = {
      {"/api/ws/l2", false},
      {"/api/ws/l2?api_key=other", false},
      {"/api/ws/l2?x=1&api_key=k%26y", true},
      {"/api/ws/luld?api_key=k%26y", true},
      {"/api/ws/elsewhere?api_key=k%26y", false},
  };
  for (const auto& c : cases) {
    Client client(relay.port(), c.target);
    EXPECT_EQ(!client.handshake_error, c.accepted) << c.target;
  }
  // The clients connect one after another, so the refusals follow the order of the cases: no key
  // and a wrong key give 401, an unknown path with the right key gives 404.
  std::vector<std::string> refusals;
  for (const auto& e : relay.events())
    if (e.kind == sim::Event::Kind::Refused) refusals.push_back(e.data);
  EXPECT_EQ(refusals, (std::vector<std::string>{"401", "401", "404"}));
}

TEST(RelaySim, FloodSendsCompactDepthInOrder) {
  auto o = local();
  o.market.flood = 5000;
  sim_test::Subscribed feed(o, "FLD");
  auto& c = feed.client;
  // The flood starts at number 1, with no contract info or snapshot before it. Any text among
  // these 5000 messages, even a ping, would fail the test too.
  for (std::uint64_t i = 1; i <= 5000; ++i) {
    const auto m = c.next();
    ASSERT_TRUE(m.starts_with("B:"));
    ASSERT_LE(m.size() - 2, 48u);
    auto e = tarnwick::decode_envelope(std::string_view(m).substr(2));
    ASSERT_TRUE(e) << e.error();
    ASSERT_EQ(e.value().seq, i);
    ASSERT_TRUE(std::holds_alternative<tarnwick::DepthMessage>(e.value().message));
  }
}

// The book the market's messages build, checked after every message: no bid
// may reach an ask while the mid price walks.
TEST(RelaySim, MarketBookNeverCrosses) {
  for (const std::uint64_t seed : {1u, 7u, 42u}) {
    sim::Market market("CROSS", 0.2, seed);  // near the price floor as well
    tarnwick::L2Book book;
    // Decoded texts may point into bytes, so the updates are applied before this returns. A
    // temporary passed in lives until the call is over.
    const auto apply = [&](const std::vector<std::uint8_t>& bytes) {
      auto e = tarnwick::decode_envelope(bytes);
      ASSERT_TRUE(e) << e.error();
      if (auto* d = std::get_if<tarnwick::DepthMessage>(&e.value().message))
        book.apply_update(tarnwick::DepthUpdate::from_message(*d));
      if (auto* snap = std::get_if<tarnwick::SnapshotMessage>(&e.value().message))
        for (const auto& u : tarnwick::snapshot_updates(*snap)) book.apply_update(u);
    };
    apply(market.snapshot());
    for (int i = 0; i < 50'000; ++i) {
      apply(market.next());
      const auto bid = book.best_bid(), ask = book.best_ask();
      // With one side empty there is nothing to compare, so such a moment passes.
      if (bid && ask) {
        ASSERT_LT(*bid, *ask) << "seed " << seed << ", message " << i;
      }
    }
  }
}

// A status or a marker due while a walk's re-quotes still wait must not overtake them.
TEST(RelaySim, MarketNumbersLeaveInOrder) {
  sim::Market market("SEQ", 50.0, 3);
  // The snapshot has to be taken before the loop because it uses up number 1. The first message in
  // the loop must then carry 2.
  std::uint64_t last = market.snapshot().empty() ? 0 : 1;
  for (int i = 0; i < 5'000; ++i) {
    // Mixes the three sources: i = 0 is a status, 1 a marker, 2 a market message. The test for 3
    // comes first, so i = 6 is a status although 6 % 5 is 1.
    const auto bytes = i % 3 == 0   ? market.depth_status("Depth feed active for SEQ")
                       : i % 5 == 1 ? market.marker(i)
                                    : market.next();
    const auto e = tarnwick::decode_envelope(bytes);
    ASSERT_TRUE(e) << e.error();
    ASSERT_EQ(e.value().seq, last + 1) << "message " << i;
    last = e.value().seq;
  }
}

// Markers carry their sending time in microseconds on a row of their own,
// numbered in line with the market.
TEST(RelaySim, MarkersCarryTheirSendingTime) {
  auto o = local(2000);
  // 600 ms of reading at one marker every 50 ms makes about 12, which the upper limit of 14 barely
  // exceeds.
  o.market.mark_interval = 50ms;
  sim_test::Subscribed feed(o, "MRK");
  auto& c = feed.client;
  // Uses the system clock because the result is compared with the time the marker carries, which
  // counts from the same epoch.
  const auto now_us = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::uint64_t last_seq = 0;
  int markers = 0;
  // A fatal assertion only leaves the function it stands in. This wrapper carries one from the
  // lambda or the reading loop up to the test, so the counts below are not checked after a broken
  // read.
  ASSERT_NO_FATAL_FAILURE(sim_test::read_binaries_for(c, 600ms, [&](std::string_view payload) {
    const auto received = now_us();
    auto e = tarnwick::decode_envelope(payload);
    ASSERT_TRUE(e) << e.error();
    ASSERT_EQ(e.value().seq, last_seq + 1);
    last_seq = e.value().seq;
    auto* d = std::get_if<tarnwick::DepthMessage>(&e.value().message);
    // Comes after the number check, so markers and market messages are shown to share one unbroken
    // sequence.
    if (!d || d->exchange != "MARK") return;
    ++markers;
    EXPECT_EQ(d->position, static_cast<std::int32_t>(sim::Market::kRows));
    EXPECT_EQ(d->side, "bid");
    EXPECT_LE(d->size, received);
    EXPECT_GT(d->size, received - 1'000'000) << "sent within the last second";
  }));
  EXPECT_GE(markers, 4) << "one every 50 ms, some late on a busy machine";
  EXPECT_LE(markers, 14);
}

TEST(RelaySim, StopEndsEveryConnection) {
  auto o = local();
  // The relay connection waits for one text and then stalls, so the server has no reason of its
  // own to end it and stop() must do so.
  o.relay_scripts = {{false, {sim::Step::await_text(), sim::Step::stall()}}};
  sim::BackgroundServer relay(o);
  ASSERT_TRUE(relay.start());
  Client stalled(relay.port(), "/api/ws/l2");
  Client band(relay.port(), "/api/ws/luld");
  stalled.send("{}");
  band.send(R"({"action":"subscribe","symbol":"BAND"})");
  // Waiting for a first band message makes sure this connection is subscribed and being served
  // when stop() is called.
  ASSERT_TRUE(band.next().starts_with("T:"));
  relay.stop();
  EXPECT_TRUE(relay.wait_for(
      [](const auto& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const auto& e) { return e.kind == sim::Event::Kind::Ended; }) == 2;
      },
      2s));
  for (auto* c : {&stalled, &band}) {
    std::string m;
    do {
      m = c->next();  // whatever was in flight, then the end
    } while (!m.starts_with("E:"));
    EXPECT_FALSE(c->is_open());
  }
  asio::io_context io;
  asio::ip::tcp::socket late(io);
  boost::system::error_code ec;
  late.connect({asio::ip::make_address("127.0.0.1"), relay.port()}, ec);
  EXPECT_TRUE(ec) << "no longer accepting";
}

// In a URL an IPv6 address needs brackets to keep its colons apart from the port's. The host
// option may come with or without them, but the resolver in the client takes the bare address.
TEST(RelaySim, ListensOnIpv6AndHostNames) {
  const struct {
    std::string host;
    std::string url_host;
    std::string connect_to;
  } cases[] = {
      {"[::1]", "[::1]", "::1"},
      {"::1", "[::1]", "::1"},
      {"localhost", "localhost", "localhost"},
  };
  for (const auto& c : cases) {
    auto o = local();
    o.host = c.host;
    sim::BackgroundServer relay(o);
    const auto started = relay.start();
    ASSERT_TRUE(started) << c.host << ": " << started.error();
    EXPECT_EQ(relay.url(sim::kRelayPath), "ws://" + c.url_host + ":" + std::to_string(relay.port()) + "/api/ws/l2");
    Client client(relay.port(), "/api/ws/luld", 3s, c.connect_to);
    ASSERT_FALSE(client.handshake_error) << c.host << ": " << client.handshake_error.message();
  }
  sim::Options bad = local();
  // The .invalid domain is reserved and never resolves. Only the start of the error is compared,
  // as the rest is the resolver's own wording.
  bad.host = "no-such-host.invalid";
  sim::BackgroundServer relay(bad);
  const auto started = relay.start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("invalid listen address no-such-host.invalid: ")) << started.error();
}

// The trades of a recording, whichever relay transport brought them, and
// nothing else; a cut record ends the export with a warning.
TEST(RelaySim, ExportsTheTradesOfARecording) {
  using tarnwick::Record;
  using tarnwick::RecordKind;
  using tarnwick::RecordSource;
  using tarnwick::RecordTransport;
  const auto env = [](std::uint64_t seq, tarnwick::L2Message m) {
    return tarnwick::encode_envelope(tarnwick::L2Envelope{seq, std::move(m)});
  };
  const auto trade1 = env(1, tarnwick::TradeMessage{"X", "09:30:00", 10.01, 100, "ARCA"});
  const auto depth = env(2, tarnwick::DepthMessage{"X", 0, 0, "bid", 10.0, 100, "ARCA"});
  const auto trade2 = env(3, tarnwick::TradeMessage{"X", "09:30:01", 10.0, 50, "A,B"});
  const std::string luld = R"({"type":"luld"})";
  std::vector<std::uint8_t> file;
  tarnwick::append_recording_header(file, {"X", 0, "test"});
  // bytes is a copy that ends with this call while Record only points at it, so append_record()
  // has to write it into file at once. It takes vectors and strings alike.
  const auto add = [&](RecordSource source, RecordTransport transport, RecordKind kind, auto bytes) {
    tarnwick::append_record(
        file, Record{0, source, transport, kind, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}});
  };
  add(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, trade1);
  add(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, depth);
  add(RecordSource::Luld, RecordTransport::WebSocket, RecordKind::Text, luld);
  add(RecordSource::Relay, RecordTransport::Quic, RecordKind::Binary, trade2);
  // The depth and LULD records leave no row. The first trade has none before it and is flat; 10.0
  // after 10.01 is down. The comma in "A,B" forces quotes.
  const std::string csv =
      "time,price,size,exchange,direction\r\n09:30:00,10.01,100,ARCA,flat\r\n09:30:01,10,50,\"A,B\",down\r\n";

  const auto whole = sim::export_trades(file);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole.value().csv, csv);
  EXPECT_EQ(whole.value().trades, 2u);
  EXPECT_FALSE(whole.value().warning);

  // Start of the record about to be cut. The warning names this offset, not the place where the
  // data stops, and the cut trade adds no row.
  const std::size_t end = file.size();
  add(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, trade1);
  const auto cut = sim::export_trades(std::span(file).first(file.size() - 3));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut.value().csv, csv);
  EXPECT_EQ(cut.value().warning, "record cut short at byte " + std::to_string(end));

  // Without a valid header nothing can be exported, so this is an error and not a result with a
  // warning.
  const std::string not_one = "no recording";
  const auto refused = sim::export_trades({reinterpret_cast<const std::uint8_t*>(not_one.data()), not_one.size()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not a recording");
}
