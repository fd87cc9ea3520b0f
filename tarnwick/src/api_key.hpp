#pragma once
// The API key travels as the `api_key` query parameter of the relay and LULD
// URLs. It never reaches a log line: every logged URL goes through redact_api_key.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The URL to connect to: the configured URL with "?api_key=" or "&api_key="
// and the percent-encoded key appended; unchanged when there is no key.
std::string append_api_key(std::string_view url, const std::optional<std::string>& key);

// The URL with the value of every `api_key` query parameter masked.
std::string redact_api_key(std::string_view url);

}  // namespace tarnwick
