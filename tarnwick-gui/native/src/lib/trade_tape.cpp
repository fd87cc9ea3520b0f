#include "trade_tape.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "recorder.hpp"

namespace tarnwick_gui {
namespace {

constexpr std::size_t kBlockTrades = 4096;  // 64 KB of trades
constexpr std::size_t kPieceBytes = 1 << 20;

// One trade: the price as sent, and the rest in one word.
//   bits 0-1    direction
//   bits 2-9    exchange: index in the tape's names, or kAside
//   bits 10-11  time form (TimeForm)          | for kAside: bits 10-63 hold
//   bits 12-38  time: seconds or ms of the day | the offset of the trade's
//   bits 39-63  size                           | texts in its block's aside
struct PackedTrade {
  double price;
  std::uint64_t word;
};
static_assert(sizeof(PackedTrade) == 16);

constexpr std::uint64_t kAside = 255;
constexpr std::size_t kMaxNames = kAside;
constexpr std::int64_t kMaxPackedSize = (std::int64_t{1} << 25) - 1;

enum class TimeForm : std::uint64_t { seconds, milliseconds };

std::uint64_t bits(std::uint64_t word, int from, int count) {
  return (word >> from) & ((std::uint64_t{1} << count) - 1);
}

std::optional<unsigned> two_digits(std::string_view text, std::size_t at, unsigned below) {
  const char hi = text[at];
  const char lo = text[at + 1];
  if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return std::nullopt;
  const unsigned value = static_cast<unsigned>(hi - '0') * 10 + static_cast<unsigned>(lo - '0');
  if (value >= below) return std::nullopt;
  return value;
}

struct PackedTime {
  TimeForm form;
  std::uint64_t value;
};

// "HH:MM:SS" or "HH:MM:SS.mmm" exactly, so that format_time gives the same text back.
std::optional<PackedTime> pack_time(std::string_view text) {
  if (text.size() != 8 && text.size() != 12) return std::nullopt;
  if (text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto h = two_digits(text, 0, 24);
  const auto m = two_digits(text, 3, 60);
  const auto s = two_digits(text, 6, 60);
  if (!h || !m || !s) return std::nullopt;
  const std::uint64_t seconds = *h * 3600 + *m * 60 + *s;
  if (text.size() == 8) return PackedTime{TimeForm::seconds, seconds};
  if (text[8] != '.') return std::nullopt;
  std::uint64_t ms = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    ms = ms * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return PackedTime{TimeForm::milliseconds, seconds * 1000 + ms};
}

std::string_view format_time(TimeForm form, std::uint64_t value, std::array<char, 12>& buffer) {
  const std::uint64_t seconds = form == TimeForm::milliseconds ? value / 1000 : value;
  const auto put = [&buffer](std::size_t at, std::uint64_t two) {
    buffer[at] = static_cast<char>('0' + two / 10);
    buffer[at + 1] = static_cast<char>('0' + two % 10);
  };
  put(0, seconds / 3600);
  buffer[2] = ':';
  put(3, seconds / 60 % 60);
  buffer[5] = ':';
  put(6, seconds % 60);
  if (form == TimeForm::seconds) return {buffer.data(), 8};
  const std::uint64_t ms = value % 1000;
  buffer[8] = '.';
  buffer[9] = static_cast<char>('0' + ms / 100);
  buffer[10] = static_cast<char>('0' + ms / 10 % 10);
  buffer[11] = static_cast<char>('0' + ms % 10);
  return {buffer.data(), 12};
}

void put_text(std::string& aside, std::string_view text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  aside.append(reinterpret_cast<const char*>(&length), sizeof length);
  aside += text;
}

std::string_view take_text(std::string_view& aside) {
  std::uint32_t length = 0;
  std::memcpy(&length, aside.data(), sizeof length);
  const std::string_view text = aside.substr(sizeof length, length);
  aside.remove_prefix(sizeof length + length);
  return text;
}

// The error number of a write that could not finish, or 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The folder's entry for a new file reaches the disk only with the folder's
// own sync. Some file systems cannot sync a folder (EINVAL); the file is
// then as safe as they make it.
int sync_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int failure = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return failure;
}

}  // namespace

struct TradeTape::Block {
  std::vector<PackedTrade> trades;
  // For each trade kept aside, one after another: its size (8 bytes), then
  // its time and its exchange, each as a 4-byte length and the bytes.
  std::string aside;
};

TradeTape::TradeTape(std::size_t max_trades) : max_trades_(std::max<std::size_t>(max_trades, 1)) {}

TradeTape::~TradeTape() = default;

void TradeTape::add(const tarnwick::TradeUpdate& trade) {
  const auto time = pack_time(trade.time);
  const bool size_fits = trade.size >= 0 && trade.size <= kMaxPackedSize;
  std::lock_guard lock(mutex_);
  const auto direction = static_cast<std::uint64_t>(directions_.next(trade.price));
  if (!newest_ || newest_->trades.size() == kBlockTrades) {
    if (newest_) full_.push_back(std::move(newest_));
    newest_ = std::make_shared<Block>();
    newest_->trades.reserve(kBlockTrades);
  }
  // At most 255 names, so the search is short; a feed names a few dozen.
  auto exchange =
      static_cast<std::uint64_t>(std::find(exchanges_.begin(), exchanges_.end(), trade.exchange) - exchanges_.begin());
  if (exchange == exchanges_.size()) {
    if (exchanges_.size() < kMaxNames) {
      exchanges_.push_back(trade.exchange);
    } else {
      exchange = kAside;
    }
  }
  std::uint64_t word = direction;
  if (time && size_fits && exchange != kAside) {
    word |= exchange << 2 | static_cast<std::uint64_t>(time->form) << 10 | time->value << 12 |
            static_cast<std::uint64_t>(trade.size) << 39;
  } else {
    std::string& aside = newest_->aside;
    word |= kAside << 2 | static_cast<std::uint64_t>(aside.size()) << 10;
    aside.append(reinterpret_cast<const char*>(&trade.size), sizeof trade.size);
    put_text(aside, trade.time);
    put_text(aside, trade.exchange);
  }
  newest_->trades.push_back(PackedTrade{trade.price, word});
  if (++kept_ > max_trades_) drop_oldest();
}

void TradeTape::drop_oldest() {
  ++front_;
  ++dropped_;
  --kept_;
  // At least one trade stays, so the oldest block is the newest only while
  // it still holds some.
  if (!full_.empty() && front_ == full_.front()->trades.size()) {
    full_.pop_front();
    front_ = 0;
  }
}

TradeTape::Snapshot TradeTape::snapshot() const {
  Snapshot out;
  std::lock_guard lock(mutex_);
  out.blocks_.reserve(full_.size() + 1);
  out.blocks_.assign(full_.begin(), full_.end());
  if (newest_) out.blocks_.push_back(std::make_shared<const Block>(*newest_));
  out.front_ = front_;
  out.trades_ = kept_;
  out.dropped_ = dropped_;
  out.exchanges_ = exchanges_;
  return out;
}

bool TradeTape::Snapshot::write_csv(const std::function<bool(std::string_view)>& out) const {
  std::string piece;
  piece.reserve(kPieceBytes + 4096);
  piece += tarnwick::trade_csv_header;
  std::array<char, 12> time_buffer{};
  std::size_t skip = front_;
  for (const auto& block : blocks_) {
    for (std::size_t i = skip; i < block->trades.size(); ++i) {
      const PackedTrade& trade = block->trades[i];
      const auto direction = static_cast<tarnwick::TradeDirection>(bits(trade.word, 0, 2));
      const std::uint64_t exchange = bits(trade.word, 2, 8);
      if (exchange == kAside) {
        std::string_view aside = std::string_view(block->aside).substr(trade.word >> 10);
        std::int64_t size = 0;
        std::memcpy(&size, aside.data(), sizeof size);
        aside.remove_prefix(sizeof size);
        const std::string_view time = take_text(aside);
        const std::string_view name = take_text(aside);
        tarnwick::append_trade_row(piece, time, trade.price, size, name, direction);
      } else {
        const auto form = static_cast<TimeForm>(bits(trade.word, 10, 2));
        const std::string_view time = format_time(form, bits(trade.word, 12, 27), time_buffer);
        const auto size = static_cast<std::int64_t>(trade.word >> 39);
        tarnwick::append_trade_row(piece, time, trade.price, size, exchanges_[exchange], direction);
      }
      if (piece.size() >= kPieceBytes) {
        if (!out(piece)) return false;
        piece.clear();
      }
    }
    skip = 0;
  }
  return piece.empty() || out(piece);
}

tarnwick::Result<std::filesystem::path> write_trade_export(const std::filesystem::path& directory,
                                                           const std::string& symbol,
                                                           const TradeTape::Snapshot& trades) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto created =
      tarnwick::create_new_file(directory, tarnwick::timestamped_file_name(symbol, "-trades", now, ".csv"), 0644);
  if (!created) return tarnwick::Error{created.error()};
  const auto& [fd, path] = created.value();
  // Each failing call's error number is kept at once: close and unlink may change errno.
  int failure = 0;
  trades.write_csv([fd = fd, &failure](std::string_view piece) {
    failure = write_all(fd, piece);
    return failure == 0;
  });
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0) failure = sync_directory(path.parent_path());
  if (failure != 0) {
    ::unlink(path.c_str());
    return tarnwick::Error{"cannot write " + path.string() + ": " + std::strerror(failure)};
  }
  return path;
}

}  // namespace tarnwick_gui
