#include "api_key.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tarnwick {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every byte outside the unreserved set is escaped, so a key holding '&', '#',
// '%', '+', a space or non-ASCII reaches the relay as the same key.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

constexpr std::string_view redacted = "***";

}  // namespace

std::string append_api_key(std::string_view url, const std::optional<std::string>& key) {
  std::string out(url);
  if (!key) return out;
  out += url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
  out += percent_encode(*key);
  return out;
}

std::string redact_api_key(std::string_view text, std::string_view part) {
  // The value ranges of the `api_key` parameters, in `text`.
  std::vector<std::pair<std::size_t, std::size_t>> secret;
  if (const auto query = text.find('?'); query != std::string_view::npos) {
    const auto end = std::min(text.find('#', query), text.size());
    for (std::size_t pos = query + 1; pos <= end;) {
      const auto amp = std::min(text.find('&', pos), end);
      if (text.substr(pos, amp - pos).starts_with("api_key=")) secret.emplace_back(pos + 8, amp);
      pos = amp + 1;
    }
  }
  const auto from = static_cast<std::size_t>(part.data() - text.data());
  const auto to = from + part.size();
  std::string out;
  out.reserve(part.size());
  auto range = secret.begin();
  for (std::size_t i = from;;) {
    // Ranges that end before i lie wholly before the part.
    while (range != secret.end() && range->second < i) ++range;
    // An empty value is masked too, so that the mask never tells an empty key from a set one.
    if (range != secret.end() && range->first <= i && (i < range->second || range->first == range->second)) {
      out += redacted;
      i = std::max(i, range->second);
      ++range;
      continue;
    }
    if (i >= to) break;
    out += text[i++];
  }
  return out;
}

std::string redact_api_key(std::string_view url) { return redact_api_key(url, url); }

}  // namespace tarnwick
