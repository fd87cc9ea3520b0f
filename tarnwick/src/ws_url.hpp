#pragma once
// The parts of a "ws://" or "wss://" URL that a WebSocket connection needs.
// Shared by the relay client and the LULD client.

#include <string>
#include <string_view>

#include "result.hpp"

namespace tarnwick {

struct WsUrl {
  bool tls = false;         // "wss"
  std::string host;         // without brackets, for the resolver and TLS checks
  std::string port;         // 80 or 443 when the URL has none
  std::string host_header;  // the authority as written, without user info, as the Host header wants it
  std::string target;       // path and query, "/" when empty; no fragment
};

// Errors: "URL scheme must be ws or wss", "invalid IPv6 host in URL", "URL has no host".
Result<WsUrl> parse_ws_url(std::string_view url);

}  // namespace tarnwick
