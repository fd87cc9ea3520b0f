/*
 * Turns recording headers and records into little-endian bytes and back. The append functions grow
 * a caller's vector, while RecordingReader walks a span through the bounds-checked Cursor.
 * header() has to succeed first, since it sets the offset from which next() goes on. Each read
 * moves that offset only once the whole item has passed its checks, so offset() still points at
 * the start of a bad record.
 */
#include "recording.hpp"

#include <cstring>
#include <stdexcept>

#include "utf8.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kMagic{"TWREC\r\n\x1a", 8};
// A record's length counts these 11 bytes and the payload but not its own 4 bytes, so an empty
// payload gives length 11.
constexpr std::size_t kRecordFixed = 8 + 3;  // arrival, source, transport, kind

template <class T>
void put_at(std::uint8_t* at, T value) {
  // Shifting makes the stored order independent of the host's: a 16-bit 0x0102 becomes 02 01. A
  // negative value is sign-extended by the cast, and its low bytes are its two's complement form.
  for (std::size_t i = 0; i < sizeof(T); ++i)
    at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  put_at(out.data() + at, value);
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  // A larger size would be truncated by the 16-bit length. The throw comes before this text is
  // added, but earlier header fields are already in `out`.
  if (text.size() > 0xffff) throw std::length_error("recording header text over 65535 bytes");
  put(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Reads from a span, failing once past its end.
class Cursor {
 public:
  Cursor(std::span<const std::uint8_t> bytes, std::size_t at) : bytes_(bytes), at_(at) {}

  template <class T>
  std::optional<T> get() {
    // at_ never passes the end, so this subtraction cannot wrap, whereas adding a huge size to at_
    // could.
    if (bytes_.size() - at_ < sizeof(T)) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
    at_ += sizeof(T);
    return static_cast<T>(v);
  }
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (bytes_.size() - at_ < n) return std::nullopt;
    auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }
  std::optional<std::string> text() {
    const auto n = get<std::uint16_t>();
    if (!n) return std::nullopt;
    const auto bytes = take(*n);
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  std::size_t at() const { return at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_;
};

}  // namespace

void append_recording_header(std::vector<std::uint8_t>& out, const RecordingHeader& header) {
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  put(out, kRecordingVersion);
  put_text(out, header.symbol);
  put(out, header.start_unix_ns);
  put_text(out, header.program_version);
}

void append_record(std::vector<std::uint8_t>& out, const Record& record) {
  // The largest payload is 33554432 - 11 = 33554421 bytes, so the length below always fits its 32
  // bits. Nothing has been appended when this throws.
  if (record.payload.size() > kMaxRecordBytes - kRecordFixed) throw std::length_error("record over the limit");
  // One resize for the whole record: the recorder appends one per relay message.
  const std::size_t start = out.size();
  // A 5-byte payload adds 4 + 11 + 5 = 20 bytes, and its length field says 16.
  out.resize(start + 4 + kRecordFixed + record.payload.size());
  std::uint8_t* at = out.data() + start;
  put_at(at, static_cast<std::uint32_t>(kRecordFixed + record.payload.size()));
  put_at(at + 4, record.arrival_ns);
  at[12] = static_cast<std::uint8_t>(record.source);
  at[13] = static_cast<std::uint8_t>(record.transport);
  at[14] = static_cast<std::uint8_t>(record.kind);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!record.payload.empty()) std::memcpy(at + 15, record.payload.data(), record.payload.size());
}

Result<RecordingHeader> RecordingReader::header() {
  Cursor c(bytes_, 0);
  const auto magic = c.take(kMagic.size());
  if (!magic || std::memcmp(magic->data(), kMagic.data(), kMagic.size()) != 0) return Error{"not a recording"};
  const auto version = c.get<std::uint16_t>();
  if (!version) return Error{"recording header cut short"};
  if (*version != kRecordingVersion)
    return Error{"recording version " + std::to_string(*version) + " is not supported (this program reads " +
                 std::to_string(kRecordingVersion) + ")"};
  RecordingHeader h;
  auto symbol = c.text();
  const auto start = c.get<std::int64_t>();
  // Read only when both earlier fields were there, so the one test of `program` covers all three.
  auto program = symbol && start ? c.text() : std::nullopt;
  if (!program) return Error{"recording header cut short"};
  if (utf8_error(*symbol) || utf8_error(*program)) return Error{"recording header text is not UTF-8"};
  h.symbol = std::move(*symbol);
  h.start_unix_ns = *start;
  h.program_version = std::move(*program);
  at_ = c.at();
  header_read_ = true;
  return h;
}

Result<std::optional<Record>> RecordingReader::next() {
  if (!header_read_) return Error{"the recording's header has not been read"};
  if (error_) return Error{*error_};
  // Only an offset exactly at the end is a clean finish; one to three leftover bytes fail below as
  // a record cut short.
  if (at_ == bytes_.size()) return std::optional<Record>();
  const std::size_t start = at_;
  // Keeps the error for later calls, with the offset of the record's length field, and leaves at_
  // where it was.
  const auto fail = [&](std::string why) -> Result<std::optional<Record>> {
    error_ = why + " at byte " + std::to_string(start);
    return Error{*error_};
  };
  Cursor c(bytes_, at_);
  const auto length = c.get<std::uint32_t>();
  if (!length) return fail("record cut short");
  // The lower bound guarantees the 11 fixed bytes, so the unchecked dereferences of `b` below
  // always hold a value.
  if (*length < kRecordFixed || *length > kMaxRecordBytes)
    return fail("record length " + std::to_string(*length) + " out of range");
  const auto body = c.take(*length);
  if (!body) return fail("record cut short");
  Cursor b(*body, 0);
  Record r;
  r.arrival_ns = *b.get<std::int64_t>();
  const auto source = *b.get<std::uint8_t>();
  const auto transport = *b.get<std::uint8_t>();
  const auto kind = *b.get<std::uint8_t>();
  if (source > 1 || transport > 1 || kind > 1) return fail("record with an unknown source, transport or kind");
  r.source = static_cast<RecordSource>(source);
  r.transport = static_cast<RecordTransport>(transport);
  r.kind = static_cast<RecordKind>(kind);
  // A view into the reader's bytes, not a copy: they must outlive the record.
  r.payload = body->subspan(kRecordFixed);
  at_ = c.at();
  return std::optional<Record>(r);
}

}  // namespace tarnwick
