/*
 * Builds MessagePack payloads by hand, decodes them into envelopes and compares the fields or the
 * exact error text. Most payloads start from one valid depth message, kept as a list of key and
 * value writers, which a test alters before encoding, so that each case differs from a good
 * message in a known way. Fixture files add bytes from another encoder, and round trips tie the
 * decoder to the encoder. Decoded texts point into their payload, so payloads whose fields are
 * read must stay alive. The last tests cover the step from messages to book updates and the JSON
 * control texts.
 */
#include "l2_types.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "book.hpp"
#include "msgpack.hpp"

namespace {

using tarnwick::decode_envelope;
using tarnwick::L2Envelope;
using tarnwick::msgpack::Writer;

// A map entry whose key and value are written by hand, so a test can use any
// encoding for either.
using Put = std::function<void(Writer&)>;
// Each of the two functions must write exactly one MessagePack value. The map header counts
// entries, so writing none or two would shift everything after it.
struct Entry {
  Put key;
  Put value;
};
using Entries = std::vector<Entry>;

// The key is captured by value, because the writer runs later, when the argument is gone.
Entry kv(std::string key, Put value) {
  return {[key](Writer& w) { w.str(key); }, std::move(value)};
}
Put str(std::string s) {
  return [s](Writer& w) { w.str(s); };
}
Put uint(std::uint64_t u) {
  return [u](Writer& w) { w.uint(u); };
}
Put sint(std::int64_t i) {
  return [i](Writer& w) { w.sint(i); };
}
Put f64(double d) {
  return [d](Writer& w) { w.float64(d); };
}
Put nil() {
  return [](Writer& w) { w.nil(); };
}

// The tag comes before the message fields and the exchange is last. Tests that need another order
// rearrange this list.
Entries depth_entries() {
  return {kv("seq", uint(1)),       kv("type", str("depth")), kv("symbol", str("AAPL")),
          kv("position", uint(2)),  kv("operation", uint(0)), kv("side", str("bid")),
          kv("price", f64(187.25)), kv("size", uint(300)),    kv("exchange", str("NSDQ"))};
}

// The entries with the first one under `key` replaced (or appended).
Entries with(Entries e, const std::string& key, Put value) {
  // Keys are functions and cannot be compared, so each is written to a scratch writer and its
  // bytes are compared. A key in another encoding, such as an index or bin, is therefore not
  // matched even if it means the same field.
  Writer probe;
  probe.str(key);
  for (auto& entry : e) {
    Writer k;
    entry.key(k);
    if (k.bytes() == probe.bytes()) {
      // The value is moved away here, so the loop must end at once; replacing in place keeps the
      // order of the entries.
      entry.value = std::move(value);
      return e;
    }
  }
  // A new entry goes last. Removing a field with without and adding it again here is how tests
  // move a field to the end of the payload.
  e.push_back(kv(key, std::move(value)));
  return e;
}

// Removes every entry under the key, where with changes just the first. Keys are again compared by
// their encoded bytes.
Entries without(Entries e, const std::string& key) {
  Writer probe;
  probe.str(key);
  std::erase_if(e, [&](const Entry& entry) {
    Writer k;
    entry.key(k);
    return k.bytes() == probe.bytes();
  });
  return e;
}

// The header counts the list as it stands, and duplicate keys are written like any others. That is
// what lets a test send a field twice in a well-formed map.
std::vector<std::uint8_t> encode(const Entries& entries) {
  Writer w;
  w.map(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    e.key(w);
    e.value(w);
  }
  return w.take();
}

// Decoded texts are views into their payload, so every payload decoded here
// is kept for the rest of the run.
L2Envelope decode_ok(std::vector<std::uint8_t> bytes) {
  // A deque leaves its elements in place as it grows, so views into earlier payloads stay valid
  // while more are added.
  static std::deque<std::vector<std::uint8_t>> kept;
  auto r = decode_envelope(kept.emplace_back(std::move(bytes)));
  EXPECT_TRUE(r.ok()) << r.error();
  // A failure has been recorded by now; returning an empty envelope lets the caller go on without
  // reading a value that is not there.
  return r.ok() ? std::move(r).value() : L2Envelope{};
}

// Binary mode keeps the bytes unaltered on platforms that translate line ends. A file that cannot
// be opened records a failure and gives an empty payload.
std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(TARNWICK_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names are matched by case, so Depth is unknown although depth is listed. The list follows the
// index order of the tags: depth is 0 and depth_status is 5.
constexpr const char* kUnknownDepth =
    "unknown variant `Depth`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, "
    "`snapshot`, `depth_status`";

// The error is compared in full, so rewording a decoder message means changing the cases here too.
struct RejectCase {
  const char* what;
  std::vector<std::uint8_t> payload;
  std::string error;
};

TEST(DecodeEnvelope, RejectsWithTheExpectedText) {
  // Everything but the bids is valid, so an error can only come from the list under test.
  const auto snapshot = [](Put bids) {
    return Entries{kv("seq", uint(1)), kv("type", str("snapshot")), kv("symbol", str("X")), kv("bids", std::move(bids)),
                   kv("asks", [](Writer& w) { w.array(0); })};
  };
  // Wraps one hand-written entry in a list, so a case can give it any shape.
  const auto one_entry = [](Put entry) {
    return [entry](Writer& w) {
      w.array(1);
      entry(w);
    };
  };
  // Each payload has one flaw unless its name says otherwise. Range errors sit just past the
  // limit: 2147483648 is one above the largest i32 and 9223372036854775808 one above the largest
  // i64. A snapshot entry sent as an array may have 4 or 5 elements, the exchange being optional:
  // 3 and 6 are refused for their length, while the array of 4 gets as far as its nil side.
  const std::vector<RejectCase> cases = {
      {"top-level array", Writer().array(2).uint(1).str("depth").take(),
       "invalid type: sequence, expected struct L2Envelope"},
      {"top-level string", Writer().str("x").take(), "invalid type: string \"x\", expected struct L2Envelope"},
      {"empty payload", {}, "unexpected end of input"},
      {"no seq", encode(without(depth_entries(), "seq")), "missing field `seq`"},
      {"seq twice",
       [] {
         auto e = depth_entries();
         // Appended directly, because with would replace the first seq instead of adding a second
         // one.
         e.push_back(kv("seq", uint(2)));
         return encode(e);
       }(),
       "duplicate field `seq`"},
      {"seq -1", encode(with(depth_entries(), "seq", sint(-1))), "invalid value: integer `-1`, expected u64"},
      {"seq float", encode(with(depth_entries(), "seq", f64(1.0))), "invalid type: floating point `1.0`, expected u64"},
      {"no type", encode(without(depth_entries(), "type")), "missing field `type`"},
      {"type twice",
       [] {
         auto e = depth_entries();
         e.push_back(kv("type", str("depth")));
         return encode(e);
       }(),
       "duplicate field `type`"},
      {"tag in wrong case", encode(with(depth_entries(), "type", str("Depth"))), kUnknownDepth},
      {"tag index 6", encode(with(depth_entries(), "type", uint(6))),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"tag as uint 16", encode(with(depth_entries(), "type", [](Writer& w) { w.uint16(0); })),
       "invalid type: integer `0`, expected variant identifier"},
      {"tag nil", encode(with(depth_entries(), "type", nil())),
       "invalid type: unit value, expected variant identifier"},
      {"no symbol", encode(without(depth_entries(), "symbol")), "missing field `symbol`"},
      {"no size", encode(without(depth_entries(), "size")), "missing field `size`"},
      {"exchange nil", encode(with(depth_entries(), "exchange", nil())), "invalid type: unit value, expected a string"},
      {"size 100.0", encode(with(depth_entries(), "size", f64(100.0))),
       "invalid type: floating point `100.0`, expected i64"},
      {"size above i64", encode(with(depth_entries(), "size", uint(9223372036854775808ull))),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"position 2^31", encode(with(depth_entries(), "position", uint(2147483648ull))),
       "invalid value: integer `2147483648`, expected i32"},
      {"position below i32", encode(with(depth_entries(), "position", sint(-2147483649ll))),
       "invalid value: integer `-2147483649`, expected i32"},
      {"operation float", encode(with(depth_entries(), "operation", f64(1.5))),
       "invalid type: floating point `1.5`, expected i32"},
      {"price text", encode(with(depth_entries(), "price", str("x"))), "invalid type: string \"x\", expected f64"},
      {"price bool", encode(with(depth_entries(), "price", [](Writer& w) { w.boolean(true); })),
       "invalid type: boolean `true`, expected f64"},
      {"symbol str not UTF-8", encode(with(depth_entries(), "symbol", str("A\xff"))),
       "invalid value: non-UTF-8 string, expected a string"},
      {"symbol bin not UTF-8", encode(with(depth_entries(), "symbol", [](Writer& w) { w.bin("\xc0\xaf"); })),
       "invalid type: byte array, expected a string"},
      {"symbol array", encode(with(depth_entries(), "symbol", [](Writer& w) { w.array(0); })),
       "invalid type: sequence, expected a string"},
      {"field twice",
       [] {
         auto e = depth_entries();
         e.push_back(kv("price", f64(1.0)));
         return encode(e);
       }(),
       "duplicate field `price`"},
      {"field by name and by index",
       [] {
         auto e = depth_entries();
         // Index 0 means symbol, so this key collides with the one given by name.
         e.push_back({[](Writer& w) { w.uint(0); }, str("MSFT")});
         return encode(e);
       }(),
       "duplicate field `symbol`"},
      {"key as uint 16",
       [] {
         auto e = depth_entries();
         // Keys are stricter than values: an index written as uint 16 is refused even though 1
         // would fit a single byte.
         e.push_back({[](Writer& w) { w.uint16(1); }, uint(1)});
         return encode(e);
       }(),
       "invalid type: integer `1`, expected field identifier"},
      {"bids not a list", encode(snapshot([](Writer& w) { w.map(0); })), "invalid type: map, expected a sequence"},
      {"entry of 3", encode(snapshot(one_entry([](Writer& w) { w.array(3).uint(1).str("bid").float64(1); }))),
       "invalid length 3, expected struct SnapshotEntry with 5 elements"},
      {"entry of 6",
       encode(snapshot(one_entry([](Writer& w) { w.array(6).uint(1).str("bid").float64(1).uint(1).str("X").nil(); }))),
       "invalid length 6, expected struct SnapshotEntry with 5 elements"},
      {"entry a string", encode(snapshot(one_entry(str("x")))),
       "invalid type: string \"x\", expected struct SnapshotEntry"},
      {"entry map without size", encode(snapshot(one_entry([](Writer& w) {
         // The exchange is missing as well, but the error names size because a missing exchange is
         // allowed.
         w.map(3).str("position").uint(0).str("side").str("bid").str("price").float64(1);
       }))),
       "missing field `size`"},
      {"entry array with nil side",
       encode(snapshot(one_entry([](Writer& w) { w.array(4).uint(0).nil().float64(1).uint(1); }))),
       "invalid type: unit value, expected a string"},
      {"reserved marker in an ignored value", encode(with(depth_entries(), "junk", [](Writer& w) { w.raw({0xc1}); })),
       "invalid MessagePack marker 0xc1"},
      // The stated order: a second "seq" is found before any field is read,
      // and a missing "seq" before a bad field.
      {"seq twice after a bad field",
       [] {
         auto e = with(depth_entries(), "price", str("x"));
         // The bad price stands earlier in the payload than this second seq, yet the duplicate is
         // what gets reported.
         e.push_back(kv("seq", uint(2)));
         return encode(e);
       }(),
       "duplicate field `seq`"},
      {"no seq and a bad field", encode(with(without(depth_entries(), "seq"), "price", str("x"))),
       "missing field `seq`"},
      {"declared 2^32-1 elements", fixture("huge_array.msgpack"), "unexpected end of input"},
      {"fixture: top-level array", fixture("array_envelope.msgpack"),
       "invalid type: sequence, expected struct L2Envelope"},
      {"fixture: size 100.0", fixture("size_float.msgpack"), "invalid type: floating point `100.0`, expected i64"},
  };
  for (const auto& c : cases) {
    const auto r = decode_envelope(c.payload);
    // Stops at the first payload that decodes, because there is no error text to read from a
    // success.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(DecodeEnvelope, DepthFieldsAndTheirAcceptedEncodings) {
  // Returns a copy, because the argument is often a temporary envelope. The texts in the copy stay
  // valid because decode_ok keeps the payload they point into.
  const auto depth = [](const L2Envelope& e) { return std::get<tarnwick::DepthMessage>(e.message); };

  auto e = decode_ok(encode(depth_entries()));
  EXPECT_EQ(e.seq, 1u);
  auto d = depth(e);
  EXPECT_EQ(d.symbol, "AAPL");
  EXPECT_EQ(d.position, 2);
  EXPECT_EQ(d.operation, 0);
  EXPECT_EQ(d.side, "bid");
  EXPECT_EQ(d.price, 187.25);
  EXPECT_EQ(d.size, 300);
  EXPECT_EQ(d.exchange, "NSDQ");

  // A missing exchange becomes an empty text, whereas an exchange sent as nil is an error.
  EXPECT_EQ(depth(decode_ok(encode(without(depth_entries(), "exchange")))).exchange, "");
  // Integers are accepted for a price and converted, though a floating-point value is refused for
  // an integer field.
  EXPECT_EQ(depth(decode_ok(encode(with(depth_entries(), "price", uint(5))))).price, 5.0);
  EXPECT_EQ(depth(decode_ok(encode(with(depth_entries(), "price", sint(-3))))).price, -3.0);
  // 0.5 is exact in both float widths, so widening it cannot spoil the comparison.
  EXPECT_EQ(depth(decode_ok(encode(with(depth_entries(), "price", [](Writer& w) { w.float32(0.5f); })))).price, 0.5);
  // The decoder checks that a position fits an i32 but not that it makes sense, so negative ones
  // get through to the caller.
  EXPECT_EQ(depth(decode_ok(encode(with(depth_entries(), "position", sint(-1))))).position, -1);
  EXPECT_EQ(depth(decode_ok(encode(with(depth_entries(), "position", sint(INT32_MIN))))).position, INT32_MIN);
  // The value decides, not the width it was sent in: 7 as uint 64 still fits an i32.
  EXPECT_EQ(depth(decode_ok(encode(with(depth_entries(), "position", [](Writer& w) { w.uint64(7); })))).position, 7);
  EXPECT_EQ(depth(decode_ok(encode(with(depth_entries(), "size", sint(INT64_MIN))))).size, INT64_MIN);
  EXPECT_EQ(depth(decode_ok(encode(with(depth_entries(), "size", [](Writer& w) { w.int8(5); })))).size, 5);
  // bin holding UTF-8 is text, in values and in keys.
  EXPECT_EQ(depth(decode_ok(encode(with(depth_entries(), "symbol", [](Writer& w) { w.bin("MSFT"); })))).symbol, "MSFT");

  EXPECT_EQ(decode_ok(encode(with(depth_entries(), "seq", uint(0)))).seq, 0u);
  EXPECT_EQ(decode_ok(encode(with(depth_entries(), "seq", uint(UINT64_MAX)))).seq, UINT64_MAX);
  // A signed encoding is fine for seq as long as the number is not negative; 9 passes here, while
  // -1 is refused.
  EXPECT_EQ(decode_ok(encode(with(depth_entries(), "seq", [](Writer& w) { w.int16(9); }))).seq, 9u);
}

// Short texts and small integers are read straight from the bytes when they
// have their commonest encodings; the answers must not depend on that, nor on
// where in the payload the value sits (the last value has few bytes after it).
TEST(DecodeEnvelope, CommonEncodingsAtEveryLengthAndPlace) {
  const auto depth = [](const L2Envelope& e) { return std::get<tarnwick::DepthMessage>(e.message); };
  for (std::size_t n = 0; n <= 10; ++n) {
    std::vector<std::string> valid = {std::string(n, 'a')};
    // The last letter takes two bytes, so n - 2 letters before it keep the text at n bytes: for n
    // = 5 it is three letters and the pair.
    if (n >= 2) valid.push_back(std::string(n - 2, 'a') + "\xc3\xa9");  // ends in "é"
    for (const auto& text : valid) {
      EXPECT_EQ(depth(decode_ok(encode(with(depth_entries(), "symbol", str(text))))).symbol, text) << n;
      EXPECT_EQ(depth(decode_ok(encode(with(depth_entries(), "exchange", str(text))))).exchange, text) << n;
    }
    // The byte 0xff never occurs in UTF-8. Putting it at each position in turn shows that no byte
    // of a short text goes unchecked; an empty text has no position to spoil.
    for (std::size_t bad = 0; bad < n; ++bad) {
      std::string text(n, 'a');
      text[bad] = '\xff';
      for (const char* field : {"symbol", "exchange"}) {
        const auto r = decode_envelope(encode(with(depth_entries(), field, str(text))));
        ASSERT_FALSE(r.ok()) << field << " " << n << " " << bad;
        EXPECT_EQ(r.error(), "invalid value: non-UTF-8 string, expected a string");
      }
    }
  }
  // Pairs on both sides of each step in the MessagePack integer widths: 127 fits the one-byte form
  // and 128 does not, 255 is the last for uint 8, 65535 for uint 16 and 4294967295 for uint 32.
  for (const std::uint64_t u :
       {0ull, 127ull, 128ull, 255ull, 256ull, 65535ull, 65536ull, 4294967295ull, 4294967296ull}) {
    EXPECT_EQ(decode_ok(encode(with(depth_entries(), "seq", uint(u)))).seq, u);
    EXPECT_EQ(depth(decode_ok(encode(with(depth_entries(), "size", uint(u))))).size, static_cast<std::int64_t>(u));
    // Last in the map: nothing follows the value.
    EXPECT_EQ(depth(decode_ok(encode(with(without(depth_entries(), "size"), "size", uint(u))))).size,
              static_cast<std::int64_t>(u));
  }
  // The eight bytes of the number end exactly where the payload ends, so reading any further would
  // leave the buffer.
  EXPECT_EQ(depth(decode_ok(encode(with(without(depth_entries(), "price"), "price", f64(-0.25))))).price, -0.25);
}

TEST(DecodeEnvelope, TagByNameOrIndex) {
  struct Case {
    Put tag;
    std::size_t index;
  };
  // Index 0 in three integer encodings and the name in two text encodings must all select the same
  // variant. The uint 16 form is missing because the decoder refuses it for a tag.
  const std::vector<Case> cases = {
      {[](Writer& w) { w.fixint(0); }, 0},      {[](Writer& w) { w.uint8(0); }, 0},
      {[](Writer& w) { w.uint64(0); }, 0},      {[](Writer& w) { w.bin("depth"); }, 0},
      {[](Writer& w) { w.str16("depth"); }, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_ok(encode(with(depth_entries(), "type", c.tag))).message.index(), c.index);
  }
  // Every variant by index, fields by position (0 is "symbol").
  const auto by_index = [](std::uint64_t tag, Entries fields) {
    // Keeps seq and type as names, since the numbers count the fields of the chosen message and do
    // not cover these two.
    Entries e{kv("seq", uint(1)), kv("type", uint(tag))};
    e.insert(e.end(), fields.begin(), fields.end());
    return decode_ok(encode(e));
  };
  const auto at = [](std::uint64_t i, Put v) { return Entry{[i](Writer& w) { w.uint(i); }, v}; };
  // The fields of a trade are numbered 0 to 4, so key 5 is unknown and its value is skipped, even
  // though it holds a text.
  auto trade =
      std::get<tarnwick::TradeMessage>(by_index(1, {at(0, str("SPY")), at(1, str("09:30")), at(2, f64(1.5)),
                                                    at(3, uint(10)), at(4, str("ARCA")), at(5, str("ignored"))})
                                           .message);
  EXPECT_EQ(trade.time, "09:30");
  EXPECT_EQ(trade.exchange, "ARCA");
  auto rt =
      std::get<tarnwick::RtVolumeMessage>(by_index(2, {at(0, str("SPY")), at(1, uint(1000)), at(2, f64(2.5))}).message);
  // The volume was sent as the integer 1000 and is read as a floating-point number.
  EXPECT_EQ(rt.total_volume, 1000.0);
  EXPECT_EQ(rt.vwap, 2.5);
  auto info = std::get<tarnwick::ContractInfoMessage>(
      by_index(3, {at(0, str("S")), at(1, str("Long")), at(2, str("Ind")), at(3, str("Cat"))}).message);
  EXPECT_EQ(info.category, "Cat");
  auto snap = std::get<tarnwick::SnapshotMessage>(
      by_index(4, {at(0, str("S")), at(1, [](Writer& w) { w.array(0); }), at(2, [](Writer& w) { w.array(0); })})
          .message);
  EXPECT_TRUE(snap.bids.empty());
  EXPECT_TRUE(snap.asks.empty());
  // Two empty lists are a valid snapshot and give no updates.
  EXPECT_TRUE(tarnwick::snapshot_updates(snap).empty());
  auto status = std::get<tarnwick::DepthStatusMessage>(by_index(5, {at(0, str("S")), at(1, str("feed ok"))}).message);
  EXPECT_EQ(status.message, "feed ok");
}

TEST(DecodeEnvelope, KeyOrderUnknownKeysAndTrailingBytes) {
  const auto reference = decode_ok(encode(depth_entries()));
  const auto same = [&](const std::vector<std::uint8_t>& bytes) {
    const auto e = decode_ok(bytes);
    // Both envelopes are encoded again and the bytes compared. The encoder writes equal content in
    // the same way, so differences in key order or header width in the input disappear.
    EXPECT_EQ(encode_envelope(e), encode_envelope(reference));
  };
  auto reversed = depth_entries();
  // The fields now arrive before the tag that says which message they belong to, so the decoder
  // cannot rely on having seen the tag first.
  std::reverse(reversed.begin(), reversed.end());  // "type" next to last, "seq" last
  same(encode(reversed));
  auto type_last = without(depth_entries(), "type");
  type_last.push_back(kv("type", str("depth")));
  same(encode(type_last));

  // Unknown keys, with nested values, at the top level and among the fields;
  // numeric keys past the field list are unknown too.
  auto noisy = depth_entries();
  noisy.insert(noisy.begin(), kv("relay", [](Writer& w) { w.map(1).str("a").array(2).nil().ext(1, "x"); }));
  // This bin is not UTF-8, which would be an error in a text field, but the value of an unknown
  // key is not checked as text.
  noisy.push_back(kv("note", [](Writer& w) { w.bin("\xff"); }));
  // A depth message has seven fields, numbered 0 to 6, so 7 is the first number that names none.
  noisy.push_back({[](Writer& w) { w.uint(7); }, uint(1)});
  noisy.push_back({[](Writer& w) { w.bin("\xfe"); }, uint(1)});
  same(encode(noisy));

  // Wider headers than needed.
  Writer wide;
  // The count must equal the nine entries written below; only the header is wider than it needs to
  // be.
  wide.map32(9);
  for (const auto& e : depth_entries()) {
    Writer k;
    e.key(k);
    // These keys are short enough for a one-byte string header, so dropping the first byte leaves
    // the bare text. A key of 32 bytes or more would have a longer header and break this.
    wide.str32(std::string(k.bytes().begin() + 1, k.bytes().end()));
    e.value(wide);
  }
  same(wide.bytes());

  // Bytes after the complete map are not examined.
  auto trailing = encode(depth_entries());
  // Neither the reserved marker 0xc1 nor the array header cut off after 0xdd would decode, so
  // success proves that reading stopped at the end of the map.
  trailing.insert(trailing.end(), {0xc1, 0xdd, 0xff, 0xff});
  same(trailing);

  // A trade carrying depth keys decodes as a trade.
  auto trade =
      decode_ok(encode({kv("seq", uint(3)), kv("type", str("trade")), kv("symbol", str("S")), kv("time", str("t")),
                        kv("price", f64(1)), kv("size", uint(1)), kv("position", uint(4)), kv("side", str("bid"))}));
  // The position and side are unknown keys for a trade and are skipped; its own exchange is
  // optional, as in a depth message.
  EXPECT_EQ(std::get<tarnwick::TradeMessage>(trade.message).exchange, "");
}

TEST(DecodeEnvelope, EveryTruncationIsRejected) {
  // The second payload adds nested lists, so cuts also fall inside entries and not just between
  // top-level fields.
  for (const auto& bytes : {encode(depth_entries()), fixture("snapshot_mixed.msgpack")}) {
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // The headers still promise the full number of elements, so every shorter prefix, the empty
      // one included, has to run out of input rather than report a missing field.
      const auto r = decode_envelope(std::span(bytes.data(), n));
      ASSERT_FALSE(r.ok()) << n;
      EXPECT_EQ(r.error(), "unexpected end of input") << n;
    }
  }
}

TEST(DecodeEnvelope, NestingLimit) {
  // The envelope is level 1; an ignored value nested to level 1023 decodes,
  // one level more does not. Empty containers count as levels too.
  const auto nested = [](int levels, bool map) {
    auto e = depth_entries();
    e.push_back(kv("deep", [levels, map](Writer& w) {
      // Writes all levels but the innermost, which is the empty array after the loop. In the map
      // form nil is the key and the next container is the value.
      for (int i = 0; i < levels - 1; ++i) map ? w.map(1).nil() : w.array(1);
      w.array(0);
    }));
    return encode(e);
  };
  EXPECT_TRUE(decode_envelope(nested(1022, false)).ok());  // levels 2 … 1023
  EXPECT_EQ(decode_envelope(nested(1023, false)).error(), "depth limit exceeded");
  EXPECT_TRUE(decode_envelope(nested(1022, true)).ok());
  EXPECT_EQ(decode_envelope(nested(1023, true)).error(), "depth limit exceeded");

  // Inside a snapshot entry: envelope 1, list 2, entry 3, so 1020 more levels fit.
  const auto in_entry = [](int levels) {
    return encode({kv("seq", uint(1)), kv("type", str("snapshot")), kv("symbol", str("S")),
                   kv("asks", [](Writer& w) { w.array(0); }), kv("bids", [levels](Writer& w) {
                     // The entry is a map of five keys, the four required ones and an unknown x
                     // that holds the nesting.
                     w.array(1).map(5).str("position").uint(0).str("side").str("bid");
                     w.str("price").float64(1).str("size").uint(1).str("x");
                     for (int i = 0; i < levels - 1; ++i) w.array(1);
                     w.array(0);
                   })});
  };
  // Three levels are in use already, so 3 + 1020 reaches the limit of 1023 and one more goes past
  // it. Nesting is therefore counted from the top of the payload, not afresh for each entry.
  EXPECT_TRUE(decode_envelope(in_entry(1020)).ok());
  EXPECT_EQ(decode_envelope(in_entry(1021)).error(), "depth limit exceeded");
}

TEST(DecodeEnvelope, FixturesFromAnIndependentEncoder) {
  // Canonical messages: our encoder must produce the same bytes.
  const auto depth_bytes = fixture("depth.msgpack");
  const auto depth = decode_ok(depth_bytes);
  EXPECT_EQ(depth.seq, 42u);
  EXPECT_EQ(std::get<tarnwick::DepthMessage>(depth.message).price, 187.25);
  EXPECT_EQ(encode_envelope(depth), depth_bytes);
  const auto snapshot_bytes = fixture("snapshot.msgpack");
  const auto snapshot = decode_ok(snapshot_bytes);
  // Uses at, so a list that came out too short throws instead of being read past its end.
  EXPECT_EQ(std::get<tarnwick::SnapshotMessage>(snapshot.message).bids.at(1).size, 2500);
  EXPECT_EQ(encode_envelope(snapshot), snapshot_bytes);

  const auto mixed = decode_ok(fixture("snapshot_mixed.msgpack"));
  EXPECT_EQ(mixed.seq, UINT64_MAX);
  const auto& m = std::get<tarnwick::SnapshotMessage>(mixed.message);
  EXPECT_EQ(m.symbol, "QQQ");
  ASSERT_EQ(m.asks.size(), 3u);
  EXPECT_EQ(m.asks[0].position, 3);
  EXPECT_EQ(m.asks[0].side, "ask");
  EXPECT_EQ(m.asks[0].price, 1.25);
  EXPECT_EQ(m.asks[0].size, 200);
  EXPECT_EQ(m.asks[0].exchange, "");
  EXPECT_EQ(m.asks[1].exchange, "IEX");
  EXPECT_EQ(m.asks[2].position, 5);
  // This entry says bid although it came in the list of asks; the decoder keeps what the entry
  // says, and the updates below depend on that.
  EXPECT_EQ(m.asks[2].side, "bid");
  EXPECT_EQ(m.asks[2].price, 2.0);
  EXPECT_EQ(m.asks[2].exchange, "MEMX");
  // Each entry keeps its own side, whichever list it came in.
  const auto records = tarnwick::snapshot_updates(m);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].side, tarnwick::Side::Bid);
  EXPECT_EQ(records[0].operation, tarnwick::DepthOperation::Insert);

