#pragma once
// A QUIC server endpoint, for the relay simulator, the tests and the
// benchmarks; the program itself only connects (library tarnwick::quic_server).

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quic/connection.hpp"
#include "result.hpp"

namespace tarnwick::quic {

struct ServerConfig {
  std::string alpn;
  std::string certificate_pem;  // chain, leaf first
  std::string private_key_pem;
  bool retry = false;  // answer every first Initial with a Retry
  Limits limits{std::chrono::milliseconds(30000), 100, 0, 1'250'000, 16 * 1024 * 1024, 1'250'000, 1'048'576,
                std::chrono::milliseconds(333),   1452};
};

// One UDP socket, connections told apart by the peer's address.
class Server {
 public:
  struct Impl;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  static Result<std::unique_ptr<Server>> listen(boost::asio::any_io_executor ex,
                                                const boost::asio::ip::udp::endpoint& local, ServerConfig config);
  boost::asio::ip::udp::endpoint local_endpoint() const;
  // The next connection whose handshake has completed; nullptr once stopped.
  boost::asio::awaitable<std::unique_ptr<Connection>> accept();
  // Closes the socket and fails every connection.
  void stop();
  // Closes the socket for `d`, then opens it again on the same port; the
  // connections stay (tests of ICMP errors at the peer).
  void close_socket_for(std::chrono::milliseconds d);

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::quic
