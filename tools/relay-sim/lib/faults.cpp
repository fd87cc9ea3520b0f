/*
 * Turns a fault's command-line text into settings, and provides what the faults need while a
 * connection runs: timing, broken data and a flood of depth changes. FaultSchedule is asked with
 * the current time and answers from the subscribe time, so it needs no timer of its own. Garbage
 * draws from its own seeded generator, so a seed repeats its sequence of calls. FloodBook applies
 * each change to its own book as it encodes it, and its JSON can then be compared with what a
 * client shows.
 */
#include "faults.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "l2_types.hpp"

namespace tarnwick::relay_sim {

namespace {

// Eight entries, matched by the literal 8 in Garbage::payload and 7 in FloodBook::next; change
// them together.
constexpr const char* kFloodMakers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "CDRG", "VIRT"};
constexpr std::int32_t kFloodRows = 40;
constexpr int kFloodLevels = 20;

// Accepts a positive, finite number that fills the whole text. "1.5s" fails because parsing stops
// before the end, and the isfinite check is needed because from_chars also reads "inf" and "nan".
std::optional<double> number(std::string_view s) {
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v) || v <= 0.0) return std::nullopt;
  return v;
}

double cents(double p) { return std::round(p * 100.0) / 100.0; }

}  // namespace

// The name ends at the first colon. "flap" has no argument and keeps the defaults, while "flap:"
// has an empty one, which number() rejects. Every failure returns the same error, quoting the
// whole text and listing the valid forms.
Result<Fault> parse_fault(std::string_view text) {
  const auto colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  const std::optional<std::string_view> arg =
      colon == std::string_view::npos ? std::nullopt : std::optional(text.substr(colon + 1));
  Fault f;
  const auto bad = [&] { return Error{"unknown fault '" + std::string(text) + "' (" + fault_help() + ")"}; };
  if (name == "none" || name == "flap" || name == "storm" || name == "pause" || name == "gap") {
    if (name == "flap") f.kind = Fault::Kind::Flap;
    if (name == "storm") f.kind = Fault::Kind::Storm;
    if (name == "pause") f.kind = Fault::Kind::Pause;
    if (name == "gap") f.kind = Fault::Kind::Gap;
    if (!arg) return f;
    const auto v = number(*arg);
    // "none" shares this branch only to be accepted bare; "none:5" is an error.
    if (!v || f.kind == Fault::Kind::None) return bad();
    const auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(*v * 1000.0)));
    switch (f.kind) {
      case Fault::Kind::Flap: f.close_after = ms; break;
      case Fault::Kind::Pause: f.silent_for = ms; break;
      case Fault::Kind::Gap:
        // A gap count must be whole and at most a million, which also keeps the cast to 32 bits in
        // range.
        if (*v != std::floor(*v) || *v > 1e6) return bad();
        f.gaps = static_cast<std::uint32_t>(*v);
        break;
      // Only Storm gets here, since None has already returned; its argument is a rate, so the
      // milliseconds go unused.
      default: f.rate = *v;
    }
    return f;
  }
  if (arg) return bad();
  if (name == "refuse")
    f.kind = Fault::Kind::Refuse;
  else if (name == "silent")
    f.kind = Fault::Kind::Silent;
  else if (name == "garbage")
    f.kind = Fault::Kind::Garbage;
  else if (name == "cross")
    f.kind = Fault::Kind::Cross;
  else
    return bad();
  return f;
}

std::string fault_help() {
  return "none; flap[:SECONDS] (close SECONDS, default a random 1-2, after the subscribe); refuse; silent; "
         "garbage (undecodable payloads and broken framing at full rate beside the feed); "
         "storm[:PER_SECOND] (extra trades, LULD: bands, default 20000/s); "
         "pause[:SECONDS] (silent SECONDS, default 8, from 2 s after the subscribe, then the feed again); "
         "gap[:COUNT] (COUNT sequence numbers left out, default 3, one every 0.5 s); "
         "cross (one bid above every ask from 1 s after the subscribe)";
}

// The window includes its start and excludes its end: with the default 8 s, silent from 2 s up to
// but not including 10 s after the subscribe.
bool FaultSchedule::silent(Clock::time_point now) const {
  if (fault_.kind != Fault::Kind::Pause) return false;
  const auto from = start_ + kPauseAfter;
  return now >= from && now < from + fault_.silent_for;
}

bool FaultSchedule::cross_due(Clock::time_point now) {
  if (fault_.kind != Fault::Kind::Cross || crossed_ || now < start_ + kCrossAfter) return false;
  crossed_ = true;
  return true;
}

bool FaultSchedule::skip_due(Clock::time_point now) {
  if (fault_.kind != Fault::Kind::Gap || skipped_ >= fault_.gaps) return false;
  // Gap number n falls n times kGapEvery after the start: 0.5, 1.0 and 1.5 s for the default
  // three. A call that comes late gets one gap per call, so at 1.2 s two calls in a row return
  // true.
  if (now < start_ + kGapEvery * (skipped_ + 1)) return false;
  ++skipped_;
  return true;
}

// Zero means no fixed time was given; the draw then includes both 1000 and 2000 ms.
std::chrono::milliseconds flap_delay(const Fault& fault, std::mt19937_64& rng) {
  if (fault.close_after.count() > 0) return fault.close_after;
  return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(1000, 2000)(rng));
}

Garbage::Garbage(std::uint64_t seed) : rng_(seed) {}

