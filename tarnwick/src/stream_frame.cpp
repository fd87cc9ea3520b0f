/*
 * Reads one length-prefixed message without an extra copy: the caller writes stream bytes into
 * space(), reports them with commit(), and repeats until state() leaves NeedMore.
 */
#include "stream_frame.hpp"

namespace tarnwick {

std::span<std::uint8_t> StreamFrame::space() {
  if (state_ != State::NeedMore) return {};
  if (prefix_got_ < prefix_.size()) return std::span(prefix_).subspan(prefix_got_);
  return std::span(payload_).subspan(payload_got_);
}

void StreamFrame::commit(std::size_t n) {
  if (state_ != State::NeedMore || n == 0) return;
  if (prefix_got_ < prefix_.size()) {
    prefix_got_ += n;
    if (prefix_got_ < prefix_.size()) return;
    length_ = (std::uint32_t{prefix_[0]} << 24) | (std::uint32_t{prefix_[1]} << 16) | (std::uint32_t{prefix_[2]} << 8) |
              std::uint32_t{prefix_[3]};
    if (length_ > max_payload_) {
      state_ = State::TooLarge;
      return;
    }
    // A length of 0 leaves the payload empty, so the check below completes the frame at once.
    payload_.resize(length_);
  } else {
    payload_got_ += n;
  }
  if (payload_got_ == payload_.size()) state_ = State::Complete;
}

}  // namespace tarnwick
