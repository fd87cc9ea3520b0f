#include "symbol.hpp"

#include <glib.h>

#include <string>

namespace tarnwick_gui {

std::string clean_symbol(std::string_view symbol) {
  std::string text(symbol);
  // Only a command-line argument can be invalid UTF-8; it keeps its bytes and
  // has its ASCII letters upper-cased, since the Unicode rules need valid text.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    for (char& c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
  }

  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !g_unichar_isspace(g_utf8_get_char(last))) break;
    end = last;
  }
  if (begin == end) return {};
  gchar* upper = g_utf8_strup(begin, end - begin);
  std::string out(upper);
  g_free(upper);
  return out;
}

}  // namespace tarnwick_gui
