#include "shell/sandbox.hpp"

#include <unistd.h>

#include <glib.h>

namespace tarnwick_gui::shell {

std::optional<std::string> sandbox_unavailable() {
  if (::geteuid() == 0) return "running as root";
  gchar* bwrap = g_find_program_in_path("bwrap");
  gchar* proxy = g_find_program_in_path("xdg-dbus-proxy");
  const bool installed = bwrap && proxy;
  g_free(proxy);
  if (!installed) {
    g_free(bwrap);
    return "bubblewrap or xdg-dbus-proxy is not installed";
  }
  // Asking bubblewrap itself answers for every way a system can refuse
  // namespaces (a kernel setting, a container's seccomp or AppArmor policy).
  const gchar* argv[] = {bwrap, "--unshare-user", "--unshare-pid", "--unshare-net", "--ro-bind", "/", "/",
                         "--",  "true",           nullptr};
  gint status = 0;
  GError* error = nullptr;
  const gboolean ran = g_spawn_sync(
      nullptr, const_cast<gchar**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
      nullptr, nullptr, nullptr, &status, &error);
  g_free(bwrap);
  if (error) g_error_free(error);
  if (!ran || !g_spawn_check_wait_status(status, nullptr)) return "user namespaces are not available";
  return std::nullopt;
}

}  // namespace tarnwick_gui::shell
