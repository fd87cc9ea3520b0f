#include "relay_sim.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "channel.hpp"
#include "config.hpp"
#include "market.hpp"
#include "msgpack.hpp"

namespace tarnwick::relay_sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBatchBytes = 64 * 1024;

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto part = rest.substr(0, amp);
    const auto eq = part.find('=');
    if (part.substr(0, eq) == name) return percent_decode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A server-to-client frame (never masked), appended to a batch.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload) {
  out += static_cast<char>(0x80 | opcode);
  const std::size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out.append(payload);
}

void append_binary(std::string& out, const std::vector<std::uint8_t>& payload) {
  append_frame(out, 0x2, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

std::optional<std::string> subscribed_symbol(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto action = j.find("action");
  const auto symbol = j.find("symbol");
  if (action == j.end() || *action != "subscribe" || symbol == j.end() || !symbol->is_string()) return std::nullopt;
  return symbol->get<std::string>();
}

double cents(double p) { return std::round(p * 100.0) / 100.0; }

// The layer under the simulator's WebSocket streams. Pre-framed batches are
// written straight to the transport while Beast's read may answer a close or
// a ping on the same stream, and TLS takes one write at a time. Here every
// write is whole and exclusive: a write_some writes all its bytes before the
// next write starts, and Beast writes each frame in one call, so frames never
// interleave. The gate is a one-slot channel: holding its token is holding
// the stream. Used on the connection's strand only.
template <class Next>
class SerialWrites {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  explicit SerialWrites(Next next) : next_(std::move(next)), gate_(std::make_unique<Gate>(next_.get_executor(), 1)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(WriteOp<Buffers>{*this, buffers},
                                                                                    token, next_);
  }

  // Runs `start(handler)` (an operation completing with an error code) while holding the gate.
  template <class Start, class Token>
  auto async_exclusive(Start start, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code)>(ExclusiveOp<Start>{*this, std::move(start)},
                                                                       token, next_);
  }

 private:
  using Gate = asio::experimental::channel<void(boost::system::error_code)>;

  template <class Buffers>
  struct WriteOp {
    SerialWrites& s;
    Buffers buffers;
    int step = 0;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step++) {
        case 0: s.gate_->async_send(boost::system::error_code{}, std::move(self)); return;
        case 1:
          if (ec) return self.complete(ec, 0);
          asio::async_write(s.next_, buffers, std::move(self));
          return;
        default: s.gate_->try_receive([](boost::system::error_code) {}); self.complete(ec, n);
      }
    }
  };

  template <class Start>
  struct ExclusiveOp {
    SerialWrites& s;
    Start start;
    int step = 0;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      switch (step++) {
        case 0: s.gate_->async_send(boost::system::error_code{}, std::move(self)); return;
        case 1:
          if (ec) return self.complete(ec);
          start(std::move(self));
          return;
        default: s.gate_->try_receive([](boost::system::error_code) {}); self.complete(ec);
      }
    }
  };

  Next next_;
  std::unique_ptr<Gate> gate_;
};

// Beast's closing teardown (a TLS close_notify is a write too) holds the gate.
template <class Next>
void teardown(beast::role_type role, SerialWrites<Next>& s, boost::system::error_code& ec) {
  using beast::teardown;
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, SerialWrites<Next>& s, Handler&& handler) {
  s.async_exclusive(
      [role, &s](auto&& h) {
        using beast::websocket::async_teardown;
        using beast::async_teardown;
        async_teardown(role, s.next_layer(), std::forward<decltype(h)>(h));
      },
      std::forward<Handler>(handler));
}

// A listen host as given: an address, a bracketed IPv6 address or a name.
std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string default_host() { return Args::defaults().host; }

std::vector<std::uint8_t> compact_depth_message(std::uint64_t seq, std::string_view symbol, std::int32_t position,
                                                std::int32_t operation, bool bid, double price, std::int64_t size) {
  // Fields addressed by their number in the depth field list, tag by variant index.
  msgpack::Writer w;
  w.map(8).str("seq").uint(seq).str("type").uint(0);
  w.uint(0).str(symbol).uint(1).sint(position).uint(2).sint(operation).uint(3).str(bid ? "bid" : "ask");
  w.uint(4).float64(price).uint(5).sint(size);
  return w.take();
}

