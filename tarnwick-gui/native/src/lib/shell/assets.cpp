/*
 * Serves the files embedded in the program through GLib's resource lookup, and names the MIME type
 * a page file is sent with. Both lookups here register the resources first, so they need no
 * earlier call. shell.cpp asks for the bytes and the type separately, with the same request path.
 */
#include "shell/assets.hpp"

#include <mutex>
#include <string>

#include <gio/gio.h>

// From the source glib-compile-resources generates with --manual-register:
// a static library drops the self-registering constructor, so registration is explicit.
extern "C" void tarnwick_assets_register_resource(void);

namespace tarnwick_gui::shell {
namespace {

constexpr std::string_view page_prefix = "/com/larkspan/tarnwick/page";
constexpr const char* bridge_resource = "/com/larkspan/tarnwick/shell/bridge.js";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

void register_assets() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished.
  std::call_once(once, [] { tarnwick_assets_register_resource(); });
}

GBytes* page_asset(std::string_view path) {
  register_assets();
  if (path.empty() || path == "/") path = "/index.html";
  // Resource paths never contain "..", but a crafted request must not walk elsewhere either.
  if (path.find("..") != std::string_view::npos) return nullptr;
  // "/app.js" becomes "/com/larkspan/tarnwick/page/app.js"; the copy also gives GLib the
  // terminating null a string_view may lack.
  std::string full(page_prefix);
  full += path;
  return g_resources_lookup_data(full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

std::string bridge_script() {
  register_assets();
  GBytes* bytes = g_resources_lookup_data(bridge_resource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copied by size before the unref, since the data belongs to `bytes`.
  std::string script(data, size);
  g_bytes_unref(bytes);
  return script;
}

const char* page_content_type(std::string_view path) {
  // The caller passes the path as requested, so the index's short forms are matched again here;
  // suffixes are case-sensitive.
  if (path.empty() || path == "/" || ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::string_view icon_resource_prefix() { return "/com/larkspan/tarnwick/icons/"; }

}  // namespace tarnwick_gui::shell
