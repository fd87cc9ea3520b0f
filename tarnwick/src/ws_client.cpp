/*
 * Keeps one relay subscription going over WebSocket. subscribe() bundles its arguments into a Task
 * and runs the reconnect loop on a strand; for each try the loop calls attempt(), which parses the
 * URL, connects while racing the shutdown signal and hands the connection to run_connection().
 * That sends the subscribe text and streams messages into a RelaySink, which sorts them into
 * payloads, pings and notes. The Next value passed back up tells the loop whether to try again or
 * end. The Task lives in run()'s frame, and the layers below share it by reference.
 */
#include "ws_client.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_key.hpp"
#include "l2_types.hpp"
#include "log.hpp"
#include "reconnect.hpp"
#include "relay_feed.hpp"
#include "strand.hpp"
#include "ws_connection.hpp"
#include "ws_url.hpp"

namespace tarnwick::ws_client {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;
using ws_connection::Connection;

std::shared_ptr<spdlog::logger> logger() {
  // Looked up once, on the first call, and kept from then on.
  static const auto l = log::get("tarnwick::ws_client");
  return l;
}

// Everything one subscription owns.
struct Task {
  std::string symbol;
  std::string url;
  watch::Receiver shutdown;
  RelaySenders senders;
  std::shared_ptr<ssl::context> tls;
};

asio::awaitable<bool> send_pong(Connection& c) {
  // A local, so that the text outlives the suspended write, which holds only a view of it.
  const std::string pong = pong_text();
  // A broken connection shows on the next read.
  co_await c.write_text(pong);
  // True even after a failed write: false would end the stream as if a reader were gone, and with
  // it the whole client.
  co_return true;
}

// One connection's messages: binary ones are relay payloads, texts are the
// relay's pings and notes. A new connection starts a new sequence.
class RelaySink final : public ws_connection::MessageSink {
 public:
  explicit RelaySink(Task& t)
      : t_(t), feed_{t.senders, {*logger(), "L2 seq gap: {} messages missed (last={}, got={})"}} {}

  // An empty result sends the reader straight on to its next read. A returned awaitable is awaited
  // first, and a false from it ends the stream.
  std::optional<asio::awaitable<bool>> on_message(Connection& c, const ws_connection::Message& m) override {
    // Health and recorder are optional and come before decoding, so a payload that fails to decode
    // is still counted and recorded.
    if (t_.senders.health) t_.senders.health->message();
    if (t_.senders.recorder)
      t_.senders.recorder->record(RecordSource::Relay, RecordTransport::WebSocket,
                                  m.binary ? RecordKind::Binary : RecordKind::Text, m.bytes);
    if (m.binary) {
      auto fed = feed_payload(m.bytes, feed_);
      if (!fed) {
        logger()->debug("Failed to decode msgpack L2 message: {}", fed.error());
        return std::nullopt;
      }
      return std::move(fed.value());
    }
    const std::string_view text = m.text();
    switch (classify_relay_text(text)) {
      case RelayText::Ping: return send_pong(c);
      case RelayText::Status: logger()->debug("L2 WS status message: {}", text); break;
      case RelayText::Unknown: logger()->debug("L2 WS unknown text message: {}", text); break;
      case RelayText::NotJson: break;
    }
    return std::nullopt;
  }

  // WebSocket ping frames count as traffic too. Unlike the relay's text pings they need no reply
  // here, because Beast answers them itself.
  void on_ping_frame() override {
    if (t_.senders.health) t_.senders.health->message();
  }
  void on_ended() override { logger()->debug("Receiver dropped, closing WS"); }
  void on_stop() override { logger()->info("L2 WS task: shutdown signal for {}, closing", t_.symbol); }
  void on_error(std::string_view text) override { logger()->error("L2 WS error: {}", text); }

