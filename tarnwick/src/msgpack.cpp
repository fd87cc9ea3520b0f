/*
 * Decodes and encodes MessagePack values one at a time. On the reading side, read() settles the
 * commonest one-byte forms inline and leaves the rest to read_slow(), which dispatches on the
 * marker byte, checks that enough bytes remain and then moves the shared cursor; skip() is built
 * on read() and steps over whole nested values. On the writing side, each value is a marker, then
 * any length or number in big-endian order, then raw payload, all appended to one buffer.
 * Containers are headers only in both directions, so the caller must read or write the elements
 * that follow.
 */
#include "msgpack.hpp"

#include <bit>
#include <cstring>

namespace tarnwick::msgpack {

namespace {

// Copies with memcpy because p may be unaligned, then swaps on little-endian hosts; the bytes 01
// 02 load as 258. Signed types are swapped as unsigned and cast back, so the sign survives. The
// caller must have checked that sizeof(T) bytes are left.
template <class T>
T load_be(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(T) == 2) v = static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(v)));
    if constexpr (sizeof(T) == 4) v = static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(v)));
    if constexpr (sizeof(T) == 8) v = static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(v)));
  }
  return v;
}

}  // namespace

// Kind follows the encoding, not the sign of the number: a 5 written as int 8 is Kind::Int, while
// a 5 written as a positive fixint is Kind::Uint. The default covers the eight ext formats.
Kind kind_of(Format f) noexcept {
  switch (f) {
    case Format::PositiveFixint:
    case Format::Uint8:
    case Format::Uint16:
    case Format::Uint32:
    case Format::Uint64: return Kind::Uint;
    case Format::NegativeFixint:
    case Format::Int8:
    case Format::Int16:
    case Format::Int32:
    case Format::Int64: return Kind::Int;
    case Format::Nil: return Kind::Nil;
    case Format::False:
    case Format::True: return Kind::Bool;
    case Format::Float32:
    case Format::Float64: return Kind::Float;
    case Format::FixStr:
    case Format::Str8:
    case Format::Str16:
    case Format::Str32: return Kind::Str;
    case Format::Bin8:
    case Format::Bin16:
    case Format::Bin32: return Kind::Bin;
    case Format::FixArray:
    case Format::Array16:
    case Format::Array32: return Kind::Array;
    case Format::FixMap:
    case Format::Map16:
    case Format::Map32: return Kind::Map;
    default: return Kind::Ext;
  }
}

