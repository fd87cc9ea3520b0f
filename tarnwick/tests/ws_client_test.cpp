// The WebSocket relay client against the relay simulator's scripted mode,
// over real loopback sockets (and real TLS with a CA made for the test).

#include "ws_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "l2_types.hpp"
#include "log.hpp"
#include "msgpack.hpp"
#include "recorder.hpp"
#include "relay_feed.hpp"
#include "relay_sim.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"
#include "tls_test_support.hpp"

namespace asio = boost::asio;
namespace sim = tarnwick::relay_sim;
using namespace std::chrono_literals;
using tarnwick::DepthOperation;
using tarnwick::L2Envelope;
using tarnwick::Side;
using Kind = sim::Event::Kind;

namespace {

// One capture serves the whole executable: the environment below fills it before the first test,
// and the clients' pool threads write to it while test threads read. That is why tests tell their
// lines apart by symbol and the fixture empties it between tests.
std::shared_ptr<tarnwick::testing::LogCapture> g_sink;

// Runs once before the tests. Debug level for the client's module is what makes its DEBUG lines
// reach the capture; several tests count those lines and would find none without it.
class LogCapture : public ::testing::Environment {
 public:
  void SetUp() override { g_sink = tarnwick::testing::capture_log("tarnwick::ws_client"); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The constant exists
// for its initializer, which registers the environment during static initialization, before the
// tests are run.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new LogCapture);

using tarnwick::testing::eventually;

// Lines of the client's log that contain `needle`.
std::vector<std::string> lines_with(std::string_view needle) {
  // Filters twice: the capture holds the log of the whole program, so a line must also carry the
  // client's module tag to count. An empty needle matches each line with that tag, which the
  // reconnect test uses to count them.
  std::vector<std::string> out;
  for (auto& l : g_sink->lines_with(needle))
    if (l.find("tarnwick::ws_client: ") != std::string::npos) out.push_back(l);
  return out;
}

std::vector<std::uint8_t> envelope(std::uint64_t seq, tarnwick::L2Message m) {
  return tarnwick::encode_envelope(L2Envelope{seq, std::move(m)});
}
// The operation code 1 arrives at the reader as an Update, unlike snapshot entries, which arrive
// as inserts. Tests vary the position, and sometimes the price, to tell one record from another.
std::vector<std::uint8_t> depth(std::uint64_t seq, std::int32_t position, double price = 10.0) {
  return envelope(seq, tarnwick::DepthMessage{"X", position, 1, "bid", price, 100, "ARCA"});
}

// Keeps the order of the list, so index 0 is the earliest entry of that kind and two kinds can be
// compared by their times.
std::vector<sim::Event> of_kind(const std::vector<sim::Event>& events, Kind kind) {
  std::vector<sim::Event> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out), [&](auto& e) { return e.kind == kind; });
  return out;
}

// One running subscription on a two-thread pool, with every channel's reader.
struct Client {
  // Declared first so that it is destroyed last: the signal and the channels below are built on
  // its executor, and the task runs on its threads while the test thread blocks.
  asio::thread_pool pool{2};
  // Optional so that a test can stop the task in two ways: sending true, or dropping the sender
  // with the value still false.
  std::optional<tarnwick::watch::Sender> shutdown;
  std::optional<tarnwick::RelayReceivers> rx;
  std::future<void> done;
  // Shared with the task through its senders, so a test can read the counters while the client is
  // still running.
  std::shared_ptr<tarnwick::FeedHealth> health = std::make_shared<tarnwick::FeedHealth>();

  // Starts the subscription at once. With `stopped` true the signal begins at true, which a
  // receiver treats as already seen, so the client has to look at the value and cannot wait for a
  // change.
  Client(std::string symbol, std::string url, bool stopped = false, tarnwick::ws_client::Options options = {},
         std::shared_ptr<tarnwick::Recorder> recorder = nullptr) {
    auto [tx, signal] = tarnwick::watch::channel(pool.get_executor(), stopped);
    auto [senders, receivers] = tarnwick::make_relay_channels(pool.get_executor());
    // Health and recorder have to be set before the senders are moved into the task; afterwards
    // this struct has no hold on them.
    senders.health = health;
    senders.recorder = std::move(recorder);
    shutdown.emplace(std::move(tx));
    rx.emplace(std::move(receivers));
    // The future becomes ready when the subscribe coroutine returns, which is what `ended_within`
    // and the destructor wait for.
    done = asio::co_spawn(pool,
                          tarnwick::ws_client::subscribe(std::move(symbol), std::move(url), std::move(signal),
                                                         std::move(senders), std::move(options)),
                          asio::use_future);
  }
  // Stops a task that the test left running. The send is skipped if the test already dropped the
  // sender, and the wait is bounded so that a task that fails to end cannot hang the run here.
  ~Client() {
    if (shutdown) shutdown->send(true);
    shutdown.reset();
    done.wait_for(3s);
  }

  // A zero duration asks whether the task has ended without waiting for it.
  bool ended_within(std::chrono::milliseconds t) { return done.wait_for(t) == std::future_status::ready; }

