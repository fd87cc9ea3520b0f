// tarnwick-relay-sim: serves a synthetic market (or a recording) on the
// relay's WebSocket endpoint and LULD bands on the LULD endpoint, and the
// same market on the QUIC relay endpoint, until interrupted.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "export_trades.hpp"
#include "faults.hpp"
#include "log.hpp"
#include "quic/certificates.hpp"
#include "quic_relay.hpp"
#include "relay_sim.hpp"
#include "replay.hpp"
#include "version.hpp"

namespace {

// The default path lies in the shared temporary directory, where another user
// may have left a link by that name: write a fresh private file beside it and
// rename it over the name, which replaces a link instead of following it.
bool write_replacing(const std::string& path, const std::string& text) {
  // mkstemp needs the six trailing X characters and overwrites them in place, so afterwards tmp
  // holds the real name for the rename or the unlink. Staying in the same directory keeps the
  // rename within one file system.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  // mkstemp creates the file readable by its owner only; clients run by other users need to read
  // the certificate too.
  bool ok = fchmod(fd, 0644) == 0;
  // write() may take fewer bytes than asked, so the loop continues from what is done. A result of
  // zero or less counts as failure.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close() stands first in the expression so that the descriptor is released even after an
  // earlier failure, and its own error still counts.
  ok = close(fd) == 0 && ok;
  // The rename comes only after a complete write and close, so readers of path see the old file or
  // the whole new one. On failure the temporary file is removed and path keeps what it had.
  ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// --export-trades: the recording's trades as CSV on standard output; a cut
// recording gives its trades up to the cut and one warning.
int export_trades(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  const auto exported = tarnwick::relay_sim::export_trades(bytes);
  if (!exported) {
    std::cerr << path << ": " << exported.error() << "\n";
    return 1;
  }
  std::cout << exported.value().csv << std::flush;
  // The warning goes to standard error, after the flush, so the CSV on standard output stays
  // parseable. A cut recording still exits with 0.
  if (exported.value().warning)
    std::cerr << "WARN " << path << ": " << *exported.value().warning << "; " << exported.value().trades
              << " trades exported\n";
  return 0;
}

// --make-recording: a flood of --flood messages written as a recording, and
// the book they leave written to --book-out when given.
int make_recording(const std::string& path, const tarnwick::relay_sim::MarketOptions& market) {
  // Exit code 2 stands for options that do not fit together, 1 for work that failed; main() keeps
  // to the same split.
  if (market.flood == 0 || market.symbol.empty()) {
    std::cerr << "--make-recording needs --flood N and --symbol S\n";
    return 2;
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  const tarnwick::RecordingHeader header{market.symbol, now.count(),
                                         "tarnwick-relay-sim " + std::string(tarnwick::program_version())};
  // The book pointer is null without --book-out. With one, the book file is written only after the
  // recording has succeeded.
  if (auto st =
          tarnwick::relay_sim::write_flood_recording(path, header, market.flood, market.seed, market.flood_book.get());
      !st) {
    std::cerr << st.error() << "\n";
    return 1;
  }
  if (market.flood_book && !market.flood_book->write()) {
    std::cerr << "cannot write the book to " << market.flood_book->path() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// The order matters: options are parsed and checked, the modes that print or write and exit return
// next, and only then come logging, certificates and the two servers. Every field of opts has to
// be settled before the servers are built from it.
int main(int argc, char** argv) {
  namespace sim = tarnwick::relay_sim;
  sim::Options opts;
  // Set before parsing so that --seed can replace it. The start-up log line of a synthetic market
  // shows the seed, which lets a random run be repeated with --seed.
  opts.market.seed = std::random_device{}();
  std::string api_key;

  CLI::App app{"Relay simulator: a synthetic Level II market over WebSocket"};
  app.add_option("--host", opts.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", opts.port, "Port serving both endpoints")->capture_default_str();
  app.add_option("--api-key", api_key, "Require this api_key query parameter (default: accept any or none)");
  app.add_option("--rate", opts.market.rate, "Market messages per second per subscription")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--seed", opts.market.seed, "Seed of the random market (default: random)");
  app.add_option("--symbol", opts.market.symbol, "Symbol written into messages (default: the subscribed one)");
  app.add_option("--price", opts.market.start_price, "Starting price")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--flood", opts.market.flood, "Send this many small depth messages as fast as possible instead");
  std::string scenario;
  app.add_option("--scenario", scenario,
                 "A market with character: montage (a maker holding the inside, an iceberg that refreshes after "
                 "each hit, block prints)")
      ->check(CLI::IsMember({"montage"}));
  std::int64_t mark_ms = 0;
  app.add_option("--mark-interval", mark_ms,
                 "Every this many ms, a marker change (exchange MARK) whose size is the wall-clock time of sending "
                 "in microseconds, to measure latency (default: none)")
      ->check(CLI::NonNegativeNumber);
  sim::QuicOptions quic;
  std::string quic_cert, quic_key;
  // The default is worked out before the option is registered, because capture_default_str() takes
  // the text for --help at that moment.
  std::string quic_ca_out = (std::filesystem::temp_directory_path() / "tarnwick-relay-sim-ca.pem").string();
  app.add_option("--quic-port", quic.port, "UDP port of the QUIC relay")->capture_default_str();
  app.add_option("--quic-cert", quic_cert, "PEM certificate chain of the QUIC relay (default: made at start-up)");
  app.add_option("--quic-key", quic_key, "PEM private key for --quic-cert");
  app.add_option("--quic-ca-out", quic_ca_out, "Where to write the CA of the made certificate")->capture_default_str();
  app.add_flag("--quic-retry", quic.retry, "Answer every new QUIC connection with a Retry first");
  app.add_option("--quic-alpn", quic.alpn, "Application protocol (ALPN) the QUIC relay accepts")->capture_default_str();
  // Faults arrive as plain text and are turned into values by parse_fault() after parsing, in one
  // loop for all three services.
  std::string relay_fault = "none", luld_fault = "none", quic_fault = "none", book_out, tls_cert, tls_key, tls_ca_out;
  bool wss = false;
  const std::string fault_text = "Fault of the WebSocket relay: " + sim::fault_help();
  app.add_option("--relay-fault", relay_fault, fault_text)->capture_default_str();
  app.add_option("--luld-fault", luld_fault, "Fault of the LULD service (storm: band messages)")->capture_default_str();
  app.add_option("--quic-fault", quic_fault, "Fault of the QUIC relay (refuse: closed after the handshake)")
      ->capture_default_str();
  app.add_option("--book-out", book_out,
                 "With --flood: send mixed book changes and write the book they leave (per price level, JSON) to "
                 "this file after each flood and at exit");
  app.add_flag("--wss", wss, "Serve the WebSocket relay and LULD over TLS (wss) with a certificate made at start-up");
  app.add_option("--tls-cert", tls_cert, "PEM certificate chain for wss (implies --wss)");
  app.add_option("--tls-key", tls_key, "PEM private key for --tls-cert");
  app.add_option("--tls-ca-out", tls_ca_out, "Where to write the CA of the wss certificate made at start-up");
  std::string export_from;
  app.add_option("--export-trades", export_from, "Write the trades of a recording as CSV to standard output and exit");
  std::string replay_path, recording_out;
  bool print_symbol = false;
  app.add_option("--replay", replay_path,
                 "Serve this recording to every subscription (relay records on the relay "
                 "endpoints, LULD records on the LULD endpoint) instead of the market");
  app.add_option("--speed", opts.market.replay.speed,
                 "With --replay: pace scaled by this, from 0.001 to 1000000 (0: as fast as read)")
      ->capture_default_str();
  app.add_option("--from", opts.market.replay.from_seconds,
                 "With --replay: start this many seconds into the recording (what comes before goes at once)")
      ->capture_default_str();
  app.add_flag("--print-symbol", print_symbol, "With --replay: print the recording's symbol and exit");
  app.add_option("--make-recording", recording_out,
                 "Write the --flood messages for --symbol as a recording to this file (and their book to "
                 "--book-out) and exit");
  // This macro returns from main() by itself on a parse error and after --help, so nothing below
  // runs in those cases.
  CLI11_PARSE(app, argc, argv);
  // The option accepts no other name, so anything but montage here means that no scenario was
  // given.
  opts.market.montage = scenario == "montage";
  // A NaN or an overflowing starting point would reach the replay's clock
  // arithmetic, so they end here with the limits.
  if (auto st = sim::check_replay_options(opts.market.replay); !st) {
    std::cerr << st.error() << "\n";
    return 2;
  }
  // The default of 0 turns markers off: market() sends them only for an interval above zero.
  opts.market.mark_interval = std::chrono::milliseconds(mark_ms);
  // --export-trades wins over the other one-shot modes. The flood book has to exist before
  // make_recording() runs, since that function reads it from the market options.
  if (!export_from.empty()) return export_trades(export_from);
  if (!book_out.empty()) opts.market.flood_book = std::make_shared<sim::FloodBook>(book_out);
  if (!recording_out.empty()) return make_recording(recording_out, opts.market);
  if (print_symbol && replay_path.empty()) {
    std::cerr << "--print-symbol needs --replay FILE\n";
    return 2;
  }
  if (!replay_path.empty()) {
    auto loaded = sim::load_recording(replay_path);
    if (!loaded) {
      std::cerr << loaded.error() << "\n";
      return 1;
    }
    // The symbol is printed after loading but before logging is installed or a socket opened, so a
    // script gets just the symbol on standard output.
    if (print_symbol) {
      std::cout << loaded.value().header.symbol << "\n";
      return 0;
    }
    // Held by a shared pointer to const: the copy of the market options given to the QUIC relay
    // below shares this one loaded recording instead of duplicating its records.
    opts.market.replay.recording = std::make_shared<const sim::Recording>(std::move(loaded).value());
  }
  if (!api_key.empty()) opts.api_key = api_key;
  // Each pair ties an option's text to the field it fills, by pointer, so the loop writes straight
  // into opts and quic. The first text that does not parse ends the program with code 2.
  for (auto [text, fault] : {std::pair{&relay_fault, &opts.relay_fault}, std::pair{&luld_fault, &opts.luld_fault},
                             std::pair{&quic_fault, &quic.fault}}) {
    auto parsed = sim::parse_fault(*text);
    if (!parsed) {
      std::cerr << parsed.error() << "\n";
      return 2;
    }
    *fault = parsed.value();
  }

  tarnwick::log::install();
  auto log = tarnwick::log::get("tarnwick_relay_sim");
  if (const auto& recording = opts.market.replay.recording; recording && recording->cut)
    log->warn("recording {} cut short: {}; replaying {} records", replay_path, *recording->cut,
              recording->records.size());
  // A file that cannot be opened gives an empty string, not an error; for wss it is the TLS
  // context below that reports a failure.
  const auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // --tls-cert alone is enough to turn on TLS. Without it a certificate is made here, and
  // --tls-key is not read.
  if (wss || !tls_cert.empty()) {
    std::string chain = tls_cert.empty() ? std::string() : slurp(tls_cert);
    std::string key = tls_cert.empty() ? std::string() : slurp(tls_key);
    if (tls_cert.empty()) {
      // The names cover the listening address and the usual loopback ones, so that a client
      // checking the host name can connect by any of them.
      auto made = tarnwick::quic::generate_certificates("Tarnwick relay simulator wss CA",
                                                        {opts.host, "localhost", "127.0.0.1", "::1"});
      if (!made) {
        log->error("cannot make the wss certificate: {}", made.error());
        return 1;
      }
      // The server's own certificate must come first in the chain, followed by its issuer.
      chain = made.value().server_pem + made.value().ca_pem;
      key = made.value().server_key_pem;
      if (!tls_ca_out.empty() && !write_replacing(tls_ca_out, made.value().ca_pem)) {
        log->error("cannot write the wss CA certificate to {}", tls_ca_out);
        return 1;
      }
    }
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    boost::system::error_code ec;
    // The certificate is loaded before the key so that OpenSSL can reject a key that does not
    // match it. ec carries the first error past the second call to the single check below.
    ctx->use_certificate_chain(boost::asio::buffer(chain), ec);
    if (!ec) ctx->use_private_key(boost::asio::buffer(key), boost::asio::ssl::context::pem, ec);
    if (ec) {
      log->error("cannot use the wss certificate: {}", ec.message());
      return 1;
    }
    opts.tls = std::move(ctx);
  }
  // Declared before the server, the QUIC relay and the signal set, so it is destroyed after them;
  // all three work on its executor.
  boost::asio::io_context io;
  sim::Server server(io.get_executor(), opts);
  if (auto st = server.start(); !st) {
    log->error("{}", st.error());
    return 1;
  }
  if (const auto& recording = opts.market.replay.recording)
    log->info("relay on {}, LULD on {} (replaying {}: {} records of {} at speed {})", server.url(sim::kRelayPath),
              server.url(sim::kLuldPath), replay_path, recording->records.size(), recording->header.symbol,
              opts.market.replay.speed);
  else
    log->info("relay on {}, LULD on {} (seed {}, {} msg/s)", server.url(sim::kRelayPath), server.url(sim::kLuldPath),
              opts.market.seed, opts.market.rate);
  // Filled in only now, when the fault, replay, marker and book settings are final. The copied
  // market options share the flood book, so floods from either relay end up in the same object.
  quic.host = opts.host;
  quic.api_key = opts.api_key;
  quic.market = opts.market;
  if (!quic_cert.empty()) {
    quic.certificate_pem = slurp(quic_cert);
    quic.private_key_pem = slurp(quic_key);
  }
  sim::QuicRelay quic_relay(io.get_executor(), quic);
  if (auto st = quic_relay.start(); !st) {
    log->error("{}", st.error());
    return 1;
  }
  // An empty CA means there is nothing to hand out, and a file already at quic_ca_out is left
  // alone.
  if (!quic_relay.ca_pem().empty()) {
    if (!write_replacing(quic_ca_out, quic_relay.ca_pem())) {
      log->error("cannot write the QUIC relay's CA certificate to {}", quic_ca_out);
      return 1;
    }
    log->info("QUIC relay on {} (its CA certificate is in {})", quic_relay.url(), quic_ca_out);
  } else {
    log->info("QUIC relay on {}", quic_relay.url());
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Either signal stops the context, which makes run() return without waiting for open
  // connections; the code after it then still gets to write the book.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  // flood() writes the book only after its last batch, so this write also covers a flood that was
  // interrupted or whose client left early.
  if (opts.market.flood_book && !opts.market.flood_book->write()) {
    log->error("cannot write the book to {}", book_out);
    return 1;
  }
  return 0;
}
