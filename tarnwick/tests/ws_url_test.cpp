// The WebSocket URL rules that the relay and LULD clients share.

#include "ws_url.hpp"

#include <gtest/gtest.h>

namespace {

// Pins how one URL splits into what the socket needs and what the handshake sends. The host loses
// its IPv6 brackets, while host_header keeps them along with a port written in the URL. A missing
// port becomes 80 or 443 by scheme and stays out of host_header. With "relay.example:/p" the port
// still defaults to 80, but the bare colon remains in host_header. User info and fragments are
// dropped, and a target that would start with "?" gets a leading slash.
TEST(WsUrl, SplitsUrlsAsTheClientsConnect) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  } cases[] = {
      {"ws://127.0.0.1:30083/api/ws/l2", false, "127.0.0.1", "30083", "127.0.0.1:30083", "/api/ws/l2"},
      {"wss://relay.example/api/ws/l2?api_key=k%20y", true, "relay.example", "443", "relay.example",
       "/api/ws/l2?api_key=k%20y"},
      {"ws://relay.example", false, "relay.example", "80", "relay.example", "/"},
      {"ws://relay.example?x=1", false, "relay.example", "80", "relay.example", "/?x=1"},
      {"ws://relay.example/p#frag", false, "relay.example", "80", "relay.example", "/p"},
      {"ws://relay.example#frag", false, "relay.example", "80", "relay.example", "/"},
      {"ws://user:pw@relay.example:81/p", false, "relay.example", "81", "relay.example:81", "/p"},
      {"wss://[::1]:4443/l2", true, "::1", "4443", "[::1]:4443", "/l2"},
      {"ws://[fe80::1]/", false, "fe80::1", "80", "[fe80::1]", "/"},
      {"ws://relay.example:/p", false, "relay.example", "80", "relay.example:", "/p"},
  };
  for (const auto& c : cases) {
    const auto u = tarnwick::parse_ws_url(c.url);
    // ASSERT, not EXPECT, because value() below needs a parsed URL; a failure here ends the test,
    // so later rows do not run.
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error();
    EXPECT_EQ(u.value().tls, c.tls) << c.url;
    EXPECT_EQ(u.value().host, c.host) << c.url;
    EXPECT_EQ(u.value().port, c.port) << c.url;
    EXPECT_EQ(u.value().host_header, c.host_header) << c.url;
    EXPECT_EQ(u.value().target, c.target) << c.url;
  }
}

// The texts are compared whole, so rewording an error in the parser means changing this table. The
// scheme match is case-sensitive, and user info, a port or empty brackets do not count as a host.
TEST(WsUrl, RejectionsKeepTheirTexts) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://relay.example/", "URL scheme must be ws or wss"},
      {"WS://relay.example/", "URL scheme must be ws or wss"},
      {"", "URL scheme must be ws or wss"},
      {"ws://[::1/l2", "invalid IPv6 host in URL"},
      {"ws:///l2", "URL has no host"},
      {"wss://:443/", "URL has no host"},
      {"ws://user@/x", "URL has no host"},
      {"ws://[]:80/", "URL has no host"},
  };
  for (const auto& c : cases) {
    const auto u = tarnwick::parse_ws_url(c.url);
    ASSERT_FALSE(u.ok()) << c.url;
    EXPECT_EQ(u.error(), c.error) << c.url;
  }
}

}  // namespace
