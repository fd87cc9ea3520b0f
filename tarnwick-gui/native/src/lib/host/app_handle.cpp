/*
 * Turns payloads into JSON text for the host core, and the windows and cores it returns into
 * handles.
 */
#include "host/app_handle.hpp"

#include <utility>

#include "json_text.hpp"

namespace tarnwick_gui {

void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  core_->emit(event, tarnwick::json_text(payload));
}

std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
  auto window = core_->find_window(label);
  if (!window) return std::nullopt;
  return WindowHandle(std::move(window), std::string(label));
}

std::vector<AppHandle> AppHandle::windows() const {
  std::vector<AppHandle> out;
  for (auto& core : core_->open_windows()) out.emplace_back(std::move(core));
  // An empty list stands for a one-window host, so a caller's loop still reaches this handle.
  if (out.empty()) out.push_back(*this);
  return out;
}

}  // namespace tarnwick_gui
