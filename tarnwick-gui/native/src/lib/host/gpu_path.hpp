#pragma once
// Whether the web engine paints with the GPU. Its accelerated path pays on a
// real GPU and costs twice the CPU on a software GL renderer, so the choice
// follows the renderer the display offers, unless a preference forces it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick_gui {

enum class GpuPreference {
  automatic,  // by the GL renderer
  never,      // always on the CPU
  always,     // always the accelerated path
};

// "auto", "never", "always"; nothing for any other text.
std::optional<GpuPreference> parse_gpu_preference(std::string_view text);
std::string_view gpu_preference_text(GpuPreference preference);

// True for Mesa's and others' software renderers (llvmpipe, softpipe, swrast,
// lavapipe, a "software rasterizer"), compared without case.
bool is_software_renderer(std::string_view renderer);

struct GpuChoice {
  bool accelerated = false;
  std::string reason;  // for the log line
};

// The choice for `preference`; `renderer` is asked only when the preference
// leaves it to the renderer, and gives nothing when there is no GPU or no GL
// context could be made.
GpuChoice choose_gpu_path(GpuPreference preference, const std::function<std::optional<std::string>()>& renderer);

}  // namespace tarnwick_gui
