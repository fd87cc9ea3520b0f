// The QUIC relay client against the simulator's QUIC relay: real QUIC over
// loopback UDP, certificates from a CA made for the test.

#include "quic_client.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "async_test_support.hpp"
#include "l2_types.hpp"
#include "log.hpp"
#include "quic_relay.hpp"
#include "recorder.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
namespace sim = tarnwick::relay_sim;
using namespace std::chrono_literals;
using tarnwick::L2Envelope;
using Kind = sim::QuicEvent::Kind;
using Step = sim::QuicStep;

namespace {

std::shared_ptr<tarnwick::testing::LogCapture> g_sink;

class LogCapture : public ::testing::Environment {
 public:
  void SetUp() override { g_sink = tarnwick::testing::capture_log("tarnwick::quic_client"); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new LogCapture);

// The client's lines that mention `symbol` (every test uses its own) and `needle`.
std::vector<std::string> lines_with(std::string_view symbol, std::string_view needle = {}) {
  std::vector<std::string> out;
  for (auto& l : g_sink->lines())
    if (l.find("tarnwick::quic_client: ") != std::string::npos && l.find(symbol) != std::string::npos &&
        l.find(needle) != std::string::npos)
      out.push_back(l);
  return out;
}
// All of the client's lines containing `needle`.
std::vector<std::string> client_lines(std::string_view needle) {
  std::vector<std::string> out;
  for (auto& l : g_sink->lines())
    if (l.find("tarnwick::quic_client: ") != std::string::npos && l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::uint8_t> depth(std::uint64_t seq, std::int32_t position) {
  return tarnwick::encode_envelope(L2Envelope{seq, tarnwick::DepthMessage{"X", position, 0, "bid", 10.0, 100, "ARCA"}});
}

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test CA: the relay's certificate is valid for 127.0.0.1, ::1 and localhost.
const TestCa& test_ca() {
  static const TestCa ca("Tarnwick QUIC test CA", "IP:127.0.0.1,IP:::1,DNS:localhost");
  return ca;
}

sim::QuicOptions relay_options(std::vector<sim::QuicScript> scripts, std::string host = "127.0.0.1") {
  sim::QuicOptions o;
  o.host = std::move(host);
  o.port = 0;
  o.scripts = std::move(scripts);
  o.certificate_pem = slurp(test_ca().server_pem);
  o.private_key_pem = slurp(test_ca().server_key);
  return o;
}

std::vector<sim::QuicEvent> of_kind(const std::vector<sim::QuicEvent>& events, Kind kind) {
  std::vector<sim::QuicEvent> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out), [&](auto& e) { return e.kind == kind; });
  return out;
}

// One running subscription on a two-thread pool, with every channel's reader.
struct Client {
  asio::thread_pool pool{2};
  std::optional<tarnwick::watch::Sender> shutdown;
  std::optional<tarnwick::RelayReceivers> rx;
  std::future<void> done;
  std::shared_ptr<tarnwick::FeedHealth> health = std::make_shared<tarnwick::FeedHealth>();

  // `stopped`: the signal is set true and its sender dropped before the task starts.
  Client(std::string symbol, std::string url, std::optional<std::string> key = std::nullopt,
         std::vector<std::string> trust = {test_ca().ca_pem}, bool stopped = false,
         std::shared_ptr<tarnwick::Recorder> recorder = nullptr) {
    auto [tx, signal] = tarnwick::watch::channel(pool.get_executor(), false);
    auto [senders, receivers] = tarnwick::make_relay_channels(pool.get_executor());
    senders.health = health;
    senders.recorder = std::move(recorder);
    if (stopped)
      tx.send(true);
    else
      shutdown.emplace(std::move(tx));
    rx.emplace(std::move(receivers));
    done = asio::co_spawn(
        pool,
        tarnwick::quic_client::subscribe(std::move(symbol), std::move(url), std::move(key), std::move(signal),
                                         std::move(senders), tarnwick::quic_client::Options{std::move(trust)}),
        asio::use_future);
  }
  ~Client() {
    if (shutdown) shutdown->send(true);
    shutdown.reset();
    done.wait_for(5s);
  }

