#pragma once
// One message on a relay-opened QUIC stream: a 4-byte big-endian length, then
// that many bytes. The reader takes the stream's bytes in whatever pieces
// they arrive; its buffer for the payload is allocated only once the length
// has passed the limit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick {

class StreamFrame {
 public:
  enum class State { NeedMore, Complete, TooLarge };

  explicit StreamFrame(std::uint32_t max_payload) : max_payload_(max_payload) {}

  // Where the next bytes of the stream go: the rest of the prefix, then the
  // rest of the payload; empty once the frame is complete or too large.
  std::span<std::uint8_t> space();
  // Counts `n` bytes (at most space().size()) written at the start of space().
  void commit(std::size_t n);

  State state() const { return state_; }
  // The announced length, once the prefix is complete.
  std::uint32_t length() const { return length_; }
  // The payload, when Complete.
  std::span<const std::uint8_t> payload() const { return payload_; }

 private:
  std::uint32_t max_payload_;
  State state_ = State::NeedMore;
  std::array<std::uint8_t, 4> prefix_{};
  std::size_t prefix_got_ = 0;
  std::uint32_t length_ = 0;
  std::vector<std::uint8_t> payload_;
  std::size_t payload_got_ = 0;
};

}  // namespace tarnwick
