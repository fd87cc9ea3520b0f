#pragma once
// The program's own view preferences, in a file beside the shared settings
// file: other front ends read that one, so it keeps exactly its five members,
// and every preference of this program's own goes here.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/gpu_path.hpp"
#include "result.hpp"

namespace tarnwick_gui {

// How long the relay may be silent, while connected, before the ladder is shown as stale.
inline constexpr int kDefaultStaleAfterMs = 5000;
inline constexpr int kMinStaleAfterMs = 1000;
inline constexpr int kMaxStaleAfterMs = 600000;
// The chart pane's width, logical pixels: the window grows by it when the pane
// opens, so the ladder keeps its width.
inline constexpr int kChartPaneWidth = 480;
// The page's zoom, in percent of its designed size: what Ctrl + wheel steps
// through and Ctrl+0 resets.
inline constexpr int kDefaultZoomPercent = 100;
inline constexpr int kMinZoomPercent = 50;
inline constexpr int kMaxZoomPercent = 300;
inline constexpr int kZoomStepPercent = 10;
// The recordings folder's limit, MiB: past it the oldest recordings are removed.
inline constexpr int kDefaultRecordingsLimitMib = 10 * 1024;
inline constexpr int kMinRecordingsLimitMib = 1;
// The montage's size thresholds (shares; 0 is off) stop here: past it no
// symbol trades a row or a print of that size.
inline constexpr std::int64_t kMaxMontageShares = 1'000'000'000;
// The relative large-size mode: at least this many times the median size shown; 0 is off.
inline constexpr int kMaxLargeSizeMedian = 1000;
// Market makers marked at once per symbol: one focus colour each.
inline constexpr std::size_t kMaxFocusMarks = 3;
inline constexpr std::size_t kMaxMarkLength = 16;

struct ViewSettings {
  // The stale warning, the feed readout and the locked/crossed badge; off, the page is as without them.
  bool feed_health = true;
  int stale_after_ms = kDefaultStaleAfterMs;
  // Every relay and LULD payload to a recording file; off unless switched on.
  bool record = false;
  int recordings_limit_mib = kDefaultRecordingsLimitMib;
  // The price chart beside the ladder (Ctrl+G); closed unless opened.
  bool chart = false;
  // The whole page's zoom; the window is sized to it.
  int zoom_percent = kDefaultZoomPercent;
  // Colours whose every text reads at 4.5:1 or better against its background.
  bool high_contrast = false;
  // The montage: a row of at least `large_size` shares (or `large_size_median`
  // times the median size shown) and a print of at least `large_print` are
  // marked; prints under `min_print` stay out of time and sales. 0 is off.
  std::int64_t large_size = 0;
  int large_size_median = 0;
  std::int64_t large_print = 0;
  std::int64_t min_print = 0;
  // A click on an exchange cell marks that market maker; the marks are kept per symbol.
  bool mm_focus = false;
  std::map<std::string, std::vector<std::string>> mm_marks;
  // The panel of who holds the inside (Ctrl+I).
  bool inside_panel = false;
  // The web engine's painting path, chosen at the start ("auto": by the GL
  // renderer); the file holds it only when it is not "auto".
  GpuPreference gpu = GpuPreference::automatic;
  // The members this version does not know, as a JSON object's text; they are
  // written back as they were, so a newer version's preferences survive.
  std::string unknown_members = "{}";

  bool operator==(const ViewSettings&) const = default;
};

// $HOME/.config/larkspan/tarnwick-gui-view.json, or none when HOME is unset or not UTF-8.
std::optional<std::filesystem::path> view_config_path();

// Parses the file's text. A value that cannot be used keeps its default and
// is described in `warnings`; so is a text that is not a JSON object.
ViewSettings parse_view_settings(std::string_view text, std::vector<std::string>& warnings);

// Reads the file; a missing file gives the defaults, and each warning is
// logged once.
ViewSettings load_view_settings(const std::optional<std::filesystem::path>& path);

// Ok for a whole number of milliseconds in range, else the error to show.
tarnwick::Status check_stale_after_ms(long long value);
// The threshold as typed in the settings dialog (spaces around it allowed),
// or the same error for anything that is not a whole number in range.
tarnwick::Result<int> parse_stale_after_ms(std::string_view text);

// Ok for a zoom level the program steps through (a multiple of the step
// within the range), else the error to show.
tarnwick::Status check_zoom_percent(long long value);
// Ok for a limit of at least 1 MiB that fits, else the error to show.
tarnwick::Status check_recordings_limit_mib(long long value);

// A share threshold as typed (spaces around it allowed): a whole number from
// 0 to kMaxMontageShares, else the error to show, which names `name`.
tarnwick::Result<std::int64_t> parse_montage_shares(std::string_view name, std::string_view text);
// The relative mode's factor as typed: a whole number from 0 to kMaxLargeSizeMedian.
tarnwick::Result<int> parse_large_size_median(std::string_view text);
// One symbol's marks as the page sends them, comma-separated: at most
// kMaxFocusMarks distinct names of 1 to kMaxMarkLength printable ASCII
// characters (no comma, no space), else the error to show.
tarnwick::Result<std::vector<std::string>> parse_focus_marks(std::string_view text);

// The file's text: pretty-printed with a two-space indent, members sorted.
std::string view_settings_text(const ViewSettings& settings);

// Checks the threshold and the zoom, then writes the file (mode 0600) in one rename; the
// error text on failure, and then the old file is left as it was. Without a
// path nothing is written and the save succeeds. A file there that is not a
// JSON object is first kept beside as "tarnwick-gui-view.json.bad" (mode 0600,
// replacing an older copy, one warning naming it); if that copy cannot be
// written, neither is the file. Blocks until the file is on disk.
tarnwick::Status save_view_settings(const std::optional<std::filesystem::path>& path, const ViewSettings& settings);

}  // namespace tarnwick_gui
