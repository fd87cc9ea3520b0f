#include "trade_tape.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "recorder.hpp"

namespace tarnwick_gui {

void TradeTape::add(const tarnwick::TradeUpdate& trade) {
  std::lock_guard lock(mutex_);
  rows_.push_back(rows_csv_.row(trade.time, trade.price, trade.size, trade.exchange));
  if (rows_.size() > max_trades_) {
    rows_.pop_front();
    ++dropped_;
  }
}

TradeTape::Csv TradeTape::csv() const {
  std::lock_guard lock(mutex_);
  Csv out;
  std::size_t size = tarnwick::TradeCsv::header.size();
  for (const auto& row : rows_) size += row.size();
  out.text.reserve(size);
  out.text = tarnwick::TradeCsv::header;
  for (const auto& row : rows_) out.text += row;
  out.trades = rows_.size();
  out.dropped = dropped_;
  return out;
}

tarnwick::Result<std::filesystem::path> write_trade_export(const std::filesystem::path& directory,
                                                           const std::string& symbol, const std::string& text) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto created =
      tarnwick::create_new_file(directory, tarnwick::timestamped_file_name(symbol, "-trades", now, ".csv"), 0644);
  if (!created) return tarnwick::Error{created.error()};
  const auto& [fd, path] = created.value();
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  const int saved_errno = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return tarnwick::Error{"cannot write " + path.string() + ": " + std::strerror(saved_errno ? saved_errno : ENOSPC)};
  }
  return path;
}

}  // namespace tarnwick_gui
