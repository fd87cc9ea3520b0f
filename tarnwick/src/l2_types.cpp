#include "l2_types.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "msgpack.hpp"
#include "utf8.hpp"

namespace tarnwick {

namespace {

using msgpack::bytes_equal;
using msgpack::fixstr_bytes;
using msgpack::FixStrBytes;
using msgpack::Format;
using msgpack::Kind;
using msgpack::Reader;
using msgpack::Value;

// ---- the messages, one description each ----
//
// A message is its tag and its field list. A field is its key, the member it
// fills and whether it may be absent; the member's type says how the value is
// read and written (text, number, int32, int64, list of snapshot entries).
// The list is in wire order: a numeric key addresses the field at that place.
// Decoding, encoding, the key bytes of the fast path and the error texts are
// all derived from these lists.

template <class M, class T>
struct Field {
  std::string_view name;
  T M::*member;
  bool required;
};

template <class M, class T>
consteval Field<M, T> field(std::string_view name, T M::*member, bool required = true) {
  return {name, member, required};
}

template <class M>
struct Wire;

template <>
struct Wire<DepthMessage> {
  static constexpr std::string_view tag = "depth";
  static constexpr std::tuple fields{field("symbol", &DepthMessage::symbol),
                                     field("position", &DepthMessage::position),
                                     field("operation", &DepthMessage::operation),
                                     field("side", &DepthMessage::side),
                                     field("price", &DepthMessage::price),
                                     field("size", &DepthMessage::size),
                                     field("exchange", &DepthMessage::exchange, false)};
};
template <>
struct Wire<TradeMessage> {
  static constexpr std::string_view tag = "trade";
  static constexpr std::tuple fields{field("symbol", &TradeMessage::symbol), field("time", &TradeMessage::time),
                                     field("price", &TradeMessage::price), field("size", &TradeMessage::size),
                                     field("exchange", &TradeMessage::exchange, false)};
};
template <>
struct Wire<RtVolumeMessage> {
  static constexpr std::string_view tag = "rt_volume";
  static constexpr std::tuple fields{field("symbol", &RtVolumeMessage::symbol),
                                     field("total_volume", &RtVolumeMessage::total_volume),
                                     field("vwap", &RtVolumeMessage::vwap)};
};
template <>
struct Wire<ContractInfoMessage> {
  static constexpr std::string_view tag = "contract_info";
  static constexpr std::tuple fields{
      field("symbol", &ContractInfoMessage::symbol), field("long_name", &ContractInfoMessage::long_name),
      field("industry", &ContractInfoMessage::industry), field("category", &ContractInfoMessage::category)};
};
template <>
struct Wire<SnapshotMessage> {
  static constexpr std::string_view tag = "snapshot";
  static constexpr std::tuple fields{field("symbol", &SnapshotMessage::symbol), field("bids", &SnapshotMessage::bids),
                                     field("asks", &SnapshotMessage::asks)};
};
template <>
struct Wire<DepthStatusMessage> {
  static constexpr std::string_view tag = "depth_status";
  static constexpr std::tuple fields{field("symbol", &DepthStatusMessage::symbol),
                                     field("message", &DepthStatusMessage::message)};
};
// An entry given as an array holds these in this order (the last may be missing).
template <>
struct Wire<SnapshotEntry> {
  static constexpr std::tuple fields{field("position", &SnapshotEntry::position), field("side", &SnapshotEntry::side),
                                     field("price", &SnapshotEntry::price), field("size", &SnapshotEntry::size),
                                     field("exchange", &SnapshotEntry::exchange, false)};
};

template <class M>
constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Wire<M>::fields)>;

template <class M>
constexpr auto kFieldNames =
    std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, Wire<M>::fields);

// One bit per required field, bit i for field i.
template <class M>
constexpr std::uint32_t kRequired = std::apply(
    [](const auto&... f) {
      std::uint32_t mask = 0, bit = 1;
      ((mask |= f.required ? bit : 0, bit <<= 1), ...);
      return mask;
    },
    Wire<M>::fields);

