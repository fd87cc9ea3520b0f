#pragma once
// A small MessagePack pull reader and writer.
//
// The reader is a cursor over borrowed bytes: each read reports one value with
// its exact wire encoding (the decoder's rules depend on it, e.g. a uint 16
// key is not a field index) and never allocates. Containers are reported by
// their header only; the caller reads or skips their elements. Every count is
// checked against the bytes left before it is trusted, so a huge declared
// length in a short payload fails at once.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// ---- byte-level shortcuts ----
// The hot paths recognise the commonest encodings straight from the bytes,
// with word loads instead of byte-by-byte compares or a memcmp call.

static_assert(std::endian::native == std::endian::little, "the byte masks below assume little-endian loads");

[[gnu::always_inline]] inline std::uint64_t load64(const void* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
[[gnu::always_inline]] inline std::uint32_t load32(const void* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Keys and tags are short: compare them with a few word loads.
[[gnu::always_inline]] inline bool bytes_equal(std::span<const std::uint8_t> a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const auto* x = a.data();
  const auto* y = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      if (load64(x + i) != load64(y + i)) return false;
    }
    return load64(x + n - 8) == load64(y + n - 8);
  }
  if (n >= 4) return load32(x) == load32(y) && load32(x + n - 4) == load32(y + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != static_cast<std::uint8_t>(y[i])) return false;
  }
  return true;
}

// A short ASCII text as it looks on the wire in its one-byte-header form
// (fixstr), for recognising a known key or tag without decoding it.
struct FixStrBytes {
  std::uint8_t size = 0;             // header included
  std::uint64_t head = 0, tail = 0;  // first and last 8 bytes, or 4 when shorter than 8

  static consteval FixStrBytes of(std::string_view text) {
    std::uint8_t b[32] = {};
    const std::size_t n = text.size() + 1;
    b[0] = static_cast<std::uint8_t>(0xa0 | text.size());
    for (std::size_t i = 0; i < text.size(); ++i) b[i + 1] = static_cast<std::uint8_t>(text[i]);
    const std::size_t w = n >= 8 ? 8 : 4;
    FixStrBytes k;
    k.size = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < w; ++i) {
      k.head |= std::uint64_t{b[i]} << (8 * i);
      k.tail |= std::uint64_t{b[n - w + i]} << (8 * i);
    }
    return k;
  }

  // True when `bytes` start with this text.
  [[gnu::always_inline]] bool starts(std::span<const std::uint8_t> bytes) const noexcept {
    if (bytes.size() < size) return false;
    const auto* p = bytes.data();
    if (size >= 8) return load64(p) == head && load64(p + size - 8) == tail;
    return load32(p) == head && load32(p + size - 4) == tail;
  }
};

template <std::size_t N>
consteval std::array<FixStrBytes, N> fixstr_bytes(const std::array<std::string_view, N>& texts) {
  std::array<FixStrBytes, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = FixStrBytes::of(texts[i]);
  return out;
}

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

  // Shortcuts for the encodings relay messages are made of. Each reads the
  // next value only when it has that encoding (and, for the word loads, enough
  // bytes follow); otherwise it reads nothing and returns false, and the
  // caller takes the general path through read().

  // A fixstr of at most 8 ASCII bytes, with at least 9 bytes left.
  [[gnu::always_inline]] bool short_ascii(std::string_view& out) noexcept {
    const std::size_t left = remaining();
    if (left >= 9 && (pos_[0] & 0xe0) == 0xa0) {
      const std::size_t n = pos_[0] & 0x1fu;
      if (n <= 8) {
        const std::uint64_t used = n == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
        if ((load64(pos_ + 1) & used & 0x8080808080808080ull) == 0) {
          out = {reinterpret_cast<const char*>(pos_ + 1), n};
          pos_ += n + 1;
          return true;
        }
      }
    }
    return false;
  }
  [[gnu::always_inline]] bool float64(double& out) noexcept {
    if (remaining() >= 9 && pos_[0] == 0xcb) {
      out = std::bit_cast<double>(__builtin_bswap64(load64(pos_ + 1)));
      pos_ += 9;
      return true;
    }
    return false;
  }
  [[gnu::always_inline]] bool positive_fixint(std::uint8_t& out) noexcept {
    if (pos_ != end_ && pos_[0] <= 0x7f) {
      out = pos_[0];
      ++pos_;
      return true;
    }
    return false;
  }
  [[gnu::always_inline]] bool uint16(std::uint16_t& out) noexcept {
    if (remaining() >= 3 && pos_[0] == 0xcd) {
      out = static_cast<std::uint16_t>((pos_[1] << 8) | pos_[2]);
      pos_ += 3;
      return true;
    }
    return false;
  }
  [[gnu::always_inline]] bool uint32(std::uint32_t& out) noexcept {
    if (remaining() >= 5 && pos_[0] == 0xce) {
      out = __builtin_bswap32(load32(pos_ + 1));
      pos_ += 5;
      return true;
    }
    return false;
  }
  // Steps over `text` when the next value is that fixstr.
  [[gnu::always_inline]] bool take(const FixStrBytes& text) noexcept {
    if (!text.starts({pos_, end_})) return false;
    pos_ += text.size;
    return true;
  }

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
