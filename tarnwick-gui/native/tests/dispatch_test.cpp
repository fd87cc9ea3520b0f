/*
 * Checks the two steps that come before a command's handler: testing its JSON arguments against a
 * parameter list, and looking it up by name. The first test parses the argument text of each case
 * and passes it to check_args, which needs no table or handler. The second fills a CommandTable
 * and reads it back through names and find. Both compare whole error texts, so a change of wording
 * in the host breaks them.
 */
#include "host/dispatch.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using tarnwick_gui::ArgType;
using tarnwick_gui::check_args;
using tarnwick_gui::Param;

TEST(CommandArgs, ChecksPresenceAndJsonTypeBeforeAnyHandler) {
  const std::vector<Param> params = {
      {"apiKey", ArgType::text}, {"depth", ArgType::unsigned_integer}, {"enabled", ArgType::boolean}};
  // Keys outside the list, like "other", are accepted, while null counts as missing. Depth may
  // fill 64 bits: 18446744073709551615 passes, but one more no longer fits an unsigned integer, so
  // the parser makes it a double and the error prints 1.8446744073709552e+19.
  struct Case {
    const char* args;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"apiKey": "", "depth": 0, "enabled": false})", ""},
      {R"({"apiKey": "k", "depth": 18446744073709551615, "enabled": true, "other": [1]})", ""},
      {R"({"depth": 10, "enabled": true})", R"(command c: missing argument "apiKey")"},
      {R"({"api_key": "k", "depth": 10, "enabled": true})", R"(command c: missing argument "apiKey")"},
      {R"({"apiKey": null, "depth": 10, "enabled": true})", R"(command c: missing argument "apiKey")"},
      {R"({"apiKey": 1, "depth": 10, "enabled": true})", R"(command c: argument "apiKey" must be a string, got 1)"},
      {R"({"apiKey": "", "depth": -1, "enabled": true})",
       R"(command c: argument "depth" must be an unsigned integer, got -1)"},
      {R"({"apiKey": "", "depth": 10.5, "enabled": true})",
       R"(command c: argument "depth" must be an unsigned integer, got 10.5)"},
      {R"({"apiKey": "", "depth": 18446744073709551616, "enabled": true})",
       R"(command c: argument "depth" must be an unsigned integer, got 1.8446744073709552e+19)"},
      {R"({"apiKey": "", "depth": 10, "enabled": 1})", R"(command c: argument "enabled" must be a boolean, got 1)"},
      {R"([])", "command c: arguments must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto status = check_args("c", params, json::parse(c.args));
    if (*c.error == '\0') {
      // The streamed text is evaluated only on failure, so error() is not read from an ok status.
      EXPECT_TRUE(status.ok()) << c.args << ": " << status.error();
    } else {
      // Leaves the test on success, because the next line reads the error.
      ASSERT_FALSE(status.ok()) << c.args;
      EXPECT_EQ(status.error(), c.error) << c.args;
    }
  }
}

TEST(CommandTable, FindsByExactNameAndKeepsTheOrderOfAdding) {
  tarnwick_gui::CommandTable table;
  table.add("set_depth", {});
  table.add("get_state", {});
  table.add("set_depth", {{{"depth", ArgType::unsigned_integer}}, true, {}});
  EXPECT_EQ(table.names(), (std::vector<std::string>{"set_depth", "get_state"}))
      << "a replaced command keeps its place";
  ASSERT_TRUE(table.find("set_depth").ok());
  EXPECT_TRUE(table.find("set_depth").value()->needs_state);
  // Near misses: one letter short, a trailing space, other case, empty. None may match.
  for (const char* name : {"set_dept", "set_depth ", "SET_DEPTH", ""}) {
    auto found = table.find(name);
    ASSERT_FALSE(found.ok()) << name;
    EXPECT_EQ(found.error(), std::string("unknown command \"") + name + "\"");
  }
}

}  // namespace
