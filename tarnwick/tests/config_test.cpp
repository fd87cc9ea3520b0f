/*
 * Turns short lists of command-line words into an outcome and checks which of three alternatives
 * comes back: filled options, a failure with a text, or a request for help. The tests share one
 * helper that builds the argument array, so a case holds just the words a user would type.
 * Together they pin the default values, the accepted number format and its limits, and the wording
 * and order of the help text. No state passes from one test to another.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarnwick::Args;

// Puts a program name in front, because parsing is given an array laid out like that of main. The
// pointers borrow from words, which dies when this returns, while the tests go on reading the
// outcome, so the outcome must own its texts. No null pointer ends the array, so the parser has to
// go by the count.
tarnwick::ParseOutcome parse(std::vector<std::string> words) {
  std::vector<const char*> argv{"tarnwick-gui"};
  for (auto& w : words) argv.push_back(w.c_str());
  return tarnwick::parse_args(static_cast<int>(argv.size()), argv.data());
}

TEST(ArgsTest, DefaultsPointAtTheLocalRelay) {
  auto outcome = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(outcome));
  const auto& a = std::get<Args>(outcome);
  // The symbol has no default: it is tested for absence here, not compared with an empty text.
  EXPECT_FALSE(a.symbol);
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 30401);
  EXPECT_EQ(a.client_id, 1100);
  EXPECT_EQ(a.ibkr_rows, 10);
  EXPECT_EQ(a.depth, 15u);
  EXPECT_EQ(a.luld_ws_url, "ws://127.0.0.1:30083/api/ws/luld");
  EXPECT_EQ(a.remote, "ws://127.0.0.1:30083/api/ws/l2");
  EXPECT_EQ(a.quic_url, "quic://127.0.0.1:4433");
  EXPECT_EQ(a.protocol, "ws");
  EXPECT_EQ(a.log_level, "info");
  EXPECT_EQ(a.log_file, "/tmp/tarnwick-tui.log");
  EXPECT_FALSE(a.api_key);
  EXPECT_FALSE(a.luld_enabled || a.chart || a.direct);
}

TEST(ArgsTest, EveryOptionIsRead) {
  // The numbers sit on the edges of their types: 65535 is the largest 16-bit port, and -2147483648
  // and 2147483647 are the ends of the 32-bit range. A negative number after an option must be
  // taken as its value, not as another option.
  auto outcome = parse({"ABAT",
                        "--host",
                        "h",
                        "--port",
                        "65535",
                        "--client-id",
                        "-2147483648",
                        "--ibkr-rows",
                        "2147483647",
                        "--depth",
                        "5",
                        "--luld-ws-url",
                        "ws://l",
                        "--luld-enabled",
                        "--chart",
                        "--remote",
                        "ws://r",
                        "--api-key",
                        "",
                        "--direct",
                        "--quic-url",
                        "quic://q",
                        "--protocol",
                        "QUIC",
                        "--log-level",
                        "debug",
                        "--log-file",
                        "/tmp/x"});
  // The streamed part runs only when the assertion fails. It expects a ParseFailed then; had help
  // been returned instead, std::get would throw.
  ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << std::get<tarnwick::ParseFailed>(outcome).text;
  const auto& a = std::get<Args>(outcome);
  EXPECT_EQ(a.symbol, "ABAT");
  EXPECT_EQ(a.host, "h");
  EXPECT_EQ(a.port, 65535);
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would give a wider type.
  EXPECT_EQ(a.client_id, -2147483647 - 1);
  EXPECT_EQ(a.ibkr_rows, 2147483647);
  EXPECT_EQ(a.depth, 5u);  // not clamped
  EXPECT_EQ(a.luld_ws_url, "ws://l");
  EXPECT_TRUE(a.luld_enabled && a.chart && a.direct);
  EXPECT_EQ(a.remote, "ws://r");
  // An empty key that was given differs from no key at all, which the defaults test checks as
  // false.
  EXPECT_EQ(a.api_key, "");
  EXPECT_EQ(a.quic_url, "quic://q");
  EXPECT_EQ(a.protocol, "QUIC");  // any text; not compared with the three words
  EXPECT_EQ(a.log_level, "debug");
  EXPECT_EQ(a.log_file, "/tmp/x");
}

TEST(ArgsTest, InvalidCommandLinesFail) {
  // Several cases are one step past a limit, such as 2147483648 for a signed 32-bit value. Others
  // would fit if read in another base: 0x7531 is 30001, and 070000 as octal is 28672, but as
  // decimal it is 70000 and exceeds 65535.
  const std::vector<std::vector<std::string>> cases = {
      {"ABAT", "--bogus"},
      {"--port", "70000"},
      {"--port", "-1"},
      {"--depth", "-1"},
      {"--depth", "ten"},
      {"--client-id", "2147483648"},
      {"--ibkr-rows", "-2147483649"},
      {"--version"},
      {"-V"},
      {"--remote"},
      {"ABAT", "MSFT"},
      // Numbers are decimal integers: no other base, sign-only or fraction.
      {"--depth", "0x10"},
      {"--port", "0x7531"},
      {"--ibkr-rows", "1e3"},
      {"--client-id", "-"},
      {"--depth", "1.5"},
      {"--depth", " 7"},
      {"--port", "070000"},
      // A flag takes no value.
      {"--luld-enabled=false"},
      {"--luld-enabled=yes"},
      {"--chart=true"},
      {"--direct=1"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (auto& w : c) line += w + " ";
    // A help outcome would fail here too: the line has to be refused, not merely yield no options.
    EXPECT_TRUE(std::holds_alternative<tarnwick::ParseFailed>(parse(c))) << line;
  }
}

// A leading zero is no octal prefix.
TEST(ArgsTest, NumbersAreDecimal) {
  // Each row gives all four numbers, so a value stored under the wrong option shows up as well.
  // For example, 010 must give a depth of 10, not 8, while 08, which is no octal number, must give
  // 8.
  const struct {
    std::vector<std::string> words;
    std::uint16_t port;
    std::int32_t client_id;
    std::int32_t ibkr_rows;
    std::size_t depth;
  } cases[] = {
      {{"--depth", "010"}, 30401, 1100, 10, 10},
      {{"--port", "030401"}, 30401, 1100, 10, 15},
      {{"--ibkr-rows", "08"}, 30401, 1100, 8, 15},
      {{"--client-id", "-010"}, 30401, -10, 10, 15},
      {{"--client-id", "+7", "--depth", "0", "--port", "00"}, 0, 7, 10, 0},
      {{"--ibkr-rows", "-0"}, 30401, 1100, 0, 15},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<Args>(outcome))
        << c.words[0] << " " << c.words[1] << ": " << std::get<tarnwick::ParseFailed>(outcome).text;
    const auto& a = std::get<Args>(outcome);
    EXPECT_EQ(a.port, c.port) << c.words[1];
    EXPECT_EQ(a.client_id, c.client_id) << c.words[1];
    EXPECT_EQ(a.ibkr_rows, c.ibkr_rows) << c.words[1];
    EXPECT_EQ(a.depth, c.depth) << c.words[1];
  }
  // A flag's value-like neighbour is the symbol, not the flag's value.
  auto outcome = parse({"--chart", "false"});
  ASSERT_TRUE(std::holds_alternative<Args>(outcome));
  EXPECT_TRUE(std::get<Args>(outcome).chart);
  EXPECT_EQ(std::get<Args>(outcome).symbol, "false");
}

TEST(ArgsTest, HelpListsEveryOptionInOrderWithDefaults) {
  for (const char* flag : {"--help", "-h"}) {
    // The symbol comes first to show that a help flag wins over an otherwise valid command line.
    auto outcome = parse({"ABAT", flag});
    ASSERT_TRUE(std::holds_alternative<tarnwick::HelpRequested>(outcome)) << flag;
    const auto& text = std::get<tarnwick::HelpRequested>(outcome).text;
    EXPECT_EQ(text, tarnwick::help_text());
    EXPECT_NE(text.find("Level II market depth viewer"), std::string::npos);

    // Each description must appear unbroken, so wrapping one over two lines in the help text would
    // fail the search. Options without a default, such as --api-key, show no brackets.
    const std::vector<std::string> in_order = {
        "SYMBOL",
        "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted",
        "--host HOST [127.0.0.1]",
        "IBKR host",
        "--port PORT [30401]",
        "IBKR port",
        "--client-id CLIENT_ID [1100]",
        "IBKR client ID",
        "--ibkr-rows IBKR_ROWS [10]",
        "Number of depth rows to request from IBKR",
        "--depth DEPTH [15]",
        "Initial display depth (runtime-adjustable with +/- keys)",
        "--luld-ws-url LULD_WS_URL [ws://127.0.0.1:30083/api/ws/luld]",
        "Larkspan API LULD WebSocket URL (ws://host:port/api/ws/luld)",
        "--luld-enabled [false]",
        "Enable LULD price band display on startup",
        "--chart [false]",
        "Enable price chart on startup",
        "--remote REMOTE [ws://127.0.0.1:30083/api/ws/l2]",
        "Remote WebSocket URL for L2 relay",
        "--api-key API_KEY",
        "API key for larkspan-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as "
        "?api_key=<key>",
        "--direct [false]",
        "Connect directly to IBKR TWS/Gateway instead of via the larkspan-api relay. Use this when the relay is "
        "unavailable",
        "--quic-url QUIC_URL [quic://127.0.0.1:4433]",
        "QUIC URL for L2 relay (quic://host:port)",
        "--protocol PROTOCOL [ws]",
        "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)",
        "--log-level LOG_LEVEL [info]",
        "Log level (trace, debug, info, warn, error)",
        "--log-file LOG_FILE [/tmp/tarnwick-tui.log]",
        "Log file path",
    };
    std::size_t at = 0;
    for (const auto& piece : in_order) {
      const auto found = text.find(piece, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
      // The next search starts after this match, which enforces the order and keeps a piece from
      // being found inside an earlier one.
      at = found + piece.size();
    }
  }
}

}  // namespace
