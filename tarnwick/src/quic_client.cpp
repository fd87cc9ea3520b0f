/*
 * Runs the relay connection as a chain of coroutines on one strand. subscribe packs its arguments
 * into a Task; reconnect::run calls attempt, which awaits connect_and_run for one connection:
 * resolve, handshake, authenticate, subscribe, then stream_messages until the end. Datagrams and
 * stream frames both pass through handle_payload on their way to the channels. Faults come back as
 * Result or Status values, and attempt turns them into a log line and a reconnect. The Task owns
 * the shutdown receiver and the senders, and the layers below borrow them by reference.
 */
#include "quic_client.hpp"

#include <array>
#include <charconv>
#include <span>
#include <sstream>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_key.hpp"
#include "log.hpp"
#include "reconnect.hpp"
#include "relay_feed.hpp"
#include "strand.hpp"
#include "stream_frame.hpp"
#include "utf8.hpp"

namespace tarnwick::quic_client {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// An awaited call hands back its error code as a tuple member instead of throwing, so resolve_url
// can turn it into an Error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("tarnwick::quic_client");
  return l;
}

// The port rule and its error texts.
Result<std::uint16_t> parse_port(std::string_view text) {
  // One leading plus is accepted: "+443" gives 443, while "+" alone or "++1" is an invalid digit.
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (text.empty()) return Error{"cannot parse integer from empty string"};
  if (digits.empty()) return Error{"invalid digit found in string"};
  std::uint32_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return Error{"invalid digit found in string"};
  }
  // Runs only after all characters have passed as digits, so "99999x" is reported as an invalid
  // digit and not as too large.
  for (char ch : digits) {
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    // Checked at each digit: value is at most 65535 before a step, so it reaches at most 655359
    // and cannot wrap, however long the text is.
    if (value > 65535) return Error{"number too large to fit in target type"};
  }
  return static_cast<std::uint16_t>(value);
}

// No value means the text is not an IP address, and resolve_url then treats it as a name to look
// up.
std::optional<asio::ip::address> ip_literal(std::string_view text) {
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// "a.b.c.d:port" or "[v6]:port" with a plain decimal port.
std::optional<ParsedUrl> socket_address(std::string_view rest) {
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port_text = rest.substr(colon + 1);
  // Stricter than parse_port on purpose of form: a port such as "+443" or "000443" gives no value
  // here, and parse_url goes on to its looser split, which accepts both as 443.
  if (port_text.empty() || port_text.size() > 5 || port_text.starts_with('+')) return std::nullopt;
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  std::string_view host = rest.substr(0, colon);
  boost::system::error_code ec;
  // A v6 host counts here only in brackets, which are cut off before parsing; whatever else stands
  // before the last colon must be a v4 address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const auto a = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return ParsedUrl{a.to_string(), port.value(), asio::ip::address(a)};
  }
  const auto a = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return ParsedUrl{a.to_string(), port.value(), asio::ip::address(a)};
}

std::string endpoint_text(const udp::endpoint& ep) {
  std::ostringstream s;
  s << ep;  // IPv6 in brackets
  return s.str();
}

// Lives in the frame of run for the whole subscription, so each attempt can borrow from it and the
// next one finds the same values.
struct Task {
  std::string symbol;
  std::string url;
  std::optional<std::string> api_key;
  watch::Receiver shutdown;
  RelaySenders senders;
  Options options;
};

enum class Handled { Continue, ReceiverGone };

// The payload outlives the dispatch.
asio::awaitable<Handled> handle_payload(std::span<const std::uint8_t> payload, const char* what, RelayFeed& feed) {
  // Recorded before decoding, so a payload that fails to decode is still in the recording.
  if (feed.senders.recorder)
    feed.senders.recorder->record(RecordSource::Relay, RecordTransport::Quic, RecordKind::Binary, payload);
  auto fed = feed_payload(payload, feed);
  if (!fed) {
    logger()->debug("Failed to decode QUIC {}: {}", what, fed.error());
    co_return Handled::Continue;
  }
  // A decoded payload may leave nothing to await. Only an awaited false means the reader is gone;
  // a decoding error skips that one payload and keeps the connection.
  if (fed.value() && !co_await std::move(*fed.value())) co_return Handled::ReceiverGone;
  co_return Handled::Continue;
}

