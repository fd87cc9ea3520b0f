#pragma once
// JSON as text for the page, the log and the relay: compact, and lenient with
// text that is not valid UTF-8 (such bytes become U+FFFD) instead of
// throwing, so one bad byte from a peer never ends a reply or a session.

#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick {

template <class Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarnwick
