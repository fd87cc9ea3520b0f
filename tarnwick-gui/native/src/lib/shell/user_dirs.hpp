#pragma once
// The user's folders as the desktop names them.

#include <filesystem>

namespace tarnwick_gui::shell {

// The Downloads folder (as `xdg-user-dir DOWNLOAD` gives it), or the home
// folder when none is set.
std::filesystem::path downloads_directory();

}  // namespace tarnwick_gui::shell
