/*
 * Turns the text of a JSON settings file into a ViewSettings and back, and checks values typed by
 * the user against the same limits. Reading parses the text to an object, then takes the known
 * members out of it one by one; a value that fails its check leaves the default in place and adds
 * a warning. What is left over travels in `unknown_members` and is the base the next text is built
 * on, so reading and writing must agree on the set of keys. Saving checks first, then puts an
 * unreadable old file aside, then writes.
 */
#include "view_settings.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "settings.hpp"

namespace tarnwick_gui {
namespace {

using nlohmann::json;

// These keys serve both the reading and the writing. After a rename, the old key in an existing
// file would no longer be taken: its value would pass as an unknown member and the setting would
// fall back to its default.
constexpr const char* kStaleAfterMs = "stale_after_ms";
constexpr const char* kFeedHealth = "feed_health";
constexpr const char* kRecord = "record";
constexpr const char* kRecordingsLimitMib = "recordings_limit_mib";
constexpr const char* kChart = "chart";
constexpr const char* kZoomPercent = "zoom_percent";
constexpr const char* kHighContrast = "high_contrast";
constexpr const char* kLargeSize = "large_size";
constexpr const char* kLargeSizeMedian = "large_size_median";
constexpr const char* kLargePrint = "large_print";
constexpr const char* kMinPrint = "min_print";
constexpr const char* kMmFocus = "mm_focus";
constexpr const char* kMmMarks = "mm_marks";
constexpr const char* kInsidePanel = "inside_panel";

// The name is a parameter because three share thresholds use this rule, in the file's warnings and
// in the errors for typed text.
std::string shares_rule(std::string_view name) {
  return std::string(name) + " must be a whole number of shares from 0 to " + std::to_string(kMaxMontageShares);
}

std::string median_rule() {
  return "large_size_median must be a whole number from 0 to " + std::to_string(kMaxLargeSizeMedian);
}

// A whole number within [0, max] as typed, spaces around it allowed.
std::optional<long long> whole_in_range(std::string_view text, long long max) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  // Empty or all-blank text has no first character to trim to, and stops here before the length
  // below is worked out from `npos`.
  if (first == std::string_view::npos) return std::nullopt;
  // For " 12 " first is 1 and last is 2, so the length is 2 and the digits are "12".
  const std::string_view digits = text.substr(first, last - first + 1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use, so "12a" and "2.5" fail the `end` test,
  // and a number too long for long long fails by `ec`. A minus sign is parsed, then refused by the
  // range; a plus sign is not parsed at all.
  if (ec != std::errc{} || end != digits.data() + digits.size() || value < 0 || value > max) return std::nullopt;
  return value;
}

// A share threshold member; anything else keeps the default (off) and is described in `warnings`.
template <class Int>
void take_count(json& doc, const char* key, Int& value, long long max, const std::string& rule,
                std::vector<std::string>& warnings) {
  const auto it = doc.find(key);
  if (it == doc.end()) return;
  // A number written with a fraction, even 100.0, is a float in JSON and is not taken as whole.
  const bool whole = it->is_number_integer() || it->is_number_unsigned();
  // An unsigned number above the range of long long turns negative in the conversion, so
  // 18446744073709551615 reads as -1 and is refused by the lower bound.
  if (whole && it->get<long long>() >= 0 && it->get<long long>() <= max) {
    value = static_cast<Int>(it->get<long long>());
  } else {
    // `value` has not been touched yet, so the text names the default that stays in force. The
    // replace handler keeps dump from throwing on bytes that are not UTF-8.
    warnings.push_back(std::string("ignoring ") + key + " " + it->dump(-1, ' ', false, json::error_handler_t::replace) +
                       " in the view settings file: " + rule + "; using " + std::to_string(value));
  }
  // Erased whether used or refused: what remains in `doc` is later taken for unknown members.
  doc.erase(it);
}

// The marks per symbol: each symbol's list is checked on its own, and one
// that cannot be used is left out and described in `warnings`.
void take_marks(json& doc, std::map<std::string, std::vector<std::string>>& marks, std::vector<std::string>& warnings) {
  const auto it = doc.find(kMmMarks);
  if (it == doc.end()) return;
  if (!it->is_object()) {
    warnings.push_back("ignoring mm_marks in the view settings file: it must be an object of symbols");
  } else {
    for (const auto& [symbol, list] : it->items()) {
      // The list is joined with commas so that parse_focus_marks applies the same limits here as
      // to the text from the page. One item that is not a string spoils the whole list of that
      // symbol, not the other symbols' lists.
      std::string joined;
      bool texts = list.is_array();
      if (texts) {
        for (const auto& name : list) {
          if (!name.is_string())
            texts = false;
          else
            joined += (joined.empty() ? "" : ",") + name.get<std::string>();
        }
      }
      auto parsed =
          texts ? parse_focus_marks(joined)
                : tarnwick::Result<std::vector<std::string>>(tarnwick::Error{"the marks must be a list of names"});
      // An empty list is valid but is not stored, and gives no warning, so a symbol without marks
      // has no entry in the map.
      if (parsed && !parsed.value().empty() && !symbol.empty()) {
        marks[symbol] = std::move(parsed.value());
      } else if (!parsed) {
        warnings.push_back("ignoring the marks of " + symbol + " in the view settings file: " + parsed.error());
      }
    }
  }
  doc.erase(it);
}
constexpr const char* kGpu = "gpu";

// Shared by the check and by the parser of typed text, so both give the same message.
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
  // For a value that is not whole, the smallest long long is handed to `check`. This relies on the
  // check having a lower bound above it; a check that accepted that number would let the value
  // through to the conversion to int.
  const bool whole = it->is_number_integer() || it->is_number_unsigned();
  // Anything but a whole number gets the rule an out-of-range one gets.
  const tarnwick::Status checked = check(whole ? it->get<long long>() : std::numeric_limits<long long>::min());
  if (checked) {
    // The conversion to int comes after the check, whose bounds lie within int. A new check used
    // here must keep its upper bound there too.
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
  // No conversion is made: 1, 0 and "true" are refused like any other kind.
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
  // With exceptions off, a syntax error comes back as a discarded value. Valid JSON such as [1] is
  // not discarded, hence the second test for an object.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// A file that this version cannot read would lose all it holds to the next
// write, the user's values and a newer version's members alike: it is kept
// beside first. An empty one holds nothing to keep.
tarnwick::Status keep_unreadable_file(const std::filesystem::path& path) {
  const auto text = read_text_file(path);
  // There is nothing to copy when no text could be read, when it is blank, or when it parses as an
  // object; the save then goes on.
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos || json_object(*text)) return tarnwick::Ok{};
  std::filesystem::path copy = path;
  // += appends to the file name itself, where /= would add a path component.
  copy += ".bad";
  // A failed copy is returned as an error so that the caller stops before it replaces the
  // original.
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

// A missing path is passed on, not treated as an error: loading then gives the defaults and saving
// succeeds without writing.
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
  // With the step of 10, 110 passes and 115 is refused although it lies in range.
  if (value < kMinZoomPercent || value > kMaxZoomPercent || value % kZoomStepPercent != 0)
    return tarnwick::Error{zoom_percent_rule()};
  return tarnwick::Ok{};
}

tarnwick::Status check_recordings_limit_mib(long long value) {
  // The upper bound is what an int can hold, because the setting is an int and take_whole converts
  // to it after this check.
  if (value < kMinRecordingsLimitMib || value > std::numeric_limits<int>::max())
    return tarnwick::Error{"recordings_limit_mib must be a whole number of MiB from " +
                           std::to_string(kMinRecordingsLimitMib) + " to " +
                           std::to_string(std::numeric_limits<int>::max())};
  return tarnwick::Ok{};
}

tarnwick::Result<std::int64_t> parse_montage_shares(std::string_view name, std::string_view text) {
  const auto value = whole_in_range(text, kMaxMontageShares);
  if (!value) return tarnwick::Error{shares_rule(name)};
  return static_cast<std::int64_t>(*value);
}

tarnwick::Result<int> parse_large_size_median(std::string_view text) {
  const auto value = whole_in_range(text, kMaxLargeSizeMedian);
  if (!value) return tarnwick::Error{median_rule()};
  // The cast cannot lose anything, as the value is at most kMaxLargeSizeMedian.
  return static_cast<int>(*value);
}

tarnwick::Result<std::vector<std::string>> parse_focus_marks(std::string_view text) {
  std::vector<std::string> marks;
  std::size_t start = 0;
  // Empty text skips the loop and gives an empty list. The `<=` gives a trailing comma one more
  // round: for "A," start becomes 2, the size, and the empty name found there is refused.
  while (start <= text.size() && !text.empty()) {
    const auto comma = text.find(',', start);
    const std::string_view name = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Bytes of 128 and above fail whether char is signed or not: as negatives they are below the
    // space, as positives above 127.
    const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
    if (name.empty() || name.size() > kMaxMarkLength || !printable)
      return tarnwick::Error{"a market maker's mark must be 1 to " + std::to_string(kMaxMarkLength) +
                             " printable characters without spaces"};
    // Repeats are dropped before the count is checked, so "A,B,A,C" is three marks and passes. The
    // order of first appearance is kept.
    if (std::find(marks.begin(), marks.end(), name) == marks.end()) marks.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (marks.size() > kMaxFocusMarks)
    return tarnwick::Error{"at most " + std::to_string(kMaxFocusMarks) + " market makers are marked at once"};
  return marks;
}

tarnwick::Result<int> parse_stale_after_ms(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  if (first == std::string_view::npos) return tarnwick::Error{stale_after_ms_rule()};
  const std::string_view digits = text.substr(first, last - first + 1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return tarnwick::Error{stale_after_ms_rule()};
  // The range is checked on the long long, before the cast, so a huge number cannot wrap into a
  // valid int.
  if (auto checked = check_stale_after_ms(value); !checked) return tarnwick::Error{checked.error()};
  return static_cast<int>(value);
}

ViewSettings parse_view_settings(std::string_view text, std::vector<std::string>& warnings) {
  ViewSettings settings;
  std::optional<json> parsed = json_object(text);
  if (!parsed) {
    warnings.push_back("the view settings file is not a JSON object; using the defaults");
    // `unknown_members` is still an empty object here, so nothing of the unreadable text is
    // carried into the next write.
    return settings;
  }
  json doc = std::move(*parsed);
  // Each take removes its member from `doc`. A new setting needs a take here and a line in
  // view_settings_text; without the take its value would stay among the unknown members.
  take_whole(doc, kStaleAfterMs, settings.stale_after_ms, check_stale_after_ms, warnings);
  take_flag(doc, kFeedHealth, settings.feed_health, warnings);
  take_flag(doc, kRecord, settings.record, warnings);
  take_whole(doc, kRecordingsLimitMib, settings.recordings_limit_mib, check_recordings_limit_mib, warnings);
  take_flag(doc, kChart, settings.chart, warnings);
  take_whole(doc, kZoomPercent, settings.zoom_percent, check_zoom_percent, warnings);
  take_flag(doc, kHighContrast, settings.high_contrast, warnings);
  take_count(doc, kLargeSize, settings.large_size, kMaxMontageShares, shares_rule(kLargeSize), warnings);
  take_count(doc, kLargeSizeMedian, settings.large_size_median, kMaxLargeSizeMedian, median_rule(), warnings);
  take_count(doc, kLargePrint, settings.large_print, kMaxMontageShares, shares_rule(kLargePrint), warnings);
  take_count(doc, kMinPrint, settings.min_print, kMaxMontageShares, shares_rule(kMinPrint), warnings);
  take_flag(doc, kMmFocus, settings.mm_focus, warnings);
  take_marks(doc, settings.mm_marks, warnings);
  take_flag(doc, kInsidePanel, settings.inside_panel, warnings);
  if (auto it = doc.find(kGpu); it != doc.end()) {
    const auto preference = it->is_string() ? parse_gpu_preference(it->get<std::string>()) : std::nullopt;
    if (preference)
      settings.gpu = *preference;
    else
      warnings.push_back(
          std::string("ignoring ") + kGpu + " " + it->dump(-1, ' ', false, json::error_handler_t::replace) +
          " in the view settings file: " + kGpu + " must be \"auto\", \"never\" or \"always\"; using \"auto\"");
    // This erase matters more than the others: the writer leaves the key out for the automatic
    // choice, so a "never" left in `doc` would come back in the file after the user had returned
    // to automatic.
    doc.erase(it);
  }
  // Must follow the last take. From {"zoom_percent":120,"x":1} this leaves {"x":1}.
  settings.unknown_members = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  return settings;
}

ViewSettings load_view_settings(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  const auto text = read_text_file(*path);
  // No text to read is the ordinary case of a first start, so it gives the defaults without a
  // warning.
  if (!text) return {};
  std::vector<std::string> warnings;
  ViewSettings settings = parse_view_settings(*text, warnings);
  for (const auto& warning : warnings) tarnwick::log::get("tarnwick_gui")->warn("{}", warning);
  return settings;
}

std::string view_settings_text(const ViewSettings& settings) {
  // The unknown members go in first and the known ones are set over them, so a known key found in
  // both takes the current value. Text that does not parse to an object is replaced by an empty
  // one.
  json doc = json::parse(settings.unknown_members, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) doc = json::object();
  doc[kFeedHealth] = settings.feed_health;
  doc[kStaleAfterMs] = settings.stale_after_ms;
  doc[kRecord] = settings.record;
  doc[kRecordingsLimitMib] = settings.recordings_limit_mib;
  doc[kChart] = settings.chart;
  doc[kZoomPercent] = settings.zoom_percent;
  doc[kHighContrast] = settings.high_contrast;
  doc[kLargeSize] = settings.large_size;
  doc[kLargeSizeMedian] = settings.large_size_median;
  doc[kLargePrint] = settings.large_print;
  doc[kMinPrint] = settings.min_print;
  doc[kMmFocus] = settings.mm_focus;
  doc[kMmMarks] = settings.mm_marks;
  doc[kInsidePanel] = settings.inside_panel;
  if (settings.gpu != GpuPreference::automatic) doc[kGpu] = std::string(gpu_preference_text(settings.gpu));
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

tarnwick::Status save_view_settings(const std::optional<std::filesystem::path>& path, const ViewSettings& settings) {
  // The checks come before the test for a path, so a bad value is reported even when there is
  // nowhere to write.
  if (auto checked = check_stale_after_ms(settings.stale_after_ms); !checked) return checked;
  if (auto checked = check_zoom_percent(settings.zoom_percent); !checked) return checked;
  if (!path) return tarnwick::Ok{};
  // Must come before the write, which replaces the only copy of the old text.
  if (auto kept = keep_unreadable_file(*path); !kept) return kept;
  return write_private_file(*path, view_settings_text(settings));
}

}  // namespace tarnwick_gui
