#include "recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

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
  if (directory.empty()) return Error{"no folder to write to: neither XDG_DATA_HOME nor HOME is set"};
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return Error{"cannot create " + directory.string() + ": " + ec.message()};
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
    if (on == (state_ == RecorderState::On)) return;
    state_ = on ? RecorderState::On : RecorderState::Off;
    if (on) {
      error_.clear();
      ++generation_;  // a new file from now on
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
  if (state_ != RecorderState::On || symbol_.empty()) return;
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
  return {state_, file_, recorded_, dropped_.load(std::memory_order_relaxed), error_};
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

void Recorder::changed() {
  std::function<void(const RecorderStatus&)> callback;
  {
    std::lock_guard lock(mutex_);
    callback = on_change_;
  }
  if (callback) callback(status());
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
    lock.unlock();
    for (auto& chunk : batch) write_chunk(chunk);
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
    if (stopping && pending_.empty()) break;
  }
  lock.unlock();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
  std::span<const std::uint8_t> rest(chunk.bytes);
  while (!rest.empty()) {
    // As many whole records as fit under the rotation size; a new file takes at least one.
    std::size_t take = 0;
    while (take < rest.size()) {
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(rest[take + i]) << (8 * i);
      const std::size_t record = 4 + length;
      const bool fresh = file_bytes_ == header_bytes_ && take == 0;
      if (!fresh && file_bytes_ + take + record > options_.rotate_bytes) break;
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
    state_ = RecorderState::Failed;
    failed_through_ = generation_;
    error_ = why;
    enabled_.store(false, std::memory_order_relaxed);
    pending_.clear();
    pending_bytes_ = 0;
  }
  changed();
}

}  // namespace tarnwick
