// Replaying a recording through the simulator: what each endpoint is served
// (WebSocket relay, LULD, QUIC), the pacing, the starting point, speed 0, a
// file cut mid-record, and the simulator's own replay and recording options.

#include "replay.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "l2_types.hpp"
#include "market.hpp"
#include "quic/client.hpp"
#include "quic_relay.hpp"
#include "recording.hpp"
#include "relay_endpoints.hpp"
#include "relay_sim.hpp"
#include "sim_client.hpp"

namespace asio = boost::asio;
namespace sim = tarnwick::relay_sim;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim_test::Client;
using tarnwick::RecordKind;
using tarnwick::RecordSource;
using tarnwick::RecordTransport;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string as_string(const Bytes& b) { return {b.begin(), b.end()}; }

// A recording built record by record, with what each endpoint should see:
// the relay's messages as the test client gives them ("B:" or "T:" and the
// payload), its binaries alone (QUIC) and the LULD texts.
struct Built {
  Bytes file;
  std::vector<std::string> relay, relay_binary, luld;
  std::size_t records = 0;

  explicit Built(const std::string& symbol) { tarnwick::append_recording_header(file, {symbol, 0, "test"}); }

  void add(std::chrono::nanoseconds at, RecordSource source, RecordKind kind, const std::string& payload) {
    tarnwick::append_record(file,
                            tarnwick::Record{at.count(),
                                             source,
                                             RecordTransport::WebSocket,
                                             kind,
                                             {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}});
    ++records;
    const bool text = kind == RecordKind::Text;
    if (source == RecordSource::Luld) {
      luld.push_back((text ? "T:" : "B:") + payload);
    } else {
      relay.push_back((text ? "T:" : "B:") + payload);
      if (!text) relay_binary.push_back(payload);
    }
  }
  void relay_message(std::chrono::nanoseconds at, const Bytes& b) {
    add(at, RecordSource::Relay, RecordKind::Binary, as_string(b));
  }

  std::shared_ptr<const sim::Recording> loaded() const {
    auto r = sim::parse_recording(file);
    if (!r) throw std::runtime_error(r.error());
    return std::make_shared<const sim::Recording>(std::move(r).value());
  }
};

// A session: contract, snapshot and status, a dozen market messages with a
// sequence number missing in the middle, the relay's "Ping" text and two
// LULD bands, `apart` from one another.
Built session(std::chrono::nanoseconds apart) {
  Built b("RPLY");
  sim::Market m("RPLY", 50.0, 11);
  std::chrono::nanoseconds at{1'000'000'000};
  const auto step = [&] { return at += apart; };
  b.relay_message(step(), m.contract_info());
  b.relay_message(step(), m.snapshot());
  b.add(step(), RecordSource::Luld, RecordKind::Text,
        R"({"type":"Luld","data":{"symbol":"RPLY","limit_up":52.5,"limit_down":47.5,"indicator":"N"}})");
  b.relay_message(step(), m.depth_status("Depth feed active for RPLY"));
  for (int i = 0; i < 12; ++i) {
    if (i == 6) {
      m.skip_sequence();
      b.add(step(), RecordSource::Relay, RecordKind::Text, R"({"type":"Ping"})");
      b.add(step(), RecordSource::Luld, RecordKind::Text,
            R"({"type":"Luld","data":{"symbol":"RPLY","limit_up":53,"limit_down":48,"indicator":"N"}})");
    }
    b.relay_message(step(), m.next());
  }
  return b;
}

sim::Options replaying(std::shared_ptr<const sim::Recording> recording, double speed, double from = 0) {
  auto o = sim_test::on_loopback();
  o.market.replay = {std::move(recording), speed, from};
  return o;
}

// Reads `count` messages, failing the test at the first error.
std::vector<std::string> read_messages(Client& c, std::size_t count) {
  std::vector<std::string> got;
  while (got.size() < count) {
    got.push_back(c.next());
    if (got.back().starts_with("E:")) {
      ADD_FAILURE() << "after " << got.size() - 1 << " messages: " << got.back();
      break;
    }
  }
  return got;
}

std::uint64_t seq_of(std::string_view message) {
  const auto e = tarnwick::decode_envelope(message.substr(2));
  return e ? e.value().seq : 0;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path scratch(const std::string& name) {
  const auto dir = fs::temp_directory_path() / ("tarnwick-replay-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / name;
}

}  // namespace

// Both WebSocket endpoints get their records verbatim and in order, gap and
// texts included, whatever symbol they subscribed; then the connection stays
// open and quiet.
TEST(RelaySimReplay, WebSocketEndpointsGetTheirRecordsVerbatim) {
  for (const double speed : {0.0, 1.0}) {
    SCOPED_TRACE("speed " + std::to_string(speed));
    const auto rec = session(2ms);
    sim::BackgroundServer server(replaying(rec.loaded(), speed));
    ASSERT_TRUE(server.start());
    Client relay(server.port(), std::string(sim::kRelayPath), 1s);
    Client luld(server.port(), std::string(sim::kLuldPath), 1s);
    relay.subscribe("RPLY");
    luld.subscribe("OTHER");

    const auto got = read_messages(relay, rec.relay.size());
    EXPECT_EQ(got, rec.relay);
    std::vector<std::uint64_t> seqs;
    for (const auto& m : got)
      if (m.starts_with("B:")) seqs.push_back(seq_of(m));
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs.back(), seqs.size() + 1) << "the recorded gap is served again";
    EXPECT_EQ(read_messages(luld, rec.luld.size()), rec.luld);

    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay.available(), 0u) << "nothing after the recording";
    EXPECT_FALSE(server.wait_for(
        [](const auto& events) {
          return std::ranges::any_of(events, [](const sim::Event& e) { return e.kind == sim::Event::Kind::Ended; });
        },
        0ms))
        << "the connections stay open";
  }
}

