#include "config.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include <CLI/CLI.hpp>

#include "relay_endpoints.hpp"

#ifndef TARNWICK_RELAY_HOST
#error "TARNWICK_RELAY_HOST comes from the build option of the same name"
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

// Numbers on this command line are decimal. CLI11 guesses the base from the
// text (a leading 0 is octal, 0x hexadecimal), so a value must be an
// optional sign and digits, and reaches the parser without leading zeros.
// `allow_negative` false: the integer parser would wrap "-1" around to the
// largest unsigned value, so a negative value is an error instead.
CLI::Validator decimal(bool allow_negative) {
  return CLI::Validator(
      [allow_negative](std::string& value) {
        std::size_t at = 0;
        const bool negative = !value.empty() && value[0] == '-';
        if (!value.empty() && (value[0] == '-' || value[0] == '+')) at = 1;
        if (at == value.size() || value.find_first_not_of("0123456789", at) != std::string::npos)
          return std::string("must be a decimal integer");
        if (negative && !allow_negative) return std::string("must not be negative");
        const auto digits = std::min(value.find_first_not_of('0', at), value.size() - 1);
        value = (negative ? "-" : "") + value.substr(digits);
        return std::string();
      },
      "");
}

// A flag takes no value: CLI11 would read "--chart=false" as false.
bool flag_given_a_value(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    for (const std::string_view flag : {"--luld-enabled=", "--chart=", "--direct="})
      if (word.starts_with(flag)) return true;
  }
  return false;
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
  app->add_option("--port", args.port, "IBKR port")->type_name("PORT")->transform(decimal(false));
  app->add_option("--client-id", args.client_id, "IBKR client ID")->type_name("CLIENT_ID")->transform(decimal(true));
  app->add_option("--ibkr-rows", args.ibkr_rows, "Number of depth rows to request from IBKR")
      ->type_name("IBKR_ROWS")
      ->transform(decimal(true));
  app->add_option("--depth", args.depth, "Initial display depth (runtime-adjustable with +/- keys)")
      ->type_name("DEPTH")
      ->transform(decimal(false));
  app->add_option("--luld-ws-url", args.luld_ws_url, "Larkspan API LULD WebSocket URL (ws://host:port/api/ws/luld)")
      ->type_name("LULD_WS_URL");
  app->add_flag("--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup")->default_str("false");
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
  app->add_option("--quic-url", args.quic_url, "QUIC URL for L2 relay (quic://host:port)")->type_name("QUIC_URL");
  app->add_option("--protocol", args.protocol, "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)")
      ->type_name("PROTOCOL");
  app->add_option("--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")->type_name("LOG_LEVEL");
  app->add_option("--log-file", args.log_file, "Log file path")->type_name("LOG_FILE");
  return app;
}

}  // namespace

Args Args::defaults() {
  Args args;
  const std::string host = relay_host;
  args.host = host;
  namespace ep = relay_endpoints;
  const std::string ws_base = "ws://" + host + ":" + std::to_string(ep::kWsPort);
  args.luld_ws_url = ws_base + std::string(ep::kLuldPath);
  args.remote = ws_base + std::string(ep::kRelayPath);
  args.quic_url = "quic://" + host + ":" + std::to_string(ep::kQuicPort);
  return args;
}

ParseOutcome parse_args(int argc, const char* const* argv) {
  Args args = Args::defaults();
  auto app = make_parser(args);
  if (flag_given_a_value(argc, argv)) return ParseFailed{"a flag takes no value"};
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