  const auto trade = decode_ok(fixture("trade_bin.msgpack"));
  const auto& t = std::get<tarnwick::TradeMessage>(trade.message);
  EXPECT_EQ(t.time, "09:30:00.123");
  EXPECT_EQ(t.size, INT64_MIN);
  EXPECT_EQ(t.exchange, "NYSE");

  const auto rt = std::get<tarnwick::RtVolumeMessage>(decode_ok(fixture("rt_volume_float32.msgpack")).message);
  EXPECT_EQ(rt.total_volume, 1500000.0);
  EXPECT_EQ(rt.vwap, 0.5);

  const auto info = std::get<tarnwick::ContractInfoMessage>(decode_ok(fixture("contract_info_utf8.msgpack")).message);
  // The escapes name characters, not bytes, so the comparison holds when the compiler stores plain
  // string literals as UTF-8.
  EXPECT_EQ(info.long_name, "Nestl\u00e9 S.A. \u2013 \u30cd\u30b9\u30ec");

  const auto status = std::get<tarnwick::DepthStatusMessage>(decode_ok(fixture("depth_status_map16.msgpack")).message);
  EXPECT_EQ(status.message, "depth feed recovered after 3 reconnect attempts");
}

TEST(DecodeEnvelope, RoundTripsEveryVariant) {
  using namespace tarnwick;
  // 70000 bytes exceed 65535, the most a 16-bit length can give, so this text needs a 32-bit
  // string header.
  const std::string long_text(70000, 'm');
  // The odd values are deliberate: operation 7, position -1 and the side BID must pass through
  // encoding unchanged, since giving them a meaning is left to DepthUpdate.
  const std::vector<L2Message> messages = {
      DepthMessage{"A", -1, 7, "BID", -0.5, INT64_MAX, ""},
      TradeMessage{"A", "10:00:00", 1e300, -1, "Q"},
      RtVolumeMessage{"A", 0.0, 123.456},
      ContractInfoMessage{"A", "L", "I", "C"},
      SnapshotMessage{"A", {{1, "bid", 1.0, 2, "X"}}, {{2, "ask", 3.0, 4, ""}}},
      DepthStatusMessage{"A", long_text},
  };
  for (const auto& m : messages) {
    const L2Envelope e{UINT64_MAX - 1, m};
    const auto bytes = encode_envelope(e);
    const auto back = decode_ok(bytes);
    EXPECT_EQ(back.seq, e.seq);
    EXPECT_EQ(back.message.index(), m.index());
    // Encoding the decoded message again checks the fields of all variants at once, without
    // comparing each type by hand.
    EXPECT_EQ(encode_envelope(back), bytes);
  }
}