std::vector<std::uint8_t> Garbage::payload() {
  std::uniform_int_distribution<int> byte(0, 255);
  if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) {
    // Random bytes that do not start a map, so no draw can be an envelope.
    std::vector<std::uint8_t> out(std::uniform_int_distribution<std::size_t>(1, 200)(rng_));
    for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng_));
    // Only the first byte decides whether the data starts a map, so it alone is redrawn; the
    // length of at least 1 makes out[0] valid.
    while ((out[0] >= 0x80 && out[0] <= 0x8f) || out[0] == 0xde || out[0] == 0xdf)
      out[0] = static_cast<std::uint8_t>(byte(rng_));
    return out;
  }
  // A real envelope cut short: a map that never completes.
  const std::string maker = kFloodMakers[seq_ % 8];
  auto whole = encode_envelope(L2Envelope{seq_++, DepthMessage{"GRBG", 3, 1, "bid", 99.5, 100, maker}});
  // Keeps at least one byte and drops at least one, so the envelope is never whole.
  whole.resize(std::uniform_int_distribution<std::size_t>(1, whole.size() - 1)(rng_));
  return whole;
}

// Each result stands for a whole stream, with a big-endian 32-bit length in front. One of the four
// kinds is framed correctly and carries an undecodable payload, so it tests the decoder behind the
// framing.
std::string Garbage::broken_stream() {
  const auto be32 = [](std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  };
  switch (std::uniform_int_distribution<int>(0, 3)(rng_)) {
    case 0: return be32(std::uniform_int_distribution<std::uint32_t>(1'000'001, 0xffffffffu)(rng_)) + "xx";
    case 1: return be32(40).substr(0, 2);
    // Announces 40 bytes but carries 5.
    case 2: return be32(40) + "short";
    default: {
      const auto p = payload();
      return be32(static_cast<std::uint32_t>(p.size())) + std::string(p.begin(), p.end());
    }
  }
}

std::string Garbage::text() {
  static constexpr const char* kTexts[] = {"{",
                                           R"({"type":"luld"})",
                                           R"({"type":"Luld"})",
                                           R"({"type":5})",
                                           "[1,2,3]",
                                           "null",
                                           "not json at all",
                                           R"({"type":"Status","data":[]})",
                                           R"({"data":{"symbol":"X"}})"};
  return kTexts[std::uniform_int_distribution<std::size_t>(0, std::size(kTexts) - 1)(rng_)];
}

// Draws happen before the lock, which covers only the change to the book. The change is encoded
// with the same values that were applied, so a client that applies every message by side and
// position ends with the same rows.
std::vector<std::uint8_t> FloodBook::next(std::uint64_t seq, std::string_view symbol, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const bool bid = u(rng) < 0.5;
  const auto position = std::uniform_int_distribution<std::int32_t>(0, kFloodRows - 1)(rng);
  const double r = u(rng);
  // 15 % deletes (2), 40 % inserts (0) and 45 % updates (1).
  const std::int32_t operation = r < 0.15 ? 2 : r < 0.55 ? 0 : 1;
  const int level = std::uniform_int_distribution<int>(0, kFloodLevels - 1)(rng);
  // Bids run from 99.99 down to 99.80 and asks from 100.01 up to 100.20, so the flood never
  // crosses its own book.
  const double price = bid ? cents(99.99 - 0.01 * level) : cents(100.01 + 0.01 * level);
  // Now and then an update of size 0, which removes the row like a delete.
  const std::int64_t size = u(rng) < 0.05 ? 0 : 100 * std::uniform_int_distribution<std::int64_t>(1, 9)(rng);
  const std::string maker = kFloodMakers[std::uniform_int_distribution<std::size_t>(0, 7)(rng)];
  {
    std::lock_guard lock(mutex_);
    auto& side = bid ? bids_ : asks_;
    if (operation == 2 || size == 0)
      side.erase(position);
    else
      side[position] = Row{maker, price, size};
    // Counts messages, not effects: deleting an empty position counts too.
    ++changes_;
  }
  return encode_envelope(
      L2Envelope{seq, DepthMessage{symbol, position, operation, bid ? "bid" : "ask", price, size, maker}});
}

// Holds the lock throughout, so both sides and the change count belong to the same moment.
std::string FloodBook::json() const {
  std::lock_guard lock(mutex_);
  const auto levels = [](const std::map<std::int32_t, Row>& rows, bool descending) {
    std::map<std::int64_t, nlohmann::json> by_key;
    for (const auto& [position, row] : rows) {
      // An integer key merges rows whose prices differ only by floating-point error: 99.99 becomes
      // 999900. Rows of 300 and 500 there make one level with a total of 800, the 500 listed
      // first.
      auto& level = by_key[std::llround(row.price * 10000.0)];
      if (level.is_null()) level = {{"price", row.price}, {"total_size", 0}, {"exchanges", nlohmann::json::array()}};
      level["total_size"] = level["total_size"].get<std::int64_t>() + row.size;
      level["exchanges"].push_back(nlohmann::json::array({row.exchange, row.size}));
    }
    auto out = nlohmann::json::array();
    for (auto& [key, level] : by_key) {
      auto& ex = level["exchanges"];
      // Stable, so makers of equal size stay in position order and the output is repeatable.
      std::stable_sort(ex.begin(), ex.end(),
                       [](const nlohmann::json& a, const nlohmann::json& b) { return a[1] > b[1]; });
      out.push_back(std::move(level));
    }
    if (descending) std::reverse(out.begin(), out.end());
    return out;
  };
  nlohmann::json j = {{"bids", levels(bids_, true)}, {"asks", levels(asks_, false)}, {"changes", changes_}};
  return j.dump();
}

// Having no path counts as success. The text is built first, so the book is not locked during file
// work.
bool FloodBook::write() const {
  if (path_.empty()) return true;
  const std::string text = json() + "\n";
  // The temporary file sits beside the target, which keeps the rename within one directory, where
  // it replaces the old file in one step.
  std::string tmp = path_ + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close() comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(tmp.c_str(), path_.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace tarnwick::relay_sim
