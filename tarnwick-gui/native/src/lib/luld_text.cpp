/*
 * Builds the subscribe request for the LULD service and sorts its replies into a variant that the
 * caller can switch on. Parsing never throws on bad JSON: such text becomes LuldIgnored, as does
 * an unknown type.
 */
#include "luld_text.hpp"

#include "json_text.hpp"

namespace tarnwick_gui {

std::string luld_subscribe_text(std::string_view symbol) {
  nlohmann::ordered_json j;
  j["action"] = "subscribe";
  j["symbol"] = symbol;
  return tarnwick::json_text(j);
}

// Each member is checked on its own, so one of the wrong type keeps its default without spoiling
// the others. A limit_up sent as the string "12.5" stays 0.0.
LuldUpdatePayload luld_update_from(const nlohmann::json& data) {
  LuldUpdatePayload p;
  if (!data.is_object()) return p;
  auto member = [&data](const char* name) -> const nlohmann::json* {
    const auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
  };
  if (const auto* v = member("symbol"); v && v->is_string()) p.symbol = v->get<std::string>();
  if (const auto* v = member("limit_up"); v && v->is_number()) p.limit_up = v->get<double>();
  if (const auto* v = member("limit_down"); v && v->is_number()) p.limit_down = v->get<double>();
  if (const auto* v = member("indicator"); v && v->is_string()) p.indicator = v->get<std::string>();
  return p;
}

LuldText parse_luld_text(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return LuldIgnored{};
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return LuldIgnored{};
  if (*type == "Luld") {
    const auto data = message.find("data");
    if (data == message.end()) return LuldIgnored{};
    // Data that is not an object still yields an update, with every field at its default.
    return luld_update_from(*data);
  }
  if (*type == "Ping") return LuldPing{};
  return LuldIgnored{};
}

}  // namespace tarnwick_gui
