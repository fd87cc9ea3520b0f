/*
 * Takes a page's call from its name to its answer. dispatch_command finds the command in the
 * table, checks the arguments, gathers the window and state, and then spawns run_command, which
 * awaits the handler and passes on its outcome. Calls rejected before that point are answered
 * inline, on the caller's thread.
 */
#include "host/dispatch.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

namespace tarnwick_gui {
namespace {

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::text: return "a string";
    case ArgType::boolean: return "a boolean";
    case ArgType::unsigned_integer: return "an unsigned integer";
  }
  return "a value";
}

bool has_type(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case ArgType::text: return value.is_string();
    case ArgType::boolean: return value.is_boolean();
    case ArgType::unsigned_integer:
      // The parser stores non-negative integers that fit 64 bits as unsigned;
      // negative, fractional and larger numbers arrive as other kinds.
      return value.is_number_unsigned();
  }
  return false;
}

// The name, invocation and answer are taken by value because the coroutine runs on after
// dispatch_command has returned; the command is only pointed to.
boost::asio::awaitable<void> run_command(std::string name, const Command* command, Invocation invocation,
                                         std::function<void(const CommandResult&)> answer) {
  CommandResult result = tarnwick::Error{""};
  try {
    auto running = command->handler(std::move(invocation));
    result = co_await std::move(running);
  } catch (const std::exception& e) {
    result = tarnwick::Error{fmt::format("command {} failed: {}", name, e.what())};
  }
  // Called outside the try block, so an exception thrown by the answer itself is not caught here
  // and answered a second time.
  answer(result);
}

}  // namespace

void CommandTable::add(std::string name, Command command) {
  for (auto& [existing, slot] : commands_) {
    if (existing == name) {
      slot = std::move(command);
      return;
    }
  }
  commands_.emplace_back(std::move(name), std::move(command));
}

tarnwick::Result<const Command*> CommandTable::find(std::string_view name) const {
  for (const auto& [existing, command] : commands_) {
    // The pointer leads into the vector's storage, so adding a command may invalidate it.
    if (existing == name) return &command;
  }
  return tarnwick::Error{fmt::format("unknown command \"{}\"", name)};
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& entry : commands_) out.push_back(entry.first);
  return out;
}

tarnwick::Status check_args(std::string_view command, const std::vector<Param>& params, const nlohmann::json& args) {
  if (!args.is_object()) {
    return tarnwick::Error{fmt::format("command {}: arguments must be a JSON object", command)};
  }
  for (const auto& p : params) {
    auto it = args.find(p.name);
    // A null counts as missing, so a handler finds a real value in every declared parameter.
    if (it == args.end() || it->is_null()) {
      return tarnwick::Error{fmt::format("command {}: missing argument \"{}\"", command, p.name)};
    }
    // With 5 sent for a text parameter, the error reads: must be a string, got 5.
    if (!has_type(*it, p.type)) {
      return tarnwick::Error{fmt::format("command {}: argument \"{}\" must be {}, got {}", command, p.name,
                                         type_name(p.type), it->dump())};
    }
  }
  return tarnwick::Ok{};
}

void dispatch_command(const CommandTable& commands, const AppHandle& app, std::string_view window_label,
                      const std::string& name, nlohmann::json args, std::function<void(const CommandResult&)> answer) {
  auto found = commands.find(name);
  if (!found) {
    answer(tarnwick::Error{found.error()});
    return;
  }
  const Command* command = found.value();
  if (auto checked = check_args(name, command->params, args); !checked) {
    answer(tarnwick::Error{checked.error()});
    return;
  }

  // The window is empty when no open window has the label; the command still runs, so a handler
  // must test it before use.
  Invocation invocation{app, app.get_window(window_label), ManagedState{}, std::move(args)};
  // Only commands that ask for the state are refused before it is registered; the others run
  // without it.
  if (command->needs_state) {
    invocation.state = app.managed_state();
    if (!invocation.state) {
      answer(tarnwick::Error{fmt::format("command {}: the application state is not ready", name)});
      return;
    }
  }
  // The task keeps a pointer into the table, so the table must outlive it and should be filled
  // before dispatching starts.
  app.spawn(run_command(name, command, std::move(invocation), std::move(answer)));
}

}  // namespace tarnwick_gui
