/*
 * Tests a MessagePack writer and reader, the writer against literal bytes and the reader against
 * both written and handmade input. Writer calls chain and append to one buffer; the general ones
 * choose the shortest form, while those named after a format force it, which lets the reader be
 * shown forms the general calls would avoid. The reader moves forward through its bytes: read
 * yields one value or one container header, and skip passes a whole value with everything nested
 * in it. When either cannot go on it returns false, and error() tells why.
 */
#include "msgpack.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarnwick::msgpack::Format;
using tarnwick::msgpack::Kind;
using tarnwick::msgpack::Reader;
using tarnwick::msgpack::ReadError;
using tarnwick::msgpack::Value;
using tarnwick::msgpack::Writer;
using Bytes = std::vector<std::uint8_t>;

TEST(MsgpackWriter, PicksTheSmallestEncoding) {
  struct Case {
    const char* what;
    Bytes got;
    Bytes want;
  };
  // The integer cases sit at the edges of the forms: 127 still fits in one byte while 128 needs a
  // marker and a byte, and -32 fits where -33 does not. Numbers follow their marker with the high
  // byte first, so 256 is 01 00 and -129 is ff 7f. A float keeps the width asked for, even when
  // 1.5 would be exact in the shorter one.
  const std::vector<Case> cases = {
      {"fixint 127", Writer().uint(127).take(), {0x7f}},
      {"uint8 128", Writer().uint(128).take(), {0xcc, 0x80}},
      {"uint16 256", Writer().uint(256).take(), {0xcd, 0x01, 0x00}},
      {"uint32 65536", Writer().uint(65536).take(), {0xce, 0x00, 0x01, 0x00, 0x00}},
      {"uint64 2^32", Writer().uint(1ull << 32).take(), {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"sint 5 as fixint", Writer().sint(5).take(), {0x05}},
      {"negative fixint -32", Writer().sint(-32).take(), {0xe0}},
      {"int8 -33", Writer().sint(-33).take(), {0xd0, 0xdf}},
      {"int16 -129", Writer().sint(-129).take(), {0xd1, 0xff, 0x7f}},
      {"int32 -32769", Writer().sint(-32769).take(), {0xd2, 0xff, 0xff, 0x7f, 0xff}},
      {"int64 min", Writer().sint(INT64_MIN).take(), {0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"float64 1.5", Writer().float64(1.5).take(), {0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
      {"float32 1.5", Writer().float32(1.5f).take(), {0xca, 0x3f, 0xc0, 0, 0}},
      {"fixstr", Writer().str("ab").take(), {0xa2, 'a', 'b'}},
      {"str8 at 32", Writer().str(std::string(32, 'x')).take(),
       [] {
         // A fixstr holds its length in five bits, at most 31, so 32 characters is the first
         // length that needs the 0xd9 marker and a length byte.
         Bytes b{0xd9, 32};
         b.insert(b.end(), 32, 'x');
         return b;
       }()},
      {"bin8", Writer().bin("a").take(), {0xc4, 0x01, 'a'}},
      {"fixarray 15", Writer().array(15).take(), {0x9f}},
      {"array16 16", Writer().array(16).take(), {0xdc, 0x00, 0x10}},
      {"fixmap 15", Writer().map(15).take(), {0x8f}},
      {"map16 16", Writer().map(16).take(), {0xde, 0x00, 0x10}},
      {"map32 forced", Writer().map32(1).take(), {0xdf, 0, 0, 0, 1}},
      {"fixext4", Writer().ext(-1, "abcd").take(), {0xd6, 0xff, 'a', 'b', 'c', 'd'}},
      {"ext8", Writer().ext(2, "abc").take(), {0xc7, 0x03, 0x02, 'a', 'b', 'c'}},
      {"nil true false", Writer().nil().boolean(true).boolean(false).take(), {0xc0, 0xc3, 0xc2}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(MsgpackReader, ReportsEachEncoding) {
  Writer w;
  // Calls named after a format keep it even where a shorter one would do, as with int8(5) or
  // str32("c"). Each call in these chains writes one entry, in the same order as the table below,
  // which is compared by index; a call added here needs its row there.
  w.fixint(3).fixint(-2).uint8(200).uint16(300).uint32(70000).uint64(UINT64_MAX);
  w.int8(5).int16(-300).int32(-70000).int64(INT64_MIN);
  w.float32(0.25f).float64(-2.5).nil().boolean(true);
  w.str("hi").str8("a").str16("b").str32("c").bin8("d").bin16("e").bin32("f");
  w.array(2).array16(0).array32(0).map(1).map16(0).map32(0).ext(7, "z").ext(1, "0123456789abcdef");
  struct Want {
    Format format;
    Kind kind;
  };
  const std::vector<Want> want = {
      {Format::PositiveFixint, Kind::Uint},
      {Format::NegativeFixint, Kind::Int},
      {Format::Uint8, Kind::Uint},
      {Format::Uint16, Kind::Uint},
      {Format::Uint32, Kind::Uint},
      {Format::Uint64, Kind::Uint},
      {Format::Int8, Kind::Int},
      {Format::Int16, Kind::Int},
      {Format::Int32, Kind::Int},
      {Format::Int64, Kind::Int},
      {Format::Float32, Kind::Float},
      {Format::Float64, Kind::Float},
      {Format::Nil, Kind::Nil},
      {Format::True, Kind::Bool},
      {Format::FixStr, Kind::Str},
      {Format::Str8, Kind::Str},
      {Format::Str16, Kind::Str},
      {Format::Str32, Kind::Str},
      {Format::Bin8, Kind::Bin},
      {Format::Bin16, Kind::Bin},
      {Format::Bin32, Kind::Bin},
      {Format::FixArray, Kind::Array},
      {Format::Array16, Kind::Array},
      {Format::Array32, Kind::Array},
      {Format::FixMap, Kind::Map},
      {Format::Map16, Kind::Map},
      {Format::Map32, Kind::Map},
      {Format::FixExt1, Kind::Ext},
      {Format::FixExt16, Kind::Ext},
  };
  // The array and map headers are read as headers only, so their (absent)
  // elements do not matter here: the fixarray of 2 is followed by two values.
  Reader r(w.bytes());
  std::vector<Value> got;
  // A failed read stops the test, since every later index would be compared with the wrong row.
  for (std::size_t i = 0; i < want.size(); ++i) {
    Value v;
    ASSERT_TRUE(r.read(v)) << i;
    EXPECT_EQ(v.format, want[i].format) << i;
    EXPECT_EQ(v.kind, want[i].kind) << i;
    EXPECT_EQ(tarnwick::msgpack::kind_of(v.format), v.kind) << i;
    got.push_back(v);
  }
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(got[0].uint, 3u);
  EXPECT_EQ(got[1].sint, -2);
  EXPECT_EQ(got[5].uint, UINT64_MAX);
  // The signed formats report through sint even when the number is positive; got[5] above needs
  // uint, as its value does not fit a signed 64-bit integer.
  EXPECT_EQ(got[6].sint, 5);
  EXPECT_EQ(got[7].sint, -300);
  EXPECT_EQ(got[9].sint, INT64_MIN);
  EXPECT_EQ(got[10].real, 0.25);
  EXPECT_EQ(got[11].real, -2.5);
  EXPECT_EQ(got[14].text(), "hi");
  EXPECT_EQ(got[21].count, 2u);
  EXPECT_EQ(got[27].ext_type, 7);
  // The length covers the payload alone, without the type byte.
  EXPECT_EQ(got[28].data().size(), 16u);
}

TEST(MsgpackReader, HugeOrTruncatedLengthsFailAtOnce) {
  // Each input promises more than it holds. An element takes at least one byte, so 2^32-1 of them
  // cannot fit in the 5 bytes left after the header. A map entry is two values, so 2^31 entries
  // make 2^32 values, a count that would wrap to 0 in 32 bits. Empty input is truncated too.
  const std::vector<Bytes> cases = {
      {0xdd, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00},  // 2^32-1 elements in 10 bytes
      {0xdf, 0x80, 0x00, 0x00, 0x00, 0x01},                          // 2^31 entries
      {0x81, 0x01},                                                  // one entry, half present
      {0xdb, 0xff, 0xff, 0xff, 0xff, 'a'},                           // str 32 of 4 GiB
      {0xc6, 0x00, 0x00, 0x00, 0x02, 'a'},
      {0xc9, 0x00, 0x00, 0x00, 0x01, 0x05},  // ext 32 missing its data
      {0xcb, 0x00},
      {0xd3},
      {0xda, 0x00},
      {},
  };
  for (const auto& bytes : cases) {
    Reader r(bytes);
    EXPECT_FALSE(r.skip(0));
    EXPECT_EQ(r.error(), ReadError::Truncated);
  }
  // MessagePack assigns no meaning to 0xc1, so this one byte, though nothing is cut off, must give
  // an error of its own.
  const Bytes marker{0xc1};
  Reader reserved(marker);
  EXPECT_FALSE(reserved.skip(0));
  EXPECT_EQ(reserved.error(), ReadError::Reserved);
}

TEST(MsgpackReader, SkipWalksNestedValuesWithinTheDepthLimit) {
  Writer w;
  // This is {"a": [nil, {1: []}, "x"], "b": ext}. If skip miscounted any nested part, the read
  // after it would not land on the 9.
  w.map(2).str("a").array(3).nil().map(1).uint(1).array(0).str("x").str("b").ext(1, "q");
  w.uint(9);  // the value after
  Reader r(w.bytes());
  ASSERT_TRUE(r.skip(0));
  Value v;
  ASSERT_TRUE(r.read(v));
  EXPECT_EQ(v.uint, 9u);

  // Containers at level 1023 pass, at 1024 fail, counting the enclosing ones.
  const auto nest = [](int levels) {
    Writer n;
    for (int i = 0; i < levels - 1; ++i) n.array(1);
    n.map(0);
    return n.take();
  };
  EXPECT_TRUE(Reader(nest(1023)).skip(0));
  // The bytes get a name because the reader is used over several statements, while a temporary
  // would be gone after the first.
  const auto too_deep = nest(1024);
  Reader deep(too_deep);
  EXPECT_FALSE(deep.skip(0));
  EXPECT_EQ(deep.error(), ReadError::TooDeep);
  // The argument is the number of containers already around the value: 1021 + 2 reaches level 1023
  // and passes, 1022 + 2 reaches 1024 and fails.
  EXPECT_TRUE(Reader(nest(1021)).skip(2));
  EXPECT_FALSE(Reader(nest(1022)).skip(2));
}

}  // namespace