  bool ended_within(std::chrono::milliseconds t) { return done.wait_for(t) == std::future_status::ready; }
  // Stop as the application does, then let go of the sender at once.
  void stop_and_drop() {
    shutdown->send(true);
    shutdown.reset();
  }

  // Waits for `n` depth records (or the timeout) and returns what arrived.
  std::vector<tarnwick::DepthUpdate> depth(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::vector<tarnwick::DepthUpdate> got;
    eventually(
        [&] {
          while (auto d = rx->depth.try_recv()) got.push_back(*d);
          return got.size() >= n;
        },
        timeout);
    return got;
  }
};

// A loopback UDP port that nothing listens on (for a moment, at least).
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// CPU time of the whole process: the client's pool, the relay's thread and the test.
std::chrono::microseconds process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Each test sees only its own log lines.
class QuicClient : public ::testing::Test {
 protected:
  void SetUp() override { g_sink->clear(); }
};

}  // namespace

// resolve_url as a coroutine whose result has a default value, as co_spawn wants.
asio::awaitable<std::optional<tarnwick::Result<tarnwick::quic_client::Target>>> resolve(std::string url) {
  co_return co_await tarnwick::quic_client::resolve_url(std::move(url));
}

TEST(QuicUrl, ResolvesAndRejectsAsTheRulesSay) {
  struct Case {
    std::string url;
    std::string error;        // empty: resolves
    std::string server_name;  // when it resolves
    std::string address;      // when fixed by the URL
  };
  const std::vector<Case> cases = {
      {"quic://localhost:4433", "", "localhost", ""},
      {"quic://[::1]:4433", "", "::1", "[::1]:4433"},
      {"quic://127.0.0.1:+443", "", "127.0.0.1", "127.0.0.1:443"},
      {"quic://::1:4433", "", "::1", "[::1]:4433"},
      {"quic://localhost", "QUIC URL must include port: localhost", "", ""},
      {"quic://localhost:", "Invalid port '': cannot parse integer from empty string", "", ""},
      {"quic://localhost:70000", "Invalid port '70000': number too large to fit in target type", "", ""},
      {"quic://localhost:44a3", "Invalid port '44a3': invalid digit found in string", "", ""},
      {"quic://localhost:4433/path", "Invalid port '4433/path': invalid digit found in string", "", ""},
      {"ws://localhost:4433", "QUIC URL must start with quic://", "", ""},
      {"quic://no-such-host.invalid:443", "DNS resolution failed for 'no-such-host.invalid': ", "", ""},
      // A key pasted into the URL is masked wherever an error text echoes it.
      {"quic://localhost:4433?api_key=SECRET", "Invalid port '4433?api_key=***': invalid digit found in string", "",
       ""},
      {"quic://localhost:4433?x=1&api_key=SEC:RET", "Invalid port '***': invalid digit found in string", "", ""},
      {"quic://localhost?api_key=SECRET&x=1", "QUIC URL must include port: localhost?api_key=***&x=1", "", ""},
      {"quic://no-such-host.invalid?api_key=SECRET:443",
       "DNS resolution failed for 'no-such-host.invalid?api_key=***': ", "", ""},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto resolved = tarnwick::testing::run(io, resolve(c.url));
    io.restart();
    ASSERT_TRUE(resolved.has_value());
    const auto& r = *resolved;
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().server_name, c.server_name);
    std::ostringstream s;
    s << r.value().address;
    if (!c.address.empty()) {
      EXPECT_EQ(s.str(), c.address);
    }
    EXPECT_TRUE(r.value().address.address().is_loopback());
  }
}

