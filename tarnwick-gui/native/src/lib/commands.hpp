#pragma once
// The application's command table: the seventeen commands the page invokes,
// in the order the dispatcher compares their names.

#include <string>
#include <string_view>

#include "dispatch.hpp"

namespace tarnwick_gui {

CommandTable page_commands();

// A symbol as typed: surrounding white space removed, upper-cased by Unicode rules
// (symbol.cpp).
std::string clean_symbol(std::string_view symbol);

}  // namespace tarnwick_gui