// The tags in the order of the L2Message alternatives: a numeric tag is an index here.
template <class V>
struct TagsOf;
template <class... M>
struct TagsOf<std::variant<M...>> {
  static constexpr std::array<std::string_view, sizeof...(M)> tags{Wire<M>::tag...};
};
constexpr auto kTags = TagsOf<L2Message>::tags;
constexpr unsigned kVariantCount = kTags.size();

// Smallest snapshot entry on the wire: a 4-element array of one-byte values.
constexpr std::size_t kMinEntryBytes = 5;

constexpr FixStrBytes kSeqKey = FixStrBytes::of("seq");
constexpr FixStrBytes kTypeKey = FixStrBytes::of("type");
constexpr auto kTagBytes = fixstr_bytes(kTags);

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, end);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[12];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// How an unexpected value is named in error texts.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Nil: return "unit value";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Uint: return "integer `" + std::to_string(v.uint) + "`";
    case Kind::Int: return "integer `" + std::to_string(v.sint) + "`";
    case Kind::Float: return "floating point `" + format_float(v.real) + "`";
    case Kind::Str:
      if (!valid_utf8(v.data())) return "byte array";
      return "string " + quote(v.text());
    case Kind::Bin: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: return "extension type";
  }
  return "value";
}

std::string integer_text(const Value& v) {
  return "integer `" + (v.kind == Kind::Uint ? std::to_string(v.uint) : std::to_string(v.sint)) + "`";
}

// Each field's key as a fixstr, in field order.
template <class M>
constexpr auto kKeyBytes = fixstr_bytes(kFieldNames<M>);

