/*
 * Checks adding an API key to a URL's query and masking it for display, mostly as tables of input
 * and expected text; the last test chains the two, feeding the output of append_api_key to
 * redact_api_key.
 */
#include "api_key.hpp"

#include <gtest/gtest.h>

namespace {

struct AppendCase {
  const char* url;
  std::optional<std::string> key;
  const char* expected;
};

// The separator follows from the URL: "?" starts a query, "&" extends one already there. Encoding
// works on UTF-8 bytes, so "é" becomes two escapes, %C3%A9.
TEST(ApiKeyTest, AppendsThePercentEncodedKey) {
  const AppendCase cases[] = {
      {"ws://h:1/api/ws/l2", std::nullopt, "ws://h:1/api/ws/l2"},
      {"ws://h:1/api/ws/l2", "abc-DEF_1.2~3", "ws://h:1/api/ws/l2?api_key=abc-DEF_1.2~3"},
      {"ws://h:1/api/ws/l2?x=1", "k", "ws://h:1/api/ws/l2?x=1&api_key=k"},
      {"ws://h:1/p?", "k", "ws://h:1/p?&api_key=k"},
      {"ws://h:1/p", "", "ws://h:1/p?api_key="},
      {"ws://h:1/p", "a&b#c%d+e f", "ws://h:1/p?api_key=a%26b%23c%25d%2Be%20f"},
      {"ws://h:1/p", "é/?=", "ws://h:1/p?api_key=%C3%A9%2F%3F%3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnwick::append_api_key(c.url, c.key), c.expected) << c.url;
}

TEST(ApiKeyTest, RedactsEveryKeyValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://h/p", "ws://h/p"},
      {"ws://h/p?api_key=secret", "ws://h/p?api_key=***"},
      {"ws://h/p?a=1&api_key=secret&b=2", "ws://h/p?a=1&api_key=***&b=2"},
      {"ws://h/p?api_key=s1&api_key=s2", "ws://h/p?api_key=***&api_key=***"},
      {"ws://h/p?api_key=", "ws://h/p?api_key=***"},
      {"ws://h/p?my_api_key=x", "ws://h/p?my_api_key=x"},
      {"ws://h/p?api_key=s#frag", "ws://h/p?api_key=***#frag"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(tarnwick::redact_api_key(url), expected) << url;
}

TEST(ApiKeyTest, RedactedUrlNeverHoldsTheKey) {
  const std::string key = "s3cr&t key#1";
  const auto url = tarnwick::append_api_key("wss://relay/api/ws/l2?x=1", key);
  const auto shown = tarnwick::redact_api_key(url);
  // The URL holds the key encoded, as s3cr%26t%20key%231, so a search for the raw key would pass
  // even unmasked. One piece from the head and one from the tail also catch a mask that covers
  // part of the value.
  EXPECT_EQ(shown.find("s3cr"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("key%23"), std::string::npos) << shown;
}

}  // namespace
