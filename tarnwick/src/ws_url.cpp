/*
 * Cuts a WebSocket URL from left to right as views into the caller's text, scheme first, then
 * authority and target, and copies what it keeps into strings, so the result does not depend on
 * that text afterwards.
 */
#include "ws_url.hpp"

namespace tarnwick {

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl u;
  if (url.starts_with("wss://")) {
    u.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return Error{"URL scheme must be ws or wss"};
  }
  const auto slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (u.target.starts_with('?')) u.target.insert(0, "/");
  if (const auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty()) u.target = "/";
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  u.host_header = std::string(authority);
  std::string_view host = authority, port;
  // Brackets are handled before the plain colon search, which would cut inside an IPv6 address:
  // "[::1]:8080" gives host "::1" and port "8080".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Error{"invalid IPv6 host in URL"};
    host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (rest.starts_with(':')) port = rest.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error{"URL has no host"};
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  return u;
}

}  // namespace tarnwick