constexpr int kIgnoredKey = -1;
constexpr int kBadKey = -2;

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : r_(bytes) {}

  // `strict` runs the two passes of the wire rules in their stated order. The
  // quick mode decodes fields in the same pass when "type" precedes them; on
  // any error the caller reruns strictly so that the reported error is the
  // one the stated order gives. Decodes into `env`, which must be fresh.
  bool run(bool strict, L2Envelope& env);

  std::string take_error() { return std::move(error_); }

 private:
  enum class TopKey { Seq, Type, Other };

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool wrong_kind(const Value& v, std::string_view expected) {
    return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
  }
  bool out_of_range(const Value& v, std::string_view expected) {
    return fail("invalid value: " + integer_text(v) + ", expected " + std::string(expected));
  }
  [[gnu::always_inline]] bool read(Value& v) {
    if (r_.read(v)) [[likely]]
      return true;
    return reader_failed();
  }
  bool skip(std::uint32_t enclosing) {
    if (r_.skip(enclosing)) [[likely]]
      return true;
    return reader_failed();
  }
  bool reader_failed() {
    switch (r_.error()) {
      case msgpack::ReadError::TooDeep: return fail("depth limit exceeded");
      case msgpack::ReadError::Reserved: return fail("invalid MessagePack marker 0xc1");
      default: return fail("unexpected end of input");
    }
  }

  // ---- value types ----
  // Each first tries the reader's shortcut for the encoding relay messages
  // use (short ASCII fixstr, positive fixint, uint 16/32, float 64); every
  // other form, and every error, takes the general path.
  [[gnu::always_inline]] bool text(std::string_view& out) {
    if (r_.short_ascii(out)) return true;
    return any_text(out);
  }
  [[gnu::always_inline]] bool number(double& out) {
    if (r_.float64(out)) return true;
    return any_number(out);
  }
  [[gnu::always_inline]] bool int32(std::int32_t& out) {
    std::uint8_t small;
    if (r_.positive_fixint(small)) {
      out = small;
      return true;
    }
    return any_int32(out);
  }
  [[gnu::always_inline]] bool int64(std::int64_t& out) {
    std::uint8_t small;
    if (r_.positive_fixint(small)) {
      out = small;
      return true;
    }
    std::uint16_t medium;
    if (r_.uint16(medium)) {
      out = medium;
      return true;
    }
    return any_int64(out);
  }
  [[gnu::always_inline]] bool uint64(std::uint64_t& out) {
    std::uint32_t n;
    if (r_.uint32(n)) {
      out = n;
      return true;
    }
    return any_uint64(out);
  }

  [[gnu::noinline]] bool any_text(std::string_view& out) {
    Value v;
    if (!read(v)) return false;
    if (v.kind == Kind::Str || v.kind == Kind::Bin) [[likely]] {
      if (!valid_utf8(v.data())) {
        if (v.kind == Kind::Bin) return fail("invalid type: byte array, expected a string");
        return fail("invalid value: non-UTF-8 string, expected a string");
      }
      out = v.text();
      return true;
    }
    return wrong_kind(v, "a string");
  }
  [[gnu::noinline]] bool any_number(double& out) {
    Value v;
    if (!read(v)) return false;
    switch (v.kind) {
      case Kind::Float: out = v.real; return true;
      case Kind::Uint: out = static_cast<double>(v.uint); return true;
      case Kind::Int: out = static_cast<double>(v.sint); return true;
      default: return wrong_kind(v, "f64");
    }
  }
  [[gnu::noinline]] bool any_int32(std::int32_t& out) {
    Value v;
    if (!read(v)) return false;
    if (v.kind == Kind::Uint) {
      if (v.uint > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return out_of_range(v, "i32");
      out = static_cast<std::int32_t>(v.uint);
      return true;
    }
    if (v.kind == Kind::Int) {
      if (v.sint < std::numeric_limits<std::int32_t>::min() || v.sint > std::numeric_limits<std::int32_t>::max())
        return out_of_range(v, "i32");
      out = static_cast<std::int32_t>(v.sint);
      return true;
    }
    return wrong_kind(v, "i32");
  }
  [[gnu::noinline]] bool any_int64(std::int64_t& out) {
    Value v;
    if (!read(v)) return false;
    if (v.kind == Kind::Uint) {
      if (v.uint > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return out_of_range(v, "i64");
      out = static_cast<std::int64_t>(v.uint);
      return true;
    }
    if (v.kind == Kind::Int) {
      out = v.sint;
      return true;
    }
    return wrong_kind(v, "i64");
  }
  [[gnu::noinline]] bool any_uint64(std::uint64_t& out) {
    Value v;
    if (!read(v)) return false;
    if (v.kind == Kind::Uint) {
      out = v.uint;
      return true;
    }
    if (v.kind == Kind::Int) {
      if (v.sint < 0) return out_of_range(v, "u64");
      out = static_cast<std::uint64_t>(v.sint);
      return true;
    }
    return wrong_kind(v, "u64");
  }

  // ---- fields ----
  // Decodes field `i` (below the field count) into its member, read as the member's type says.
  template <class M>
  [[gnu::always_inline]] bool field(M& m, int i) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
      bool ok = false;
      (void)((i == static_cast<int>(I) && ((ok = value(m.*std::get<I>(Wire<M>::fields).member)), true)) || ...);
      return ok;
    }
    (std::make_index_sequence<kFieldCount<M>>{});
  }
  [[gnu::always_inline]] bool value(std::string_view& out) { return text(out); }
  [[gnu::always_inline]] bool value(double& out) { return number(out); }
  [[gnu::always_inline]] bool value(std::int32_t& out) { return int32(out); }
  [[gnu::always_inline]] bool value(std::int64_t& out) { return int64(out); }
  bool value(std::vector<SnapshotEntry>& out) { return entries(out); }

  // Which field a key names: its index, kIgnoredKey, or kBadKey (error set).
  // `hint` is tried first: senders mostly write the fields in list order.
  template <class M>
  [[gnu::always_inline]] int key_index(const Value& k, std::size_t hint) {
    constexpr auto& names = kFieldNames<M>;
    if (k.kind == Kind::Str || k.kind == Kind::Bin) [[likely]] {
      if (hint < std::size(names) && bytes_equal(k.data(), names[hint])) return static_cast<int>(hint);
      for (std::size_t i = 0; i < std::size(names); ++i) {
        if (bytes_equal(k.data(), names[i])) return static_cast<int>(i);
      }
      return kIgnoredKey;
    }
    if (k.format == Format::PositiveFixint || k.format == Format::Uint8 || k.format == Format::Uint64) {
      return k.uint < std::size(names) ? static_cast<int>(k.uint) : kIgnoredKey;
    }
    wrong_kind(k, "field identifier");
    return kBadKey;
  }

  // One map entry whose key `k` has been read: decode, ignore or reject it.
  template <class M>
  bool entry(M& m, const Value& k, std::uint32_t& seen, std::uint32_t enclosing) {
    // Next hint: the field after the highest one seen so far.
    const int i = key_index<M>(k, static_cast<std::size_t>(std::bit_width(seen)));
    if (i == kBadKey) return false;
    if (i == kIgnoredKey) return skip(enclosing);
    const std::uint32_t bit = 1u << i;
    if (seen & bit) return fail("duplicate field `" + std::string(kFieldNames<M>[i]) + "`");
    seen |= bit;
    return field(m, i);
  }

  template <class M>
  bool complete(std::uint32_t seen) {
    const std::uint32_t missing = kRequired<M> & ~seen;
    if (missing == 0) [[likely]]
      return true;
    return fail("missing field `" + std::string(kFieldNames<M>[std::countr_zero(missing)]) + "`");
  }

  // A snapshot entry: a map by key, or an array of 4 or 5 values in field order.
  bool snapshot_entry(SnapshotEntry& e) {
    constexpr std::uint32_t enclosing = 3;  // envelope, list, entry
    Value v;
    if (!read(v)) return false;
    if (v.kind == Kind::Map) {
      std::uint32_t seen = 0;
      for (std::uint32_t i = 0; i < v.count; ++i) {
        Value k;
        if (!read(k)) return false;
        if (!entry(e, k, seen, enclosing)) return false;
      }
      return complete<SnapshotEntry>(seen);
    }
    if (v.kind == Kind::Array) {
      if (v.count < 4 || v.count > 5) {
        return fail("invalid length " + std::to_string(v.count) + ", expected struct SnapshotEntry with 5 elements");
      }
      for (std::uint32_t i = 0; i < v.count; ++i) {
        if (!field(e, static_cast<int>(i))) return false;
      }
      return true;
    }
    return wrong_kind(v, "struct SnapshotEntry");
  }

  bool entries(std::vector<SnapshotEntry>& out) {
    Value v;
    if (!read(v)) return false;
    if (v.kind != Kind::Array) return wrong_kind(v, "a sequence");
    // The count is bounded by the bytes left, and each entry takes at least
    // kMinEntryBytes, so a hostile count cannot make this reserve large.
    out.reserve(std::min<std::size_t>(v.count, r_.remaining() / kMinEntryBytes + 1));
    for (std::uint32_t i = 0; i < v.count; ++i) {
      if (!snapshot_entry(out.emplace_back())) return false;
    }
    return true;
  }

  // ---- envelope ----
  struct Top {
    bool have_seq = false;
    bool have_type = false;
    bool type_twice = false;
    std::uint32_t seen = 0;  // fields of the variant met so far, one bit each
  };

  bool seq_entry(Top& top, L2Envelope& env) {
    if (top.have_seq) return fail("duplicate field `seq`");
    top.have_seq = true;
    return uint64(env.seq);
  }

  // Quick mode, after the tag: the remaining `left` entries of the envelope.
  // Error order does not matter here; a failure reruns strictly.
  template <class M>
  bool rest(M& m, std::uint32_t left, Top& top, L2Envelope& env) {
    constexpr auto& keys = kKeyBytes<M>;
    for (; left > 0; --left) {
      // Senders mostly write the fields in list order with fixstr keys:
      // recognise the next one from its bytes.
      const auto hint = static_cast<std::size_t>(std::bit_width(top.seen));
      if (hint < keys.size() && r_.take(keys[hint])) [[likely]] {
        top.seen |= 1u << hint;
        if (!field(m, static_cast<int>(hint))) return false;
        continue;
      }
      Value k;
      if (!read(k)) return false;
      const int i = key_index<M>(k, hint);
      if (i >= 0) {
        const std::uint32_t bit = 1u << i;
        if (top.seen & bit) return fail("duplicate field");
        top.seen |= bit;
        if (!field(m, i)) return false;
        continue;
      }
      if (i == kBadKey) return false;
      switch (top_key(k)) {
        case TopKey::Seq:
          if (!seq_entry(top, env)) return false;
          break;
        case TopKey::Type: top.type_twice = true; [[fallthrough]];
        case TopKey::Other:
          if (!skip(1)) return false;
          break;
      }
    }
    if (!top.have_seq || top.type_twice) return fail("rerun strictly");
    return complete<M>(top.seen);
  }

  // Reads an envelope key into `k`, except "seq" and "type" in their fixstr
  // form, which are recognised from the bytes (`k` is then not set).
  bool read_top_key(TopKey& key, Value& k) {
    if (r_.take(kSeqKey)) {
      key = TopKey::Seq;
      return true;
    }
    if (r_.take(kTypeKey)) {
      key = TopKey::Type;
      return true;
    }
    if (!read(k)) return false;
    key = top_key(k);
    return true;
  }

  static TopKey top_key(const Value& k) noexcept {
    if (k.kind == Kind::Str || k.kind == Kind::Bin) {
      if (bytes_equal(k.data(), "seq")) return TopKey::Seq;
      if (bytes_equal(k.data(), "type")) return TopKey::Type;
    }
    return TopKey::Other;
  }

  // Reads the tag and selects the variant; false with the error set.
  bool tag(L2Message& msg) {
    std::uint64_t index = 0;
    while (index < kVariantCount && !r_.take(kTagBytes[index])) ++index;
    if (index < kVariantCount) return select(msg, index);
    Value v;
    if (!read(v)) return false;
    if (v.kind == Kind::Str || v.kind == Kind::Bin) {
      const auto it = std::find_if(std::begin(kTags), std::end(kTags),
                                   [&](std::string_view t) { return bytes_equal(v.data(), t); });
      if (it == std::end(kTags)) {
        if (!valid_utf8(v.data())) {
          if (v.kind == Kind::Bin) return wrong_kind(v, "variant identifier");
          return fail("invalid value: non-UTF-8 string, expected variant identifier");
        }
        std::string text = "unknown variant `" + std::string(v.text()) + "`, expected one of ";
        for (unsigned i = 0; i < kVariantCount; ++i) {
          if (i) text += ", ";
          text += "`" + std::string(kTags[i]) + "`";
        }
        return fail(std::move(text));
      }
      index = static_cast<std::uint64_t>(it - std::begin(kTags));
    } else if (v.format == Format::PositiveFixint || v.format == Format::Uint8 || v.format == Format::Uint64) {
      if (v.uint >= kVariantCount) return out_of_range(v, "variant index 0 <= i < 6");
      index = v.uint;
    } else {
      return wrong_kind(v, "variant identifier");
    }
    return select(msg, index);
  }

  // Makes `msg` hold a fresh message of the alternative at `index` (below kVariantCount).
  static bool select(L2Message& msg, std::uint64_t index) {
    if (msg.index() == index) return true;  // fresh messages hold a default "depth"
    static constexpr auto emplace = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<void (*)(L2Message&), sizeof...(I)>{+[](L2Message& m) { m.emplace<I>(); }...};
    }
    (std::make_index_sequence<std::variant_size_v<L2Message>>{});
    emplace[index](msg);
    return true;
  }

  // A variant field entry at the envelope's level, key already read.
  bool message_entry(L2Message& msg, const Value& k, std::uint32_t& seen) {
    return std::visit([&](auto& m) { return entry(m, k, seen, 1); }, msg);
  }

  bool message_complete(const L2Message& msg, std::uint32_t seen) {
    return std::visit([&](const auto& m) { return complete<std::decay_t<decltype(m)>>(seen); }, msg);
  }

  Reader r_;
  std::string error_;
};