// Record i goes out (arrival_i - first - from) / speed after the subscribe;
// records before the starting point go at once. Offsets in milliseconds.
TEST(RelaySimReplay, PacesByTheRecordedTimes) {
  struct Case {
    double speed, from;
    std::vector<int> recorded, expected;
  };
  const Case cases[] = {
      {2.0, 0.0, {0, 400}, {0, 200}},
      {1.0, 0.9, {0, 100, 200, 1000, 1400}, {0, 0, 0, 100, 500}},
      {0.0, 0.0, {0, 5000}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("speed " + std::to_string(c.speed) + " from " + std::to_string(c.from));
    Built b("PACE");
    for (std::size_t i = 0; i < c.recorded.size(); ++i)
      b.relay_message(std::chrono::milliseconds(c.recorded[i]),
                      sim::compact_depth_message(i + 1, "PACE", 0, 1, true, 10.0, 100));
    sim::BackgroundServer server(replaying(b.loaded(), c.speed, c.from));
    ASSERT_TRUE(server.start());
    Client client(server.port(), std::string(sim::kRelayPath), 3s);
    const auto start = std::chrono::steady_clock::now();
    client.subscribe("PACE");
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      ASSERT_EQ(client.next(), b.relay[i]);
      const auto after =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      EXPECT_GE(after.count(), c.expected[i] - 20) << "record " << i;
      EXPECT_LE(after.count(), c.expected[i] + 150) << "record " << i;
    }
  }
}

// Speed 0 serves as fast as the client reads: a recording of 20 s at its own
// pace arrives complete, in order, in much less.
TEST(RelaySimReplay, SpeedZeroFloodsTheWholeRecording) {
  constexpr std::uint64_t kCount = 200'000;
  const auto path = scratch("flood.rec");
  ASSERT_TRUE(sim::write_flood_recording(path, {"FLD", 0, "test"}, kCount, 3, nullptr));
  auto loaded = sim::load_recording(path);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded.value().records.size(), kCount);
  const auto& records = loaded.value().records;
  EXPECT_EQ(records.back().arrival_ns - records.front().arrival_ns, static_cast<std::int64_t>(kCount - 1) * 100'000);
  const auto last = std::string(loaded.value().text(records.back()));

  sim::BackgroundServer server(replaying(std::make_shared<const sim::Recording>(std::move(loaded).value()), 0));
  ASSERT_TRUE(server.start());
  Client client(server.port(), std::string(sim::kRelayPath), 5s);
  const auto start = std::chrono::steady_clock::now();
  client.subscribe("FLD");
  std::string m;
  for (std::uint64_t seq = 1; seq <= kCount; ++seq) {
    m = client.next();
    ASSERT_EQ(seq_of(m), seq) << m.substr(0, 40);
  }
  EXPECT_EQ(m.substr(2), last);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  fs::remove_all(path.parent_path());
}

