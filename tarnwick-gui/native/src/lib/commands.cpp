#include "commands.hpp"

namespace tarnwick_gui {

CommandTable page_commands() { return CommandTable{}; }

}  // namespace tarnwick_gui