bool Decoder::run(bool strict, L2Envelope& env) {
  Value v;
  if (!read(v)) return false;
  if (v.kind != Kind::Map) return wrong_kind(v, "struct L2Envelope");
  const std::uint32_t n = v.count;
  const std::size_t first = r_.offset();

  Top top;
  bool deferred = false;  // field entries met before the tag: a second pass reads them
  std::size_t tag_at = 0;

  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t key_at = r_.offset();
    Value k;
    TopKey key = TopKey::Other;
    if (!read_top_key(key, k)) return false;
    switch (key) {
      case TopKey::Seq:
        if (!seq_entry(top, env)) return false;
        break;
      case TopKey::Type:
        if (top.have_type) {
          top.type_twice = true;
          if (!skip(1)) return false;
          break;
        }
        top.have_type = true;
        tag_at = r_.offset();
        if (!strict && !deferred) {
          // The usual layout: "type" before any field. The rest of the map is
          // read by one loop typed for the variant.
          if (!tag(env.message)) return false;
          return std::visit([&](auto& m) { return rest(m, n - i - 1, top, env); }, env.message);
        }
        if (!skip(1)) return false;
        break;
      case TopKey::Other:
        deferred = true;
        if (k.kind == Kind::Array || k.kind == Kind::Map) {
          r_.seek(key_at);
          if (!skip(1)) return false;
        }
        if (!skip(1)) return false;
        break;
    }
  }

  if (!top.have_seq) return fail("missing field `seq`");
  if (top.type_twice) return fail("duplicate field `type`");
  if (!top.have_type) return fail("missing field `type`");
  r_.seek(tag_at);
  if (!tag(env.message)) return false;
  if (deferred) {
    r_.seek(first);
    for (std::uint32_t i = 0; i < n; ++i) {
      Value k;
      if (!read(k)) return false;
      if (top_key(k) != TopKey::Other) {
        if (!skip(1)) return false;
        continue;
      }
      if (!message_entry(env.message, k, top.seen)) return false;
    }
  }
  return message_complete(env.message, top.seen);
}

