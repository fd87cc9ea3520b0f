#pragma once
// Faults the simulator commits on purpose, one choice per service (the
// WebSocket relay, the LULD service, the QUIC relay), so a soak run can hold
// the real program against a feed that drops, refuses, goes quiet, sends
// garbage or storms. Also the book a flood leaves behind, written to a file
// so a run can compare it with what the page shows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tarnwick::relay_sim {

struct Fault {
  enum class Kind {
    None,
    Flap,     // serve normally, then close the connection some time after the subscribe
    Refuse,   // refuse every connection (WebSocket: HTTP 503; QUIC: closed after the handshake)
    Silent,   // accept and subscribe, then send nothing at all
    Garbage,  // the normal feed with undecodable payloads and broken framing mixed in at full rate
    Storm,    // the normal feed plus `rate` extra trades (LULD: band messages) per second
    // The market feeds only (WebSocket and QUIC relays):
    Pause,  // serve for kPauseAfter, send nothing at all for `silent_for`, then serve on
    Gap,    // the normal feed with `gaps` sequence numbers left out, one every kGapEvery
    Cross,  // the normal feed and, from kCrossAfter on, one bid above every ask
  };
  Kind kind = Kind::None;
  std::chrono::milliseconds close_after{0};    // Flap; zero: a random time of 1 to 2 s per connection
  double rate = 20000.0;                       // Storm
  std::chrono::milliseconds silent_for{8000};  // Pause
  std::uint32_t gaps = 3;                      // Gap
};

inline constexpr std::chrono::milliseconds kPauseAfter{2000};
inline constexpr std::chrono::milliseconds kGapEvery{500};
inline constexpr std::chrono::milliseconds kCrossAfter{1000};

// "none", "flap", "flap:SECONDS", "refuse", "silent", "garbage", "storm", "storm:PER_SECOND",
// "pause", "pause:SECONDS", "gap", "gap:COUNT", "cross".
Result<Fault> parse_fault(std::string_view text);
// The help text listing the forms above.
std::string fault_help();

// When a connection's pause or gaps fall, counted from its subscribe.
class FaultSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  FaultSchedule(const Fault& fault, Clock::time_point subscribed) : fault_(fault), start_(subscribed) {}
  // Pause: the feed sends nothing, not even a ping.
  bool silent(Clock::time_point now) const;
  // Gap: a sequence number is to be left out now; true once per gap.
  bool skip_due(Clock::time_point now);
  // Cross: the crossing bid is to be sent now; true once.
  bool cross_due(Clock::time_point now);

 private:
  Fault fault_;
  Clock::time_point start_;
  std::uint32_t skipped_ = 0;
  bool crossed_ = false;
};

// How long a flapping connection lives after its subscribe.
std::chrono::milliseconds flap_delay(const Fault& fault, std::mt19937_64& rng);

// Undecodable material at full rate: random bytes, and real envelopes cut short.
class Garbage {
 public:
  explicit Garbage(std::uint64_t seed);
  // One binary payload that no decoder accepts as an envelope.
  std::vector<std::uint8_t> payload();
  // The bytes of one QUIC stream that breaks the length framing: a length over
  // the limit, a prefix cut short, or a payload shorter than announced.
  std::string broken_stream();
  // Valid UTF-8 that is no message the LULD client knows (bad JSON, unknown types).
  std::string text();

 private:
  std::mt19937_64 rng_;
  std::uint64_t seq_ = 1;
};

// The book that a flood builds, kept as the client keeps it (one row per side
// and position), aggregated per price level and written as JSON:
//   {"bids":[{"price":P,"total_size":N,"exchanges":[["EX",size],…]},…],"asks":[…],"changes":N}
// bids highest first, asks lowest first, every level (a reader cuts to its depth).
class FloodBook {
 public:
  explicit FloodBook(std::string path) : path_(std::move(path)) {}
  // The next depth change of a mixed flood (inserts, updates and deletes over
  // 40 rows a side, 20 price levels a side), applied to this book and encoded.
  std::vector<std::uint8_t> next(std::uint64_t seq, std::string_view symbol, std::mt19937_64& rng);
  std::string json() const;
  // Writes the JSON to the path (a new file renamed over it, so a reader
  // never sees half of it); false on failure.
  bool write() const;
  const std::string& path() const { return path_; }

 private:
  struct Row {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
  };
  mutable std::mutex mutex_;
  std::string path_;
  std::map<std::int32_t, Row> bids_, asks_;
  std::uint64_t changes_ = 0;
};

}  // namespace tarnwick::relay_sim