TEST(DepthRecords, FromMessageAndEntry) {
  using tarnwick::DepthOperation;
  using tarnwick::Side;
  struct Case {
    std::string side;
    std::int32_t operation;
    Side want_side;
    DepthOperation want_op;
  };
  // Only the exact text bid gives the bid side; BID, a trailing space or an empty text all give
  // ask. Operation 0 inserts and 2 deletes, while 1 and unknown numbers such as 7 and -1 count as
  // updates.
  const std::vector<Case> cases = {
      {"bid", 0, Side::Bid, DepthOperation::Insert}, {"ask", 1, Side::Ask, DepthOperation::Update},
      {"BID", 2, Side::Ask, DepthOperation::Delete}, {"bid ", 7, Side::Ask, DepthOperation::Update},
      {"", -1, Side::Ask, DepthOperation::Update},
  };
  for (const auto& c : cases) {
    const auto u = tarnwick::DepthUpdate::from_message({"S", 4, c.operation, c.side, 1.5, 9, "EX"});
    EXPECT_EQ(u.side, c.want_side) << c.side;
    EXPECT_EQ(u.operation, c.want_op) << c.operation;
    EXPECT_EQ(u.position, 4);
    EXPECT_EQ(u.price, 1.5);
    EXPECT_EQ(u.size, 9);
    EXPECT_EQ(u.exchange, "EX");
  }
  // A snapshot entry carries no operation, so it becomes an insert, and a size of 0 does not turn
  // it into a delete.
  const auto e = tarnwick::DepthUpdate::from_snapshot_entry({3, "bid", 2.5, 0, ""});
  EXPECT_EQ(e.side, Side::Bid);
  EXPECT_EQ(e.operation, DepthOperation::Insert);
  EXPECT_EQ(e.size, 0);
}