TEST_F(QuicClient, AuthenticatesSubscribesAndStreams) {
  sim::QuicScript script;
  script.steps = {Step::datagram(depth(1, 3)), Step::sleep(100ms),
                  Step::stream(tarnwick::encode_envelope(
                      L2Envelope{2, tarnwick::TradeMessage{"X", "09:30:00", 10.01, 50, "ARCA"}}))};
  struct Case {
    std::optional<std::string> key;
    std::string auth_line;
  };
  for (const Case& c : {Case{std::nullopt, R"({"action":"auth","api_key":""})"},
                        Case{"s3cr\"et", R"({"action":"auth","api_key":"s3cr\"et"})"}}) {
    sim::BackgroundQuicRelay relay(relay_options({script}));
    ASSERT_TRUE(relay.start());
    const std::string symbol = c.key ? "AUTHKEY" : "AUTHNOKEY";
    Client client(symbol, relay.url(), c.key);
    const auto got = client.depth(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].position, 3);
    std::optional<tarnwick::TradeUpdate> trade;
    ASSERT_TRUE(eventually([&] { return (trade = client.rx->trade.try_recv()).has_value(); }));
    EXPECT_EQ(trade->time, "09:30:00");

    const auto lines = of_kind(relay.events(), Kind::Line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].data, c.auth_line);
    EXPECT_EQ(lines[1].data, R"({"action":"subscribe","symbol":")" + symbol + R"("})");
    EXPECT_EQ(
        client_lines(" INFO tarnwick::quic_client: L2 QUIC: connected to 127.0.0.1:" + std::to_string(relay.port()))
            .size(),
        1u);
    EXPECT_EQ(
        lines_with(symbol, " INFO tarnwick::quic_client: L2 QUIC: authenticated and subscribed to " + symbol).size(),
        1u);
    EXPECT_TRUE(client_lines("s3cr").empty()) << "the key reaches no log line";
  }
}

TEST_F(QuicClient, AuthReplyRules) {
  struct Case {
    std::string symbol;
    std::string reply;
    std::string error;  // empty: authenticated
  };
  const std::string long_ok = R"({"status":"ok","pad":")" + std::string(4096 - 24, 'p') + R"("})";
  ASSERT_EQ(long_ok.size(), 4096u);
  const std::vector<Case> cases = {
      {"REPLYOK", "{\"result\":\"ok\",\"n\":1}\r\n", ""},
      {"REPLYBARE", "ok\n", "QUIC auth failed: ok"},
      {"REPLY4096", long_ok + "\n", ""},
      {"REPLY4097", long_ok + "p\n", "Response too large"},
      {"REPLYBADUTF", "\"ok\"\xff\n", "invalid utf-8 sequence of 1 bytes from index 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    sim::QuicScript script{c.reply, {}};
    sim::BackgroundQuicRelay relay(relay_options({script}));
    ASSERT_TRUE(relay.start());
    Client client(c.symbol, relay.url());
    if (c.error.empty()) {
      EXPECT_TRUE(eventually([&] { return !lines_with(c.symbol, "authenticated and subscribed").empty(); }));
      EXPECT_TRUE(lines_with(c.symbol, "connection error").empty());
    } else {
      const std::string want = " WARN tarnwick::quic_client: L2 QUIC connection error for " + c.symbol + ": " + c.error;
      EXPECT_TRUE(eventually([&] { return !lines_with(c.symbol, want).empty(); })) << want;
      EXPECT_TRUE(eventually([&] {
        return !lines_with(c.symbol, "L2 QUIC disconnected for " + c.symbol + ", reconnecting in 3s...").empty();
      }));
      EXPECT_TRUE(lines_with(c.symbol, "authenticated").empty());
    }
  }
}

TEST_F(QuicClient, StreamsAndDatagramsShareOneSequenceAndBadStreamsAreDropped) {
  // A payload of exactly 1,000,000 bytes: one envelope and filler after it.
  auto big = depth(9, 1);
  big.resize(1'000'000, 0xc0);
  std::string oversized = be32(1'000'001) + std::string(64, 'x');
  sim::QuicScript script;
  script.steps = {Step::stream(big),
                  Step::sleep(1500ms),
                  Step::raw_stream(oversized),
                  Step::raw_stream(std::string("\x00\x00", 2)),  // ends inside the length prefix
                  Step::datagram({0x92, 0x01, 0x02}),            // no envelope
                  Step::sleep(300ms),
                  Step::datagram(depth(10, 2)),
                  Step::sleep(300ms),
                  Step::datagram(depth(11, 3)),
                  Step::sleep(300ms),
                  Step::stream(depth(12, 4)),
                  Step::sleep(300ms),
                  Step::stream(depth(14, 5))};
  sim::BackgroundQuicRelay relay(relay_options({script}));
  ASSERT_TRUE(relay.start());
  const auto dir = std::filesystem::temp_directory_path() / ("tarnwick-quic-rec-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  tarnwick::RecorderOptions ro;
  ro.directory = dir;
  auto recorder = std::make_shared<tarnwick::Recorder>(ro);
  recorder->set_symbol("SEQ");
  recorder->set_enabled(true);
  Client client("SEQ", relay.url(), std::nullopt, {test_ca().ca_pem}, false, recorder);
  const auto got = client.depth(5, 20s);
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].position, static_cast<std::int32_t>(i + 1));

  const auto gaps = client_lines("seq gap");
  ASSERT_EQ(gaps.size(), 1u);
  // Every datagram and relay stream counts, whole or not, decodable or not.
  EXPECT_EQ(client.health->read().messages, 8u);
  EXPECT_EQ(client.health->read().gaps, 1u);
  EXPECT_NE(gaps[0].find(" WARN tarnwick::quic_client: L2 QUIC seq gap: 1 messages missed (last=12, got=14)"),
            std::string::npos);
  EXPECT_EQ(client_lines(" WARN tarnwick::quic_client: QUIC reliable stream payload too large: 1000001 bytes").size(),
            1u);
  EXPECT_EQ(client_lines("DEBUG tarnwick::quic_client: Failed to decode QUIC datagram: invalid type: sequence").size(),
            1u);
  EXPECT_TRUE(client_lines("Failed to decode QUIC stream payload").empty());
  EXPECT_TRUE(lines_with("SEQ", "connection error").empty()) << "the connection stays up";
  EXPECT_EQ(of_kind(relay.events(), Kind::Connected).size(), 1u);

  // Recorded: every whole payload, decodable or not, as it came; not the broken streams.
  recorder->flush();
  std::ifstream in(std::filesystem::directory_iterator(dir)->path(), std::ios::binary);
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  tarnwick::RecordingReader reader(bytes);
  ASSERT_TRUE(reader.header());
  std::vector<std::vector<std::uint8_t>> payloads;
  while (auto r = reader.next().value()) {
    EXPECT_EQ(r->transport, tarnwick::RecordTransport::Quic);
    payloads.emplace_back(r->payload.begin(), r->payload.end());
  }
  const std::vector<std::vector<std::uint8_t>> sent = {big,          {0x92, 0x01, 0x02}, depth(10, 2),
                                                       depth(11, 3), depth(12, 4),       depth(14, 5)};
  EXPECT_EQ(payloads, sent);
  std::filesystem::remove_all(dir);
}