  // Waits for `n` depth records (or the timeout) and returns what arrived.
  std::vector<tarnwick::DepthUpdate> depth(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::vector<tarnwick::DepthUpdate> got;
    eventually(
        [&] {
          while (auto d = rx->depth.try_recv()) got.push_back(*d);
          // The channel is emptied before the count is compared, so the result can hold more than
          // `n` records, and after a timeout fewer. Callers assert the exact size to catch both.
          // Records returned here are gone from the channel and do not come back in a later call.
          return got.size() >= n;
        },
        timeout);
    return got;
  }
};

// Port 0 lets the system pick a free port, so callers take the address from the running server's
// url(). Each new connection plays the next script, as the reconnect test relies on.
sim::Options scripted(std::vector<sim::Script> scripts) {
  sim::Options o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.relay_scripts = std::move(scripts);
  return o;
}

// A relay that floods `n` small depth messages after the subscribe.
sim::Options flooding(std::uint64_t n) {
  sim::Options o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.market.flood = n;
  return o;
}

// Each test sees only its own log lines.
class WsClient : public ::testing::Test {
 protected:
  // The capture outlives each test, so lines left by an earlier one would otherwise spoil the
  // exact counts below.
  void SetUp() override { g_sink->clear(); }
};

}  // namespace

// A stop that is already set when the task starts must end it before it opens a socket. The single
// log line and the relay's empty event list together show that no attempt was made.
TEST_F(WsClient, ShutdownBeforeConnect) {
  sim::BackgroundServer relay(scripted({{}}));
  ASSERT_TRUE(relay.start());
  {
    Client c("PRESTOP", relay.url(sim::kRelayPath), /*stopped=*/true);
    ASSERT_TRUE(c.ended_within(2s));
    EXPECT_TRUE(c.rx->depth.is_closed()) << "the task drops its senders";
  }
  EXPECT_EQ(lines_with("PRESTOP").size(), 1u);
  EXPECT_EQ(lines_with(" INFO tarnwick::ws_client: L2 WS task: shutdown before connect for PRESTOP").size(), 1u);
  EXPECT_TRUE(relay.events().empty()) << "no connection attempt";
}