namespace {

// What a QUIC subscription to `relay` receives (datagrams and stream
// messages, each payload as it came) until `count` have arrived or `timeout`.
std::vector<std::string> quic_payloads(const sim::BackgroundQuicRelay& relay, std::size_t count,
                                       std::chrono::milliseconds timeout) {
  const auto ca = scratch("quic-ca.pem");
  std::ofstream(ca) << relay.ca_pem();
  asio::io_context io;
  tarnwick::quic::ClientConfig config{
      "127.0.0.1", std::string(tarnwick::relay_endpoints::kQuicAlpn), {ca.string()}, {}};
  auto connected =
      tarnwick::quic::connect(io.get_executor(), {asio::ip::make_address("127.0.0.1"), relay.port()}, config);
  if (!connected) {
    ADD_FAILURE() << connected.error();
    return {};
  }
  auto& c = *connected.value();
  std::vector<std::string> got;
  // Named, so that its captures outlive the coroutine.
  auto subscribe_and_read = [&]() -> asio::awaitable<void> {
    const auto shaken = co_await c.handshake();
    if (!shaken) co_return;
    const auto control = co_await c.open_bidi_stream();
    if (!control) co_return;
    (void)c.write(control.value(), tarnwick::authenticate_text("key") + "\n");
    std::array<std::uint8_t, 256> reply;
    const auto answered = co_await c.read_some(control.value(), reply);
    if (!answered) co_return;
    (void)c.write(control.value(), tarnwick::subscribe_text("RPLY") + "\n");
    while (got.size() < count && !c.error()) {
      while (auto d = c.take_datagram()) got.push_back(as_string(*d));
      while (auto s = c.take_uni_stream()) {
        std::array<std::uint8_t, 4> len;
        const auto head = co_await c.read_exact(*s, len);
        if (!head) co_return;
        std::string payload(std::size_t{len[0]} << 24 | std::size_t{len[1]} << 16 | std::size_t{len[2]} << 8 | len[3],
                            '\0');
        const std::span<std::uint8_t> into(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
        const auto body = co_await c.read_exact(*s, into);
        if (!body) co_return;
        c.drop_stream(*s);
        got.push_back(std::move(payload));
      }
      if (got.size() < count) co_await c.wait_incoming();
    }
  };
  bool done = false;
  asio::co_spawn(io, subscribe_and_read(), [&](std::exception_ptr) { done = true; });
  io.run_for(timeout);
  if (!done) {
    // The coroutine waits inside the connection: let it end before either goes.
    c.close(0, "test over");
    io.restart();
    io.run_for(2s);
  }
  EXPECT_TRUE(done);
  return got;
}

}  // namespace

// The QUIC relay serves the relay's binary records (not its texts, nor the
// LULD's), book changes as datagrams and the rest on streams, so their order
// may mix but none is missing.
TEST(RelaySimReplay, QuicGetsTheRelayBinaries) {
  const auto rec = session(5ms);
  sim::QuicOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.market.replay = {rec.loaded(), 1.0, 0.0};
  sim::BackgroundQuicRelay relay(o);
  ASSERT_TRUE(relay.start());
  auto got = quic_payloads(relay, rec.relay_binary.size() + 1, 3s);
  auto expected = rec.relay_binary;
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

// The loader keeps what is whole: a cut or damaged end leaves the records
// before it and the reader's error; no recording at all is an error.
TEST(RelaySimReplay, LoaderKeepsTheWholeRecords) {
  const auto rec = session(1ms);
  const std::size_t header = Built("RPLY").file.size();
  const auto last_record = rec.file.size() - (4 + 11 + rec.relay.back().size() - 2);
  struct Case {
    const char* name;
    std::size_t keep;  // bytes of the file
    std::size_t records;
    std::optional<std::string> cut;
  };
  const Case cases[] = {
      {"whole", rec.file.size(), rec.records, std::nullopt},
      {"cut in the payload", rec.file.size() - 3, rec.records - 1,
       "record cut short at byte " + std::to_string(last_record)},
      {"cut in the length", last_record + 2, rec.records - 1,
       "record cut short at byte " + std::to_string(last_record)},
      {"header alone", header, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = sim::parse_recording(Bytes(rec.file.begin(), rec.file.begin() + static_cast<long>(c.keep)));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded.value().header.symbol, "RPLY");
    EXPECT_EQ(loaded.value().records.size(), c.records);
    EXPECT_EQ(loaded.value().cut, c.cut);
  }
  EXPECT_EQ(sim::parse_recording(Bytes{'T', 'W'}).error(), "not a recording");
  EXPECT_EQ(sim::load_recording("/nonexistent/x.rec").error(), "cannot read /nonexistent/x.rec");
}

// Arrival times are whatever a file holds: the clock holds every record
// between the start and about three years after it, and keeps the pace
// where the numbers are sane. Offsets in ms; -1: at least a year ahead.
TEST(RelaySimReplay, ClockHoldsCraftedArrivalTimes) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t first, arrival;
    double speed, from;
    std::int64_t expected_ms;
  };
  const Case cases[] = {
      {"sane, at speed 2", 1'000'000'000, 3'000'000'000, 2.0, 0.0, 1000},
      {"sane, from a second in", 1'000'000'000, 3'000'000'000, 1.0, 1.0, 1000},
      {"the lowest, then the highest", lowest, highest, 1.0, 0.0, -1},
      {"the lowest, then the highest, slowest", lowest, highest, sim::kMinReplaySpeed, 0.0, -1},
      {"the lowest, then the highest, fastest", lowest, highest, sim::kMaxReplaySpeed, 0.0, 9'223'372},
      {"the highest, then the lowest", highest, lowest, 1.0, 0.0, 0},
      {"the highest, from the furthest start", highest, highest, 1.0, sim::kMaxReplayFromSeconds, 0},
      {"the lowest, from the furthest start", lowest, highest, 1.0, sim::kMaxReplayFromSeconds, -1},
      {"the lowest, then before it", lowest + 5, lowest, 1.0, 0.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Built b("EDGE");
    b.add(std::chrono::nanoseconds(c.first), RecordSource::Relay, RecordKind::Text, "first");
    b.add(std::chrono::nanoseconds(c.arrival), RecordSource::Relay, RecordKind::Text, "second");
    const auto rec = b.loaded();
    const auto start = std::chrono::steady_clock::now();
    const sim::ReplayClock pace({rec, c.speed, c.from}, start);
    EXPECT_EQ(pace.due(rec->records.front()), start);
    const auto after = pace.due(rec->records.back()) - start;
    EXPECT_GE(after, 0ns);
    EXPECT_LE(after, std::chrono::nanoseconds(static_cast<std::int64_t>(1e17)));
    if (c.expected_ms >= 0)
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(after).count(), c.expected_ms);
    else
      EXPECT_GE(after, std::chrono::hours(24 * 365));
  }
}

// A cut recording replays its whole records, and nothing of the cut one.
TEST(RelaySimReplay, CutRecordingReplaysUpToTheCut) {
  const auto rec = session(1ms);
  auto cut = sim::parse_recording(Bytes(rec.file.begin(), rec.file.end() - 3));
  ASSERT_TRUE(cut);
  sim::BackgroundServer server(replaying(std::make_shared<const sim::Recording>(std::move(cut).value()), 0));
  ASSERT_TRUE(server.start());
  Client client(server.port(), std::string(sim::kRelayPath), 1s);
  client.subscribe("RPLY");
  const std::vector<std::string> whole(rec.relay.begin(), rec.relay.end() - 1);
  EXPECT_EQ(read_messages(client, whole.size()), whole);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client.available(), 0u) << "the cut record is not sent";
}

namespace {

const std::string kSim = TARNWICK_BINARY_DIR "/tools/relay-sim/tarnwick-relay-sim";

// Runs the simulator with `args` for at most `seconds`; its exit status
// (124 when it was stopped) and standard output.
std::pair<int, std::string> run_sim(const std::string& args, int seconds) {
  const auto out = scratch("sim.out");
  const auto command =
      "NO_COLOR=1 timeout -s TERM " + std::to_string(seconds) + " " + kSim + " " + args + " >" + out.string() + " 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out)};
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// The simulator's options: a recording made by it replays; its symbol can
// be asked for; a cut file warns once and serves; no recording is an error.
TEST(RelaySimReplay, SimulatorOptions) {
  const auto made = scratch("made.rec"), book = scratch("made-book.json");
  auto [status, out] = run_sim(
      "--make-recording " + made.string() + " --flood 1000 --symbol MADE --seed 5 --book-out " + book.string(), 30);
  ASSERT_EQ(status, 0) << out;
  auto loaded = sim::load_recording(made);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded.value().header.symbol, "MADE");
  EXPECT_TRUE(loaded.value().header.program_version.starts_with("tarnwick-relay-sim "))
      << loaded.value().header.program_version;
  EXPECT_EQ(loaded.value().records.size(), 1000u);
  EXPECT_FALSE(loaded.value().cut);
  EXPECT_NE(slurp(book).find("\"bids\""), std::string::npos) << slurp(book);

  std::tie(status, out) = run_sim("--replay " + made.string() + " --print-symbol", 30);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "MADE\n");

