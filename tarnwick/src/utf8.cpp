/*
 * Checks UTF-8 from the lead byte, which fixes the sequence length and the allowed range of the
 * second byte; later bytes need only be 80 to BF. Two walkers apply these rules:
 * valid_utf8_general gives a yes or no and skips ASCII eight bytes at a time, while utf8_error
 * goes byte by byte to say where the first bad sequence starts. A range changed in one must be
 * changed in the other.
 */
#include "utf8.hpp"

namespace tarnwick::detail {

bool valid_utf8_general(const std::uint8_t* p, const std::uint8_t* end) noexcept {
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) lo = 0xa0;  // no overlong three-byte forms
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) lo = 0x90;  // no overlong four-byte forms
      if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
      return false;
    }
    // Must come before p[1] is read: n is at least 2 here, and the lead may be the last byte.
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

}  // namespace tarnwick::detail

namespace tarnwick {

std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    // k is the number of bytes accepted so far: E2 82 at the end of the text is incomplete, while
    // E2 82 41 is an invalid sequence of 2 bytes.
    std::size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char b = p[i + k];
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max)
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace tarnwick