TEST_F(WsClient, StreamsRecordsAnswersPingsAndTracksSequence) {
  // The third entry of the bid list says "ask" on purpose: the record must take its side from the
  // entry itself and not from the list it came in.
  const tarnwick::SnapshotMessage snap{
      "X",
      {{0, "bid", 10.0, 100, "ARCA"}, {1, "bid", 9.99, 200, "EDGX"}, {2, "ask", 10.05, 300, ""}},  // listed as a bid
      {{0, "ask", 10.01, 400, "NSDQ"}, {1, "ask", 10.02, 500, "IEX"}}};
  // The sequence numbers run 4, 5, 6, then a payload that fails to decode, then 9, 9, 8, 9, 10,
  // 11, 12. Only the step from 6 to 9 is a gap: the bad payload leaves the last number at 6, a
  // repeat or a step back reports nothing, and after the 8 the next 9 follows on directly.
  sim::Script script{
      false,
      {sim::Step::await_text(), sim::Step::binary(envelope(4, snap)), sim::Step::binary(depth(5, 7)),
       sim::Step::binary(depth(6, 7)), sim::Step::binary({0x92, 0x01, 0x02}),  // an array, not an envelope
       sim::Step::binary(depth(9, 7)), sim::Step::binary(depth(9, 8)), sim::Step::binary(depth(8, 8)),
       sim::Step::text(R"({"type":"Ping"})"), sim::Step::text(R"({"type":"ping"})"), sim::Step::text("not json {"),
       sim::Step::text(R"({"type":"Status","detail":"relay warm"})"), sim::Step::ping("abc"),
       sim::Step::binary(envelope(9, tarnwick::TradeMessage{"X", "09:30:00", 10.01, 50, "ARCA"})),
       sim::Step::binary(envelope(10, tarnwick::RtVolumeMessage{"X", 1500.0, 10.004})),
       sim::Step::binary(envelope(11, tarnwick::ContractInfoMessage{"X", "Ex Corp", "Tech", "Soft"})),
       sim::Step::binary(envelope(12, tarnwick::DepthStatusMessage{"X", "feed ok"}))}};
  sim::BackgroundServer relay(scripted({script}));
  ASSERT_TRUE(relay.start());
  Client c("STREAM", relay.url(sim::kRelayPath));

  // Ten records: five from the snapshot's two lists and five from the depth messages numbered 5,
  // 6, 9, 9 and 8. Repeated and older numbers are still delivered.
  const auto got = c.depth(10);
  ASSERT_EQ(got.size(), 10u);
  // The snapshot: bids then asks, in list order, each with its own side, all inserts.
  const std::vector<std::tuple<int, Side, double, std::string>> expected = {{0, Side::Bid, 10.0, "ARCA"},
                                                                            {1, Side::Bid, 9.99, "EDGX"},
                                                                            {2, Side::Ask, 10.05, ""},
                                                                            {0, Side::Ask, 10.01, "NSDQ"},
                                                                            {1, Side::Ask, 10.02, "IEX"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].position, std::get<0>(expected[i])) << i;
    EXPECT_EQ(got[i].side, std::get<1>(expected[i])) << i;
    EXPECT_EQ(got[i].price, std::get<2>(expected[i])) << i;
    EXPECT_EQ(got[i].exchange, std::get<3>(expected[i])) << i;
    EXPECT_EQ(got[i].operation, DepthOperation::Insert) << i;
  }
  for (std::size_t i = 5; i < 10; ++i) EXPECT_EQ(got[i].operation, DepthOperation::Update);

  // The status message is the last step of the script, so once it is here the trade, volume and
  // company records sent before it can be taken without waiting.
  ASSERT_TRUE(eventually([&] { return c.rx->status.size() == 1; }));
  auto trade = c.rx->trade.try_recv();
  ASSERT_TRUE(trade);
  EXPECT_EQ(trade->time, "09:30:00");
  EXPECT_EQ(trade->exchange, "ARCA");
  EXPECT_EQ(trade->size, 50);
  auto totals = c.rx->rt_volume.try_recv();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->total_volume, 1500.0);
  EXPECT_EQ(totals->vwap, 10.004);
  auto info = c.rx->company_info.try_recv();
  // Two levels to check: whether the channel had an entry, and whether that entry holds a company
  // record.
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->long_name, "Ex Corp");
  EXPECT_EQ((*info)->category, "Soft");
  EXPECT_EQ(c.rx->status.try_recv(), "feed ok");

  ASSERT_TRUE(relay.wait_for([](auto& ev) { return !of_kind(ev, Kind::Pong).empty(); }, 3s));
  std::this_thread::sleep_for(100ms);  // room for a wrong second pong
  const auto events = relay.events();
  const auto texts = of_kind(events, Kind::Text);
  // The subscribe and one answer. The lower-case "ping" must not be answered, so a third text
  // would mean that the type is compared too loosely.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].data, R"({"action":"subscribe","symbol":"STREAM"})");
  EXPECT_EQ(texts[1].data, R"({"action":"pong"})") << "only the exact \"Ping\" is answered";
  const auto pongs = of_kind(events, Kind::Pong);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].data, "abc");

  EXPECT_EQ(lines_with("L2 seq gap").size(), 1u);
  const auto health = c.health->read();
  // Seven binary frames up to the second depth message numbered 9 and the 8 after it, four texts,
  // one ping and four closing binary frames: 7 + 4 + 1 + 4 = 16. Payloads that could not be
  // decoded or parsed count too.
  EXPECT_EQ(health.messages, 16u) << "binary, text and ping frames alike";
  EXPECT_EQ(health.gaps, 1u) << "as many as gap lines";
  EXPECT_EQ(health.reconnects, 0u);
  // From 6 to 9 the numbers 7 and 8 are missing: 9 - 6 - 1 = 2.
  EXPECT_EQ(lines_with(" WARN tarnwick::ws_client: L2 seq gap: 2 messages missed (last=6, got=9)").size(), 1u);
  EXPECT_EQ(lines_with("DEBUG tarnwick::ws_client: Failed to decode msgpack L2 message: ").size(), 1u);
  EXPECT_EQ(lines_with(R"(DEBUG tarnwick::ws_client: L2 WS unknown text message: {"type":"ping"})").size(), 1u);
  EXPECT_EQ(
      lines_with(R"(DEBUG tarnwick::ws_client: L2 WS status message: {"type":"Status","detail":"relay warm"})").size(),
      1u);
  // Text that is not JSON is dropped without a log line, unlike JSON of an unknown type, which
  // gets a DEBUG line.
  EXPECT_TRUE(lines_with("not json").empty());
  EXPECT_EQ(lines_with(" INFO tarnwick::ws_client: L2 WS connected, subscribed to STREAM").size(), 1u);

  // A change back to false is no stop; true is.
  c.shutdown->send(false);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(c.ended_within(0ms));
  c.shutdown->send(true);
  ASSERT_TRUE(c.ended_within(3s));
  EXPECT_TRUE(relay.wait_for([](auto& ev) { return !of_kind(ev, Kind::Close).empty(); }, 2s)) << "close frame sent";
  EXPECT_EQ(lines_with(" INFO tarnwick::ws_client: L2 WS task: shutdown signal for STREAM, closing").size(), 1u);
  // A requested stop leaves by its own path and must not log the line that announces a reconnect.
  EXPECT_TRUE(lines_with("disconnected for STREAM").empty());
}

