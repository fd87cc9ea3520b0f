#include "recorder.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "log.hpp"

namespace tarnwick {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("tarnwick::recorder"); }

constexpr std::size_t kRecordPrefix = 4 + 8 + 3;  // length, arrival, source, transport, kind
constexpr auto kWriterTick = std::chrono::milliseconds(50);
// The writer writes at most this much at a time, so that a finish running out
// of time stops it soon, after a whole record.
constexpr std::size_t kWritePiece = 1024 * 1024;
// Room a new file needs before its first record: the header.
constexpr std::uint64_t kHeaderRoom = 1024;

std::string mib(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
}

Status make_directory(const std::filesystem::path& directory) {
  if (directory.empty()) return Error{"no folder to write to: neither XDG_DATA_HOME nor HOME is set"};
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return Error{"cannot create " + directory.string() + ": " + ec.message()};
  return Ok{};
}

std::int64_t unix_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::filesystem::path> default_recordings_directory() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // Relative values are to be ignored, as the base directory rules say.
  if (data && *data && std::filesystem::path(data).is_absolute()) {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "larkspan" / "recordings";
}

std::string recording_file_name(std::string_view symbol, std::int64_t unix_ns) {
  return timestamped_file_name(symbol, "", unix_ns, ".twrec");
}

std::string timestamped_file_name(std::string_view symbol, std::string_view middle, std::int64_t unix_ns,
                                  std::string_view suffix) {
  std::string name;
  for (const char c : symbol) {
    const bool safe =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    // A symbol comes from the user: nothing of it may climb out of the folder or hide the file.
    name += safe && !(name.empty() && c == '.') ? c : '_';
  }
  if (name.empty()) name = "_";
  const std::time_t seconds = static_cast<std::time_t>(unix_ns / 1'000'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return name + std::string(middle) + "-" + stamp + std::string(suffix);
}

Result<CreatedFile> create_new_file(const std::filesystem::path& directory, std::string_view name, int mode) {
  if (auto made = make_directory(directory); !made) return Error{made.error()};
  const std::string_view stem = name.substr(0, name.rfind('.'));
  const std::string_view extension = name.substr(stem.size());
  for (int n = 1;; ++n) {
    const auto path =
        directory / (n == 1 ? std::string(name) : std::string(stem) + "-" + std::to_string(n) + std::string(extension));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return CreatedFile{fd, path};
    if (errno != EEXIST || n >= 1000) return Error{"cannot create " + path.string() + ": " + std::strerror(errno)};
  }
}

Recorder::Recorder(RecorderOptions options) : options_(std::move(options)) {
  writer_ = std::thread([this] { run(); });
}

Recorder::~Recorder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void Recorder::set_enabled(bool on) {
  {
    std::lock_guard lock(mutex_);
    const RecorderState wanted = on ? RecorderState::On : RecorderState::Off;
    if (state_ == wanted || finishing_) return;
    // On after a failure tries again, off after one clears it: either way its error goes.
    state_ = wanted;
    error_.clear();
    ++seq_;
    if (on) {
      ++generation_;  // a new file from now on
      check_folder_ = true;
    }
    enabled_.store(on, std::memory_order_relaxed);
  }
  wake_.notify_all();
  changed();
}

void Recorder::set_symbol(std::string symbol) {
  std::lock_guard lock(mutex_);
  symbol_ = std::move(symbol);
  ++generation_;
}

void Recorder::connection_started() {
  std::lock_guard lock(mutex_);
  ++generation_;
}

void Recorder::record(RecordSource source, RecordTransport transport, RecordKind kind,
                      std::span<const std::uint8_t> payload) noexcept {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  const std::int64_t arrival =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const std::size_t size = kRecordPrefix + payload.size();
  std::lock_guard lock(mutex_);
  if (state_ != RecorderState::On || symbol_.empty() || finishing_) return;
  if (pending_bytes_ + size > options_.queue_bytes || payload.size() > kMaxRecordBytes - (kRecordPrefix - 4)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (pending_.empty() || pending_.back().generation != generation_) {
    pending_.push_back({generation_, symbol_, {}});
    // A buffer the writer has emptied, so a busy feed allocates nothing here.
    if (!spare_.empty()) {
      pending_.back().bytes = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  append_record(pending_.back().bytes, Record{arrival, source, transport, kind, payload});
  pending_bytes_ += size;
  ++recorded_;
}

RecorderStatus Recorder::status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

RecorderStatus Recorder::status_locked() const {
  return {state_, file_, recorded_, dropped_.load(std::memory_order_relaxed), error_, seq_};
}

void Recorder::on_change(std::function<void(const RecorderStatus&)> callback) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(callback);
}

void Recorder::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_ + (pending_.empty() ? 0 : 1);
  wake_.notify_all();
  drained_.wait(lock, [&] { return written_ >= target || stopping_; });
}

bool Recorder::finish(std::chrono::steady_clock::duration budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::unique_lock lock(mutex_);
  if (state_ != RecorderState::On) return true;
  finishing_ = true;
  stopping_ = true;
  enabled_.store(false, std::memory_order_relaxed);
  wake_.notify_all();
  // Most of the time for the queue; the rest lets the writer end after the record it is at.
  if (drained_.wait_until(lock, deadline - budget / 4, [&] { return writer_done_; })) return true;
  abandon_.store(true, std::memory_order_relaxed);
  drained_.wait_until(lock, deadline, [&] { return writer_done_; });
  return false;
}

void Recorder::changed() {
  // Held through the callback, with the status read inside: callbacks come one
  // at a time, and none carries an older state than the one before it.
  std::lock_guard notify(notify_mutex_);
  std::function<void(const RecorderStatus&)> callback;
  RecorderStatus status;
  {
    std::lock_guard lock(mutex_);
    callback = on_change_;
    status = status_locked();
  }
  if (callback) callback(status);
}

void Recorder::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // While on, the writer wakes on a short tick rather than per record, so
    // recording costs the feed no wake-up call; while off it sleeps until called.
    const auto called = [&] { return stopping_ || written_ < queued_ + (pending_.empty() ? 0 : 1); };
    if (state_ == RecorderState::On)
      wake_.wait_for(lock, kWriterTick, called);
    else
      wake_.wait(lock, [&] { return called() || state_ == RecorderState::On || fd_ >= 0; });
    std::vector<Chunk> batch;
    batch.swap(pending_);
    pending_bytes_ = 0;
    queued_ += batch.empty() ? 0 : 1;
    const bool stopping = stopping_;
    const bool on = state_ == RecorderState::On;
    const bool check = std::exchange(check_folder_, false);
    lock.unlock();
    if (check && on) check_folder();
    for (auto& chunk : batch) {
      if (abandon_.load(std::memory_order_relaxed)) break;
      write_chunk(chunk);
    }
    // Off: the file ends after what was queued while on.
    if (!on && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      file_generation_ = 0;
    }
    // Switched off, the count so far is told at once rather than at the next start.
    warn_drops(stopping || !on);
    lock.lock();
    for (auto& chunk : batch) {
      if (spare_.size() >= 2) break;
      chunk.bytes.clear();
      spare_.push_back(std::move(chunk.bytes));
    }
    written_ = queued_;
    drained_.notify_all();
    if (stopping && (pending_.empty() || abandon_.load(std::memory_order_relaxed))) break;
  }
  lock.unlock();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lock.lock();
  writer_done_ = true;
  drained_.notify_all();
}