TEST_F(QuicClient, ShutdownWhileStreamingClosesWithReasonShutdown) {
  sim::QuicScript script;
  script.steps = {Step::datagram(depth(1, 1))};
  sim::BackgroundQuicRelay relay(relay_options({script}));
  ASSERT_TRUE(relay.start());
  Client client("STOPSTREAM", relay.url());
  ASSERT_EQ(client.depth(1).size(), 1u);
  client.shutdown->send(true);
  ASSERT_TRUE(client.ended_within(5s));
  EXPECT_TRUE(relay.wait_for([](auto& ev) { return !of_kind(ev, Kind::Closed).empty(); }, 5s));
  const auto closed = of_kind(relay.events(), Kind::Closed);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].data, "0:shutdown");
  const auto lines = lines_with("STOPSTREAM");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find(" INFO tarnwick::quic_client: L2 QUIC: shutdown signal for STOPSTREAM"),
            std::string::npos);
  EXPECT_NE(lines.back().find(" INFO tarnwick::quic_client: L2 QUIC: clean disconnect for STOPSTREAM"),
            std::string::npos);
  EXPECT_TRUE(lines_with("STOPSTREAM", "reconnecting").empty());
}

TEST_F(QuicClient, ShutdownDuringHandshakeEndsWithoutConnecting) {
  // A UDP socket that answers nothing: the handshake never completes.
  asio::io_context io;
  asio::ip::udp::socket mute(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto url = "quic://127.0.0.1:" + std::to_string(mute.local_endpoint().port());
  Client client("STOPHS", url);
  std::this_thread::sleep_for(500ms);
  client.shutdown->send(true);
  ASSERT_TRUE(client.ended_within(5s));
  const auto lines = lines_with("STOPHS");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO tarnwick::quic_client: L2 QUIC: clean disconnect for STOPHS"), std::string::npos);
  EXPECT_TRUE(client_lines("connected to 127.0.0.1:" + std::to_string(mute.local_endpoint().port())).empty());
}

// An untrusted CA, a name that is not on the certificate, an expired
// certificate and another application protocol: each handshake fails with a
// WARN line and is tried again 3 s later, and nothing reaches the channels or
// the relay (not even the authenticate line).
TEST_F(QuicClient, RefusedHandshakesAreRetriedEveryThreeSeconds) {
  const TestCa other("Some other CA", "IP:127.0.0.1,DNS:localhost");
  ASSERT_TRUE(other.ok && test_ca().ok);
  struct Case {
    std::string symbol;
    std::string host;
    std::string certificate;
    std::string key;
    std::string alpn;
    std::string detail;
  };
  const std::string good = test_ca().server_pem, key = test_ca().server_key;
  // 127.0.0.2 is loopback too, but not a name on the certificate.
  const std::vector<Case> cases = {
      {"UNTRUSTED", "127.0.0.1", other.server_pem, other.server_key, "larkspan-l2",
       "TLS handshake failed: The certificate is NOT trusted. The certificate issuer is unknown."},
      {"WRONGNAME", "127.0.0.2", good, key, "larkspan-l2",
       "TLS handshake failed: The certificate is NOT trusted. The name in the certificate does not match"},
      {"EXPIRED", "127.0.0.1", test_ca().expired_pem, key, "larkspan-l2",
       "TLS handshake failed: The certificate is NOT trusted. The certificate chain uses expired certificate."},
      // The relay ends the handshake with TLS alert 120, no_application_protocol (0x100 + 120).
      {"WRONGALPN", "127.0.0.1", good, key, "larkspan-l3", "connection closed by peer (transport error 376)"},
  };
  struct Running {
    std::unique_ptr<sim::BackgroundQuicRelay> relay;
    std::unique_ptr<Client> client;
  };
  std::vector<Running> running;
  for (const auto& c : cases) {
    auto o = relay_options({sim::QuicScript{{}, {Step::datagram(depth(1, 3))}}}, c.host);
    o.certificate_pem = slurp(c.certificate);
    o.private_key_pem = slurp(c.key);
    o.alpn = c.alpn;
    Running r{std::make_unique<sim::BackgroundQuicRelay>(o), nullptr};
    ASSERT_TRUE(r.relay->start());
    r.client = std::make_unique<Client>(c.symbol, r.relay->url());
    running.push_back(std::move(r));
  }
  const auto failures = [&](const Case& c) {
    return lines_with(c.symbol,
                      " WARN tarnwick::quic_client: L2 QUIC connection error for " + c.symbol + ": " + c.detail);
  };
  // The wait between each client's first and second failure in the log.
  const auto waits = tarnwick::testing::first_to_second(
      cases.size(), [&](std::size_t i) { return failures(cases[i]).size(); }, 15s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.symbol);
    const auto lines = failures(c);
    ASSERT_GE(lines.size(), 2u) << g_sink->text();
    const auto waited = waits[i];
    EXPECT_GT(waited, 2500ms);
    EXPECT_LT(waited, 4500ms);
    EXPECT_GE(lines_with(c.symbol, "L2 QUIC disconnected for " + c.symbol + ", reconnecting in 3s...").size(), 2u);
    EXPECT_GE(running[i].client->health->read().reconnects, 2u);
    EXPECT_TRUE(lines_with(c.symbol, "connected to").empty());
    EXPECT_FALSE(running[i].client->rx->depth.try_recv()) << "nothing from a refused relay";
    EXPECT_TRUE(of_kind(running[i].relay->events(), Kind::Line).empty()) << "nothing reaches an unverified relay";
  }
}

