#pragma once
// The QUIC relay client: keeps one symbol subscribed on the relay over QUIC.
// It authenticates with the API key on a control stream, takes the relay's
// messages from datagrams and from short unidirectional streams, hands them
// to the five channels like the WebSocket client, and reconnects 3 seconds
// after any failure until the shutdown signal says stop.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "l2_types.hpp"
#include "quic/client.hpp"
#include "relay_channels.hpp"
#include "relay_endpoints.hpp"
#include "result.hpp"
#include "watch.hpp"

namespace tarnwick::quic_client {

inline constexpr std::chrono::seconds kReconnectDelay = relay_endpoints::kQuicReconnectDelay;
inline constexpr std::string_view kAlpn = relay_endpoints::kQuicAlpn;
inline constexpr std::size_t kMaxReplyBytes = 4096;
inline constexpr std::uint32_t kMaxStreamPayload = 1'000'000;

struct Options {
  // PEM files of the roots to trust; empty: the system trust store.
  std::vector<std::string> trust_files;
};

// The address part of a "quic://" URL, before any name is resolved.
struct ParsedUrl {
  std::string host;  // as written (without brackets for the socket-address form)
  std::uint16_t port = 0;
  std::optional<boost::asio::ip::address> address;  // set when the host is an IP address
};
Result<ParsedUrl> parse_url(std::string_view url);

struct Target {
  boost::asio::ip::udp::endpoint address;
  std::string server_name;
};
// parse_url, then the system resolver for host names (its first answer, whatever the family).
boost::asio::awaitable<Result<Target>> resolve_url(std::string url);

// Runs until the shutdown signal turns true (or its sender is gone). Never
// fails outward: every problem is logged under "tarnwick::quic_client" and
// followed by a reconnect 3 seconds later.
boost::asio::awaitable<void> subscribe(std::string symbol, std::string url, std::optional<std::string> api_key,
                                       watch::Receiver shutdown, RelaySenders senders, Options options = {});

// One connection from resolving the URL to its end. Success: it ended without
// a fault (shutdown, or a gone reader).
boost::asio::awaitable<Status> connect_and_run(std::string url, std::string symbol, std::optional<std::string> api_key,
                                               watch::Receiver& shutdown, RelaySenders& senders,
                                               const Options& options);

// The relay's reply line on the control stream, read byte by byte up to the
// line feed (not included); at most 4096 bytes.
boost::asio::awaitable<Result<std::string>> read_line(quic::Connection& connection, quic::StreamId stream);

}  // namespace tarnwick::quic_client