TEST(ControlTexts, WrittenCompactlyWithEscaping) {
  EXPECT_EQ(tarnwick::subscribe_text("AAPL"), R"({"action":"subscribe","symbol":"AAPL"})");
  // The quote, the backslash and the newline have short escapes in JSON, while the control byte
  // 0x01 needs the four-digit form. In the raw literal the backslashes are plain characters of the
  // expected text.
  EXPECT_EQ(tarnwick::subscribe_text("A\"B\\C\n\x01"), R"({"action":"subscribe","symbol":"A\"B\\C\n\u0001"})");
  EXPECT_EQ(tarnwick::authenticate_text("k-1"), R"({"action":"auth","api_key":"k-1"})");
  EXPECT_EQ(tarnwick::pong_text(), R"({"action":"pong"})");
}

TEST(ControlTexts, RelayTextsAndAuthReplies) {
  using tarnwick::RelayText;
  // Unknown is for valid JSON whose type is missing, not a text or not recognised, with case taken
  // into account, and also for JSON that is no object. NotJson is for text that does not parse,
  // such as the bare word Ping or nothing at all. Extra members do no harm.
  const std::vector<std::pair<std::string, RelayText>> texts = {
      {R"({"type":"Ping"})", RelayText::Ping},
      {R"({"type":"Status","detail":1})", RelayText::Status},
      {R"({"type":"ping"})", RelayText::Unknown},
      {R"({"type":7})", RelayText::Unknown},
      {R"({"kind":"Ping"})", RelayText::Unknown},
      {R"(["Ping"])", RelayText::Unknown},
      {"Ping", RelayText::NotJson},
      {"", RelayText::NotJson},
  };
  for (const auto& [text, want] : texts) EXPECT_EQ(tarnwick::classify_relay_text(text), want) << text;

  EXPECT_TRUE(tarnwick::auth_reply_ok(R"({"status":"ok"})"));
  EXPECT_TRUE(tarnwick::auth_reply_ok(R"(garbage "ok" garbage)"));
  // The quotes and the lower case both count: a bare ok is not accepted, and neither is OK in
  // quotes.
  EXPECT_FALSE(tarnwick::auth_reply_ok(R"({"status":ok})"));
  EXPECT_FALSE(tarnwick::auth_reply_ok(R"({"status":"OK"})"));
}

}  // namespace
