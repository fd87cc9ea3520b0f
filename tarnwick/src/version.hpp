#pragma once
// The version this build was made from, as the project states it.

#include <string_view>

namespace tarnwick {

std::string_view program_version();

}  // namespace tarnwick