struct Server::Impl : std::enable_shared_from_this<Impl> {
  using Deadline = std::chrono::steady_clock::time_point;
  Impl(asio::any_io_executor e, Options o) : ex(std::move(e)), opts(std::move(o)), acceptor(ex) {}

  // What stop() needs to end one connection: its socket, wherever the
  // stream layers have moved it (null once closed), and a cancellation for
  // the waits that no socket wakes. Both are touched on its strand only.
  struct Connection {
    explicit Connection(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;
    tcp::socket* socket = nullptr;
    asio::cancellation_signal cancel;
  };
  // Points the connection at the socket of `layer` for as long as it lives.
  struct Holding {
    template <class Layer>
    Holding(Connection& c, Layer& layer) : conn(c) {
      conn.socket = &beast::get_lowest_layer(layer);
    }
    ~Holding() { conn.socket = nullptr; }
    Connection& conn;
  };

  void record(std::size_t conn, Event::Kind kind, std::string data = {}) {
    std::lock_guard lock(mutex);
    log.push_back(Event{conn, kind, std::move(data), std::chrono::steady_clock::now()});
  }

  std::size_t open_connection() {
    std::lock_guard lock(mutex);
    return ++connections;
  }

  const Script* script_for(std::string_view path) {
    std::lock_guard lock(mutex);
    const bool relay = path == kRelayPath;
    auto& scripts = relay ? opts.relay_scripts : opts.luld_scripts;
    auto& count = relay ? relay_count : luld_count;
    const std::size_t i = count++;
    if (scripts.empty()) return nullptr;
    return &scripts[std::min(i, scripts.size() - 1)];
  }

  void set_price(const std::string& symbol, double p) {
    std::lock_guard lock(mutex);
    prices[symbol] = p;
  }
  std::optional<double> price(const std::string& symbol) {
    std::lock_guard lock(mutex);
    const auto it = prices.find(symbol);
    if (it == prices.end()) return std::nullopt;
    return it->second;
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> handle(tcp::socket socket, std::shared_ptr<Connection> conn);
  template <class Next>
  asio::awaitable<void> serve(std::size_t id, Connection& conn, Next next);
  void end_connections();
  template <class Ws>
  asio::awaitable<bool> read_one(Ws& ws, std::size_t id, beast::flat_buffer& buf, bool* was_text);
  template <class Ws>
  asio::awaitable<void> run_script(Ws& ws, std::size_t id, const Script& script);
  template <class Ws>
  asio::awaitable<void> run_feed(Ws& ws, std::size_t id, bool relay);
  template <class Ws>
  asio::awaitable<void> market(Ws& ws, std::string symbol, const Fault& fault, Deadline until);
  template <class Ws>
  asio::awaitable<void> flood(Ws& ws, std::string symbol);
  template <class Ws>
  asio::awaitable<void> luld(Ws& ws, std::string symbol, const Fault& fault, Deadline until);

  asio::any_io_executor ex;
  Options opts;
  tcp::acceptor acceptor;
  std::atomic<std::uint16_t> bound_port{0};
  mutable std::mutex mutex;
  std::vector<Event> log;
  std::size_t connections = 0, relay_count = 0, luld_count = 0;
  std::map<std::string, double> prices;
  std::map<Connection*, std::shared_ptr<Connection>> live;  // guarded by mutex
  bool stopped = false;                                     // guarded by mutex
};

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), use_tuple);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto conn = std::make_shared<Connection>(socket.get_executor());
    {
      std::lock_guard lock(mutex);
      if (stopped) co_return;
      live.emplace(conn.get(), conn);
    }
    auto slot = conn->cancel.slot();
    asio::co_spawn(conn->strand, self->handle(std::move(socket), conn),
                   asio::bind_cancellation_slot(slot, asio::detached));
  }
}

void Server::Impl::end_connections() {
  std::vector<std::shared_ptr<Connection>> ending;
  {
    std::lock_guard lock(mutex);
    stopped = true;
    for (auto& [key, conn] : live) ending.push_back(conn);
  }
  for (auto& conn : ending) {
    asio::post(conn->strand, [conn] {
      boost::system::error_code ec;
      if (conn->socket) conn->socket->close(ec);
      conn->cancel.emit(asio::cancellation_type::terminal);
    });
  }
}

