#pragma once
// Whether the web engine's process sandbox can run here.

#include <optional>
#include <string>

namespace tarnwick_gui::shell {

// Nothing when the sandbox can work: not root, the engine's own bubblewrap
// and D-Bus proxy installed, and that bubblewrap able to make the user, PID
// and network namespaces the sandbox needs (containers often forbid them).
// Otherwise why not, as a short phrase for the log.
std::optional<std::string> sandbox_unavailable();

}  // namespace tarnwick_gui::shell
