#include "shell/user_dirs.hpp"

#include <glib.h>

namespace tarnwick_gui::shell {

std::filesystem::path downloads_directory() {
  // GLib reads the same user-dirs.dirs the command does, without a process.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
  return g_get_home_dir();
}

}  // namespace tarnwick_gui::shell
