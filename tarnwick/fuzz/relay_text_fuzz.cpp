// Texts a relay sends beside its binary messages: WebSocket text frames,
// classified by their "type", and the QUIC control stream's reply, checked
// for UTF-8 and for "ok". None may crash; the UTF-8 check with its error
// text must agree with the fast one, and its index must lie in the text.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "l2_types.hpp"
#include "utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)classify_relay_text(text);
  (void)auth_reply_ok(text);

  const auto bad = utf8_error(text);
  if (bad.has_value() == valid_utf8(text)) __builtin_trap();
  if (bad) {
    const auto at = bad->rfind(' ');
    std::size_t index = 0;
    const auto* first = bad->data() + at + 1;
    const auto* last = bad->data() + bad->size();
    if (at == std::string::npos || std::from_chars(first, last, index).ptr != last || index >= size) __builtin_trap();
  }
  return 0;
}
