#pragma once
// The simulator's QUIC relay: ALPN "larkspan-l2", a control stream on which
// the client authenticates and subscribes with one JSON line each, then the
// symbol's market as datagrams (book changes) and short unidirectional
// streams (everything else), each stream a 4-byte big-endian length and one
// envelope. In scripted mode each connection follows a list of steps, so
// tests can send exact payloads, broken streams, silence and closes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "relay_endpoints.hpp"
#include "relay_sim.hpp"
#include "result.hpp"

namespace tarnwick::relay_sim {

inline constexpr std::uint16_t kDefaultQuicPort = relay_endpoints::kQuicPort;

struct QuicStep {
  enum class Kind {
    Datagram,    // `data` as one datagram
    Stream,      // `data` and `padding` filler bytes as one length-prefixed message on a new stream
    RawStream,   // exactly `data` on a new stream, ended when `fin`
    BidiStream,  // `data` on a new bidirectional stream, left open (waits for the client's stream credit)
    Sleep,       // wait `pause`
    Silence,     // stop reading and sending for good
    Blackout,    // close the UDP socket for `pause`, then open it again on the same port
    Close,       // close the connection with application error `code` and reason `data`
  };
  Kind kind = Kind::Sleep;
  std::string data;
  std::size_t padding = 0;
  bool fin = true;
  std::chrono::milliseconds pause{0};
  std::uint64_t code = 0;

  static QuicStep datagram(const std::vector<std::uint8_t>& b) { return make(Kind::Datagram, {b.begin(), b.end()}); }
  static QuicStep stream(const std::vector<std::uint8_t>& b, std::size_t padding = 0) {
    auto s = make(Kind::Stream, {b.begin(), b.end()});
    s.padding = padding;
    return s;
  }
  static QuicStep bidi_stream(std::string bytes) { return make(Kind::BidiStream, std::move(bytes)); }
  static QuicStep raw_stream(std::string bytes, bool fin = true) {
    auto s = make(Kind::RawStream, std::move(bytes));
    s.fin = fin;
    return s;
  }
  static QuicStep sleep(std::chrono::milliseconds d) {
    auto s = make(Kind::Sleep);
    s.pause = d;
    return s;
  }
  static QuicStep silence() { return make(Kind::Silence); }
  // Packets the client sends meanwhile draw ICMP port-unreachable errors;
  // the connections stay. The step ends when the socket is open again.
  static QuicStep blackout(std::chrono::milliseconds d) {
    auto s = make(Kind::Blackout);
    s.pause = d;
    return s;
  }
  static QuicStep close(std::uint64_t code, std::string reason) {
    auto s = make(Kind::Close, std::move(reason));
    s.code = code;
    return s;
  }

 private:
  static QuicStep make(Kind k, std::string data = {}) {
    QuicStep s;
    s.kind = k;
    s.data = std::move(data);
    return s;
  }
};

// A scripted connection: its answer to the authenticate line (sent as given,
// line feed included; unset: the relay's own answer), then, once the client
// has subscribed, the steps. After the last step the connection stays open.
struct QuicScript {
  std::optional<std::string> reply;
  std::vector<QuicStep> steps;
};

struct QuicOptions {
  std::string host = default_host();
  std::uint16_t port = kDefaultQuicPort;  // 0: any free port
  std::optional<std::string> api_key;     // when set, other keys get an answer without "ok"
  MarketOptions market;
  bool flood_streams = false;  // market.flood sends on streams instead of datagrams
  // Connection i follows scripts[min(i, size - 1)]; empty: market mode.
  std::vector<QuicScript> scripts;
  // Empty: a CA made at start-up and a certificate it signed for the host,
  // "localhost", 127.0.0.1 and ::1.
  std::string certificate_pem;
  std::string private_key_pem;
  bool retry = false;                            // answer every first Initial with a Retry
  std::string alpn{relay_endpoints::kQuicAlpn};  // the only application protocol it accepts
  Fault fault;                                   // market mode only
};

struct QuicEvent {
  enum class Kind {
    Connected,  // handshake done
    Line,       // a line from the client's control stream (without the line feed)
    Closed,     // the client closed the connection; data: "<code>:<reason>"
    Opened,     // a script step opened a stream; data: "uni" or "bidi"
    Ended,      // the connection is gone; data: why
  };
  std::size_t connection = 0;  // counts from 1
  Kind kind = Kind::Connected;
  std::string data;
};

class QuicRelay {
 public:
  QuicRelay(boost::asio::any_io_executor ex, QuicOptions options);
  ~QuicRelay();
  QuicRelay(const QuicRelay&) = delete;
  QuicRelay& operator=(const QuicRelay&) = delete;

  Status start();
  // Stops listening and ends every connection.
  void stop();
  std::uint16_t port() const;
  // "quic://host:port", IPv6 hosts in brackets.
  std::string url() const;
  // The CA that signed the certificate (empty when one was given).
  std::string ca_pem() const;
  std::vector<QuicEvent> events() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A QUIC relay on its own io_context thread, for tests and benchmarks.
class BackgroundQuicRelay {
 public:
  explicit BackgroundQuicRelay(QuicOptions options);
  ~BackgroundQuicRelay();
  Status start();
  std::uint16_t port() const;
  std::string url() const;
  std::string ca_pem() const;
  std::vector<QuicEvent> events() const;
  bool wait_for(const std::function<bool(const std::vector<QuicEvent>&)>& pred,
                std::chrono::milliseconds timeout) const;

 private:
  struct Runner;
  std::unique_ptr<Runner> runner_;
};

}  // namespace tarnwick::relay_sim
