#pragma once
// The GL renderer the display offers, for the choice of the web engine's
// painting path (host/gpu_path.hpp).

#include <optional>
#include <string>

namespace tarnwick_gui::shell {

// Whether the machine has a GPU's device node (a DRM render node, or the
// proprietary NVIDIA driver's): without one no renderer can be a hardware
// one, and the context below, which costs tens of milliseconds at the start
// (loading the software driver), is not made.
bool gpu_device_present();

// Main thread, after GTK is initialised: the GL_RENDERER string of a context
// made on the display's root window, or nothing when no context can be made.
std::optional<std::string> gl_renderer();

}  // namespace tarnwick_gui::shell