TEST_F(QuicClient, TwoHundredFiftyRelayStreamsAllArrive) {
  sim::QuicScript script;
  for (std::uint64_t seq = 1; seq <= 250; ++seq)
    script.steps.push_back(Step::stream(depth(seq, static_cast<int>(seq))));
  sim::BackgroundQuicRelay relay(relay_options({script}));
  ASSERT_TRUE(relay.start());
  Client client("MANYSTREAMS", relay.url());
  const auto got = client.depth(250, 20s);
  ASSERT_EQ(got.size(), 250u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].position, static_cast<std::int32_t>(i + 1));
  EXPECT_TRUE(client_lines("seq gap").empty());
}

TEST_F(QuicClient, ReachesRelaysOnIpv6AndBehindRetry) {
  struct Case {
    std::string symbol;
    std::string host;
    bool retry;
  };
  for (const auto& c : {Case{"OVERV6", "::1", false}, Case{"RETRIED", "127.0.0.1", true}}) {
    SCOPED_TRACE(c.symbol);
    auto opts = relay_options({sim::QuicScript{std::nullopt, {Step::datagram(depth(1, 1))}}}, c.host);
    opts.retry = c.retry;
    sim::BackgroundQuicRelay relay(std::move(opts));
    ASSERT_TRUE(relay.start());
    Client client(c.symbol, relay.url());
    EXPECT_EQ(client.depth(1).size(), 1u);
    EXPECT_EQ(of_kind(relay.events(), Kind::Connected).size(), 1u);
  }
}