// Reads the marker, then whatever that marker calls for. On failure v may be partly filled and the
// cursor may already stand past the marker or length, so a caller that wants to retry must seek()
// back to an offset saved earlier.
bool Reader::read_slow(Value& v) noexcept {
  if (pos_ == end_) return fail(ReadError::Truncated);
  const std::uint8_t m = *pos_++;
  const auto left = [this] { return static_cast<std::size_t>(end_ - pos_); };

  // Payload of str/bin/ext: `n` bytes that must all be present.
  const auto take = [&](std::size_t n) {
    // Comparing lengths instead of forming pos_ + n keeps a huge n from producing a pointer past
    // the buffer. The resulting v.ptr borrows the reader's input and lives only as long as it
    // does.
    if (n > left()) return fail(ReadError::Truncated);
    v.ptr = pos_;
    v.len = n;
    pos_ += n;
    return true;
  };
  // Each element needs at least one byte, so a count beyond what is left is a
  // truncation; this keeps a 4-billion-element header in a tiny payload cheap.
  const auto container = [&](Format f, Kind k, std::uint32_t n) {
    v.format = f;
    v.kind = k;
    v.count = n;
    // Worked out in 64 bits, since doubling a map count near 2^32 would wrap in 32.
    const std::uint64_t min_bytes = k == Kind::Map ? 2ull * n : n;
    if (min_bytes > left()) return fail(ReadError::Truncated);
    return true;
  };
  // Guards the bytes of a number, length or type, and must run before any load_be or dereference
  // of pos_.
  const auto fixed = [&](std::size_t n) { return n <= left() ? true : fail(ReadError::Truncated); };

  if (m <= 0x7f) {
    v.format = Format::PositiveFixint;
    v.kind = Kind::Uint;
    v.uint = m;
    return true;
  }
  // The marker is itself the two's-complement value: 0xe0 is -32 and 0xff is -1.
  if (m >= 0xe0) {
    v.format = Format::NegativeFixint;
    v.kind = Kind::Int;
    v.sint = static_cast<std::int8_t>(m);
    return true;
  }
  // Only 0x80 to 0xdf is left here, and each upper bound relies on the tests above it. 0x93, for
  // instance, fails the map test, passes the array test and gives a count of 3.
  if (m <= 0x8f) return container(Format::FixMap, Kind::Map, m & 0x0fu);
  if (m <= 0x9f) return container(Format::FixArray, Kind::Array, m & 0x0fu);
  // read() has already taken every fixstr whose payload is complete, so one that arrives here ends
  // as Truncated in take().
  if (m <= 0xbf) {
    v.format = Format::FixStr;
    v.kind = Kind::Str;
    return take(m & 0x1fu);
  }

  switch (m) {
    case 0xc0:
      v.format = Format::Nil;
      v.kind = Kind::Nil;
      return true;
    // Steps back so that offset() points at the reserved byte itself.
    case 0xc1: --pos_; return fail(ReadError::Reserved);
    case 0xc2:
    case 0xc3:
      v.format = m == 0xc3 ? Format::True : Format::False;
      v.kind = Kind::Bool;
      v.boolean = m == 0xc3;
      return true;
    case 0xc4:
    case 0xd9:
      if (!fixed(1)) return false;
      v.format = m == 0xc4 ? Format::Bin8 : Format::Str8;
      v.kind = m == 0xc4 ? Kind::Bin : Kind::Str;
      // The length byte is consumed before take() runs, so take() measures only what follows it.
      return take(*pos_++);
    case 0xc5:
    case 0xda: {
      if (!fixed(2)) return false;
      v.format = m == 0xc5 ? Format::Bin16 : Format::Str16;
      v.kind = m == 0xc5 ? Kind::Bin : Kind::Str;
      const auto n = load_be<std::uint16_t>(pos_);
      pos_ += 2;
      return take(n);
    }
    case 0xc6:
    case 0xdb: {
      if (!fixed(4)) return false;
      v.format = m == 0xc6 ? Format::Bin32 : Format::Str32;
      v.kind = m == 0xc6 ? Kind::Bin : Kind::Str;
      const auto n = load_be<std::uint32_t>(pos_);
      pos_ += 4;
      return take(n);
    }
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      const int width = m == 0xc7 ? 1 : m == 0xc8 ? 2 : 4;
      // One check covers the length field and the type byte after it. The length counts the
      // payload alone: c7 03 05 announces three bytes of type 5.
      if (!fixed(static_cast<std::size_t>(width) + 1)) return false;
      const std::uint32_t n = width == 1   ? *pos_
                              : width == 2 ? load_be<std::uint16_t>(pos_)
                                           : load_be<std::uint32_t>(pos_);
      pos_ += width;
      v.format = m == 0xc7 ? Format::Ext8 : m == 0xc8 ? Format::Ext16 : Format::Ext32;
      v.kind = Kind::Ext;
      v.ext_type = static_cast<std::int8_t>(*pos_++);
      return take(n);
    }
    case 0xca:
      if (!fixed(4)) return false;
      v.format = Format::Float32;
      v.kind = Kind::Float;
      // The bits are reinterpreted as a float first; widening to double is then exact.
      v.real = std::bit_cast<float>(load_be<std::uint32_t>(pos_));
      pos_ += 4;
      return true;
    case 0xcb:
      if (!fixed(8)) return false;
      v.format = Format::Float64;
      v.kind = Kind::Float;
      v.real = std::bit_cast<double>(load_be<std::uint64_t>(pos_));
      pos_ += 8;
      return true;
    case 0xcc:
      if (!fixed(1)) return false;
      v.format = Format::Uint8;
      v.kind = Kind::Uint;
      v.uint = *pos_;
      pos_ += 1;
      return true;
    case 0xcd:
      if (!fixed(2)) return false;
      v.format = Format::Uint16;
      v.kind = Kind::Uint;
      v.uint = load_be<std::uint16_t>(pos_);
      pos_ += 2;
      return true;
    case 0xce:
      if (!fixed(4)) return false;
      v.format = Format::Uint32;
      v.kind = Kind::Uint;
      v.uint = load_be<std::uint32_t>(pos_);
      pos_ += 4;
      return true;
    case 0xcf:
      if (!fixed(8)) return false;
      v.format = Format::Uint64;
      v.kind = Kind::Uint;
      v.uint = load_be<std::uint64_t>(pos_);
      pos_ += 8;
      return true;
    case 0xd0:
      if (!fixed(1)) return false;
      v.format = Format::Int8;
      v.kind = Kind::Int;
      v.sint = static_cast<std::int8_t>(*pos_);
      pos_ += 1;
      return true;
    case 0xd1:
      if (!fixed(2)) return false;
      v.format = Format::Int16;
      v.kind = Kind::Int;
      // Loading as a signed 16-bit type makes the assignment to sint extend the sign: ff fe
      // becomes -2, not 65534.
      v.sint = load_be<std::int16_t>(pos_);
      pos_ += 2;
      return true;
    case 0xd2:
      if (!fixed(4)) return false;
      v.format = Format::Int32;
      v.kind = Kind::Int;
      v.sint = load_be<std::int32_t>(pos_);
      pos_ += 4;
      return true;
    case 0xd3:
      if (!fixed(8)) return false;
      v.format = Format::Int64;
      v.kind = Kind::Int;
      v.sint = load_be<std::int64_t>(pos_);
      pos_ += 8;
      return true;
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: {
      static constexpr Format formats[] = {Format::FixExt1, Format::FixExt2, Format::FixExt4, Format::FixExt8,
                                           Format::FixExt16};
      // The five markers are consecutive and their sizes double, so the index is also the shift:
      // 0xd6 gives 2, hence 1 << 2 = 4 bytes.
      const unsigned i = m - 0xd4u;
      if (!fixed(1)) return false;
      v.format = formats[i];
      v.kind = Kind::Ext;
      v.ext_type = static_cast<std::int8_t>(*pos_++);
      return take(std::size_t{1} << i);
    }
    case 0xdc: {
      if (!fixed(2)) return false;
      const auto n = load_be<std::uint16_t>(pos_);
      pos_ += 2;
      return container(Format::Array16, Kind::Array, n);
    }
    case 0xdd: {
      if (!fixed(4)) return false;
      const auto n = load_be<std::uint32_t>(pos_);
      pos_ += 4;
      return container(Format::Array32, Kind::Array, n);
    }
    case 0xde: {
      if (!fixed(2)) return false;
      const auto n = load_be<std::uint16_t>(pos_);
      pos_ += 2;
      return container(Format::Map16, Kind::Map, n);
    }
    default: {  // 0xdf
      if (!fixed(4)) return false;
      const auto n = load_be<std::uint32_t>(pos_);
      pos_ += 4;
      return container(Format::Map32, Kind::Map, n);
    }
  }
}

