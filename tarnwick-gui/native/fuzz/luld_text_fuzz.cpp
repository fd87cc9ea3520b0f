// Any text from the LULD band service is ignored, answered with a pong or
// turned into a band update whose payload the page can take: never a crash.
// The subscribe text for any symbol is one JSON object naming that symbol.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "luld_text.hpp"
#include "payloads.hpp"
#include "utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick_gui;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const LuldText message = parse_luld_text(text);
  if (const auto* payload = std::get_if<LuldUpdatePayload>(&message)) {
    const auto page_text = json_text(to_json(*payload));
    if (!nlohmann::json::accept(page_text)) __builtin_trap();
  }

  const auto subscribe = nlohmann::json::parse(luld_subscribe_text(text), nullptr, false);
  if (!subscribe.is_object() || !subscribe["symbol"].is_string()) __builtin_trap();
  if (tarnwick::valid_utf8(text) && subscribe["symbol"] != text) __builtin_trap();
  return 0;
}
