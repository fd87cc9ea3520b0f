// A recording file of any content: the reader never reads outside it, stops
// at the first damaged record for good, and every record it gives writes back
// to exactly the bytes it was read from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "recording.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  tarnwick::RecordingReader reader(bytes);
  const auto header = reader.header();
  if (!header) return 0;
  std::vector<std::uint8_t> again;
  tarnwick::append_recording_header(again, header.value());
  if (again.size() != reader.offset() || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  for (;;) {
    const std::size_t start = reader.offset();
    const auto record = reader.next();
    if (!record) {
      if (reader.next()) std::abort();  // the error stays
      return 0;
    }
    if (!record.value()) {
      if (start != size) std::abort();
      return 0;
    }
    again.clear();
    tarnwick::append_record(again, *record.value());
    if (again.size() != reader.offset() - start || std::memcmp(again.data(), data + start, again.size()) != 0)
      std::abort();
  }
}