asio::awaitable<void> Server::Impl::handle(tcp::socket socket, std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  const std::size_t id = open_connection();
  socket.set_option(tcp::no_delay(true));
  try {
    if (opts.tls) {
      ssl::stream<tcp::socket> tls(std::move(socket), *opts.tls);
      bool shaken = false;
      {
        const Holding holding(*conn, tls);
        auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, use_tuple);
        shaken = !ec;
      }
      if (shaken) co_await serve(id, *conn, std::move(tls));
    } else {
      co_await serve(id, *conn, std::move(socket));
    }
  } catch (const boost::system::system_error&) {
    // Cancelled by stop().
  }
  {
    std::lock_guard lock(mutex);
    live.erase(conn.get());
  }
  record(id, Event::Kind::Ended);
}

template <class Next>
asio::awaitable<void> Server::Impl::serve(std::size_t id, Connection& conn, Next next) {
  const Holding holding(conn, next);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(next, buf, req, use_tuple);
  if (ec) co_return;
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  const bool relay = path == kRelayPath;
  http::status refusal = http::status::ok;
  const Script* script = nullptr;
  if (!websocket::is_upgrade(req) || (!relay && path != kLuldPath)) {
    refusal = http::status::not_found;
  } else if (opts.api_key && query_param(target, "api_key") != opts.api_key) {
    refusal = http::status::unauthorized;
  } else {
    script = script_for(path);
    if (script && script->refuse) refusal = http::status::service_unavailable;
    if (!script && (relay ? opts.relay_fault : opts.luld_fault).kind == Fault::Kind::Refuse)
      refusal = http::status::service_unavailable;
  }
  if (refusal != http::status::ok) {
    http::response<http::string_body> res{refusal, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::string(http::obsolete_reason(refusal)) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    // Recorded first, so a client that has seen the refusal finds it recorded.
    record(id, Event::Kind::Refused, std::to_string(static_cast<unsigned>(refusal)));
    co_await http::async_write(next, res, use_tuple);
    co_return;
  }

  websocket::stream<SerialWrites<Next>> ws(std::move(next));
  const Holding holding_ws(conn, ws);
  ws.read_message_max(64 * 1024 * 1024);
  ws.control_callback([this, id](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) record(id, Event::Kind::Pong, std::string(payload));
    if (kind == websocket::frame_type::close) record(id, Event::Kind::Close);
  });
  auto [aec] = co_await ws.async_accept(req, use_tuple);
  if (aec) co_return;
  record(id, Event::Kind::Accepted, path);
  if (script)
    co_await run_script(ws, id, *script);
  else
    co_await run_feed(ws, id, relay);
}

template <class Ws>
asio::awaitable<bool> Server::Impl::read_one(Ws& ws, std::size_t id, beast::flat_buffer& buf, bool* was_text) {
  buf.clear();
  auto [ec, n] = co_await ws.async_read(buf, use_tuple);
  if (ec) co_return false;
  std::string data = beast::buffers_to_string(buf.cdata());
  const bool text = ws.got_text();
  if (was_text) *was_text = text;
  record(id, text ? Event::Kind::Text : Event::Kind::Binary, std::move(data));
  co_return true;
}