void Recorder::check_folder() {
  // Switched on, a folder that cannot be made or a disk without room shows at
  // once rather than at the first record.
  if (auto made = make_directory(options_.directory); !made) {
    fail(made.error());
    return;
  }
  check_free_space(kHeaderRoom);
}

bool Recorder::check_free_space(std::uint64_t more) {
  struct statvfs fs {};
  const int rc = fd_ >= 0 ? ::fstatvfs(fd_, &fs) : ::statvfs(options_.directory.c_str(), &fs);
  if (rc != 0) return true;  // without figures the write itself will tell
  const std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * unit;
  const std::uint64_t share = static_cast<std::uint64_t>(fs.f_blocks) * unit / 100 * options_.min_free_percent;
  const std::uint64_t floor = std::max(options_.min_free_bytes, share);
  // A block more: a write fills its last block whole.
  if (free >= floor && free - floor >= more + unit) return true;
  fail(fmt::format("the disk of {} has {} free; recording keeps {} free", options_.directory.string(), mib(free),
                   mib(floor)));
  return false;
}

void Recorder::scan_folder() {
  struct Found {
    std::filesystem::file_time_type time;
    Older file;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(options_.directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->path().extension() != ".twrec" || !it->is_regular_file(entry_ec)) continue;
    const auto size = it->file_size(entry_ec);
    const auto time = it->last_write_time(entry_ec);
    if (!entry_ec) found.push_back({time, {it->path(), size}});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.time != b.time ? a.time < b.time : a.file.path < b.file.path;
  });
  older_.clear();
  folder_bytes_ = 0;
  for (auto& f : found) {
    folder_bytes_ += f.file.size;
    older_.push_back(std::move(f.file));
  }
}

