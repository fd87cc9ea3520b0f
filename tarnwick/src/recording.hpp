#pragma once
// The recording file: every payload a relay connection received, with when
// and where it came from, so that a session can be replayed to the program
// as the relay sent it.
//
// Layout, all integers little-endian:
//   header   "TWREC\r\n\x1a" (8 bytes), u16 version (1),
//            u16 length + symbol (UTF-8), i64 start time (ns since the Unix epoch, UTC),
//            u16 length + the recording program's version (UTF-8)
//   records  u32 length of what follows, then
//            i64 arrival (ns of a monotonic clock; only differences count),
//            u8 source (0 relay, 1 LULD), u8 transport (0 WebSocket, 1 QUIC),
//            u8 kind (0 binary, 1 text), then the payload
// A file ends after its last whole record; a record cut short (a program
// that stopped mid-write) reads as an error after the records before it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tarnwick {

inline constexpr std::uint16_t kRecordingVersion = 1;
// Larger than any payload a client accepts (16 MB), so a real record always fits.
inline constexpr std::uint32_t kMaxRecordBytes = 32 * 1024 * 1024;

struct RecordingHeader {
  std::string symbol;
  std::int64_t start_unix_ns = 0;
  std::string program_version;

  bool operator==(const RecordingHeader&) const = default;
};

enum class RecordSource : std::uint8_t { Relay = 0, Luld = 1 };
enum class RecordTransport : std::uint8_t { WebSocket = 0, Quic = 1 };
enum class RecordKind : std::uint8_t { Binary = 0, Text = 1 };

// One record; the payload is a view into the bytes it was read from.
struct Record {
  std::int64_t arrival_ns = 0;
  RecordSource source = RecordSource::Relay;
  RecordTransport transport = RecordTransport::WebSocket;
  RecordKind kind = RecordKind::Binary;
  std::span<const std::uint8_t> payload;
};

// Appends the header's bytes to `out`.
void append_recording_header(std::vector<std::uint8_t>& out, const RecordingHeader& header);
// Appends one record's bytes to `out`; a payload over the limit is the caller's fault (checked).
void append_record(std::vector<std::uint8_t>& out, const Record& record);

// Reads a recording held in memory: the header first, then record by record.
class RecordingReader {
 public:
  explicit RecordingReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The header, or why the bytes are no recording of a version this reader knows.
  Result<RecordingHeader> header();
  // The next record, nothing at the end, or the error of a record cut short
  // or malformed; after an error every call gives it again. Call header() first.
  Result<std::optional<Record>> next();
  // Where the next record starts.
  std::size_t offset() const { return at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool header_read_ = false;
  std::optional<std::string> error_;
};

}  // namespace tarnwick