// One relay-opened stream: a 4-byte big-endian length, then that many bytes.
// The stream is read no further than the frame's end.
asio::awaitable<Handled> handle_stream(quic::Connection& c, quic::StreamId id, RelayFeed& feed) {
  StreamFrame frame(kMaxStreamPayload);
  while (frame.state() == StreamFrame::State::NeedMore) {
    const auto got = co_await c.read_some(id, frame.space());
    // A read error or an end before the frame is complete gives up this stream only. A fault of
    // the connection itself is left to the c.error() check in stream_messages.
    if (!got || got.value() == 0) {
      c.drop_stream(id);
      co_return Handled::Continue;
    }
    frame.commit(got.value());
  }
  // The bytes are in frame, which stays alive while handle_payload is awaited, so the stream can
  // go first.
  c.drop_stream(id);
  if (frame.state() == StreamFrame::State::TooLarge) {
    logger()->warn("QUIC reliable stream payload too large: {} bytes", frame.length());
    co_return Handled::Continue;
  }
  co_return co_await handle_payload(frame.payload(), "stream payload", feed);
}

asio::awaitable<Status> stream_messages(quic::Connection& c, const std::string& symbol, watch::Receiver& shutdown,
                                        RelaySenders& senders) {
  auto log = logger();
  // Made once per connection and shared by datagrams and stream payloads; a reconnect starts with
  // a new one.
  RelayFeed feed{senders, {*log, "L2 QUIC seq gap: {} messages missed (last={}, got={})"}};
  for (;;) {
    if (const auto stop = watch::stop_state(shutdown); stop != watch::Stop::No) {
      if (stop == watch::Stop::Shutdown) log->info("L2 QUIC: shutdown signal for {}", symbol);
      // A sender gone without a stop: nobody can raise the signal any more, so
      // end as on shutdown, without its line.
      c.close(0, "shutdown");
      co_return Ok{};
    }
    // Each turn takes one item and starts over, so the stop signal is looked at before every item
    // and waiting datagrams go ahead of streams. They also go ahead of the error check, so those
    // already received are delivered before a fault ends the connection.
    if (auto d = c.take_datagram()) {
      if (senders.health) senders.health->message();
      if (co_await handle_payload(*d, "datagram", feed) == Handled::ReceiverGone) co_return Ok{};
      continue;
    }
    if (c.error()) {
      log->error("QUIC datagram read error: {}", *c.error());
      co_return Error{"QUIC datagram read error: " + *c.error()};
    }
    if (auto id = c.take_uni_stream()) {
      if (senders.health) senders.health->message();
      if (co_await handle_stream(c, *id, feed) == Handled::ReceiverGone) co_return Ok{};
      continue;
    }
    // Reached only when nothing was waiting. Which side woke is ignored, because the next turn
    // looks at everything again.
    co_await (shutdown.wait_changed() || c.wait_incoming());
  }
}

// One connection and its line: a fault, or a clean end.
asio::awaitable<reconnect::Next> attempt(Task& t) {
  auto log = logger();
  const auto st = co_await connect_and_run(t.url, t.symbol, t.api_key, t.shutdown, t.senders, t.options);
  if (!st)
    log->warn("L2 QUIC connection error for {}: {}", t.symbol, st.error());
  else
    log->info("L2 QUIC: clean disconnect for {}", t.symbol);
  // Only a raised signal ends the task here. A fault, a gone reader or a gone sender returns
  // Reconnect, and reconnect::run looks at the signal itself.
  if (watch::stop_state(t.shutdown, watch::Look::Peek) == watch::Stop::Shutdown) co_return reconnect::Next::End;
  co_return reconnect::Next::Reconnect;
}

asio::awaitable<void> run(Task t) {
  // The callbacks hold references to t, which is valid because this coroutine keeps it until
  // reconnect::run has finished.
  reconnect::Client client{
      .attempt = [&t] { return attempt(t); },
      .delay = kReconnectDelay,
      .stopped =
          [&t](watch::Stop stop) {
            if (stop == watch::Stop::Shutdown) logger()->info("L2 QUIC task: shutdown before connect for {}", t.symbol);
          },
      .reconnecting =
          [&t] {
            logger()->info("L2 QUIC disconnected for {}, reconnecting in 3s...", t.symbol);
            if (t.senders.health) t.senders.health->reconnect();
          },
  };
  co_await reconnect::run(t.shutdown, std::move(client));
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
  constexpr std::string_view prefix = "quic://";
  if (!url.starts_with(prefix)) return Error{"QUIC URL must start with quic://"};
  const std::string_view rest = url.substr(prefix.size());
  // The strict address form is tried first. "relay:4433" fails it and falls through to the split
  // below, giving host "relay", port 4433 and no address.
  if (auto sa = socket_address(rest)) return *sa;
  const auto colon = rest.rfind(':');
  // The texts below echo the URL, and a key pasted into it must not reach the log.
  if (colon == std::string_view::npos) return Error{"QUIC URL must include port: " + redact_api_key(rest)};
  const std::string_view host = rest.substr(0, colon);
  const std::string_view port_text = rest.substr(colon + 1);
  const auto port = parse_port(port_text);
  if (!port) return Error{"Invalid port '" + redact_api_key(rest, port_text) + "': " + port.error()};
  return ParsedUrl{std::string(host), port.value(), ip_literal(host)};
}

