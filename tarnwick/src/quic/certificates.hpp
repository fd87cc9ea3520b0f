#pragma once
// Certificates made on the spot for a QUIC or TLS server that has none given
// (the relay simulator, the benchmarks); part of tarnwick::quic_server.

#include <string>
#include <vector>

#include "result.hpp"

namespace tarnwick::quic {

// A certificate authority made on the spot and a server certificate it
// signed, all PEM.
struct GeneratedCertificates {
  std::string ca_pem;
  std::string server_pem;
  std::string server_key_pem;
};
// `names`: DNS names and IP addresses the server certificate is valid for.
Result<GeneratedCertificates> generate_certificates(const std::string& ca_name, const std::vector<std::string>& names);

}  // namespace tarnwick::quic