template <class Ws>
asio::awaitable<void> Server::Impl::run_script(Ws& ws, std::size_t id, const Script& script) {
  beast::flat_buffer buf;
  auto ex = co_await asio::this_coro::executor;
  for (const Step& step : script.steps) {
    switch (step.kind) {
      case Step::Kind::AwaitText: {
        bool text = false;
        do {
          if (!co_await read_one(ws, id, buf, &text)) co_return;
        } while (!text);
        break;
      }
      case Step::Kind::Binary:
      case Step::Kind::Text: {
        ws.binary(step.kind == Step::Kind::Binary);
        auto [ec, n] = co_await ws.async_write(asio::buffer(step.data), use_tuple);
        if (ec) co_return;
        break;
      }
      case Step::Kind::Ping: {
        auto [ec] = co_await ws.async_ping(websocket::ping_data(step.data), use_tuple);
        if (ec) co_return;
        break;
      }
      case Step::Kind::Close: {
        // Read on while closing so that the client's answer is recorded.
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
        co_return;
      }
      case Step::Kind::Drop: beast::get_lowest_layer(ws).close(); co_return;
      case Step::Kind::HalfClose: {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
      case Step::Kind::Sleep: {
        asio::steady_timer t(ex, step.pause);
        co_await t.async_wait(use_tuple);
        break;
      }
      case Step::Kind::Stall: {
        asio::steady_timer t(ex, asio::steady_timer::time_point::max());
        co_await t.async_wait(use_tuple);
        co_return;
      }
    }
  }
  while (co_await read_one(ws, id, buf, nullptr)) {}
}

template <class Ws>
asio::awaitable<void> Server::Impl::run_feed(Ws& ws, std::size_t id, bool relay) {
  auto ex = co_await asio::this_coro::executor;
  auto [sub_tx, sub_rx] = make_channel<std::string>(ex, 4);
  // The reader records everything and hands subscribe requests to the writer.
  auto reader = [&, tx = std::move(sub_tx)]() mutable -> asio::awaitable<void> {
    beast::flat_buffer buf;
    bool text = false;
    while (co_await read_one(ws, id, buf, &text)) {
      if (!text) continue;
      if (auto symbol = subscribed_symbol(beast::buffers_to_string(buf.cdata()))) tx.try_send(*symbol);
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    auto symbol = co_await sub_rx.recv();
    if (!symbol) co_return;
    if (!opts.market.symbol.empty()) symbol = opts.market.symbol;
    const Fault& fault = relay ? opts.relay_fault : opts.luld_fault;
    auto until = Deadline::max();
    if (fault.kind == Fault::Kind::Flap) {
      std::mt19937_64 rng(opts.market.seed ^ id);
      until = std::chrono::steady_clock::now() + flap_delay(fault, rng);
    }
    if (fault.kind == Fault::Kind::Silent) {
      // Subscribed, and then nothing: not even the band or a ping.
    } else if (!relay) {
      co_await luld(ws, *symbol, fault, until);
    } else if (opts.market.flood) {
      co_await flood(ws, *symbol);
    } else {
      co_await market(ws, *symbol, fault, until);
    }
    if (fault.kind == Fault::Kind::Flap) {
      if (ws.is_open()) co_await ws.async_close(websocket::close_code::normal, use_tuple);
      co_return;
    }
    // Keep the connection open for the reader.
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(use_tuple);
  };
  co_await (reader() || writer());
}

template <class Ws>
asio::awaitable<void> Server::Impl::market(Ws& ws, std::string symbol, const Fault& fault, Deadline until) {
  using clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  Market m(symbol, opts.market.start_price, opts.market.seed ^ std::hash<std::string>{}(symbol));
  std::string batch;
  append_binary(batch, m.contract_info());
  append_binary(batch, m.snapshot());
  append_binary(batch, m.depth_status("Depth feed active for " + symbol));
  const double rate = std::max(opts.market.rate, 0.1);
  // Ticks of 10 ms (or one per message when slower) with a running budget,
  // so high rates go out as a few large writes.
  const auto tick = std::max(std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(10)),
                             std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate)));
  auto next_ping = clock::now() + opts.market.ping_interval;
  auto next_status = clock::now() + opts.market.status_interval;
  auto next_mark = clock::now();
  auto last = clock::now();
  double budget = 0.0, storm_budget = 0.0;
  Garbage garbage(opts.market.seed);
  asio::steady_timer timer(ex);
  for (;;) {
    if (!batch.empty()) {
      if (!ws.is_open()) co_return;  // closing: nothing may follow the close reply
      auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(batch), use_tuple);
      if (ec) co_return;
      batch.clear();
    }
    timer.expires_after(tick);
    auto [tec] = co_await timer.async_wait(use_tuple);
    if (tec || clock::now() >= until) co_return;
    const auto now = clock::now();
    const double elapsed = std::chrono::duration<double>(now - last).count();
    budget += rate * elapsed;
    last = now;
    for (; budget >= 1.0 && batch.size() < kBatchBytes * 16; budget -= 1.0) append_binary(batch, m.next());
    if (fault.kind == Fault::Kind::Storm) {
      storm_budget += fault.rate * elapsed;
      for (; storm_budget >= 1.0 && batch.size() < kBatchBytes * 64; storm_budget -= 1.0)
        append_binary(batch, m.storm_trade());
    }
    // Garbage fills each write up to a batch, so it goes as fast as the client reads.
    if (fault.kind == Fault::Kind::Garbage)
      for (const auto end = batch.size() + kBatchBytes; batch.size() < end;) append_binary(batch, garbage.payload());
    set_price(symbol, m.price());
    if (now >= next_ping) {
      append_frame(batch, 0x1, R"({"type":"Ping"})");
      next_ping = now + opts.market.ping_interval;
    }
    if (now >= next_status) {
      append_binary(batch, m.depth_status("Depth feed active for " + symbol));
      next_status = now + opts.market.status_interval;
    }
    if (opts.market.mark_interval.count() > 0 && now >= next_mark) {
      const auto sent =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
      append_binary(batch, m.marker(sent.count()));
      // The marker goes out in this write, not behind a later tick.
      while (m.has_pending()) append_binary(batch, m.next());
      next_mark = now + opts.market.mark_interval;
    }
  }
}

