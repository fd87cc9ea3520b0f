#pragma once
// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above
// U+10FFFF), for relay texts and the settings file. Relay texts are short
// ASCII, so that case is settled inline with a few word loads; anything with
// a high bit set goes to the full check.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

namespace detail {
bool valid_utf8_general(const std::uint8_t* p, const std::uint8_t* end) noexcept;
}  // namespace detail

[[gnu::always_inline]] inline bool valid_utf8(std::span<const std::uint8_t> s) noexcept {
  static_assert(std::endian::native == std::endian::little);
  const std::uint8_t* p = s.data();
  const std::size_t n = s.size();
  const auto load64 = [](const std::uint8_t* q) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    return w;
  };
  const auto load32 = [](const std::uint8_t* q) {
    std::uint32_t w;
    std::memcpy(&w, q, 4);
    return w;
  };
  std::uint64_t high = 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) high |= load64(p + i);
    high |= load64(p + n - 8);
  } else if (n >= 4) {
    high = load32(p) | load32(p + n - 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) high |= p[i];
  }
  if ((high & 0x8080808080808080ull) == 0) [[likely]]
    return true;
  return detail::valid_utf8_general(p, p + n);
}

inline bool valid_utf8(std::string_view s) noexcept {
  return valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The same rules with the reason: the error text for the first bad sequence
// ("invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte
// sequence from index I"), nothing for valid text. The QUIC relay's control
// reply fails with this text.
std::optional<std::string> utf8_error(std::string_view s);

}  // namespace tarnwick