// ---- canonical encoding ----

void put_value(msgpack::Writer& w, std::string_view v) { w.str(v); }
void put_value(msgpack::Writer& w, double v) { w.float64(v); }
void put_value(msgpack::Writer& w, std::int32_t v) { w.sint(v); }
void put_value(msgpack::Writer& w, std::int64_t v) { w.sint(v); }
void put_value(msgpack::Writer& w, const std::vector<SnapshotEntry>& entries);

// Every field, key and value, in field order.
template <class M>
void put_fields(msgpack::Writer& w, const M& m) {
  std::apply([&](const auto&... f) { ((w.str(f.name), put_value(w, m.*f.member)), ...); }, Wire<M>::fields);
}

void put_value(msgpack::Writer& w, const std::vector<SnapshotEntry>& entries) {
  w.array(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    w.map(static_cast<std::uint32_t>(kFieldCount<SnapshotEntry>));
    put_fields(w, e);
  }
}

std::string json_string(std::string_view s) {
  // Replaces invalid UTF-8 instead of throwing: the texts come from user input.
  return tarnwick::json_text(nlohmann::json(s));
}

}  // namespace

Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> payload) {
  // One result object, decoded into in place and returned by every path, so
  // the message is never moved.
  Result<L2Envelope> out{std::in_place};
  if (Decoder(payload).run(false, out.value())) [[likely]]
    return out;
  out.value() = L2Envelope{};
  Decoder strict(payload);
  if (!strict.run(true, out.value())) out = Result<L2Envelope>(Error{strict.take_error()});
  return out;
}