 private:
  Task& t_;
  RelayFeed feed_;
};

// Subscribe, then stream until the relay drops the connection (reconnect),
// or the signal or the sink ends it.
asio::awaitable<reconnect::Next> run_connection(Connection& c, Task& t) {
  auto log = logger();
  const std::string subscribe = subscribe_text(t.symbol);
  const auto sent = co_await c.write_text(subscribe);
  if (!sent) {
    log->warn("L2 WS subscribe send failed: {}", sent.error());
    co_return reconnect::Next::Retry;
  }
  log->info("L2 WS connected, subscribed to {}", t.symbol);
  // Comes after the subscribe went out, so a connection whose subscribe failed is not announced to
  // the recorder.
  if (t.senders.recorder) t.senders.recorder->connection_started();
  RelaySink sink(t);
  const auto end = co_await c.stream(t.shutdown, sink);
  // Stopped and Ended both become End: a new connection would help neither a raised signal nor a
  // missing reader.
  co_return end == ws_connection::StreamEnd::Dropped ? reconnect::Next::Reconnect : reconnect::Next::End;
}

// One connection; the signal wins over a connect in progress.
asio::awaitable<reconnect::Next> attempt(Task& t, const ws_connection::Settings& settings,
                                         const std::string& shown_url) {
  auto log = logger();
  const auto url = parse_ws_url(t.url);
  // Starts as an error because there is no connection yet. A bad URL keeps its parse error and
  // falls through to the warning below; for a good one the empty text is replaced by the result of
  // connect.
  Result<Connection> conn = Error{url ? std::string() : url.error()};
  if (url) {
    // Index 1 means the signal wait finished first, which cancels the connect. The wait marks
    // nothing seen.
    auto r = co_await (ws_connection::connect(url.value(), settings) || t.shutdown.wait_changed());
    if (r.index() == 1) {
      log->info("L2 WS task: shutdown during connect for {}", t.symbol);
      co_return reconnect::Next::End;
    }
    conn = std::get<0>(std::move(r));
  }
  if (!conn) {
    log->warn("L2 WS connect failed ({}): {}", shown_url, conn.error());
    co_return reconnect::Next::Reconnect;
  }
  co_return co_await run_connection(conn.value(), t);
}

asio::awaitable<void> run(Task t) {
  // Made once for all tries; the connect warning prints this form in place of t.url.
  const std::string shown_url = redact_api_key(t.url);
  const ws_connection::Settings settings{*t.tls, kMaxMessageBytes, true, true};
  const auto count_reconnect = [&t] {
    if (t.senders.health) t.senders.health->reconnect();
  };
  // The callbacks hold references to t, settings and shown_url. All three live in this coroutine's
  // frame, which lasts until reconnect::run finishes.
  reconnect::Client client{
      .attempt = [&] { return attempt(t, settings, shown_url); },
      .delay = kReconnectDelay,
      .stopped =
          [&t](watch::Stop stop) {
            if (stop == watch::Stop::Shutdown)
              logger()->info("L2 WS task: shutdown before connect for {}", t.symbol);
            else
              logger()->info("L2 WS task: shutdown during connect for {}", t.symbol);
          },
      .reconnecting =
          [&] {
            logger()->info("L2 WS disconnected for {}, reconnecting in 5s...", t.symbol);
            count_reconnect();
          },
      // A subscribe that could not be sent waits the delay unannounced.
      .retrying = count_reconnect,
  };
  co_await reconnect::run(t.shutdown, std::move(client));
}

}  // namespace

asio::awaitable<void> subscribe(std::string symbol, std::string url, watch::Receiver shutdown, RelaySenders senders,
                                Options options) {
  // A null TLS context is replaced here, once, so that every reconnect uses the same one.
  Task t{std::move(symbol), std::move(url), std::move(shutdown), std::move(senders),
         options.tls ? std::move(options.tls) : ws_connection::system_tls_context()};
  // The reader, the shutdown watcher and the socket must never run at the same time.
  auto task = run(std::move(t));
  co_await run_on_strand(std::move(task));
}

}  // namespace tarnwick::ws_client
