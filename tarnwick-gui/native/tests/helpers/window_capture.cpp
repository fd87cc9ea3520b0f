/*
 * Reads a window's pixels from the X server into a Picture and writes such a Picture out as a PNG
 * file. Capturing opens its own display connection, clips the window to the screen, and turns each
 * pixel from the visual's channel layout into 0xRRGGBB; saving spreads that value into the three
 * bytes per pixel that gdk-pixbuf holds. Both report through their return value: an empty optional
 * means failure for the capture and success for the saving.
 */
#include "window_capture.hpp"

#include <algorithm>

#include <gdk-pixbuf/gdk-pixbuf.h>
// Xlib last: it defines macros (Status, None, Bool) that clash with C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarnwick_gui::testing {
namespace {

// Position of the lowest set bit, for turning a visual's channel mask into a shift.
int shift_of(unsigned long mask) {
  int shift = 0;
  // The mask test in the condition ends the loop for an empty mask, which would otherwise shift
  // for ever; 0xff0000 gives 16.
  while (mask && !(mask & 1UL)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

}  // namespace

std::optional<Picture> capture_window(unsigned long window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<Picture> picture;
  XWindowAttributes attributes;
  // Only a viewable window has pixels to read; XGetImage answers an unmapped one with a BadMatch
  // error.
  if (XGetWindowAttributes(display, window_id, &attributes) && attributes.map_state == IsViewable) {
    // A window larger than the screen is read as far as the screen shows it:
    // the server has no pixels for the rest.
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window_id, attributes.root, 0, 0, &x, &y, &child);
    const int left = std::max(0, -x);
    const int top = std::max(0, -y);
    // x and y are the window's origin on the screen. A window 800 wide at x = -100 on a screen of
    // 1920 gives left 100 and width min(800, 2020) - 100 = 700.
    const int width = std::min(attributes.width, WidthOfScreen(attributes.screen) - x) - left;
    const int height = std::min(attributes.height, HeightOfScreen(attributes.screen) - y) - top;
    XImage* image = width <= 0 || height <= 0 ? nullptr
                                              : XGetImage(display, window_id, left, top, static_cast<unsigned>(width),
                                                          static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image) {
      const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask), bs = shift_of(image->blue_mask);
      Picture p;
      p.width = image->width;
      p.height = image->height;
      p.pixels.reserve(static_cast<std::size_t>(p.width) * p.height);
      for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
          unsigned long v = XGetPixel(image, x, y);
          auto r = static_cast<std::uint32_t>(((v & image->red_mask) >> rs) & 0xff);
          auto g = static_cast<std::uint32_t>(((v & image->green_mask) >> gs) & 0xff);
          auto b = static_cast<std::uint32_t>(((v & image->blue_mask) >> bs) & 0xff);
          p.pixels.push_back(r << 16 | g << 8 | b);
        }
      }
      XDestroyImage(image);
      picture = std::move(p);
    }
  }
  XCloseDisplay(display);
  return picture;
}

std::optional<std::string> save_png(const Picture& picture, const std::string& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, picture.width, picture.height);
  if (!pixbuf) return "cannot allocate the picture";
  guchar* data = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < picture.height; ++y) {
    // Rows may be padded, so the step is the rowstride and not three times the width.
    guchar* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < picture.width; ++x) {
      std::uint32_t v = picture.at(x, y);
      row[3 * x] = static_cast<guchar>(v >> 16);
      row[3 * x + 1] = static_cast<guchar>(v >> 8);
      row[3 * x + 2] = static_cast<guchar>(v);
    }
  }
  GError* error = nullptr;
  std::optional<std::string> failure;
  if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
    failure = error ? error->message : "cannot write the picture";
    if (error) g_error_free(error);
  }
  g_object_unref(pixbuf);
  return failure;
}

}  // namespace tarnwick_gui::testing
