// A relay-opened QUIC stream arriving in arbitrary pieces: the frame reader
// must end as reading the whole stream at once says (complete with the same
// payload, too large, or still waiting), never read past the frame's end and
// never allocate for a length over its limit.
//
// Input: one byte choosing the limit, one seeding the piece sizes, then the
// stream's bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "l2_types.hpp"
#include "stream_frame.hpp"

namespace {

constexpr std::uint32_t kLimit = 1'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnwick::StreamFrame;
  if (size < 2) return 0;
  // A small limit reaches the too-large path with short inputs.
  const std::uint32_t limit = data[0] & 0x80 ? kLimit : data[0];
  std::uint32_t pieces = data[1] | 0x100u;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  StreamFrame frame(limit);
  std::size_t offset = 0;
  while (offset < stream.size() && frame.state() == StreamFrame::State::NeedMore) {
    pieces = pieces * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(1 + (pieces >> 16) % 9, stream.size() - offset);
    std::size_t used = 0;
    // As a stream read: as many bytes as both the piece and the space hold.
    while (used < piece && frame.state() == StreamFrame::State::NeedMore) {
      const auto space = frame.space();
      if (space.empty()) __builtin_trap();
      const std::size_t n = std::min(space.size(), piece - used);
      std::memcpy(space.data(), stream.data() + offset + used, n);
      frame.commit(n);
      used += n;
    }
    offset += used;
  }

  if (stream.size() < 4) {
    if (frame.state() != StreamFrame::State::NeedMore || offset != stream.size()) __builtin_trap();
    return 0;
  }
  const std::uint32_t length = (std::uint32_t{stream[0]} << 24) | (std::uint32_t{stream[1]} << 16) |
                               (std::uint32_t{stream[2]} << 8) | std::uint32_t{stream[3]};
  if (length > limit) {
    if (frame.state() != StreamFrame::State::TooLarge || frame.length() != length || offset != 4) __builtin_trap();
    return 0;
  }
  if (stream.size() - 4 < length) {
    if (frame.state() != StreamFrame::State::NeedMore || offset != stream.size()) __builtin_trap();
    return 0;
  }
  const auto payload = frame.payload();
  if (frame.state() != StreamFrame::State::Complete || offset != 4 + std::size_t{length} || payload.size() != length ||
      !std::equal(payload.begin(), payload.end(), stream.begin() + 4))
    __builtin_trap();
  (void)tarnwick::decode_envelope(payload);
  return 0;
}
