#include "api_key.hpp"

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

std::string redact_api_key(std::string_view url) {
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  const auto fragment = url.find('#', query);
  const auto query_end = fragment == std::string_view::npos ? url.size() : fragment;

  std::string out(url.substr(0, query + 1));
  std::size_t pos = query + 1;
  while (pos <= query_end) {
    auto amp = url.find('&', pos);
    if (amp == std::string_view::npos || amp > query_end) amp = query_end;
    const auto param = url.substr(pos, amp - pos);
    if (param.starts_with("api_key=")) {
      out += "api_key=";
      out += redacted;
    } else {
      out += param;
    }
    if (amp < query_end) out += '&';
    pos = amp + 1;
  }
  out += url.substr(query_end);
  return out;
}

}  // namespace tarnwick
