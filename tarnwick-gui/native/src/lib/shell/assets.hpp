#pragma once
// The page and icons compiled into the executable (GResource, compressed).

#include <string>
#include <string_view>

#include <glib.h>

namespace tarnwick_gui::shell {

inline constexpr std::string_view page_scheme = "tarnwick";
inline constexpr std::string_view page_url = "tarnwick://app/index.html";
inline constexpr std::string_view page_origin = "tarnwick://app/";
inline constexpr const char* content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline';";

// Makes the embedded resources visible to GLib lookups; safe to call repeatedly.
void register_assets();

// The page asset at a request path ("/" means the index), or null when there is none.
// The caller owns the returned bytes.
GBytes* page_asset(std::string_view path);

// The page's half of the bridge (bridge.js), for injection at document start.
// It is kept apart from the page's assets, so the page cannot load it again.
std::string bridge_script();

// The MIME type for the asset's extension.
const char* page_content_type(std::string_view path);

// Resource path of an icon by file name ("32x32.png").
std::string_view icon_resource_prefix();

}  // namespace tarnwick_gui::shell
