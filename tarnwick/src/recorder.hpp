#pragma once
// Recording the feed: every payload the relay and LULD clients receive goes,
// with its arrival time, source and transport, into a recording file (see
// recording.hpp). The clients only hand bytes to a bounded queue; a thread of
// the recorder's own writes them, so a slow disk can never hold the feed up.
// A full queue drops the payload and counts it instead.
//
// One file per relay connection: each connect (and each switch on) starts a
// new file, named by symbol and UTC start time; a file that reaches the
// rotation size goes on in a new one. A write error (disk full, no access),
// or free space falling under the floor, stops the recording with one ERROR
// line; the feed goes on. The folder's recordings together stay under a
// limit: the oldest are removed first, never the file being written.
//
// Status changes are numbered, and the change callback is called with one
// status at a time, each the state as it is then; so a consumer that keeps the
// highest number never shows an older state over a newer one, whichever
// thread told it first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recording.hpp"

namespace tarnwick {

struct RecorderOptions {
  std::filesystem::path directory;
  std::string program_version;
  // Encoded bytes waiting for the writer; past this, payloads are dropped.
  std::size_t queue_bytes = 32 * 1024 * 1024;
  // A file goes on in a new one at this size, or at half the folder's limit
  // when that is smaller, so the limit can always be kept by removing older files.
  std::uint64_t rotate_bytes = 256ull * 1024 * 1024;
  // The folder's recordings together; past it the oldest are removed.
  std::uint64_t max_total_bytes = 10ull * 1024 * 1024 * 1024;
  // Recording stops before free space on the folder's file system falls under
  // the larger of these.
  std::uint64_t min_free_bytes = 1ull * 1024 * 1024 * 1024;
  unsigned min_free_percent = 5;
  // How often a WARN may tell of dropped payloads (with their count).
  std::chrono::steady_clock::duration drop_warn_interval = std::chrono::minutes(1);
  // Tests only: runs on the writer thread before each write, so a test can stall it.
  std::function<void()> before_write;
};

enum class RecorderState { Off, On, Failed };

struct RecorderStatus {
  RecorderState state = RecorderState::Off;
  std::filesystem::path file;  // the file being written, or the last one
  std::uint64_t recorded = 0;  // payloads queued since the recorder was made
  std::uint64_t dropped = 0;   // payloads the full queue refused, likewise
  std::string error;           // why it failed, when it did
  std::uint64_t seq = 0;       // rises with every change of state or file: higher is newer
};

class Recorder {
 public:
  explicit Recorder(RecorderOptions options);
  // Writes what is queued, then closes the file.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // On: recording starts at once, in a new file. Off: what is queued is still
  // written. On after a failure tries again; off after one clears it.
  void set_enabled(bool on);
  bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }

  // The symbol of the coming connection; records go nowhere until it is set.
  void set_symbol(std::string symbol);
  // The relay client connected (again): the next record starts a new file.
  void connection_started();

  // One received payload. Off, it costs one atomic load; on, a clock read and
  // a copy under a short lock. Never blocks on the disk.
  void record(RecordSource source, RecordTransport transport, RecordKind kind,
              std::span<const std::uint8_t> payload) noexcept;
  void record(RecordSource source, RecordTransport transport, std::string_view text) noexcept {
    record(source, transport, RecordKind::Text,
           std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  RecorderStatus status() const;
  // Called on the writer thread when the state changes (on, off, failed, new file).
  void on_change(std::function<void(const RecorderStatus&)> callback);
  // Blocks until everything queued so far is written (tests and shutdown).
  void flush();
  // The process is about to end: while on, nothing more is taken, and the
  // writer gets up to `budget` to write what is queued and close the file
  // after a whole record. Returns at once when not on. True when all of the
  // queue reached the file.
  bool finish(std::chrono::steady_clock::duration budget);

 private:
  // Records of one file-to-be, as encoded bytes.
  struct Chunk {
    std::uint64_t generation = 0;
    std::string symbol;
    std::vector<std::uint8_t> bytes;
  };
  void run();
  void check_folder();
  void write_chunk(Chunk& chunk);
  bool open_file(const std::string& symbol);
  bool write_all(std::span<const std::uint8_t> bytes);
  void fail(const std::string& why);
  bool check_free_space(std::uint64_t more);
  void scan_folder();
  void keep_under_limit();
  void changed();
  RecorderStatus status_locked() const;
  void warn_drops(bool force);

  RecorderOptions options_;
  std::atomic<bool> enabled_{false};
  std::atomic<std::uint64_t> dropped_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_, drained_;
  std::vector<Chunk> pending_;                    // guarded by mutex_
  std::vector<std::vector<std::uint8_t>> spare_;  // emptied buffers for new chunks
  std::size_t pending_bytes_ = 0;
  std::uint64_t generation_ = 1;
  std::string symbol_;
  std::uint64_t recorded_ = 0;
  std::uint64_t queued_ = 0, written_ = 0;  // chunks handed over and written, for flush()
  bool stopping_ = false;
  bool finishing_ = false;  // the process is ending: nothing more is taken
  bool writer_done_ = false;
  bool check_folder_ = false;  // switched on: the writer checks the folder before any record
  std::uint64_t seq_ = 0;
  RecorderState state_ = RecorderState::Off;
  std::filesystem::path file_;
  std::string error_;
  std::function<void(const RecorderStatus&)> on_change_;
  std::mutex notify_mutex_;           // one change callback at a time, in order
  std::atomic<bool> abandon_{false};  // finish() ran out of time: stop after the current record

  // The writer thread's own.
  int fd_ = -1;
  std::uint64_t file_generation_ = 0;
  std::uint64_t file_bytes_ = 0;
  std::uint64_t header_bytes_ = 0;
  std::uint64_t failed_through_ = 0;  // chunks of this generation or older are not written
  std::uint64_t dropped_warned_ = 0;
  std::chrono::steady_clock::time_point last_drop_warn_{};
  // The folder's other recordings, oldest first, and the size of all of them with the current file.
  struct Older {
    std::filesystem::path path;
    std::uint64_t size = 0;
  };
  std::deque<Older> older_;
  std::uint64_t folder_bytes_ = 0;

  std::thread writer_;
};

// The folder recordings go to: $XDG_DATA_HOME/larkspan/recordings, with
// $HOME/.local/share when XDG_DATA_HOME is unset or not absolute; none without either.
std::optional<std::filesystem::path> default_recordings_directory();

// "SYMBOL-20261216T221530Z.twrec": the symbol's characters that are safe in a
// file name, then the UTC time.
std::string recording_file_name(std::string_view symbol, std::int64_t unix_ns);
// The same with another ending: "SYMBOL<middle>-20261216T221530Z<suffix>".
std::string timestamped_file_name(std::string_view symbol, std::string_view middle, std::int64_t unix_ns,
                                  std::string_view suffix);

// Creates `name` in `directory` (made if missing), never over an existing
// file: a name taken gets "-2", "-3", ... before its extension. The open
// descriptor and the path, or why not.
struct CreatedFile {
  int fd = -1;
  std::filesystem::path path;
};
Result<CreatedFile> create_new_file(const std::filesystem::path& directory, std::string_view name, int mode);

}  // namespace tarnwick
