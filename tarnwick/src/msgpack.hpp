#pragma once
// A small MessagePack pull reader and writer.
//
// The reader is a cursor over borrowed bytes: each read reports one value with
// its exact wire encoding (the decoder's rules depend on it, e.g. a uint 16
// key is not a field index) and never allocates. Containers are reported by
// their header only; the caller reads or skips their elements. Every count is
// checked against the bytes left before it is trusted, so a huge declared
// length in a short payload fails at once.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::msgpack {

// The wire encoding of one value, one per MessagePack format family member.
enum class Format : std::uint8_t {
  PositiveFixint,
  NegativeFixint,
  Nil,
  False,
  True,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Int8,
  Int16,
  Int32,
  Int64,
  Float32,
  Float64,
  FixStr,
  Str8,
  Str16,
  Str32,
  Bin8,
  Bin16,
  Bin32,
  FixArray,
  Array16,
  Array32,
  FixMap,
  Map16,
  Map32,
  FixExt1,
  FixExt2,
  FixExt4,
  FixExt8,
  FixExt16,
  Ext8,
  Ext16,
  Ext32,
};

enum class Kind : std::uint8_t { Nil, Bool, Uint, Int, Float, Str, Bin, Array, Map, Ext };

Kind kind_of(Format f) noexcept;

// Only the members that belong to `kind` are set by a read; the rest are left
// as they were (no zeroing: a Value is made for every token on the hot path).
struct Value {
  Format format;
  Kind kind;
  bool boolean;             // Kind::Bool
  std::int8_t ext_type;     // Kind::Ext
  std::uint32_t count;      // elements of an array, entries of a map
  std::uint64_t uint;       // Kind::Uint
  std::int64_t sint;        // Kind::Int: negative fixint and the int 8 … int 64 encodings
  double real;              // Kind::Float, float 32 widened
  const std::uint8_t* ptr;  // payload of str, bin and ext …
  std::size_t len;          // … and its length

  std::span<const std::uint8_t> data() const noexcept { return {ptr, len}; }
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(ptr), len}; }
};

enum class ReadError : std::uint8_t { None, Truncated, Reserved, TooDeep };

// Containers nested this deep (the outermost container is level 1) are rejected.
inline constexpr std::uint32_t kDepthLimit = 1024;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept
      : begin_(bytes.data()), pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // Reads the next value's header (and a scalar's whole value). False on error.
  // The one-byte forms that dominate relay messages are handled inline.
  bool read(Value& v) noexcept {
    if (pos_ != end_) [[likely]] {
      const std::uint8_t m = *pos_;
      if (m <= 0x7f) {
        ++pos_;
        v.format = Format::PositiveFixint;
        v.kind = Kind::Uint;
        v.uint = m;
        return true;
      }
      if ((m & 0xe0) == 0xa0) {
        const std::size_t n = m & 0x1fu;
        if (n < static_cast<std::size_t>(end_ - pos_)) {
          v.format = Format::FixStr;
          v.kind = Kind::Str;
          v.ptr = pos_ + 1;
          v.len = n;
          pos_ += n + 1;
          return true;
        }
      }
    }
    return read_slow(v);
  }

  // Skips one complete value. `enclosing` is the number of containers around
  // it; a container at level kDepthLimit or deeper fails with TooDeep.
  bool skip(std::uint32_t enclosing) noexcept;

  // The bytes not read yet, and a way past some of them: for callers that
  // recognise the commonest encodings straight from the bytes.
  std::span<const std::uint8_t> unread() const noexcept { return {pos_, end_}; }
  void advance(std::size_t n) noexcept { pos_ += n; }

  ReadError error() const noexcept { return error_; }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(pos_ - begin_); }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
  // Moves the cursor back to an offset obtained from offset().
  void seek(std::size_t offset) noexcept {
    pos_ = begin_ + offset;
    error_ = ReadError::None;
  }

 private:
  bool read_slow(Value& v) noexcept;
  bool fail(ReadError e) noexcept {
    error_ = e;
    return false;
  }

  const std::uint8_t* begin_;
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  ReadError error_ = ReadError::None;
};

// A writer into an owned, growing buffer. The plain methods choose the
// smallest encoding; the numbered ones force one (tests use them to build
// every encoding the reader must accept or reject).
class Writer {
 public:
  Writer& nil();
  Writer& boolean(bool b);
  Writer& uint(std::uint64_t u);
  Writer& sint(std::int64_t i);
  Writer& fixint(std::int8_t i);  // -32 … 127
  Writer& uint8(std::uint8_t u);
  Writer& uint16(std::uint16_t u);
  Writer& uint32(std::uint32_t u);
  Writer& uint64(std::uint64_t u);
  Writer& int8(std::int8_t i);
  Writer& int16(std::int16_t i);
  Writer& int32(std::int32_t i);
  Writer& int64(std::int64_t i);
  Writer& float32(float f);
  Writer& float64(double d);
  Writer& str(std::string_view s);
  Writer& str8(std::string_view s);
  Writer& str16(std::string_view s);
  Writer& str32(std::string_view s);
  Writer& bin(std::span<const std::uint8_t> b);
  Writer& bin(std::string_view b);
  Writer& bin8(std::string_view b);
  Writer& bin16(std::string_view b);
  Writer& bin32(std::string_view b);
  Writer& ext(std::int8_t type, std::string_view data);  // smallest ext/fixext form
  Writer& array(std::uint32_t n);
  Writer& array16(std::uint16_t n);
  Writer& array32(std::uint32_t n);
  Writer& map(std::uint32_t n);
  Writer& map16(std::uint16_t n);
  Writer& map32(std::uint32_t n);
  // Appends bytes as they are (e.g. a hand-made header or a truncated value).
  Writer& raw(std::span<const std::uint8_t> b);
  Writer& raw(std::initializer_list<std::uint8_t> b);

  const std::vector<std::uint8_t>& bytes() const noexcept { return buf_; }
  std::vector<std::uint8_t> take() noexcept { return std::move(buf_); }
  void clear() noexcept { buf_.clear(); }

 private:
  void put(std::uint8_t b) { buf_.push_back(b); }
  void put_be(std::uint64_t v, int bytes);
  void put_data(std::string_view s);

  std::vector<std::uint8_t> buf_;
};

}  // namespace tarnwick::msgpack
