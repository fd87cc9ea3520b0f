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

// `part`, a piece of `text`, as a log line or error text may show it:
// whatever of it lies in the value of an `api_key` query parameter of `text`
// is masked as redact_api_key masks it. A piece split off inside the value
// (at a colon in the key, say) is masked too, which redacting the piece alone
// would miss.
std::string redact_api_key(std::string_view text, std::string_view part);

}  // namespace tarnwick
