#pragma once
// The command table: the page invokes commands by exact name with a JSON object
// of arguments. Arguments are checked against the command's parameters before
// its handler runs, so a handler may read them without further checks.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "result.hpp"
#include "shell/app_handle.hpp"

namespace tarnwick_gui {

enum class ArgType { text, boolean, unsigned_integer };

struct Param {
  std::string name;  // as the page sends it ("apiKey")
  ArgType type;
};

// What a handler receives besides its arguments.
struct Invocation {
  AppHandle app;
  std::optional<WindowHandle> window;  // the window that sent the command
  std::shared_ptr<AppState> state;     // set when the command needs it
  nlohmann::json args;                 // an object whose parameters are checked
};

// The JSON result (null for none) or the error text the promise rejects with.
using CommandResult = tarnwick::Result<nlohmann::json>;
using CommandHandler = std::function<boost::asio::awaitable<CommandResult>(Invocation)>;

struct Command {
  std::vector<Param> params;
  bool needs_state = false;
  CommandHandler handler;
};

class CommandTable {
 public:
  void add(std::string name, Command command);

  // The command of that exact name, or the error text for an unknown one.
  tarnwick::Result<const Command*> find(std::string_view name) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The commands the page may invoke.
CommandTable page_commands();

// Checks that `args` is an object holding every parameter with its JSON type.
// Members the command does not take are ignored.
tarnwick::Status check_args(std::string_view command, const std::vector<Param>& params, const nlohmann::json& args);

}  // namespace tarnwick_gui