template <class Ws>
asio::awaitable<void> Server::Impl::flood(Ws& ws, std::string symbol) {
  // Everything is framed up front so that writing is all the sender does.
  if (const auto& book = opts.market.flood_book) {
    // Mixed changes, made batch by batch as the socket takes them.
    std::mt19937_64 rng(opts.market.seed);
    std::string batch;
    for (std::uint64_t seq = 1; seq <= opts.market.flood;) {
      for (batch.clear(); seq <= opts.market.flood && batch.size() < kBatchBytes; ++seq)
        append_binary(batch, book->next(seq, symbol, rng));
      if (!ws.is_open()) co_return;
      auto [ec, written] = co_await asio::async_write(ws.next_layer(), asio::buffer(batch), use_tuple);
      if (ec) co_return;
    }
    book->write();
    co_return;
  }
  std::string all;
  all.reserve(opts.market.flood * 48);
  for (std::uint64_t seq = 1; seq <= opts.market.flood; ++seq) {
    const auto position = static_cast<std::int32_t>(seq % 12);
    append_binary(all, compact_depth_message(seq, symbol, position, 1, seq % 2 == 0,
                                             100.0 + 0.01 * static_cast<double>(position), 100 * (1 + seq % 9)));
  }
  for (std::size_t at = 0; at < all.size(); at += kBatchBytes) {
    if (!ws.is_open()) co_return;
    const auto n = std::min(kBatchBytes, all.size() - at);
    auto [ec, written] = co_await asio::async_write(ws.next_layer(), asio::buffer(all.data() + at, n), use_tuple);
    if (ec) co_return;
  }
}

template <class Ws>
asio::awaitable<void> Server::Impl::luld(Ws& ws, std::string symbol, const Fault& fault, Deadline until) {
  using clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  std::mt19937_64 rng(opts.market.seed ^ std::hash<std::string>{}(symbol) ^ 0x5eedu);
  std::uniform_int_distribution<int> step(-1, 1);
  double own_price = opts.market.start_price;
  const auto current = [&] {
    if (auto p = price(symbol)) return *p;
    // Nobody trades the symbol here: walk on our own.
    own_price = std::max(0.1, cents(own_price + 0.01 * step(rng)));
    return own_price;
  };
  const auto band = [&](double reference) {
    nlohmann::json data = {{"symbol", symbol},
                           {"limit_up", cents(reference * 1.05)},
                           {"limit_down", cents(reference * 0.95)},
                           {"indicator", "N"}};
    return nlohmann::json{{"type", "Luld"}, {"data", data}}.dump();
  };
  double reference = current();
  auto next_ping = clock::now() + opts.market.ping_interval;
  std::string text = band(reference);
  asio::steady_timer timer(ex);
  ws.text(true);
  // Storms and garbage go out pre-framed, a batch per tick of 10 ms.
  const bool busy = fault.kind == Fault::Kind::Storm || fault.kind == Fault::Kind::Garbage;
  const auto tick = busy ? std::chrono::milliseconds(10) : std::chrono::milliseconds(250);
  Garbage garbage(opts.market.seed);
  std::string batch;
  double storm_budget = 0.0;
  auto last = clock::now();
  for (;;) {
    if (!text.empty()) {
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
      if (ec) co_return;
      text.clear();
    }
    if (!batch.empty()) {
      if (!ws.is_open()) co_return;
      auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(batch), use_tuple);
      if (ec) co_return;
      batch.clear();
    }
    timer.expires_after(tick);
    auto [tec] = co_await timer.async_wait(use_tuple);
    if (tec || clock::now() >= until) co_return;
    const double elapsed = std::chrono::duration<double>(clock::now() - last).count();
    last = clock::now();
    if (fault.kind == Fault::Kind::Storm) {
      storm_budget += fault.rate * elapsed;
      for (; storm_budget >= 1.0 && batch.size() < kBatchBytes * 64; storm_budget -= 1.0) {
        std::uniform_int_distribution<int> cents_away(-50, 50);
        append_frame(batch, 0x1, band(cents(reference + 0.01 * cents_away(rng))));
      }
    }
    if (fault.kind == Fault::Kind::Garbage) {
      for (const auto end = batch.size() + kBatchBytes; batch.size() < end;) {
        append_frame(batch, 0x1, garbage.text());
        const auto bytes = garbage.payload();
        append_frame(batch, 0x2, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      }
    }
    const double p = current();
    // The band follows the price once it has moved 1 % from the reference.
    if (std::abs(p - reference) >= reference * 0.01) {
      reference = p;
      text = band(reference);
    } else if (clock::now() >= next_ping) {
      text = R"({"type":"Ping"})";
      next_ping = clock::now() + opts.market.ping_interval;
    }
  }
}