// Losing the company or status reader is tolerated, while losing the trade reader ends the task.
// The depth record numbered 4 proves the first, since it comes after both undeliverable messages;
// the one numbered 6 must not arrive, because the trade numbered 5 comes before it.
TEST_F(WsClient, GoneReceivers) {
  sim::Script script{
      false,
      {sim::Step::await_text(),
       sim::Step::sleep(300ms),  // the readers are dropped by now
       sim::Step::binary(depth(1, 0)),
       sim::Step::binary(envelope(2, tarnwick::ContractInfoMessage{"X", "A", "B", "C"})),
       sim::Step::binary(envelope(3, tarnwick::DepthStatusMessage{"X", "s"})), sim::Step::binary(depth(4, 1)),
       sim::Step::binary(envelope(5, tarnwick::TradeMessage{"X", "t", 1.0, 1, ""})), sim::Step::binary(depth(6, 2))}};
  sim::BackgroundServer relay(scripted({script}));
  ASSERT_TRUE(relay.start());
  Client c("GONE", relay.url(sim::kRelayPath));
  { auto drop = std::move(c.rx->company_info); }
  { auto drop = std::move(c.rx->status); }
  { auto drop = std::move(c.rx->trade); }
  ASSERT_TRUE(c.ended_within(5s)) << "the task ends at the trade";
  // Asks for one record more than expected, so this call runs into its short timeout on purpose.
  // The two records were buffered in the channel and can still be read after the task has ended.
  const auto got = c.depth(3, 200ms);
  ASSERT_EQ(got.size(), 2u) << "nothing after the undeliverable trade";
  EXPECT_EQ(got[1].position, 1);
  EXPECT_TRUE(c.rx->depth.is_closed());
  EXPECT_TRUE(relay.wait_for([](auto& ev) { return !of_kind(ev, Kind::Close).empty(); }, 2s)) << "close frame sent";
  EXPECT_EQ(lines_with("DEBUG tarnwick::ws_client: Receiver dropped, closing WS").size(), 1u);
}

// Dropping the sender without a stop counts as a stop as well: nobody is left who could send one.
// The log line is the same as for a real stop.
TEST_F(WsClient, SenderGoneWhileStreamingEndsTheTask) {
  sim::BackgroundServer relay(scripted({{false, {sim::Step::await_text(), sim::Step::binary(depth(1, 0))}}}));
  ASSERT_TRUE(relay.start());
  Client c("ORPHAN", relay.url(sim::kRelayPath));
  ASSERT_EQ(c.depth(1).size(), 1u);
  c.shutdown.reset();  // dropped while still false
  ASSERT_TRUE(c.ended_within(3s));
  EXPECT_TRUE(relay.wait_for([](auto& ev) { return !of_kind(ev, Kind::Close).empty(); }, 2s));
  EXPECT_EQ(lines_with(" INFO tarnwick::ws_client: L2 WS task: shutdown signal for ORPHAN, closing").size(), 1u);
  EXPECT_TRUE(lines_with("disconnected for ORPHAN").empty());
}

// Frames arrive in large batches, so most reads complete from the client's
// own buffer. A slow reader keeps the depth channel full: every message must
// still arrive once, in order, and a stop must end the task in mid-burst.
TEST_F(WsClient, BatchedFloodArrivesWholeAndInOrder) {
  constexpr std::size_t kFlood = 20'000;
  for (const bool stop_early : {false, true}) {
    g_sink->clear();  // including the previous client's last lines
    sim::BackgroundServer relay(flooding(kFlood));
    ASSERT_TRUE(relay.start());
    Client c("FLOOD", relay.url(sim::kRelayPath));
    const std::size_t want = stop_early ? 3'000 : kFlood;
    std::vector<tarnwick::DepthUpdate> got;
    const auto drain = [&] {
      // Takes at most 500 records a turn and then sleeps, so the reader falls behind the relay and
      // the channel fills up.
      for (int i = 0; i < 500; ++i) {
        auto d = c.rx->depth.try_recv();
        if (!d) break;
        got.push_back(std::move(*d));
      }
      std::this_thread::sleep_for(1ms);  // slower than the relay: back-pressure
    };
    ASSERT_TRUE(eventually(
        [&] {
          drain();
          return got.size() >= want;
        },
        20s))
        << got.size();
    if (stop_early) {
      // The client waits for room with a record in hand; once it has room it
      // stops before reading the next message.
      c.shutdown->send(true);
      // Draining has to go on while waiting for the end: a client blocked on a full channel cannot
      // get to the stop until a reader makes room.
      ASSERT_TRUE(eventually(
          [&] {
            drain();
            return c.ended_within(0ms);
          },
          3s));
      // Picks up records that were put into the channel between the last turn and the end of the
      // task. The total must still fall short of the flood, or the stop came too late to prove a
      // thing.
      drain();
      EXPECT_LT(got.size(), kFlood);
      EXPECT_EQ(lines_with(" INFO tarnwick::ws_client: L2 WS task: shutdown signal for FLOOD, closing").size(), 1u);
    } else {
      EXPECT_EQ(got.size(), kFlood);
    }
    // The relay's positions cycle through 0 to 11 with the message number: message 11 has position
    // 11, message 12 has 0 and message 13 has 1. A lost, doubled or swapped record breaks the
    // cycle; a loss of exactly twelve would not, but the sequence check below would report it.
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i].position, static_cast<std::int32_t>((i + 1) % 12)) << "message " << i + 1;
    EXPECT_TRUE(lines_with("L2 seq gap").empty());
  }
}

