#include "config.hpp"

#include <memory>

#include <CLI/CLI.hpp>

#ifndef TARNWICK_RELAY_HOST
#define TARNWICK_RELAY_HOST "127.0.0.1"
#endif

namespace tarnwick {
namespace {

constexpr const char* relay_host = TARNWICK_RELAY_HOST;

// Shows an option as "--port PORT [30401]": the value name, then the default.
class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    if (opt->get_type_size() != 0 && !opt->get_type_name().empty()) out += " " + opt->get_type_name();
    if (!opt->get_default_str().empty()) out += " [" + opt->get_default_str() + "]";
    return out;
  }
};

// The integer parser wraps "-1" around to the largest unsigned value; a
// negative depth is an invalid command line instead.
CLI::Validator non_negative() {
  return CLI::Validator(
      [](std::string& value) {
        const auto first = value.find_first_not_of(" \t");
        return first != std::string::npos && value[first] == '-' ? std::string("must not be negative") : std::string();
      },
      "");
}

// Binds every option of the command line to a field of `args`; the option
// order here is the order of the help text.
std::unique_ptr<CLI::App> make_parser(Args& args) {
  auto app = std::make_unique<CLI::App>("Level II market depth viewer", "tarnwick");
  app->formatter(std::make_shared<HelpFormatter>());
  app->get_formatter()->column_width(40);
  app->option_defaults()->always_capture_default();

  app->add_option("SYMBOL", args.symbol, "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
      ->type_name("");
  app->add_option("--host", args.host, "IBKR host")->type_name("HOST");
  app->add_option("--port", args.port, "IBKR port")->type_name("PORT");
  app->add_option("--client-id", args.client_id, "IBKR client ID")->type_name("CLIENT_ID");
  app->add_option("--ibkr-rows", args.ibkr_rows, "Number of depth rows to request from IBKR")
      ->type_name("IBKR_ROWS");
  app->add_option("--depth", args.depth, "Initial display depth (runtime-adjustable with +/- keys)")
      ->type_name("DEPTH")
      ->check(non_negative());
  app->add_option("--luld-ws-url", args.luld_ws_url,
                  "Larkspan API LULD WebSocket URL (ws://host:port/api/ws/luld)")
      ->type_name("LULD_WS_URL");
  app->add_flag("--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup")
      ->default_str("false");
  app->add_flag("--chart", args.chart, "Enable price chart on startup")->default_str("false");
  app->add_option("--remote", args.remote, "Remote WebSocket URL for L2 relay")->type_name("REMOTE");
  app->add_option("--api-key", args.api_key,
                  "API key for larkspan-api WebSocket endpoints (LULD and remote L2) Can also embed in "
                  "the URL as ?api_key=<key>")
      ->type_name("API_KEY");
  app->add_flag("--direct", args.direct,
                "Connect directly to IBKR TWS/Gateway instead of via the larkspan-api relay. Use this "
                "when the relay is unavailable")
      ->default_str("false");
  app->add_option("--quic-url", args.quic_url, "QUIC URL for L2 relay (quic://host:port)")
      ->type_name("QUIC_URL");
  app->add_option("--protocol", args.protocol,
                  "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)")
      ->type_name("PROTOCOL");
  app->add_option("--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL");
  app->add_option("--log-file", args.log_file, "Log file path")->type_name("LOG_FILE");
  return app;
}

}  // namespace

Args Args::defaults() {
  Args args;
  const std::string host = relay_host;
  args.host = host;
  args.luld_ws_url = "ws://" + host + ":30083/api/ws/luld";
  args.remote = "ws://" + host + ":30083/api/ws/l2";
  args.quic_url = "quic://" + host + ":4433";
  return args;
}

ParseOutcome parse_args(int argc, const char* const* argv) {
  Args args = Args::defaults();
  auto app = make_parser(args);
  try {
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return HelpRequested{app->help()};
  } catch (const CLI::CallForAllHelp&) {
    return HelpRequested{app->help("", CLI::AppFormatMode::All)};
  } catch (const CLI::ParseError& e) {
    return ParseFailed{e.what()};
  }
  return args;
}

std::string help_text() {
  Args args = Args::defaults();
  return make_parser(args)->help();
}

}  // namespace tarnwick