Result<L2Envelope> decode_envelope(std::string_view payload) {
  return decode_envelope(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

std::vector<std::uint8_t> encode_envelope(const L2Envelope& envelope) {
  msgpack::Writer w;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        w.map(static_cast<std::uint32_t>(2 + kFieldCount<M>));
        w.str("seq").uint(envelope.seq);
        w.str("type").str(Wire<M>::tag);
        put_fields(w, m);
      },
      envelope.message);
  return w.take();
}

std::string subscribe_text(std::string_view symbol) {
  return R"({"action":"subscribe","symbol":)" + json_string(symbol) + "}";
}

std::string authenticate_text(std::string_view api_key) {
  return R"({"action":"auth","api_key":)" + json_string(api_key) + "}";
}

std::string pong_text() { return R"({"action":"pong"})"; }

RelayText classify_relay_text(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return RelayText::NotJson;
  if (!j.is_object()) return RelayText::Unknown;
  const auto it = j.find("type");
  if (it == j.end() || !it->is_string()) return RelayText::Unknown;
  const auto& type = it->get_ref<const std::string&>();
  if (type == "Ping") return RelayText::Ping;
  if (type == "Status") return RelayText::Status;
  return RelayText::Unknown;
}

bool auth_reply_ok(std::string_view line) { return line.find("\"ok\"") != std::string_view::npos; }

}  // namespace tarnwick