// A server-to-client frame (never masked) with a payload under 126 bytes.
std::string frame(bool fin, std::uint8_t opcode, std::string_view payload) {
  // The top bit of the first byte marks the last frame of a message and the low bits hold the
  // opcode. The second byte can hold the length directly only below 126, as 126 and 127 announce a
  // longer length field. A final ping with "mid" becomes 0x89 0x03 followed by the three letters.
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  out += static_cast<char>(payload.size());
  out.append(payload);
  return out;
}

// Messages in several frames, with a ping between two of them, arrive whole
// and in order, whatever the frames around them.
TEST_F(WsClient, FragmentedMessagesArriveWhole) {
  const auto bytes = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
  const std::string first = bytes(depth(1, 3, 10.5));
  const std::string second = bytes(depth(2, 4, 10.25));
  const std::string third = bytes(depth(3, 5, 10.75));
  constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kPing = 0x9;
  const std::string ping_text = R"({"type":"Ping"})";
  // Cuts the first message into 1 byte, 20 bytes and the rest from offset 21, with a ping after
  // the first piece. Continuation frames carry opcode 0, so the client has to remember the type
  // from the first frame across the ping.
  std::string frames = frame(false, kBinary, first.substr(0, 1)) + frame(true, kPing, "mid") +
                       frame(false, kContinuation, first.substr(1, 20)) + frame(true, kContinuation, first.substr(21));
  frames += frame(true, kBinary, second);
  frames += frame(false, kText, ping_text.substr(0, 4)) + frame(true, kContinuation, ping_text.substr(4));
  // The first frame carries the type but no payload, so the whole message comes from the
  // continuation. An empty first piece must not be taken for a complete or missing message.
  frames += frame(false, kBinary, "") + frame(true, kContinuation, third);
  sim::BackgroundServer relay(scripted({{false, {sim::Step::await_text(), sim::Step::raw(frames)}}}));
  ASSERT_TRUE(relay.start());
  Client c("FRAG", relay.url(sim::kRelayPath));

  const auto got = c.depth(3);
  ASSERT_EQ(got.size(), 3u);
  const std::array<std::pair<std::int32_t, double>, 3> expected{{{3, 10.5}, {4, 10.25}, {5, 10.75}}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].position, expected[i].first) << i;
    EXPECT_EQ(got[i].price, expected[i].second) << i;
  }
  // The first text is the subscribe and the second the answer to the split "Ping", which arrives
  // after the first two depth records and may be sent after this test has read the third.
  ASSERT_TRUE(relay.wait_for([](auto& ev) { return of_kind(ev, Kind::Text).size() == 2; }, 3s));
  EXPECT_EQ(of_kind(relay.events(), Kind::Text)[1].data, R"({"action":"pong"})");
  const auto pongs = of_kind(relay.events(), Kind::Pong);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].data, "mid");
  EXPECT_TRUE(lines_with("Failed to decode").empty());
  EXPECT_TRUE(lines_with("L2 seq gap").empty());
}

