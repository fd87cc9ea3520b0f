#pragma once
// The effective connection settings and the settings file in the home directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "result.hpp"

namespace tarnwick_gui {

struct AppSettings {
  std::string remote;
  std::string luld_ws_url;
  std::string protocol;
  std::string quic_url;
  std::optional<std::string> api_key;
};

// The values of the settings file; each may be unset.
struct SavedSettings {
  std::optional<std::string> remote;
  std::optional<std::string> api_key;
  std::optional<std::string> luld_ws_url;
  std::optional<std::string> protocol;
  std::optional<std::string> quic_url;
};

// $HOME/.config/larkspan/tarnwick-gui.json, or none when HOME is unset or not UTF-8.
std::optional<std::filesystem::path> config_path();

// Reads the file; a missing, unreadable or malformed file gives nothing saved.
SavedSettings load_settings(const std::optional<std::filesystem::path>& path);

// Parses the file's text; nothing when the text is not a usable settings file.
std::optional<SavedSettings> parse_settings(std::string_view text);

// Saved values win over the command line.
AppSettings merge_settings(const SavedSettings& saved, const tarnwick::Args& args);

// The file's exact text: five members in fixed order, two-space indent, no final newline.
std::string settings_text(const AppSettings& settings);

// Writes the file (mode 0600), creating its directory; the error text on failure,
// and then the old file is left as it was. Without a path nothing is written
// and the save succeeds.
tarnwick::Status save_settings(const std::optional<std::filesystem::path>& path, const AppSettings& settings);

// The whole file; nothing when it is missing or cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Replaces the file with `text` in one rename (mode 0600), creating its
// directory; on failure the error text, and the old file is left as it was.
tarnwick::Status write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tarnwick_gui
