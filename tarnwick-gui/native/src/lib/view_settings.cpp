#include "view_settings.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "settings.hpp"

namespace tarnwick_gui {
namespace {

using nlohmann::json;

constexpr const char* kStaleAfterMs = "stale_after_ms";
constexpr const char* kFeedHealth = "feed_health";
constexpr const char* kRecord = "record";
constexpr const char* kRecordingsLimitMib = "recordings_limit_mib";
constexpr const char* kChart = "chart";
constexpr const char* kZoomPercent = "zoom_percent";
constexpr const char* kHighContrast = "high_contrast";
constexpr const char* kGpu = "gpu";

std::string stale_after_ms_rule() {
  return "stale_after_ms must be a whole number of milliseconds from " + std::to_string(kMinStaleAfterMs) + " to " +
         std::to_string(kMaxStaleAfterMs);
}

std::string zoom_percent_rule() {
  return "zoom_percent must be a multiple of " + std::to_string(kZoomStepPercent) + " from " +
         std::to_string(kMinZoomPercent) + " to " + std::to_string(kMaxZoomPercent);
}

// A whole-number member: taken out of `doc` into `value` when `check` passes;
// anything else keeps the default and is described in `warnings`.
void take_whole(json& doc, const char* key, int& value, tarnwick::Status (*check)(long long),
                std::vector<std::string>& warnings) {
  const auto it = doc.find(key);
  if (it == doc.end()) return;
  const bool whole = it->is_number_integer() || it->is_number_unsigned();
  // Anything but a whole number gets the rule an out-of-range one gets.
  const tarnwick::Status checked = check(whole ? it->get<long long>() : std::numeric_limits<long long>::min());
  if (checked) {
    value = it->get<int>();
  } else {
    warnings.push_back(std::string("ignoring ") + key + " " + it->dump(-1, ' ', false, json::error_handler_t::replace) +
                       " in the view settings file: " + checked.error() + "; using " + std::to_string(value));
  }
  doc.erase(it);
}

// A true/false member: taken out of `doc` into `value`; anything else keeps
// the default and is described in `warnings`.
void take_flag(json& doc, const char* key, bool& value, std::vector<std::string>& warnings) {
  const auto it = doc.find(key);
  if (it == doc.end()) return;
  if (it->is_boolean()) {
    value = it->get<bool>();
  } else {
    warnings.push_back(std::string("ignoring ") + key + " " + it->dump(-1, ' ', false, json::error_handler_t::replace) +
                       " in the view settings file: " + key + " must be true or false; using " +
                       (value ? "true" : "false"));
  }
  doc.erase(it);
}

// The text as a JSON object; nothing for a syntax error, text that is not
// UTF-8, or a value of another kind.
std::optional<json> json_object(std::string_view text) {
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// A file that this version cannot read would lose all it holds to the next
// write, the user's values and a newer version's members alike: it is kept
// beside first. An empty one holds nothing to keep.
tarnwick::Status keep_unreadable_file(const std::filesystem::path& path) {
  const auto text = read_text_file(path);
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos || json_object(*text)) return tarnwick::Ok{};
  std::filesystem::path copy = path;
  copy += ".bad";
  if (auto kept = write_private_file(copy, *text); !kept) {
    return tarnwick::Error{"the view settings file " + path.string() +
                           " is not a JSON object and could not be kept as " + copy.string() + ": " + kept.error()};
  }
  tarnwick::log::get("tarnwick_gui")
      ->warn("the view settings file {} is not a JSON object; kept it as {} before writing it anew", path.string(),
             copy.string());
  return tarnwick::Ok{};
}

}  // namespace

std::optional<std::filesystem::path> view_config_path() {
  auto path = config_path();
  if (!path) return std::nullopt;
  return path->parent_path() / "tarnwick-gui-view.json";
}

tarnwick::Status check_stale_after_ms(long long value) {
  if (value < kMinStaleAfterMs || value > kMaxStaleAfterMs) return tarnwick::Error{stale_after_ms_rule()};
  return tarnwick::Ok{};
}

tarnwick::Status check_zoom_percent(long long value) {
  if (value < kMinZoomPercent || value > kMaxZoomPercent || value % kZoomStepPercent != 0)
    return tarnwick::Error{zoom_percent_rule()};
  return tarnwick::Ok{};
}

tarnwick::Status check_recordings_limit_mib(long long value) {
  if (value < kMinRecordingsLimitMib || value > std::numeric_limits<int>::max())
    return tarnwick::Error{"recordings_limit_mib must be a whole number of MiB from " +
                           std::to_string(kMinRecordingsLimitMib) + " to " +
                           std::to_string(std::numeric_limits<int>::max())};
  return tarnwick::Ok{};
}

tarnwick::Result<int> parse_stale_after_ms(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  if (first == std::string_view::npos) return tarnwick::Error{stale_after_ms_rule()};
  const std::string_view digits = text.substr(first, last - first + 1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return tarnwick::Error{stale_after_ms_rule()};
  if (auto checked = check_stale_after_ms(value); !checked) return tarnwick::Error{checked.error()};
  return static_cast<int>(value);
}

ViewSettings parse_view_settings(std::string_view text, std::vector<std::string>& warnings) {
  ViewSettings settings;
  std::optional<json> parsed = json_object(text);
  if (!parsed) {
    warnings.push_back("the view settings file is not a JSON object; using the defaults");
    return settings;
  }
  json doc = std::move(*parsed);
  take_whole(doc, kStaleAfterMs, settings.stale_after_ms, check_stale_after_ms, warnings);
  take_flag(doc, kFeedHealth, settings.feed_health, warnings);
  take_flag(doc, kRecord, settings.record, warnings);
  take_whole(doc, kRecordingsLimitMib, settings.recordings_limit_mib, check_recordings_limit_mib, warnings);
  take_flag(doc, kChart, settings.chart, warnings);
  take_whole(doc, kZoomPercent, settings.zoom_percent, check_zoom_percent, warnings);
  take_flag(doc, kHighContrast, settings.high_contrast, warnings);
  if (auto it = doc.find(kGpu); it != doc.end()) {
    const auto preference = it->is_string() ? parse_gpu_preference(it->get<std::string>()) : std::nullopt;
    if (preference)
      settings.gpu = *preference;
    else
      warnings.push_back(std::string("ignoring ") + kGpu + " " + it->dump(-1, ' ', false, json::error_handler_t::replace) +
                         " in the view settings file: " + kGpu + " must be \"auto\", \"never\" or \"always\"; using \"auto\"");
    doc.erase(it);
  }
  settings.unknown_members = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  return settings;
}

ViewSettings load_view_settings(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  const auto text = read_text_file(*path);
  if (!text) return {};
  std::vector<std::string> warnings;
  ViewSettings settings = parse_view_settings(*text, warnings);
  for (const auto& warning : warnings) tarnwick::log::get("tarnwick_gui")->warn("{}", warning);
  return settings;
}

std::string view_settings_text(const ViewSettings& settings) {
  json doc = json::parse(settings.unknown_members, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) doc = json::object();
  doc[kFeedHealth] = settings.feed_health;
  doc[kStaleAfterMs] = settings.stale_after_ms;
  doc[kRecord] = settings.record;
  doc[kRecordingsLimitMib] = settings.recordings_limit_mib;
  doc[kChart] = settings.chart;
  doc[kZoomPercent] = settings.zoom_percent;
  doc[kHighContrast] = settings.high_contrast;
  if (settings.gpu != GpuPreference::automatic) doc[kGpu] = std::string(gpu_preference_text(settings.gpu));
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

tarnwick::Status save_view_settings(const std::optional<std::filesystem::path>& path, const ViewSettings& settings) {
  if (auto checked = check_stale_after_ms(settings.stale_after_ms); !checked) return checked;
  if (auto checked = check_zoom_percent(settings.zoom_percent); !checked) return checked;
  if (!path) return tarnwick::Ok{};
  if (auto kept = keep_unreadable_file(*path); !kept) return kept;
  return write_private_file(*path, view_settings_text(settings));
}

}  // namespace tarnwick_gui
