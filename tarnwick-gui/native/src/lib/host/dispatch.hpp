#pragma once
// Command dispatch: the page invokes commands by exact name with a JSON object
// of arguments. Arguments are checked against the command's parameters before
// its handler runs, so a handler may read them without further checks.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"
#include "result.hpp"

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
  ManagedState state;                  // set when the command needs it
  nlohmann::json args;                 // an object whose parameters are checked
};

// The JSON result (null for none) or the error text the promise rejects with.
// Results keep their members in insertion order, so a payload reaches the page
// exactly as it was built; a plain nlohmann::json converts.
class CommandResult : public tarnwick::Result<nlohmann::ordered_json> {
 public:
  using tarnwick::Result<nlohmann::ordered_json>::Result;
  CommandResult(const nlohmann::json& value) : Result(nlohmann::ordered_json(value)) {}
};

using CommandHandler = std::function<boost::asio::awaitable<CommandResult>(Invocation)>;

struct Command {
  std::vector<Param> params;
  bool needs_state = false;
  CommandHandler handler;
};

// Commands in the order they were added; a name is compared with each in turn.
class CommandTable {
 public:
  // Adds the command, or replaces the one of that name where it stands.
  void add(std::string name, Command command);

  // The first command of that exact name, or the error text for an unknown one.
  tarnwick::Result<const Command*> find(std::string_view name) const;

  std::vector<std::string> names() const;

 private:
  std::vector<std::pair<std::string, Command>> commands_;
};

// Checks that `args` is an object holding every parameter with its JSON type.
// Members the command does not take are ignored.
tarnwick::Status check_args(std::string_view command, const std::vector<Param>& params, const nlohmann::json& args);

// Looks the command up, checks its arguments and starts it on the app's runtime,
// on behalf of the window with `window_label`. `answer` gets the outcome exactly
// once: inline when the call is rejected, else when the handler has ended.
void dispatch_command(const CommandTable& commands, const AppHandle& app, std::string_view window_label,
                      const std::string& name, nlohmann::json args, std::function<void(const CommandResult&)> answer);

}  // namespace tarnwick_gui