TEST_F(QuicClient, SilentRelayTimesOutAfterThirtySecondsAndIsRetried) {
  sim::QuicScript script;
  script.steps = {Step::datagram(depth(1, 1)), Step::sleep(100ms), Step::silence()};
  sim::BackgroundQuicRelay relay(relay_options({script}));
  ASSERT_TRUE(relay.start());
  Client client("SILENT", relay.url());
  ASSERT_EQ(client.depth(1).size(), 1u);
  const auto silent_from = std::chrono::steady_clock::now();
  const std::string err = "QUIC datagram read error: idle timeout";
  ASSERT_TRUE(eventually([&] { return !lines_with("SILENT", "connection error").empty(); }, 40s));
  const auto after = std::chrono::steady_clock::now() - silent_from;
  EXPECT_GE(after, 29s);
  EXPECT_LE(after, 35s);
  EXPECT_EQ(client_lines(" ERROR tarnwick::quic_client: " + err).size(), 1u);
  EXPECT_EQ(lines_with("SILENT", " WARN tarnwick::quic_client: L2 QUIC connection error for SILENT: " + err).size(),
            1u);
  // The reconnect comes 3 seconds later and finds the relay again.
  ASSERT_TRUE(relay.wait_for([](auto& ev) { return of_kind(ev, Kind::Connected).size() >= 2; }, 10s));
  const auto retried = std::chrono::steady_clock::now() - silent_from - after;
  EXPECT_GE(retried, 2500ms);
}

TEST_F(QuicClient, MarketModeServesTheSymbolToTheRightKeyOnly) {
  auto opts = relay_options({});
  opts.api_key = "right-key";
  opts.market.rate = 200;
  sim::BackgroundQuicRelay relay(std::move(opts));
  ASSERT_TRUE(relay.start());
  {
    Client client("MKT", relay.url(), "right-key");
    std::optional<std::optional<tarnwick::CompanyInfo>> info;
    ASSERT_TRUE(eventually([&] { return (info = client.rx->company_info.try_recv()).has_value(); }));
    EXPECT_FALSE(info->value().long_name.empty());
    std::optional<std::string> status;
    ASSERT_TRUE(eventually([&] { return (status = client.rx->status.try_recv()).has_value(); }));
    EXPECT_EQ(*status, "Depth feed active for MKT");
    // The snapshot's rows, then live changes from datagrams; the relay keeps
    // streaming, so one drain may bring more than asked for.
    EXPECT_GE(client.depth(40).size(), 40u);
  }
  Client wrong("MKTWRONG", relay.url(), "wrong-key");
  EXPECT_TRUE(eventually([&] {
    return !lines_with("MKTWRONG", "L2 QUIC connection error for MKTWRONG: QUIC auth failed: {\"status\":\"error\"")
                .empty();
  }));
  EXPECT_TRUE(client_lines("wrong-key").empty());
}

