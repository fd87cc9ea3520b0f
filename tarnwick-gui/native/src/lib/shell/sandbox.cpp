#include "shell/sandbox.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

namespace tarnwick_gui::shell {
namespace {

// The engine starts the sandbox with the programs at the paths it was built
// with, whatever PATH holds; the build reads them from the engine's library.
constexpr const char* engine_bwrap = TARNWICK_ENGINE_BWRAP;
constexpr const char* engine_dbus_proxy = TARNWICK_ENGINE_DBUS_PROXY;

}  // namespace

std::optional<std::string> sandbox_unavailable() {
  if (::geteuid() == 0) return "running as root";
  for (const char* program : {engine_bwrap, engine_dbus_proxy})
    if (!g_file_test(program, G_FILE_TEST_IS_EXECUTABLE)) return fmt::format("{} is not installed", program);
  // Asking that bubblewrap itself answers for every way a system can refuse
  // namespaces (a kernel setting, a container's seccomp or AppArmor policy).
  // The engine ends the whole program when its process cannot start in the
  // sandbox, so the question holds the namespaces and mounts it asks for.
  const gchar* argv[] = {engine_bwrap,
                         "--die-with-parent",
                         "--unshare-user",
                         "--unshare-pid",
                         "--unshare-net",
                         "--unshare-uts",
                         "--unshare-ipc",
                         "--ro-bind",
                         "/",
                         "/",
                         "--proc",
                         "/proc",
                         "--dev",
                         "/dev",
                         "--",
                         "true",
                         nullptr};
  gint status = 0;
  GError* error = nullptr;
  const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                    static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                    nullptr, nullptr, nullptr, nullptr, &status, &error);
  if (error) g_error_free(error);
  if (!ran || !g_spawn_check_wait_status(status, nullptr)) return "user namespaces are not available";
  return std::nullopt;
}

}  // namespace tarnwick_gui::shell