bool Reader::skip(std::uint32_t enclosing) noexcept {
  Value v;
  if (!read(v)) return false;
  if (v.kind != Kind::Array && v.kind != Kind::Map) return true;

  // Walks iteratively: `pending[d]` holds the values still to read in the
  // container d levels up, so hostile nesting costs no native stack.
  std::uint64_t pending[kDepthLimit];
  std::uint32_t depth = 0;  // containers opened by this skip and not yet finished
  std::uint64_t todo = 0;   // values left in the innermost open container
  for (;;) {
    if (v.kind == Kind::Array || v.kind == Kind::Map) {
      // enclosing + depth + 1 is the level of the container just read. Rejecting it here also
      // keeps depth within pending, so this test must precede the store.
      if (enclosing + depth + 1 >= kDepthLimit) return fail(ReadError::TooDeep);
      const std::uint64_t n = v.kind == Kind::Map ? 2ull * v.count : v.count;
      pending[depth++] = todo;
      todo = n;
    }
    // A loop, since one last element may finish several containers at once; an empty container
    // closes here without reading anything.
    while (todo == 0) {
      if (depth == 0) return true;
      todo = pending[--depth];
    }
    if (!read(v)) return false;
    // The child is counted off before its own contents are walked, so the count saved for the
    // parent already excludes it.
    --todo;
  }
}