asio::awaitable<Result<Target>> resolve_url(std::string url) {
  auto parsed = parse_url(url);
  if (!parsed) co_return Error{parsed.error()};
  const auto& p = parsed.value();
  // An IP address needs no lookup. In both cases the host goes along as the server name for the
  // handshake.
  if (p.address) co_return Target{udp::endpoint(*p.address, p.port), p.host};
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(p.host, std::to_string(p.port), use_tuple);
  // The host is the start of the address part, so masking it alone masks as parse_url does.
  if (ec) co_return Error{"DNS resolution failed for '" + redact_api_key(p.host) + "': " + ec.message()};
  if (results.empty()) co_return Error{"No addresses found for '" + redact_api_key(p.host) + "'"};
  co_return Target{results.begin()->endpoint(), p.host};
}

asio::awaitable<Result<std::string>> read_line(quic::Connection& connection, quic::StreamId stream) {
  std::string line;
  line.reserve(256);
  for (;;) {
    // One byte per read, so nothing after the line feed is taken from the stream.
    std::uint8_t byte = 0;
    const auto st = co_await connection.read_exact(stream, std::span(&byte, 1));
    if (!st) co_return Error{"read_line failed: " + st.error()};
    if (byte == '\n') break;
    // The line feed is tested first: 4096 bytes and then a line feed pass, while a 4097th byte of
    // text fails.
    if (line.size() >= kMaxReplyBytes) co_return Error{"Response too large"};
    line.push_back(static_cast<char>(byte));
  }
  // Checked before the caller sees the line, since connect_and_run puts a refused reply into an
  // error text that is logged.
  if (auto bad = utf8_error(line)) co_return Error{*bad};
  co_return line;
}

asio::awaitable<Status> connect_and_run(std::string url, std::string symbol, std::optional<std::string> api_key,
                                        watch::Receiver& shutdown, RelaySenders& senders, const Options& options) {
  auto log = logger();
  auto target = co_await resolve_url(std::move(url));
  if (!target) co_return Error{target.error()};

  quic::ClientConfig config;
  config.server_name = target.value().server_name;
  config.alpn = std::string(kAlpn);
  config.trust_files = options.trust_files;
  auto ex = co_await asio::this_coro::executor;
  auto connected = quic::connect(ex, target.value().address, config);
  if (!connected) co_return Error{connected.error()};
  // Borrowed from connected, which must stay in scope for as long as c is used.
  auto& c = *connected.value();

  // A stop already pending wins over a finished handshake; a change to false
  // pending ends the race below at once.
  if (watch::stop_now(shutdown)) co_return Ok{};
  auto hs = co_await (shutdown.wait_changed() || c.handshake());
  // The index follows the order of the operands above: 0 is the signal, 1 the handshake. Swapping
  // them means changing both this test and the std::get.
  if (hs.index() == 0) co_return Ok{};
  if (const auto& st = std::get<1>(hs); !st) co_return Error{st.error()};
  log->info("L2 QUIC: connected to {}", endpoint_text(target.value().address));

  auto control = co_await c.open_bidi_stream();
  if (!control) co_return Error{control.error()};
  // The key travels only here, never into a log line.
  if (auto st = c.write(control.value(), authenticate_text(api_key.value_or("")) + "\n"); !st)
    co_return Error{st.error()};
  auto reply = co_await read_line(c, control.value());
  if (!reply) co_return Error{reply.error()};
  // The subscription is sent only after an accepted reply. A refusal is an ordinary error, so it
  // is logged and tried again after the delay.
  if (!auth_reply_ok(reply.value())) co_return Error{"QUIC auth failed: " + reply.value()};
  if (auto st = c.write(control.value(), subscribe_text(symbol) + "\n"); !st) co_return Error{st.error()};
  log->info("L2 QUIC: authenticated and subscribed to {}", symbol);
  // Must come before the first payload: it raises the recorder's generation, so this connection's
  // records start a new file.
  if (senders.recorder) senders.recorder->connection_started();
  co_return co_await stream_messages(c, symbol, shutdown, senders);
}

asio::awaitable<void> subscribe(std::string symbol, std::string url, std::optional<std::string> api_key,
                                watch::Receiver shutdown, RelaySenders senders, Options options) {
  Task t{std::move(symbol),   std::move(url),     std::move(api_key),
         std::move(shutdown), std::move(senders), std::move(options)};
  // The connection's packet handlers and this task must never run at the same time.
  auto task = run(std::move(t));
  // Creating the awaitable ran nothing yet; the body of run starts only when it is awaited here.
  co_await run_on_strand(std::move(task));
}

}  // namespace tarnwick::quic_client
