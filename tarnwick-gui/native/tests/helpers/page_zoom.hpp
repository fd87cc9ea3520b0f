#pragma once
// Test support: the web view's zoom, set as a user's zoom keys would set it.

#include <optional>
#include <string>

namespace tarnwick_gui::testing {

// Sets the zoom level of every web view in the process's windows, on the main
// thread (call it from another thread). With `text_only` only the texts grow.
// The error text when no view answered within a few seconds.
std::optional<std::string> set_page_zoom(double level, bool text_only);

// The zoom level of the first web view in the process's windows, read on the
// main thread (call it from another thread); none when there is no view or the
// main loop did not answer within ten seconds.
std::optional<double> page_zoom_level();

}  // namespace tarnwick_gui::testing
