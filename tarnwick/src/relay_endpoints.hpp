#pragma once
// Where the relay and the LULD band service listen by default, and how the
// clients reach them again after a failure: written once for the command
// line's defaults, the clients and the relay simulator.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tarnwick::relay_endpoints {

// The WebSocket relay and the LULD service share one port.
inline constexpr std::uint16_t kWsPort = 30083;
inline constexpr std::string_view kRelayPath = "/api/ws/l2";
inline constexpr std::string_view kLuldPath = "/api/ws/luld";

inline constexpr std::uint16_t kQuicPort = 4433;
// The application protocol of the QUIC relay.
inline constexpr std::string_view kQuicAlpn = "larkspan-l2";

// From a connection's end (or a failed attempt) to the next attempt.
inline constexpr std::chrono::seconds kWsReconnectDelay{5};
inline constexpr std::chrono::seconds kQuicReconnectDelay{3};
inline constexpr std::chrono::seconds kLuldReconnectDelay{5};

}  // namespace tarnwick::relay_endpoints
