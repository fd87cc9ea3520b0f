// Any text in the settings file gives its values or nothing: never a crash,
// a hang or a large allocation. Values that were read are written back in
// the file's form and read again unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.hpp"
#include "settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick_gui;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto saved = parse_settings(text);
  if (!saved) return 0;

  const AppSettings merged = merge_settings(*saved, tarnwick::Args::defaults());
  const auto again = parse_settings(settings_text(merged));
  if (!again || again->remote != merged.remote || again->api_key != merged.api_key ||
      again->luld_ws_url != merged.luld_ws_url || again->protocol != merged.protocol ||
      again->quic_url != merged.quic_url)
    __builtin_trap();
  return 0;
}
