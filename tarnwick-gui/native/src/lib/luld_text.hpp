#pragma once
// The texts of the LULD band service: the subscribe request and the
// messages it sends. Pure functions, apart from the connection.

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "payloads.hpp"

namespace tarnwick_gui {

// The subscribe text: {"action":"subscribe","symbol":S}, compact.
std::string luld_subscribe_text(std::string_view symbol);

// A band message's payload from its "data" member; missing or ill-typed members take their defaults.
LuldUpdatePayload luld_update_from(const nlohmann::json& data);

// What a text from the service asks for: nothing (not JSON, not an object,
// no string "type", another type, or a "Luld" without "data"), a pong, or a
// band update.
struct LuldIgnored {};
struct LuldPing {};
using LuldText = std::variant<LuldIgnored, LuldPing, LuldUpdatePayload>;
LuldText parse_luld_text(std::string_view text);

}  // namespace tarnwick_gui