  const auto bytes = slurp(made);
  const auto cut = scratch("cut.rec");
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 3);
  std::tie(status, out) =
      run_sim("--replay " + cut.string() + " --port 0 --quic-port 0 --quic-ca-out " + scratch("ca.pem").string(), 4);
  EXPECT_EQ(status, 124) << "still serving: " << out;
  EXPECT_EQ(count_of(out, " WARN "), 1u) << out;
  EXPECT_EQ(count_of(out, "recording " + cut.string() + " cut short: record cut short at byte "), 1u) << out;
  EXPECT_NE(out.find("; replaying 999 records"), std::string::npos) << out;

  std::tie(status, out) = run_sim("--replay " + book.string(), 30);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, book.string() + ": not a recording\n");
  fs::remove_all(made.parent_path());
}

// A speed or starting point that means nothing is refused at once with the
// limits, before anything is served; speed 0 (as fast as the client reads)
// and a start into the recording serve.
TEST(RelaySimReplay, SpeedAndStartOutsideTheirLimitsAreRefused) {
  const auto made = scratch("limits.rec");
  ASSERT_TRUE(sim::write_flood_recording(made, {"LIM", 0, "test"}, 10, 1, nullptr));
  const std::string serve =
      "--replay " + made.string() + " --port 0 --quic-port 0 --quic-ca-out " + scratch("ca.pem").string() + " ";
  const std::string speed = "--speed must be 0 (as fast as the client reads) or a number from 0.001 to 1000000, not ";
  const std::string from = "--from must be a number of seconds from 0 to 1000000000, not ";
  const std::pair<std::string, std::string> cases[] = {
      {"--speed nan", speed + "nan\n"},      {"--speed inf", speed + "inf\n"},
      {"--speed -1", speed + "-1\n"},        {"--speed 1e-9", speed + "1e-09\n"},
      {"--speed 1e300", speed + "1e+300\n"}, {"--from nan", from + "nan\n"},
      {"--from inf", from + "inf\n"},        {"--from -0.5", from + "-0.5\n"},
      {"--from 1e300", from + "1e+300\n"},   {"--speed 0 --from -1", from + "-1\n"},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args);
    const auto [status, out] = run_sim(serve + args, 30);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, expected);
  }
  for (const std::string args : {"--speed 0 --from 0.5", "--speed 0.001 --from 1000000000", "--speed 1000000"}) {
    SCOPED_TRACE(args);
    const auto [status, out] = run_sim(serve + args, 2);
    EXPECT_EQ(status, 124) << "still serving: " << out;
    EXPECT_NE(out.find("(replaying " + made.string() + ": 10 records of LIM at speed "), std::string::npos) << out;
  }
  fs::remove_all(made.parent_path());
}
