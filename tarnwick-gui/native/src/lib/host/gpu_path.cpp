/*
 * Decides between accelerated and CPU painting and gives the reason as text. A preference of never
 * or always settles it at once; automatic asks for the GL renderer's name and accepts any that is
 * neither empty nor known as software.
 */
#include "host/gpu_path.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tarnwick_gui {

std::optional<GpuPreference> parse_gpu_preference(std::string_view text) {
  if (text == "auto") return GpuPreference::automatic;
  if (text == "never") return GpuPreference::never;
  if (text == "always") return GpuPreference::always;
  return std::nullopt;
}

std::string_view gpu_preference_text(GpuPreference preference) {
  switch (preference) {
    case GpuPreference::never: return "never";
    case GpuPreference::always: return "always";
    case GpuPreference::automatic: break;
  }
  return "auto";
}

bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF, which bytes above 127 can give.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 5> software{"llvmpipe", "softpipe", "swrast", "lavapipe",
                                                     "software rasterizer"};
  // A match anywhere in the name counts, so "LLVMpipe (256 bits)" is found as llvmpipe.
  return std::any_of(software.begin(), software.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

GpuChoice choose_gpu_path(GpuPreference preference, const std::function<std::optional<std::string>()>& renderer) {
  switch (preference) {
    case GpuPreference::never: return {false, "the preference says never"};
    case GpuPreference::always: return {true, "the preference says always"};
    case GpuPreference::automatic: break;
  }
  // An empty function is treated like one that returns nothing, so the choice falls to the CPU.
  const std::optional<std::string> name = renderer ? renderer() : std::nullopt;
  if (!name || name->empty()) return {false, "no GPU device or GL context"};
  if (is_software_renderer(*name)) return {false, "software GL renderer " + *name};
  return {true, "GL renderer " + *name};
}

}  // namespace tarnwick_gui