Server::Server(asio::any_io_executor ex, Options options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {}

Server::~Server() { stop(); }

Status Server::start() {
  boost::system::error_code ec;
  const std::string host = unbracketed(impl_->opts.host);
  tcp::endpoint ep;
  if (const auto address = asio::ip::make_address(host, ec); !ec) {
    ep = tcp::endpoint(address, impl_->opts.port);
  } else {
    tcp::resolver resolver(impl_->ex);
    const auto found = resolver.resolve(host, std::to_string(impl_->opts.port), tcp::resolver::passive, ec);
    if (ec || found.empty())
      return Error{"invalid listen address " + impl_->opts.host + ": " +
                   (ec ? ec.message() : std::string("no address found"))};
    ep = found.begin()->endpoint();
  }
  auto& acc = impl_->acceptor;
  const auto where = [&] { return impl_->opts.host + ":" + std::to_string(impl_->opts.port); };
  if (acc.open(ep.protocol(), ec); ec) return Error{"cannot listen on " + where() + ": " + ec.message()};
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) return Error{"cannot listen on " + where() + ": " + ec.message()};
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec)
    return Error{"cannot listen on " + where() + ": " + ec.message()};
  impl_->bound_port = acc.local_endpoint().port();
  asio::co_spawn(impl_->ex, impl_->accept_loop(), asio::detached);
  return Ok{};
}

void Server::stop() {
  asio::post(impl_->ex, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->end_connections();
  });
}

std::uint16_t Server::port() const { return impl_->bound_port; }

std::string Server::url(std::string_view path) const {
  std::string host = unbracketed(impl_->opts.host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return (impl_->opts.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + std::string(path);
}

std::vector<Event> Server::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

struct BackgroundServer::Runner {
  explicit Runner(Options o) : server(io.get_executor(), std::move(o)) {}
  asio::io_context io;
  Server server;
  std::thread thread;
};

BackgroundServer::BackgroundServer(Options options) : runner_(std::make_unique<Runner>(std::move(options))) {}

BackgroundServer::~BackgroundServer() {
  runner_->io.stop();
  if (runner_->thread.joinable()) runner_->thread.join();
}

Status BackgroundServer::start() {
  auto st = runner_->server.start();
  if (!st) return st;
  runner_->thread = std::thread([r = runner_.get()] { r->io.run(); });
  return st;
}

void BackgroundServer::stop() { runner_->server.stop(); }
std::uint16_t BackgroundServer::port() const { return runner_->server.port(); }
std::string BackgroundServer::url(std::string_view path) const { return runner_->server.url(path); }
std::vector<Event> BackgroundServer::events() const { return runner_->server.events(); }

bool BackgroundServer::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                                std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(events())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tarnwick::relay_sim
