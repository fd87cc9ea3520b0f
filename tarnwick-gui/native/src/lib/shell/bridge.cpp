#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick_gui::shell {

std::string event_batch_script(const std::vector<std::pair<std::string, std::string>>& events) {
  // JSON text is a valid script expression, so payloads go in verbatim.
  std::string script = "window.__tarnwickDispatch&&window.__tarnwickDispatch([";
  bool first = true;
  for (const auto& [name, payload] : events) {
    if (!first) script += ',';
    first = false;
    script += '[';
    script += nlohmann::json(name).dump();
    script += ',';
    script += payload;
    script += ']';
  }
  script += "]);";
  return script;
}

}  // namespace tarnwick_gui::shell
