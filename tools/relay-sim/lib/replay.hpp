#pragma once
// A recording loaded for replay: its bytes, its header and an index of its
// whole records, and the clock that says when each record is due on a
// replaying connection (the original pacing, scaled, from a starting point).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording.hpp"
#include "result.hpp"

namespace tarnwick::relay_sim {

struct Recording {
  // Where one record's payload lies in `bytes`, and what it is.
  struct Entry {
    std::int64_t arrival_ns = 0;
    std::size_t offset = 0;
    std::uint32_t size = 0;
    RecordSource source = RecordSource::Relay;
    RecordTransport transport = RecordTransport::WebSocket;
    RecordKind kind = RecordKind::Binary;
  };

  RecordingHeader header;
  std::vector<std::uint8_t> bytes;
  std::vector<Entry> records;  // the whole records, in file order
  // The reader's error when the file ends in a cut (or damaged) record;
  // `records` then holds those before it.
  std::optional<std::string> cut;

  std::span<const std::uint8_t> payload(const Entry& e) const { return std::span(bytes).subspan(e.offset, e.size); }
  std::string_view text(const Entry& e) const {
    return {reinterpret_cast<const char*>(bytes.data() + e.offset), e.size};
  }
};

// Indexes a recording held in memory; an error when the header is bad.
Result<Recording> parse_recording(std::vector<std::uint8_t> bytes);
// Reads and indexes a file; an error (naming the file) when it cannot be
// read or is no recording.
Result<Recording> load_recording(const std::string& path);

// Replay options: the recording (none: the synthetic market), its speed (0:
// as fast as the client reads) and where in it to start, in seconds after
// its first record. Records before the start go out at once.
struct ReplayOptions {
  std::shared_ptr<const Recording> recording;
  double speed = 1.0;
  double from_seconds = 0.0;
};

// The speeds and starting points that mean something: a thousand times
// slower than recorded to a million times faster, and up to some thirty
// years in (a recording spans at most its nanosecond clock's range).
inline constexpr double kMinReplaySpeed = 0.001;
inline constexpr double kMaxReplaySpeed = 1e6;
inline constexpr double kMaxReplayFromSeconds = 1e9;

// The options' error as the simulator's user reads it, naming the option
// ("--speed must be ..."), when the speed is neither 0 nor a finite number
// within the limits above, or the starting point is not a finite number of
// seconds within them.
Status check_replay_options(const ReplayOptions& options);

// When each record is due on one connection that started replaying at
// `start`: start + (arrival - base) / speed, where base is the first
// record's arrival plus the starting point; never before `start`, never
// more than about three years after it, whatever arrival times a file holds.
// The options are ones check_replay_options accepts.
class ReplayClock {
 public:
  using clock = std::chrono::steady_clock;
  ReplayClock(const ReplayOptions& options, clock::time_point start);
  clock::time_point due(const Recording::Entry& e) const;

 private:
  clock::time_point start_;
  double speed_;
  std::int64_t base_ns_ = 0;
};

class FloodBook;

// Writes a recording of `count` small depth messages (numbered from 1, as a
// flood sends them; mixed changes applied to `book` when one is given), as
// relay WebSocket records 100 µs apart, for benchmarks and tests.
Status write_flood_recording(const std::string& path, const RecordingHeader& header, std::uint64_t count,
                             std::uint64_t seed, FloodBook* book);

}  // namespace tarnwick::relay_sim
