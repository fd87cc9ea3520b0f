#pragma once
// TLS and WebSocket pieces a test needs to stand in for a peer: a server
// context from a certificate and key, and the handshake's accept token for a
// hand-written upgrade answer.

#include <memory>
#include <string>

#include <openssl/evp.h>

#include <boost/asio/ssl/context.hpp>

inline std::shared_ptr<boost::asio::ssl::context> server_tls_context(const std::string& certificate_pem_file,
                                                                     const std::string& key_pem_file) {
  namespace ssl = boost::asio::ssl;
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  tls->use_certificate_chain_file(certificate_pem_file);
  tls->use_private_key_file(key_pem_file, ssl::context::pem);
  return tls;
}

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
inline std::string websocket_accept_token(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  unsigned char encoded[4 * EVP_MAX_MD_SIZE];
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}
