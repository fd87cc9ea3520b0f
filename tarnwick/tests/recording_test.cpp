// The recording file: what is written reads back the same, and a file cut
// short or damaged gives its records up to the damage, then one error.

#include "recording.hpp"

#include <gtest/gtest.h>

namespace {

using tarnwick::Record;
using tarnwick::RecordingHeader;
using tarnwick::RecordingReader;
using tarnwick::RecordKind;
using tarnwick::RecordSource;
using tarnwick::RecordTransport;

// Builds one small recording in memory and reads it back whole, cut at each possible length, and
// with single bytes changed. The sample notes where the header and each record end, and the tests
// work out from those offsets what the reader must return and which byte its error must name.
// Reading has a fixed order: header first, then next until it gives an empty result or an error.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The start time has digits down to the nanosecond, so a loss of precision on the way through the
// file would show.
const RecordingHeader kHeader{"ABAT", 1'797'000'000'123'456'789, "0.1.0"};

// Offsets count from the start of the file. Each end is also the start of the following record.
struct Written {
  std::vector<std::uint8_t> bytes;
  std::size_t header_end = 0;
  std::vector<std::size_t> record_ends;
};

Written sample() {
  Written w;
  tarnwick::append_recording_header(w.bytes, kHeader);
  w.header_end = w.bytes.size();
  // Covers both sources, transports and kinds used here, a negative arrival time, which must keep
  // its sign, and an empty payload, the shortest record there can be.
  const Record records[] = {
      {1000, RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of("\x82\xa3seq\x01")},
      {-5, RecordSource::Luld, RecordTransport::WebSocket, RecordKind::Text, bytes_of(R"({"type":"luld"})")},
      {2000, RecordSource::Relay, RecordTransport::Quic, RecordKind::Binary, {}},
  };
  for (const auto& r : records) {
    tarnwick::append_record(w.bytes, r);
    w.record_ends.push_back(w.bytes.size());
  }
  return w;
}

std::string text(std::span<const std::uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

}  // namespace

TEST(Recording, ReadsBackWhatWasWritten) {
  const auto w = sample();
  RecordingReader reader(w.bytes);
  const auto header = reader.header();
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header.value(), kHeader);
  struct Expected {
    std::int64_t arrival;
    RecordSource source;
    RecordTransport transport;
    RecordKind kind;
    std::string payload;
  } expected[] = {
      {1000, RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, "\x82\xa3seq\x01"},
      {-5, RecordSource::Luld, RecordTransport::WebSocket, RecordKind::Text, R"({"type":"luld"})"},
      {2000, RecordSource::Relay, RecordTransport::Quic, RecordKind::Binary, ""},
  };
  for (const auto& e : expected) {
    const auto r = reader.next();
    // Two questions in one: whether the read succeeded, and whether it gave a record and not the
    // end.
    ASSERT_TRUE(r && r.value()) << (r ? "end" : r.error());
    EXPECT_EQ(r.value()->arrival_ns, e.arrival);
    EXPECT_EQ(r.value()->source, e.source);
    EXPECT_EQ(r.value()->transport, e.transport);
    EXPECT_EQ(r.value()->kind, e.kind);
    EXPECT_EQ(text(r.value()->payload), e.payload);
  }
  const auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end.value()) << "the end, once the records are read";
  // The reader has consumed the file to its last byte, with nothing left over.
  EXPECT_EQ(reader.offset(), w.bytes.size());
}

// Every cut: inside the header the file is refused; inside the records those
// before the cut come back, then the error, which stays.
TEST(Recording, ACutFileGivesItsWholeRecordsThenOneError) {
  const auto w = sample();
  for (std::size_t cut = 0; cut < w.bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    RecordingReader reader(std::span(w.bytes).first(cut));
    const auto header = reader.header();
    if (cut < w.header_end) {
      ASSERT_FALSE(header);
      EXPECT_TRUE(header.error() == "not a recording" || header.error() == "recording header cut short")
          << header.error();
      continue;
    }
    ASSERT_TRUE(header);
    // Counts the records that end at or before the cut. With a cut one byte after the header it is
    // 0, and the error must name the header's end as the start of the broken record.
    std::size_t whole = 0;
    while (whole < w.record_ends.size() && w.record_ends[whole] <= cut) ++whole;
    for (std::size_t i = 0; i < whole; ++i) ASSERT_TRUE(reader.next());
    const auto r = reader.next();
    const std::size_t start = whole == 0 ? w.header_end : w.record_ends[whole - 1];
    // Includes a cut right after the header: a recording without records is valid.
    if (cut == start) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r.value()) << "a cut between records is a clean end";
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "record cut short at byte " + std::to_string(start));
    EXPECT_FALSE(reader.next()) << "the error stays";
  }
}

TEST(Recording, RefusesWhatItCannotRead) {
  auto w = sample();
  // Each case changes one byte. The first record's length is 17: 8 bytes of arrival time, one each
  // for source, transport and kind, and 6 of payload. It is stored low byte first, so 3 in its
  // first byte gives 3, under the fixed 11, and 0x7f in its fourth gives 0x7f000011, which is
  // 2130706449. The source follows 4 + 8 bytes in, hence offset 12.
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    std::string error;
    bool in_header;
  } cases[] = {
      {"magic", 0, 'X', "not a recording", true},
      {"version", 8, 2, "recording version 2 is not supported (this program reads 1)", true},
      {"symbol not UTF-8", 12, 0xff, "recording header text is not UTF-8", true},
      {"length under the fixed part", w.header_end, 3,
       "record length 3 out of range at byte " + std::to_string(w.header_end), false},
      {"length over the limit", w.header_end + 3, 0x7f,
       "record length 2130706449 out of range at byte " + std::to_string(w.header_end), false},
      {"unknown source", w.header_end + 12, 7,
       "record with an unknown source, transport or kind at byte " + std::to_string(w.header_end), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the damage does not add up.
    auto bytes = w.bytes;
    bytes[c.at] = c.value;
    RecordingReader reader(bytes);
    const auto header = reader.header();
    if (c.in_header) {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error(), c.error);
      continue;
    }
    ASSERT_TRUE(header) << header.error();
    const auto r = reader.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // An undamaged file, so the refusal comes from the skipped header alone.
  RecordingReader unread(w.bytes);
  EXPECT_FALSE(unread.next()) << "records only after the header";
}