// The key, given apart or pasted into the URL, reaches no log line, whether
// the connection fails or works.
TEST_F(QuicClient, TheApiKeyReachesNoLogLine) {
  sim::BackgroundQuicRelay relay(relay_options({sim::QuicScript{std::nullopt, {Step::datagram(depth(1, 1))}}}));
  ASSERT_TRUE(relay.start());
  struct Case {
    std::string symbol;
    std::string url;
    std::optional<std::string> key;
    std::string line;  // the client's line that shows the case has run
  };
  const std::vector<Case> cases = {
      {"KEYINURL", "quic://127.0.0.1:" + std::to_string(relay.port()) + "?api_key=SEC:RET", std::nullopt,
       "connection error for KEYINURL: Invalid port '***'"},
      {"KEYREFUSED", "quic://127.0.0.1:" + std::to_string(closed_port()), "SEC:RET",
       "connection error for KEYREFUSED: Connection refused"},
      {"KEYOK", relay.url(), "SEC:RET", "authenticated and subscribed to KEYOK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    Client client(c.symbol, c.url, c.key);
    EXPECT_TRUE(eventually([&] { return !lines_with(c.symbol, c.line).empty(); })) << g_sink->text();
  }
  for (const auto& secret : {"SEC", "RET"}) EXPECT_TRUE(g_sink->lines_with(secret).empty()) << g_sink->text();
}

// A relay-opened bidirectional stream is refused: the client does not wake
// for it, and the relay gets the slot back, so it can open more than the 100
// the client allows at a time.
TEST_F(QuicClient, RelayOpenedBidiStreamsAreRefused) {
  sim::QuicScript script;
  script.steps = {Step::bidi_stream("hello\n"), Step::datagram(depth(1, 1)), Step::stream(depth(2, 2)),
                  Step::sleep(3s)};
  for (int i = 0; i < 150; ++i) script.steps.push_back(Step::bidi_stream("hello\n"));
  script.steps.push_back(Step::datagram(depth(3, 3)));
  sim::BackgroundQuicRelay relay(relay_options({script}));
  ASSERT_TRUE(relay.start());
  Client client("BIDI", relay.url());
  ASSERT_EQ(client.depth(2).size(), 2u);
  // The relay is quiet now, and so must the client be.
  const auto cpu_before = process_cpu();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(process_cpu() - cpu_before, 200ms) << "busy while the relay is quiet";
  EXPECT_EQ(client.depth(1, 15s).size(), 1u) << "the relay could not open its 151st bidirectional stream";
  EXPECT_EQ(of_kind(relay.events(), Kind::Opened).size(), 152u);
  EXPECT_TRUE(lines_with("BIDI", "connection error").empty());
}

// While the depth channel is full the client takes no more streams, and the
// relay can open no more than the 100 it may have waiting: the stream limit
// is what bounds the buffered bytes. Once the channel drains, every stream
// is read.
TEST_F(QuicClient, AFullChannelStopsTheRelayOpeningStreams) {
  constexpr std::size_t kPadding = 100'000;
  const std::size_t fill = tarnwick::kDepthCapacity, big = 1000;
  sim::QuicScript script;
  for (std::uint64_t seq = 1; seq <= fill; ++seq) script.steps.push_back(Step::stream(depth(seq, 1)));
  for (std::uint64_t seq = fill + 1; seq <= fill + big; ++seq)
    script.steps.push_back(Step::stream(depth(seq, 2), kPadding));
  sim::BackgroundQuicRelay relay(relay_options({script}));
  ASSERT_TRUE(relay.start());
  Client client("FULLSTREAMS", relay.url());
  const auto opened = [&] { return of_kind(relay.events(), Kind::Opened).size(); };
  // The channel full, the reader holds the next stream's record and has let
  // that stream go; 100 more may wait with their slots held, and 100 whose
  // slots went back as they ended, before the reader fell behind.
  const std::size_t bound = fill + 1 + 100 + 100;
  ASSERT_TRUE(eventually([&] { return opened() >= bound; }, 30s)) << opened();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(opened(), bound) << "streams buffered beyond the limit";
  const auto got = client.depth(fill + big, 120s);
  EXPECT_EQ(got.size(), fill + big);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& d) { return d.position == 2; }), static_cast<long>(big));
  EXPECT_TRUE(client_lines("seq gap").empty());
}

