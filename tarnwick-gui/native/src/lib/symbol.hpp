#pragma once
// The symbol field's text as the relay is asked for it.

#include <string>
#include <string_view>

namespace tarnwick_gui {

// A symbol as typed: surrounding white space removed, upper-cased by Unicode rules.
std::string clean_symbol(std::string_view symbol);

}  // namespace tarnwick_gui