// Recording keeps every payload as it came; a disk that stalls costs the
// recording payloads (counted), never the feed.
TEST_F(WsClient, RecordsThePayloadsAndAStalledDiskNeverHoldsTheFeed) {
  constexpr std::size_t kFlood = 20'000;
  for (const bool stalled : {false, true}) {
    // The process id keeps runs side by side out of each other's directory, and removing it first
    // keeps an earlier round's file from being read in this one.
    const auto dir = std::filesystem::temp_directory_path() / ("tarnwick-ws-rec-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    tarnwick::RecorderOptions ro;
    ro.directory = dir;
    if (stalled) {
      // A small queue and a writer held at its first write make the queue overflow early in the
      // flood. The future is shared because the hook is copied and may be called again.
      ro.queue_bytes = 16 * 1024;
      ro.before_write = [released] { released.wait(); };
    }
    auto recorder = std::make_shared<tarnwick::Recorder>(ro);
    recorder->set_symbol("REC");
    recorder->set_enabled(true);
    sim::BackgroundServer relay(flooding(kFlood));
    ASSERT_TRUE(relay.start());
    Client c("REC", relay.url(sim::kRelayPath), false, {}, recorder);
    // The feed has to deliver the whole flood while the writer is still blocked; the release comes
    // later.
    EXPECT_EQ(c.depth(kFlood, 20s).size(), kFlood) << (stalled ? "stalled" : "writing");
    const auto st = recorder->status();
    // Each message is counted either as recorded or as dropped, so the two add up to the flood in
    // both rounds.
    EXPECT_EQ(st.recorded + st.dropped, kFlood);
    if (stalled) {
      EXPECT_GT(st.dropped, 0u);
    }
    // Must come before the flush: until then the writer sits in its hook and cannot empty the
    // queue.
    release.set_value();
    recorder->flush();
    if (!stalled) {
      ASSERT_EQ(st.dropped, 0u);
      const auto file = std::filesystem::directory_iterator(dir)->path();
      std::ifstream in(file, std::ios::binary);
      const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
      tarnwick::RecordingReader reader(bytes);
      ASSERT_TRUE(reader.header());
      std::uint64_t seq = 0;
      // The loop ends when the reader returns an empty record. Counting `seq` up from 0 demands
      // the numbers 1 to 20,000 without a hole, a repeat or a swap.
      while (auto r = reader.next().value()) {
        EXPECT_EQ(r->transport, tarnwick::RecordTransport::WebSocket);
        const auto env = tarnwick::decode_envelope(r->payload);
        ASSERT_TRUE(env);
        ASSERT_EQ(env.value().seq, ++seq);
      }
      EXPECT_EQ(seq, kFlood);
    }
    c.shutdown->send(true);
    std::filesystem::remove_all(dir);
  }
}

// The watcher sees the stop while the reader waits for room with a record in
// hand; the reader must still see it once the record is delivered.
TEST_F(WsClient, StopWhileWaitingForRoomIsNotLost) {
  sim::Options o;
  o.host = "127.0.0.1";
  o.port = 0;
  // Fifty more than the channel holds: one is stuck in the client's hand when the channel is full,
  // and the rest keep unread messages waiting, so the client has not simply run out of work.
  o.market.flood = tarnwick::kDepthCapacity + 50;
  sim::BackgroundServer relay(o);
  ASSERT_TRUE(relay.start());
  Client c("FULL", relay.url(sim::kRelayPath));
  ASSERT_TRUE(eventually([&] { return c.rx->depth.size() == tarnwick::kDepthCapacity; }));
  std::this_thread::sleep_for(100ms);  // the reader now waits for room
  c.shutdown->send(true);              // the sender stays alive
  std::this_thread::sleep_for(100ms);  // the watcher has seen it
  // Still running, because the record in hand has no room yet; the stop is acted on after that
  // delivery and not in place of it.
  EXPECT_FALSE(c.ended_within(0ms));
  while (c.rx->depth.try_recv()) {}
  ASSERT_TRUE(c.ended_within(2s));
  EXPECT_EQ(lines_with(" INFO tarnwick::ws_client: L2 WS task: shutdown signal for FULL, closing").size(), 1u);
  EXPECT_EQ(lines_with("FULL").size(), 2u) << "connected, then the one stop line";
}

// The ended connection is closed before the 5-second wait, not after it.
TEST_F(WsClient, EndedConnectionIsClosedBeforeTheWait) {
  sim::BackgroundServer relay(scripted({{false, {sim::Step::await_text(), sim::Step::half_close()}}}));
  ASSERT_TRUE(relay.start());
  Client c("HALF", relay.url(sim::kRelayPath));
  ASSERT_TRUE(eventually([] { return !lines_with("disconnected for HALF").empty(); }));
  ASSERT_TRUE(relay.wait_for([](auto& ev) { return !of_kind(ev, Kind::Ended).empty(); }, 2s))
      << "the client still holds the socket";
  const auto events = relay.events();
  // The relay's own times, from receiving the subscribe to seeing the connection end. Under a
  // second rules out a client that holds the socket through its five-second wait.
  EXPECT_LT(of_kind(events, Kind::Ended)[0].at - of_kind(events, Kind::Text)[0].at, 1s);
}

TEST_F(WsClient, ShutdownWithAStalledRelayStillEnds) {
  sim::BackgroundServer relay(scripted({{false, {sim::Step::await_text(), sim::Step::stall()}}}));
  ASSERT_TRUE(relay.start());
  Client c("STALL", relay.url(sim::kRelayPath));
  ASSERT_TRUE(eventually([] { return !lines_with("subscribed to STALL").empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  c.shutdown->send(true);
  ASSERT_TRUE(c.ended_within(4s));
  // The first wait allows 4 s so that a slow end is reported here with its measured time. The
  // client cannot rely on a stalled relay to complete the close and has to give up on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

TEST_F(WsClient, ShutdownDuringConnect) {
  // A listener that never answers the opening handshake.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  Client c("HANG", "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/api/ws/l2");
  auto peer = silent.accept();
  char request[64];
  // Having bytes of the request proves that the TCP connection is up and the client has begun the
  // handshake, so the stop below lands in that phase and not before the connect.
  peer.read_some(asio::buffer(request));  // the client now waits for the handshake's answer
  c.shutdown->send(true);
  ASSERT_TRUE(c.ended_within(2s));
  EXPECT_EQ(lines_with(" INFO tarnwick::ws_client: L2 WS task: shutdown during connect for HANG").size(), 1u);
  // A connect that was cut short by a stop must not be reported as a failed one.
  EXPECT_TRUE(lines_with("connect failed (ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port())).empty());
}

TEST_F(WsClient, OversizedMessageEndsTheConnection) {
  // One byte above the limit, the smallest size that has to be refused.
  std::vector<std::uint8_t> huge(tarnwick::ws_client::kMaxMessageBytes + 1, 0x90);
  sim::BackgroundServer relay(scripted({{false, {sim::Step::await_text(), sim::Step::binary(std::move(huge))}}}));
  ASSERT_TRUE(relay.start());
  Client c("HUGE", relay.url(sim::kRelayPath));
  ASSERT_TRUE(eventually([] { return !lines_with("disconnected for HUGE").empty(); }));
  EXPECT_EQ(lines_with("ERROR tarnwick::ws_client: L2 WS error: ").size(), 1u);
  c.shutdown->send(true);  // during the reconnect wait: ends at once, silently
  ASSERT_TRUE(c.ended_within(1s));
  // The connected line and the disconnected line. A stop during the reconnect wait adds no third
  // line.
  EXPECT_EQ(lines_with("HUGE").size(), 2u);
}

// The two five-second paths, side by side: a relay that closes and one that
// cannot be reached.
TEST_F(WsClient, ReconnectsEveryFiveSeconds) {
  // The first connection ends at sequence 6 and the second starts at 100. If the last number were
  // kept across the reconnect, this would be logged as a gap of 93 messages.
  sim::BackgroundServer relay(scripted({
      {false,
       {sim::Step::await_text(), sim::Step::binary(depth(5, 0)), sim::Step::binary(depth(6, 0)), sim::Step::close()}},
      {false, {sim::Step::await_text(), sim::Step::binary(depth(100, 0))}},
  }));
  ASSERT_TRUE(relay.start());
  asio::io_context io;
  std::uint16_t dead_port;
  {
    // Binds a port to learn a free number and closes it at the end of the block, so that nothing
    // listens there when the client connects.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    dead_port = probe.local_endpoint().port();
  }
  const std::string dead_url = "ws://127.0.0.1:" + std::to_string(dead_port) + "/api/ws/l2?api_key=S3cr3tK3y";

  const auto t0 = std::chrono::steady_clock::now();
  Client closing("CLOSING", relay.url(sim::kRelayPath));
  Client unreachable("NOWHERE", dead_url);

  // Two records from the first connection and one from the second, so this returns only after the
  // five-second wait, well inside its 8 s.
  ASSERT_EQ(closing.depth(3, 8s).size(), 3u);
  const auto events = relay.events();
  const auto subscribes = of_kind(events, Kind::Text);
  ASSERT_EQ(subscribes.size(), 2u);
  EXPECT_EQ(subscribes[1].data, R"({"action":"subscribe","symbol":"CLOSING"})");
  const auto ended = of_kind(events, Kind::Ended);
  ASSERT_FALSE(ended.empty());
  // Slightly under 5 s, because the relay's times for the end and for the next subscribe are not
  // the client's own start and end of the wait.
  EXPECT_GE(subscribes[1].at - ended[0].at, 4900ms) << "the new connection comes 5 s later";
  EXPECT_EQ(lines_with(" INFO tarnwick::ws_client: L2 WS disconnected for CLOSING, reconnecting in 5s...").size(), 1u);
  EXPECT_EQ(closing.health->read().reconnects, 1u);
  EXPECT_TRUE(lines_with("ERROR").empty()) << "a close is no error";
  EXPECT_TRUE(lines_with("seq gap").empty()) << "no gap across a reconnect";

  // The unreachable relay is tried again 5 s after the first attempt.
  const std::string warn =
      " WARN tarnwick::ws_client: L2 WS connect failed (ws://127.0.0.1:" + std::to_string(dead_port) +
      "/api/ws/l2?api_key=";
  // Attempts fall at about 0 s and 5 s, with the next at about 10 s, so 9 s is enough for the
  // second and too short for a third. The prefix stops after "api_key=" so that it matches
  // whatever the log shows in place of the value.
  ASSERT_TRUE(eventually([&] { return lines_with(warn).size() >= 2; }, 9s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lines_with(warn).size(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(lines_with(" INFO tarnwick::ws_client: L2 WS disconnected for NOWHERE, reconnecting in 5s...").size(), 2u);
  EXPECT_EQ(unreachable.health->read().reconnects, 2u);
  EXPECT_EQ(unreachable.health->read().messages, 0u);
  // The other client is connected and idle here, so a higher count afterwards would come from the
  // stop itself.
  const auto before = lines_with("").size();
  unreachable.shutdown->send(true);
  ASSERT_TRUE(unreachable.ended_within(1s)) << "the wait ends at once";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lines_with("NOWHERE").size(), 2u);
  EXPECT_EQ(lines_with("").size(), before) << "no further line";
  EXPECT_TRUE(lines_with("S3cr3tK3y").empty()) << "the key never reaches the log";
}

TEST_F(WsClient, SecureRelayNeedsATrustedCa) {
  TestCa ca("Tarnwick Test CA"), other("Some Other CA");
  ASSERT_TRUE(ca.ok && other.ok) << "openssl failed";
  auto server_tls = server_tls_context(ca.server_pem, ca.server_key);
  sim::Options o = scripted({{false, {sim::Step::await_text(), sim::Step::binary(depth(1, 3))}}});
  o.tls = server_tls;
  sim::BackgroundServer relay(o);
  ASSERT_TRUE(relay.start());
  const std::string url = relay.url(sim::kRelayPath);
  ASSERT_TRUE(url.starts_with("wss://127.0.0.1:"));

  // Builds a client context that loads the given CA file. The two clients below differ in nothing
  // else but their symbol, so the outcome depends on the CA alone.
  const auto trusting = [](const std::string& pem) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->load_verify_file(pem);
    return tarnwick::ws_client::Options{ctx};
  };
  Client good("TLSOK", url, false, trusting(ca.ca_pem));
  Client bad("TLSBAD", url, false, trusting(other.ca_pem));
  const auto got = good.depth(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].position, 3);
  ASSERT_TRUE(eventually([] { return !lines_with("disconnected for TLSBAD").empty(); }));
  const auto failed = lines_with(" WARN tarnwick::ws_client: L2 WS connect failed (" + url + "): ");
  ASSERT_EQ(failed.size(), 1u);
  // Pins the reason for the refusal: a relay that could not be reached would log the same prefix
  // with a different cause.
  EXPECT_NE(failed[0].find("certificate verify failed"), std::string::npos) << failed[0];
  EXPECT_TRUE(lines_with("subscribed to TLSBAD").empty());
}

// An untrusted CA, a name that is not the relay's and an expired certificate:
// each handshake is refused with a WARN line and tried again 5 s later, and
// nothing of the relay reaches the channels (it never even sees the subscribe).
TEST_F(WsClient, RefusedCertificatesAreRetriedEveryFiveSeconds) {
  TestCa ca("Tarnwick Test CA"), other("Some Other CA");
  ASSERT_TRUE(ca.ok && other.ok) << "openssl failed";
  struct Case {
    std::string symbol;
    std::string certificate;
  };
  // Each certificate has its own defect. The first comes from a CA that the client does not load,
  // while the other two come from the trusted CA, so they can fail only on the name or the dates.
  const std::vector<Case> cases = {
      {"UNTRUSTED", other.server_pem}, {"MISNAMED", ca.misnamed_pem}, {"EXPIRED", ca.expired_pem}};
  auto client_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  client_tls->load_verify_file(ca.ca_pem);

  // Members are destroyed in reverse order, so the client is stopped before the relay it talks to
  // goes away.
  struct Running {
    std::unique_ptr<sim::BackgroundServer> relay;
    std::unique_ptr<Client> client;
    std::string warn;
  };
  std::vector<Running> running;
  // The three pairs run side by side, so the test waits through one five-second pause and not
  // three.
  for (const auto& c : cases) {
    // The private key has to belong to the certificate: the other CA's certificate goes with its
    // own key, and the misnamed and expired ones share the key of `ca`.
    auto server_tls =
        server_tls_context(c.certificate, c.certificate == other.server_pem ? other.server_key : ca.server_key);
    sim::Options o = scripted({{false, {sim::Step::await_text(), sim::Step::binary(depth(1, 3))}}});
    o.tls = server_tls;
    Running r;
    r.relay = std::make_unique<sim::BackgroundServer>(o);
    ASSERT_TRUE(r.relay->start());
    const std::string url = r.relay->url(sim::kRelayPath);
    r.warn = " WARN tarnwick::ws_client: L2 WS connect failed (" + url + "): ";
    r.client = std::make_unique<Client>(c.symbol, url, false, tarnwick::ws_client::Options{client_tls});
    running.push_back(std::move(r));
  }
  // The wait between each relay's first and second refusal in the log.
  const auto waits = tarnwick::testing::first_to_second(
      cases.size(), [&](std::size_t i) { return lines_with(running[i].warn).size(); }, 15s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].symbol);
    auto& r = running[i];
    const auto lines = lines_with(r.warn);
    // A third refusal would be due about 10 s after the first, so two lines are expected once each
    // case has reached its second.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("certificate verify failed"), std::string::npos) << lines[0];
    const auto waited = waits[i];
    // A case that did not get a second refusal in time has a wait of zero and fails here. The
    // upper bound leaves 1.5 s for the handshake and a slow machine.
    EXPECT_GT(waited, 4500ms);
    EXPECT_LT(waited, 6500ms);
    EXPECT_FALSE(r.client->rx->depth.try_recv()) << "nothing from a refused relay";
    EXPECT_TRUE(of_kind(r.relay->events(), Kind::Text).empty()) << "the subscribe is never sent";
    EXPECT_TRUE(lines_with("subscribed to " + cases[i].symbol).empty());
  }
}

// Feeds each list through one running `last`. For 1, 3, 2, 10: the 3 misses one, the 2 is a step
// back and misses none, and the 10 is then compared with 2 and misses 10 - 2 - 1 = 7.
TEST_F(WsClient, SequenceTracking) {
  struct Case {
    std::vector<std::uint64_t> seqs;
    std::vector<std::uint64_t> missed;  // per message
  };
  const Case cases[] = {
      {{5, 6, 9}, {0, 0, 2}}, {{5, 5, 4}, {0, 0, 0}},        {{0, 7}, {0, 0}},  // a 0 leaves nothing to compare with
      {{100}, {0}},           {{1, 3, 2, 10}, {0, 1, 0, 7}},
  };
  for (const auto& c : cases) {
    // Zero means that no number has been seen, which is why a first message numbered 100 reports
    // no gap.
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < c.seqs.size(); ++i) {
      EXPECT_EQ(tarnwick::sequence_gap(c.seqs[i], last), c.missed[i]) << "message " << i;
      // The call also moves `last` to the number just seen, even when that is lower than before.
      EXPECT_EQ(last, c.seqs[i]);
    }
  }
}