// An ICMP error fails a connection that is still in its handshake, at once,
// but not one that is up: the relay's socket closed for a moment turns the
// client's acknowledgements into port-unreachable errors.
TEST_F(QuicClient, IcmpErrorsEndOnlyAConnectionStillInItsHandshake) {
  sim::QuicScript script;
  script.steps = {Step::datagram(depth(1, 1)), Step::datagram(depth(2, 2)), Step::blackout(500ms),
                  Step::datagram(depth(3, 3)), Step::stream(depth(4, 4))};
  sim::BackgroundQuicRelay relay(relay_options({script}));
  ASSERT_TRUE(relay.start());
  Client up("ICMPUP", relay.url());
  EXPECT_EQ(up.depth(4).size(), 4u);
  EXPECT_TRUE(lines_with("ICMPUP", "connection error").empty()) << g_sink->text();
  EXPECT_EQ(of_kind(relay.events(), Kind::Connected).size(), 1u);

  const auto started = std::chrono::steady_clock::now();
  Client refused("ICMPHS", "quic://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_TRUE(
      eventually([] { return !lines_with("ICMPHS", "connection error for ICMPHS: Connection refused").empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// The application sets the signal true and drops its sender at once. Wherever
// the task is, it ends, with the line of the step it was in.
TEST_F(QuicClient, AStopFollowedByTheSendersDropIsNeverLost) {
  sim::BackgroundQuicRelay relay(relay_options({sim::QuicScript{std::nullopt, {Step::datagram(depth(1, 1))}}}));
  ASSERT_TRUE(relay.start());
  asio::io_context io;
  asio::ip::udp::socket mute(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto mute_url = "quic://127.0.0.1:" + std::to_string(mute.local_endpoint().port());
  struct Case {
    std::string symbol;
    std::string url;
    std::function<void(Client&)> reach;   // brings the task to the step
    std::vector<std::string> last_lines;  // the task's last lines after the stop
  };
  const std::vector<Case> cases = {
      {"DROPSTREAMING",
       relay.url(),
       [](Client& c) { ASSERT_EQ(c.depth(1).size(), 1u); },
       {"L2 QUIC: shutdown signal for DROPSTREAMING", "L2 QUIC: clean disconnect for DROPSTREAMING"}},
      {"DROPHANDSHAKE",
       mute_url,
       [](Client&) { std::this_thread::sleep_for(300ms); },
       {"L2 QUIC: clean disconnect for DROPHANDSHAKE"}},
      {"DROPWAITING",
       "quic://127.0.0.1:" + std::to_string(closed_port()),
       [](Client&) {
         ASSERT_TRUE(eventually([] { return !lines_with("DROPWAITING", "reconnecting in 3s").empty(); }));
       },
       {"L2 QUIC disconnected for DROPWAITING, reconnecting in 3s..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    Client client(c.symbol, c.url);
    c.reach(client);
    client.stop_and_drop();
    ASSERT_TRUE(client.ended_within(5s));
    const auto lines = lines_with(c.symbol);
    ASSERT_GE(lines.size(), c.last_lines.size());
    for (std::size_t i = 0; i < c.last_lines.size(); ++i)
      EXPECT_NE(lines[lines.size() - c.last_lines.size() + i].find(c.last_lines[i]), std::string::npos)
          << lines[lines.size() - c.last_lines.size() + i];
  }
  Client before("DROPBEFORE", relay.url(), std::nullopt, {test_ca().ca_pem}, true);
  ASSERT_TRUE(before.ended_within(5s));
  const auto lines = lines_with("DROPBEFORE");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("L2 QUIC task: shutdown before connect for DROPBEFORE"), std::string::npos);
}