// ---- Writer ----

void Writer::put_be(std::uint64_t v, int bytes) {
  // Emits the lowest `bytes` bytes, highest first, and drops any bits above them: 0x0102 with 2
  // gives 01 02.
  for (int i = bytes - 1; i >= 0; --i) put(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Adds no header, so the length must already be written. s must not point into buf_, because the
// insertion may reallocate it.
void Writer::put_data(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }

Writer& Writer::nil() {
  put(0xc0);
  return *this;
}
Writer& Writer::boolean(bool b) {
  put(b ? 0xc3 : 0xc2);
  return *this;
}

// Picks the shortest form at each boundary: 127 is the single byte 7f, 128 is cc 80, and 256 is cd
// 01 00.
Writer& Writer::uint(std::uint64_t u) {
  if (u <= 0x7f)
    put(static_cast<std::uint8_t>(u));
  else if (u <= 0xff)
    uint8(static_cast<std::uint8_t>(u));
  else if (u <= 0xffff)
    uint16(static_cast<std::uint16_t>(u));
  else if (u <= 0xffffffffu)
    uint32(static_cast<std::uint32_t>(u));
  else
    uint64(u);
  return *this;
}

// Values from zero up take the unsigned forms, so they read back as Kind::Uint. Below zero, -32
// still fits in one byte, e0, while -33 needs two, d0 df.
Writer& Writer::sint(std::int64_t i) {
  if (i >= 0) return uint(static_cast<std::uint64_t>(i));
  if (i >= -32)
    put(static_cast<std::uint8_t>(i));
  else if (i >= INT8_MIN)
    int8(static_cast<std::int8_t>(i));
  else if (i >= INT16_MIN)
    int16(static_cast<std::int16_t>(i));
  else if (i >= INT32_MIN)
    int32(static_cast<std::int32_t>(i));
  else
    int64(i);
  return *this;
}

// The value serves as its own marker and is not range-checked: below -32 the byte would be a
// different marker, as -33 is 0xdf, the map 32 header.
Writer& Writer::fixint(std::int8_t i) {
  put(static_cast<std::uint8_t>(i));
  return *this;
}
// Keeps the two-byte form even for small numbers: 5 goes out as cc 05 and reads back as
// Format::Uint8. The other fixed-width writers likewise never shorten.
Writer& Writer::uint8(std::uint8_t u) {
  put(0xcc);
  put(u);
  return *this;
}
Writer& Writer::uint16(std::uint16_t u) {
  put(0xcd);
  put_be(u, 2);
  return *this;
}
Writer& Writer::uint32(std::uint32_t u) {
  put(0xce);
  put_be(u, 4);
  return *this;
}
Writer& Writer::uint64(std::uint64_t u) {
  put(0xcf);
  put_be(u, 8);
  return *this;
}
Writer& Writer::int8(std::int8_t i) {
  put(0xd0);
  put(static_cast<std::uint8_t>(i));
  return *this;
}
// The cast keeps the two's-complement bits, so -2 is written as d1 ff fe.
Writer& Writer::int16(std::int16_t i) {
  put(0xd1);
  put_be(static_cast<std::uint16_t>(i), 2);
  return *this;
}
Writer& Writer::int32(std::int32_t i) {
  put(0xd2);
  put_be(static_cast<std::uint32_t>(i), 4);
  return *this;
}
Writer& Writer::int64(std::int64_t i) {
  put(0xd3);
  put_be(static_cast<std::uint64_t>(i), 8);
  return *this;
}
// Writes the bit pattern unchanged; 1.0f becomes ca 3f 80 00 00.
Writer& Writer::float32(float f) {
  put(0xca);
  put_be(std::bit_cast<std::uint32_t>(f), 4);
  return *this;
}
Writer& Writer::float64(double d) {
  put(0xcb);
  put_be(std::bit_cast<std::uint64_t>(d), 8);
  return *this;
}

// The size is in bytes, not characters, and a fixstr marker has five bits for it, hence the limit
// of 31: "abc" is a3 61 62 63.
Writer& Writer::str(std::string_view s) {
  if (s.size() <= 31) {
    put(static_cast<std::uint8_t>(0xa0 | s.size()));
    put_data(s);
    return *this;
  }
  if (s.size() <= 0xff) return str8(s);
  if (s.size() <= 0xffff) return str16(s);
  return str32(s);
}
// s may hold at most 255 bytes, since only the low byte of its size is written; the 16- and 32-bit
// forms have the matching limits.
Writer& Writer::str8(std::string_view s) {
  put(0xd9);
  put_be(s.size(), 1);
  put_data(s);
  return *this;
}
Writer& Writer::str16(std::string_view s) {
  put(0xda);
  put_be(s.size(), 2);
  put_data(s);
  return *this;
}
Writer& Writer::str32(std::string_view s) {
  put(0xdb);
  put_be(s.size(), 4);
  put_data(s);
  return *this;
}

Writer& Writer::bin(std::span<const std::uint8_t> b) {
  return bin(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
// Binary data has no one-byte header form, so even an empty payload starts with c4 00.
Writer& Writer::bin(std::string_view b) {
  if (b.size() <= 0xff) return bin8(b);
  if (b.size() <= 0xffff) return bin16(b);
  return bin32(b);
}
Writer& Writer::bin8(std::string_view b) {
  put(0xc4);
  put_be(b.size(), 1);
  put_data(b);
  return *this;
}
Writer& Writer::bin16(std::string_view b) {
  put(0xc5);
  put_be(b.size(), 2);
  put_data(b);
  return *this;
}
Writer& Writer::bin32(std::string_view b) {
  put(0xc6);
  put_be(b.size(), 4);
  put_data(b);
  return *this;
}

// Payloads of exactly 1, 2, 4, 8 or 16 bytes have markers that imply the length; other sizes, zero
// included, carry it before the type byte. With type 5, four bytes start d6 05 and three start c7
// 03 05.
Writer& Writer::ext(std::int8_t type, std::string_view data) {
  const auto t = static_cast<std::uint8_t>(type);
  switch (data.size()) {
    case 1: put(0xd4); break;
    case 2: put(0xd5); break;
    case 4: put(0xd6); break;
    case 8: put(0xd7); break;
    case 16: put(0xd8); break;
    default:
      if (data.size() <= 0xff) {
        put(0xc7);
        put_be(data.size(), 1);
      } else if (data.size() <= 0xffff) {
        put(0xc8);
        put_be(data.size(), 2);
      } else {
        put(0xc9);
        put_be(data.size(), 4);
      }
  }
  put(t);
  put_data(data);
  return *this;
}

// Writes the header only: exactly n values must follow, and nothing here counts them.
Writer& Writer::array(std::uint32_t n) {
  if (n <= 15) {
    put(static_cast<std::uint8_t>(0x90 | n));
    return *this;
  }
  if (n <= 0xffff) return array16(static_cast<std::uint16_t>(n));
  return array32(n);
}
Writer& Writer::array16(std::uint16_t n) {
  put(0xdc);
  put_be(n, 2);
  return *this;
}
Writer& Writer::array32(std::uint32_t n) {
  put(0xdd);
  put_be(n, 4);
  return *this;
}

// n counts entries, so 2n values must follow, each key before its value; three entries give the
// header 83.
Writer& Writer::map(std::uint32_t n) {
  if (n <= 15) {
    put(static_cast<std::uint8_t>(0x80 | n));
    return *this;
  }
  if (n <= 0xffff) return map16(static_cast<std::uint16_t>(n));
  return map32(n);
}
Writer& Writer::map16(std::uint16_t n) {
  put(0xde);
  put_be(n, 2);
  return *this;
}
Writer& Writer::map32(std::uint32_t n) {
  put(0xdf);
  put_be(n, 4);
  return *this;
}

// No header is added and nothing is validated, so the bytes must fit the surrounding structure if
// the output is to be readable.
Writer& Writer::raw(std::span<const std::uint8_t> b) {
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}
Writer& Writer::raw(std::initializer_list<std::uint8_t> b) {
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

}  // namespace tarnwick::msgpack
