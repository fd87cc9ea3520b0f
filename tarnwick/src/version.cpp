#include "version.hpp"

namespace tarnwick {

// Defined for this file alone, so a new version rebuilds nothing else.
std::string_view program_version() { return TARNWICK_VERSION; }

}  // namespace tarnwick
