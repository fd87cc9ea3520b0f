// A relay stream's length-prefixed message, read in the pieces a QUIC stream
// delivers (the QUIC client tests run the same reader over a real connection).

#include "stream_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tarnwick::StreamFrame;

// Plays the part of a stream for StreamFrame: framed builds a message with a four-byte length,
// high byte first, and feed copies it into the space the frame offers, committing after each
// piece. The length is passed apart from the body so that the two can disagree. The test runs each
// message in several piece sizes and expects the same result from all of them.
std::vector<std::uint8_t> framed(std::uint32_t length, const std::string& body) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// Feeds `bytes` in pieces of at most `piece` bytes, as reads would; how many were taken.
std::size_t feed(StreamFrame& frame, const std::vector<std::uint8_t>& bytes, std::size_t piece) {
  std::size_t taken = 0;
  while (taken < bytes.size() && frame.state() == StreamFrame::State::NeedMore) {
    const auto space = frame.space();
    // The space offered is a limit as well: it ends with the prefix or the payload, which is why
    // bytes behind the frame are not taken even when a piece could hold them.
    const std::size_t n = std::min({space.size(), piece, bytes.size() - taken});
    std::memcpy(space.data(), bytes.data() + taken, n);
    // The commit moves the frame on, so space and state must be asked again before the next copy.
    frame.commit(n);
    taken += n;
  }
  return taken;
}

TEST(StreamFrame, EndsAsTheWholeStreamSaysInAnyPieces) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t limit;
    StreamFrame::State state;
    std::size_t taken;
    std::string payload;
  } cases[] = {
      {"complete", framed(5, "hello"), 100, StreamFrame::State::Complete, 9, "hello"},
      {"bytes after the frame stay unread", framed(2, "hi and more"), 100, StreamFrame::State::Complete, 6, "hi"},
      {"empty payload", framed(0, ""), 100, StreamFrame::State::Complete, 4, ""},
      {"at the limit", framed(3, "abc"), 3, StreamFrame::State::Complete, 7, "abc"},
      {"over the limit: only the prefix read", framed(4, "abcd"), 3, StreamFrame::State::TooLarge, 4, ""},
      {"largest length", framed(0xffffffff, "x"), 1'000'000, StreamFrame::State::TooLarge, 4, ""},
      {"payload cut short", framed(10, "short"), 100, StreamFrame::State::NeedMore, 9, ""},
      {"prefix cut short", {0, 0, 1}, 100, StreamFrame::State::NeedMore, 3, ""},
  };
  for (const auto& c : cases) {
    // Pieces of 3 split the four-byte prefix into 3 and 1, single bytes split everything, and 1000
    // exceeds each message.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      StreamFrame frame(c.limit);
      EXPECT_EQ(feed(frame, c.bytes, piece), c.taken) << c.name << ", pieces of " << piece;
      EXPECT_EQ(frame.state(), c.state) << c.name << ", pieces of " << piece;
      // Space is offered exactly while more is needed. An empty one in that state would keep feed
      // looping forever.
      EXPECT_TRUE(frame.space().empty() == (c.state != StreamFrame::State::NeedMore)) << c.name;
      if (c.state == StreamFrame::State::Complete) {
        const auto p = frame.payload();
        EXPECT_EQ(std::string(p.begin(), p.end()), c.payload) << c.name << ", pieces of " << piece;
      }
      // The length is known once the whole prefix is in; the case with three bytes is left out.
      if (c.taken >= 4) {
        const auto& b = c.bytes;
        // The first byte is widened before the shift, since 0xff shifted by 24 does not fit a
        // signed int.
        EXPECT_EQ(frame.length(), (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) << c.name;
      }
    }
  }
}

}  // namespace
