#pragma once
// Test support: a picture of a window on the X display, taken over a
// connection of its own so it can run beside the GTK main loop.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick_gui::testing {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The window's contents as shown; nothing when the display or window cannot be read.
std::optional<Picture> capture_window(unsigned long window_id);

// Writes the picture as PNG; the error text on failure.
std::optional<std::string> save_png(const Picture& picture, const std::string& path);

}  // namespace tarnwick_gui::testing
