/*
 * Loads recordings into memory, writes synthetic ones and works out when each record is due in a
 * replay. load_recording() reads a file and passes its bytes to parse_recording(), which indexes
 * the records by offset instead of copying their payloads. A ReplayClock is built from options
 * that check_replay_options() has accepted, and it measures every record from the same start, so
 * late sends do not add up.
 */
#include "replay.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "faults.hpp"
#include "relay_sim.hpp"

namespace tarnwick::relay_sim {

// A bad header is an error, but a bad record is not: indexing stops there, the reader's message
// goes into `cut`, and the records before it remain usable.
Result<Recording> parse_recording(std::vector<std::uint8_t> bytes) {
  Recording out;
  // Moved into place before the reader is made, so that payload pointers lie within out.bytes and
  // can be turned into offsets. Offsets, unlike pointers, also stay right when the Recording is
  // copied.
  out.bytes = std::move(bytes);
  RecordingReader reader(out.bytes);
  auto header = reader.header();
  if (!header) return Error{header.error()};
  out.header = std::move(header.value());
  for (;;) {
    auto record = reader.next();
    if (!record) {
      out.cut = record.error();
      break;
    }
    // A result without a record is the regular end of the recording.
    if (!record.value()) break;
    const Record& r = *record.value();
    out.records.push_back(Recording::Entry{r.arrival_ns, static_cast<std::size_t>(r.payload.data() - out.bytes.data()),
                                           static_cast<std::uint32_t>(r.payload.size()), r.source, r.transport,
                                           r.kind});
  }
  return out;
}

Result<Recording> load_recording(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read " + path};
  std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return Error{"cannot read " + path};
  auto parsed = parse_recording(std::move(bytes));
  // parse_recording() knows no path, so it is added here. A cut recording does not come this way;
  // the caller has to look at `cut`.
  if (!parsed) return Error{path + ": " + parsed.error()};
  return parsed;
}

// The seed matters only with a book, whose changes draw on the generator. Arrival times start from
// the current steady clock, so they differ from run to run even when the messages are the same.
Status write_flood_recording(const std::string& path, const RecordingHeader& header, std::uint64_t count,
                             std::uint64_t seed, FloodBook* book) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Error{"cannot write " + path};
  std::vector<std::uint8_t> chunk;
  append_recording_header(chunk, header);
  std::mt19937_64 rng(seed);
  const std::int64_t first =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  constexpr std::int64_t kApartNs = 100'000;
  for (std::uint64_t seq = 1; seq <= count; ++seq) {
    // Without a book, the fields follow from seq alone: 13 gives position 1, the ask side, price
    // 100.01 and size 500.
    const auto position = static_cast<std::int32_t>(seq % 12);
    // The same messages a flood sends.
    const auto message = book ? book->next(seq, header.symbol, rng)
                              : compact_depth_message(seq, header.symbol, position, 1, seq % 2 == 0,
                                                      100.0 + 0.01 * static_cast<double>(position),
                                                      100 * static_cast<std::int64_t>(1 + seq % 9));
    // Message 1 arrives at `first`, message 11 a millisecond later.
    const auto arrival = first + static_cast<std::int64_t>(seq - 1) * kApartNs;
    append_record(chunk, Record{arrival, RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, message});
    // Writing out at 1 MiB keeps memory use bounded however large the count.
    if (chunk.size() >= (1u << 20)) {
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  if (!chunk.empty())
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
  // Closing flushes what is still buffered, and stream errors persist, so the one check after it
  // covers the earlier writes too.
  out.close();
  if (!out) return Error{"cannot write " + path};
  return Ok{};
}

namespace {

// Arrival times come from a file and may be anything: sums and differences
// of them are held to the range of their type instead of overflowing.
std::int64_t saturated_sum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum can overflow only when both signs agree, so the sign of b tells which end was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturated_difference(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // A difference overflows only when the signs differ: a negative b means the result was too
  // large, a positive one too small.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

Status check_replay_options(const ReplayOptions& options) {
  const double speed = options.speed;
  // Stated as "not within the range" so that NaN, for which every comparison is false, is rejected
  // as well.
  if (speed != 0.0 && !(speed >= kMinReplaySpeed && speed <= kMaxReplaySpeed))
    return Error{fmt::format("--speed must be 0 (as fast as the client reads) or a number from {} to {}, not {}",
                             kMinReplaySpeed, kMaxReplaySpeed, speed)};
  const double from = options.from_seconds;
  if (!(from >= 0.0 && from <= kMaxReplayFromSeconds))
    return Error{fmt::format("--from must be a number of seconds from 0 to {}, not {}", kMaxReplayFromSeconds, from)};
  return Ok{};
}

// With no recording, or an empty one, the base stays 0. The largest accepted starting point, 1e9
// seconds, is 1e18 ns and fits the integer; adding it to the first arrival might not, hence the
// saturated sum.
ReplayClock::ReplayClock(const ReplayOptions& options, clock::time_point start) : start_(start), speed_(options.speed) {
  if (options.recording && !options.recording->records.empty())
    base_ns_ = saturated_sum(options.recording->records.front().arrival_ns, std::llround(options.from_seconds * 1e9));
}

ReplayClock::clock::time_point ReplayClock::due(const Recording::Entry& e) const {
  // Speed 0 makes everything due at once and must return before the division below. Records up to
  // the base are due at the start too.
  if (speed_ <= 0.0 || e.arrival_ns <= base_ns_) return start_;
  // At most about three years ahead, so that a long gap at a slow speed cannot overflow the clock.
  const double after_ns = std::min(static_cast<double>(saturated_difference(e.arrival_ns, base_ns_)) / speed_, 1e17);
  return start_ + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double, std::nano>(after_ns));
}

}  // namespace tarnwick::relay_sim
