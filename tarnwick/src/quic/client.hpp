#pragma once
// Opening a QUIC connection to a server.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quic/connection.hpp"
#include "result.hpp"

namespace tarnwick::quic {

// A client connection from a new UDP endpoint bound to the wildcard address
// of the remote's family; the handshake starts at once. An ICMP unreachable
// error fails it during the handshake and is ignored after it.
Result<std::unique_ptr<Connection>> connect(boost::asio::any_io_executor ex,
                                            const boost::asio::ip::udp::endpoint& remote, const ClientConfig& config);

}  // namespace tarnwick::quic
