// What a shell test cannot see through the page: the window as the screen
// shows it, and the hints the window gives the desktop.
//   window_look shot WINDOW_ID PNG_PATH X Y W H   saves the window, prints the region's mean brightness (0-255)
//   window_look urgent WINDOW_ID                  prints 1 while the window asks for attention, else 0
// Exits 1 (with the reason on stderr) when the window cannot be read.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "window_capture.hpp"
// Xlib last: it defines macros (Status, None, Bool) that clash with C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

int fail(const char* why) {
  std::fprintf(stderr, "window_look: %s\n", why);
  return 1;
}

int shot(unsigned long window, const char* path, int x, int y, int w, int h) {
  const auto picture = tarnwick_gui::testing::capture_window(window);
  if (!picture) return fail("cannot capture the window");
  if (const auto error = tarnwick_gui::testing::save_png(*picture, path)) return fail(error->c_str());
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > picture->width || y + h > picture->height)
    return fail("the region lies outside the window");
  double sum = 0;
  for (int row = y; row < y + h; ++row) {
    for (int col = x; col < x + w; ++col) {
      const auto p = picture->at(col, row);
      sum += 0.299 * ((p >> 16) & 0xff) + 0.587 * ((p >> 8) & 0xff) + 0.114 * (p & 0xff);
    }
  }
  std::printf("%.2f\n", sum / (static_cast<double>(w) * h));
  return 0;
}

int urgent(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("no display");
  // GTK sets the hint on its toplevel, which is the window the test found by title.
  XWMHints* hints = XGetWMHints(display, window);
  const bool set = hints && (hints->flags & XUrgencyHint);
  if (hints) XFree(hints);
  XCloseDisplay(display);
  std::printf("%d\n", set ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "shot" && argc == 8)
    return shot(std::strtoul(argv[2], nullptr, 0), argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                std::atoi(argv[7]));
  if (mode == "urgent" && argc == 3) return urgent(std::strtoul(argv[2], nullptr, 0));
  return fail("usage: window_look shot WINDOW_ID PNG_PATH X Y W H | window_look urgent WINDOW_ID");
}
