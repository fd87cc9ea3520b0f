#pragma once
// The command line: one optional SYMBOL and fifteen long options.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tarnwick {

struct Args {
  std::optional<std::string> symbol;
  std::string host;
  std::uint16_t port = 30401;
  std::int32_t client_id = 1100;
  std::int32_t ibkr_rows = 10;
  std::size_t depth = 15;
  std::string luld_ws_url;
  bool luld_enabled = false;
  bool chart = false;
  std::string remote;
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url;
  std::string protocol = "ws";
  std::string log_level = "info";
  std::string log_file = "/tmp/tarnwick-tui.log";

  // The built-in defaults, with the build's relay host in the endpoint URLs.
  static Args defaults();
};

struct HelpRequested {
  std::string text;
};
struct ParseFailed {
  std::string text;
};

using ParseOutcome = std::variant<Args, HelpRequested, ParseFailed>;

// Parses argv (argv[0] is the program). Never prints or exits.
ParseOutcome parse_args(int argc, const char* const* argv);

// The help text, as "--help" prints it.
std::string help_text();

}  // namespace tarnwick