void Recorder::keep_under_limit() {
  while (folder_bytes_ > options_.max_total_bytes && !older_.empty()) {
    const Older oldest = std::move(older_.front());
    older_.pop_front();
    folder_bytes_ -= oldest.size;
    std::error_code ec;
    if (std::filesystem::remove(oldest.path, ec))
      logger()->info("Recording removed to keep the recordings under {}: {}", mib(options_.max_total_bytes),
                     oldest.path.string());
    else if (ec)
      logger()->warn("Cannot remove the recording {}: {}", oldest.path.string(), ec.message());
  }
}

void Recorder::warn_drops(bool force) {
  const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped == dropped_warned_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && last_drop_warn_ != std::chrono::steady_clock::time_point{} &&
      now - last_drop_warn_ < options_.drop_warn_interval)
    return;
  logger()->warn("Recording queue full: {} payloads not recorded ({} in all)", dropped - dropped_warned_, dropped);
  dropped_warned_ = dropped;
  last_drop_warn_ = now;
}

bool Recorder::open_file(const std::string& symbol) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (auto made = make_directory(options_.directory); !made) {
    fail(made.error());
    return false;
  }
  // Every file of the folder is done with now; its writes keep them under the limit.
  scan_folder();
  keep_under_limit();
  if (!check_free_space(kHeaderRoom)) return false;
  const std::int64_t start = unix_now_ns();
  auto created = create_new_file(options_.directory, recording_file_name(symbol, start), 0600);
  if (!created) {
    fail(created.error());
    return false;
  }
  fd_ = created.value().fd;
  const std::filesystem::path path = created.value().path;
  {
    std::lock_guard lock(mutex_);
    file_ = path;
    ++seq_;
  }
  file_bytes_ = 0;
  std::vector<std::uint8_t> header;
  append_recording_header(header, {symbol, start, options_.program_version});
  if (!write_all(header)) return false;
  header_bytes_ = file_bytes_;
  logger()->info("Recording {} to {}", symbol, path.string());
  changed();
  return true;
}

bool Recorder::write_all(std::span<const std::uint8_t> bytes) {
  if (options_.before_write) options_.before_write();
  if (!check_free_space(bytes.size())) return false;
  folder_bytes_ += bytes.size();
  keep_under_limit();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only this thread sets file_, so it reads it without the lock.
      fail("cannot write " + file_.string() + ": " + std::strerror(n < 0 ? errno : ENOSPC));
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    file_bytes_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

void Recorder::write_chunk(Chunk& chunk) {
  // After a failure, what was queued with it is dropped, so its ERROR stays the only line.
  if (chunk.generation <= failed_through_) return;
  if (chunk.generation != file_generation_) {
    if (!open_file(chunk.symbol)) return;
    file_generation_ = chunk.generation;
  }
  const std::uint64_t rotate_at = std::min(options_.rotate_bytes, options_.max_total_bytes / 2);
  std::span<const std::uint8_t> rest(chunk.bytes);
  while (!rest.empty() && !abandon_.load(std::memory_order_relaxed)) {
    // As many whole records as fit under the rotation size and in one piece; a new file takes at least one.
    std::size_t take = 0;
    while (take < rest.size()) {
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(rest[take + i]) << (8 * i);
      const std::size_t record = 4 + length;
      const bool fresh = file_bytes_ == header_bytes_ && take == 0;
      if (!fresh && file_bytes_ + take + record > rotate_at) break;
      if (take > 0 && take + record > kWritePiece) break;
      take += record;
    }
    if (take == 0) {
      if (!open_file(chunk.symbol)) return;
      continue;
    }
    if (!write_all(rest.first(take))) return;
    rest = rest.subspan(take);
  }
}

void Recorder::fail(const std::string& why) {
  logger()->error("Recording stopped: {}", why);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  file_generation_ = 0;
  {
    std::lock_guard lock(mutex_);
    failed_through_ = generation_;
    // What is dropped counts as taken, so a flush that counted it still ends.
    if (!pending_.empty()) ++queued_;
    pending_.clear();
    pending_bytes_ = 0;
    // Switched off meanwhile: off stands.
    if (state_ != RecorderState::On) return;
    state_ = RecorderState::Failed;
    error_ = why;
    ++seq_;
    enabled_.store(false, std::memory_order_relaxed);
  }
  changed();
}

}  // namespace tarnwick
