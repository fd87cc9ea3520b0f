/*
 * Looks for a GPU's device node by file name and, separately, reads the renderer's name from a
 * short-lived GL context.
 */
#include "shell/gpu_probe.hpp"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <system_error>

namespace tarnwick_gui::shell {

bool gpu_device_present() {
  // With the error code, a missing directory gives an empty loop instead of an exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return std::filesystem::exists("/dev/nvidia0", error);
}

std::optional<std::string> gl_renderer() {
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return std::nullopt;
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(root, &error);
  if (!context) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::string> renderer;
  if (gdk_gl_context_realize(context, &error)) {
    gdk_gl_context_make_current(context);
    // Copied into the string while the context is current; a failed realize leaves the result
    // empty.
    if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = name;
    gdk_gl_context_clear_current();
  }
  g_clear_error(&error);
  g_object_unref(context);
  return renderer;
}

}  // namespace tarnwick_gui::shell
