// The recorder: payloads reach files that read back the same, one file per
// connection and per rotation; a stalled disk drops and counts instead of
// holding the caller; a write error stops recording with one ERROR, and so
// does free space running low; the folder stays under its limit; status
// changes reach the callback in order; a finish writes the queue in its time.

#include "recorder.hpp"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick::Recorder;
using tarnwick::RecorderOptions;
using tarnwick::RecorderState;
using tarnwick::RecordKind;
using tarnwick::RecordSource;
using tarnwick::RecordTransport;

// Checks Recorder from outside: each recording test sets up options, switches recording on, hands
// over payloads and then reads the resulting files back through RecordingReader. Since the writing
// happens behind a queue, a test calls flush, or destroys the Recorder, before it looks at the
// folder. The before_write hook slows or blocks the writer, captured log lines show what was
// reported, and a small tmpfs gives the disk-space tests a known size. Temporary folders, mounts,
// logs and callback state are declared ahead of the Recorder that uses them, so that they outlive
// it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tarnwick-rec-XXXXXX").string();
    // mkdtemp fills in the X characters in place and creates the folder, so it needs the string's
    // own writable buffer.
    path = mkdtemp(templ.data());
  }
  // Where a small file system is mounted inside, it is declared later and so unmounted first; this
  // then removes an ordinary folder.
  ~TempDir() { std::filesystem::remove_all(path); }
};

struct ReadBack {
  tarnwick::RecordingHeader header;
  std::vector<std::string> payloads;
  std::vector<std::int64_t> arrivals;
  std::uintmax_t size = 0;
};

// Every recording in the folder, oldest first.
std::vector<ReadBack> read_all(const std::filesystem::path& dir) {
  // Iterating a folder that does not exist throws, so callers read only after something was
  // recorded or the folder was made.
  std::vector<ReadBack> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".twrec") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The whole file is loaded before parsing, and its byte count later serves as the size checked
    // against the rotation limit.
    const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    tarnwick::RecordingReader reader(bytes);
    auto header = reader.header();
    EXPECT_TRUE(header) << entry.path();
    if (!header) continue;
    ReadBack back{header.value(), {}, {}, bytes.size()};
    // Two things end the loop: an error, which also fails the test, and a successful result
    // without a record, which is the clean end of the file.
    for (;;) {
      auto r = reader.next();
      EXPECT_TRUE(r) << entry.path() << ": " << (r ? "" : r.error());
      if (!r || !r.value()) break;
      // Copied into a string of its own, because the file's buffer is gone when the next file is
      // opened.
      back.payloads.emplace_back(reinterpret_cast<const char*>(r.value()->payload.data()), r.value()->payload.size());
      back.arrivals.push_back(r.value()->arrival_ns);
    }
    files.push_back(std::move(back));
  }
  // A directory is listed in no particular order, so the first arrival time in each file decides.
  // The tests that index files or join their payloads rely on this.
  std::sort(files.begin(), files.end(), [](const ReadBack& a, const ReadBack& b) {
    return a.arrivals.empty() || (!b.arrivals.empty() && a.arrivals.front() < b.arrivals.front());
  });
  return files;
}

// A view, not a copy: the text behind it must live at least until the call that takes it returns.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The common starting point. A test changes single fields of the result before it constructs the
// Recorder from it.
RecorderOptions options_for(const TempDir& dir) {
  RecorderOptions o;
  o.directory = dir.path / "recordings";  // made on the first file
  o.program_version = "9.9.9";
  // Only the tests of the floor depend on the disk's free space.
  o.min_free_bytes = 0;
  o.min_free_percent = 0;
  return o;
}

// Each status the callback was given, in the order it was given them.
struct Statuses {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<tarnwick::RecorderStatus> seen;

  // Runs inside the status callback, which can be on another thread than the test. The notify
  // wakes a callback that is waiting for a first status.
  void add(const tarnwick::RecorderStatus& st) {
    std::lock_guard lock(mutex);
    seen.push_back(st);
    changed.notify_all();
  }
  // Returns a copy, so that a test can compare without holding the mutex. It takes the lock itself
  // and must not be called by a thread that already holds it.
  std::vector<RecorderState> states() {
    std::lock_guard lock(mutex);
    std::vector<RecorderState> out;
    for (const auto& st : seen) out.push_back(st.state);
    return out;
  }
};

TEST(Recorder, FilePerConnectionReadsBackAndStopsWhenOff) {
  TempDir dir;
  Recorder rec(options_for(dir));
  rec.record(RecordSource::Relay, RecordTransport::WebSocket, "before any symbol or switch");
  rec.set_symbol("AB/../C");
  rec.record(RecordSource::Relay, RecordTransport::WebSocket, "while off");
  rec.set_enabled(true);
  rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of("one"));
  rec.record(RecordSource::Luld, RecordTransport::WebSocket, R"({"type":"Luld"})");
  // A new connection closes off the current file: "one" and the Luld text share the first, and
  // "two" opens the second.
  rec.connection_started();
  rec.record(RecordSource::Relay, RecordTransport::Quic, RecordKind::Binary, bytes_of("two"));
  rec.flush();
  rec.set_enabled(false);
  rec.record(RecordSource::Relay, RecordTransport::Quic, RecordKind::Binary, bytes_of("after off"));
  rec.flush();

  const auto files = read_all(dir.path / "recordings");
  // File names carry whole seconds, so two connections started within the same second must still
  // end up in two files.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].payloads, (std::vector<std::string>{"one", R"({"type":"Luld"})"}));
  EXPECT_EQ(files[1].payloads, (std::vector<std::string>{"two"}));
  // Equality is allowed, since two records can arrive on the same clock reading.
  EXPECT_LE(files[0].arrivals[0], files[0].arrivals[1]);
  // The header keeps the symbol as given, while the file name has each slash replaced, so that a
  // symbol cannot lead out of the folder.
  EXPECT_EQ(files[0].header.symbol, "AB/../C");
  EXPECT_EQ(files[0].header.program_version, "9.9.9");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path / "recordings"))
    EXPECT_EQ(entry.path().filename().string().rfind("AB_.._C-", 0), 0u) << entry.path();
  const auto st = rec.status();
  EXPECT_EQ(st.state, RecorderState::Off);
  // Counts "one", the Luld text and "two". The three payloads offered while off are neither
  // recorded nor dropped.
  EXPECT_EQ(st.recorded, 3u);
  EXPECT_EQ(st.dropped, 0u);
}

TEST(Recorder, RotatesAtTheSizeBetweenWholeRecords) {
  TempDir dir;
  auto o = options_for(dir);
  o.rotate_bytes = 1000;
  Recorder rec(o);
  rec.set_symbol("ROT");
  rec.set_enabled(true);
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    // The letters repeat after 26 payloads, so the number at the end keeps each one distinct and a
    // lost, doubled or swapped record shows up.
    sent.push_back(std::string(90, static_cast<char>('a' + i % 26)) + std::to_string(i));
    rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of(sent.back()));
  }
  // A record larger than a whole file still goes in, alone in its file.
  sent.push_back(std::string(3000, 'z'));
  rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of(sent.back()));
  rec.flush();
  const auto files = read_all(dir.path / "recordings");
  // The 40 payloads hold 10 × 91 + 30 × 92 = 3,670 bytes, which need at least four files of 1,000
  // bytes even without framing. The large record makes a fifth.
  ASSERT_GT(files.size(), 4u);
  std::vector<std::string> got;
  for (const auto& f : files) {
    EXPECT_FALSE(f.payloads.empty());
    // A file with a single record is exempt, because a record is not split and the 3,000 byte one
    // exceeds the limit by itself.
    if (f.payloads.size() > 1) {
      EXPECT_LE(f.size, 1000u);
    }
    got.insert(got.end(), f.payloads.begin(), f.payloads.end());
  }
  // Joined in file order, the payloads must equal what was sent, so nothing is lost or repeated
  // where one file ends and the next begins.
  EXPECT_EQ(got, sent);
}

TEST(Recorder, StalledWriterDropsAndCountsWithoutHoldingTheCaller) {
  auto log = tarnwick::testing::capture_log("tarnwick::recorder");
  TempDir dir;
  auto o = options_for(dir);
  // The loop offers 100,000 × 100 = 10,000,000 bytes, about 150 times this queue, so drops are
  // certain while the writer is blocked.
  o.queue_bytes = 64 * 1024;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the writer before its first write. A shared_future can be copied along with the hook and
  // stays ready once released, so later writes pass straight through.
  o.before_write = [released] { released.wait(); };
  constexpr int kPayloads = 100'000;
  {
    Recorder rec(o);
    rec.set_symbol("STALL");
    rec.set_enabled(true);
    const std::string payload(100, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPayloads; ++i)
      rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of(payload));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the caller never waits for the disk";
    const auto st = rec.status();
    EXPECT_GT(st.dropped, 0u);
    // Each call is counted once, as taken or as dropped. With the writer still blocked, recorded
    // means accepted into the queue, not yet on disk.
    EXPECT_EQ(st.recorded + st.dropped, static_cast<std::uint64_t>(kPayloads));
    // Must come before the flush, which waits for a writer that would otherwise stay blocked.
    release.set_value();
    rec.flush();
    const auto files = read_all(dir.path / "recordings");
    ASSERT_EQ(files.size(), 1u);
    // All that was accepted during the stall reaches the file afterwards; a drop concerns new
    // payloads, not those already queued.
    EXPECT_EQ(files[0].payloads.size(), st.recorded);
  }
  // One line tells the count; no line per drop.
  const auto warns = log->lines_with("Recording queue full");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find(" WARN tarnwick::recorder: Recording queue full: "), std::string::npos) << warns[0];
}

TEST(Recorder, WriteErrorStopsWithOneErrorAndCanStartAgain) {
  auto log = tarnwick::testing::capture_log("tarnwick::recorder");
  TempDir dir;
  auto o = options_for(dir);
  o.directory = dir.path / "a-file" / "recordings";
  // A regular file where a folder is needed makes creating the path fail for root too, which
  // removing permissions would not.
  std::ofstream(dir.path / "a-file") << "in the way";
  // Declared before the Recorder because the callback refers to both, and locked because the
  // failure is reported by the writer.
  std::vector<RecorderState> seen;
  std::mutex seen_mutex;
  Recorder rec(o);
  rec.on_change([&](const tarnwick::RecorderStatus& st) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(st.state);
  });
  rec.set_symbol("FAIL");
  rec.set_enabled(true);
  // The first round fails. The other two show that further payloads bring no second ERROR and that
  // flush still returns after a failure.
  for (int i = 0; i < 3; ++i) {
    rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of("x"));
    rec.flush();
  }
  auto st = rec.status();
  EXPECT_EQ(st.state, RecorderState::Failed);
  // A failure also turns the switch off, so recording resumes only through another
  // set_enabled(true).
  EXPECT_FALSE(rec.enabled());
  EXPECT_NE(st.error.find("cannot create"), std::string::npos) << st.error;
  EXPECT_EQ(log->lines_with(" ERROR tarnwick::recorder: Recording stopped: cannot create").size(), 1u);
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen, (std::vector<RecorderState>{RecorderState::On, RecorderState::Failed}));
  }

  // Switched on again once the folder can be made, it records.
  std::filesystem::remove(dir.path / "a-file");
  rec.set_enabled(true);
  rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of("y"));
  rec.flush();
  st = rec.status();
  EXPECT_EQ(st.state, RecorderState::On);
  EXPECT_TRUE(st.error.empty());
  // at(0) throws if no file was made, where plain indexing would be undefined behaviour.
  EXPECT_EQ(read_all(o.directory).at(0).payloads, (std::vector<std::string>{"y"}));
}

// The writer fails while the switch-on's callback is still on its way: the
// callback is held until the failure was told or a moment passed. The
// failure must come after the switch-on, numbered higher; off then clears it.
TEST(Recorder, StatusChangesComeInOrderAndOffClearsAFailure) {
  auto log = tarnwick::testing::capture_log("tarnwick::recorder");
  TempDir dir;
  auto o = options_for(dir);
  o.directory = dir.path / "a-file" / "recordings";
  std::ofstream(dir.path / "a-file") << "in the way";
  Statuses statuses;
  Recorder rec(o);
  rec.set_symbol("RACE");
  rec.on_change([&](const tarnwick::RecorderStatus& st) {
    if (st.state == RecorderState::On) {
      // Called from within the callback, so the Recorder must not hold a lock here that record
      // needs.
      rec.record(RecordSource::Relay, RecordTransport::WebSocket, "x");
      std::unique_lock lock(statuses.mutex);
      // If the failure could overtake, it would be added during this wait and stand first in the
      // list. With the order kept nothing arrives, the full 300 ms pass, and On is added before
      // Failed. The lock ends with this block, as add takes the same mutex.
      statuses.changed.wait_for(lock, 300ms, [&] { return !statuses.seen.empty(); });
    }
    statuses.add(st);
  });
  rec.set_enabled(true);
  // The failure is told from another thread, so it is waited for. An assert, because the entries
  // are indexed below.
  ASSERT_TRUE(tarnwick::testing::eventually([&] { return statuses.states().size() == 2; }));
  EXPECT_EQ(statuses.states(), (std::vector<RecorderState>{RecorderState::On, RecorderState::Failed}));
  {
    std::lock_guard lock(statuses.mutex);
    EXPECT_LT(statuses.seen[0].seq, statuses.seen[1].seq);
  }
  EXPECT_EQ(rec.status().state, RecorderState::Failed);

  rec.set_enabled(false);
  const auto st = rec.status();
  EXPECT_EQ(st.state, RecorderState::Off);
  EXPECT_EQ(st.error, "");
  EXPECT_FALSE(rec.enabled());
  // Checked without waiting: the switch-off is reported before set_enabled returns.
  ASSERT_EQ(statuses.states().size(), 3u);
  {
    std::lock_guard lock(statuses.mutex);
    EXPECT_EQ(statuses.seen[2].state, RecorderState::Off);
    EXPECT_GT(statuses.seen[2].seq, statuses.seen[1].seq);
  }
  // Off when already off tells nothing.
  rec.set_enabled(false);
  EXPECT_EQ(statuses.states().size(), 3u);
  EXPECT_EQ(log->lines_with(" ERROR tarnwick::recorder: Recording stopped: cannot create").size(), 1u);
}

TEST(Recorder, FinishWritesTheQueueInItsTimeAndEndsAfterAWholeRecord) {
  const std::string payload(1000, 'p');
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;  // per write
    int payloads;
    bool all_written;
  };
  // With 60 ms before each write, about three writes fit into the 200 ms given to finish, too few
  // for 4,000,000 queued bytes. Without a stall 2,000,000 bytes go through.
  const Case cases[] = {
      {"a queue the writer takes in time", 0ms, 2'000, true},
      {"a disk too slow for the queue", 60ms, 4'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto o = options_for(dir);
    o.before_write = [stall = c.stall] { std::this_thread::sleep_for(stall); };
    {
      Recorder rec(o);
      rec.set_symbol("FIN");
      rec.set_enabled(true);
      for (int i = 0; i < c.payloads; ++i)
        rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of(payload));
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(rec.finish(200ms), c.all_written);
      // The extra 100 ms allow for scheduling. A slow disk must not stretch finish much beyond the
      // time it was given.
      EXPECT_LE(std::chrono::steady_clock::now() - start, 200ms + 100ms);
      rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of(payload));
      // Also shows that the default queue took all payloads without a drop, so what is absent from
      // the file in the slow case was cut off by the time limit.
      EXPECT_EQ(rec.status().recorded, static_cast<std::uint64_t>(c.payloads)) << "nothing taken after a finish";
    }  // a writer that overran ends here, after its piece
    const auto files = read_all(o.directory);
    ASSERT_EQ(files.size(), 1u);
    if (c.all_written) {
      EXPECT_EQ(files[0].payloads.size(), static_cast<std::size_t>(c.payloads));
    } else {
      // Running out of time keeps what was already written, and read_all has checked that the file
      // ends on a whole record.
      EXPECT_GT(files[0].payloads.size(), 0u);
      EXPECT_LT(files[0].payloads.size(), static_cast<std::size_t>(c.payloads));
    }
  }

  // Not recording: nothing to wait for.
  TempDir dir;
  Recorder rec(options_for(dir));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rec.finish(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  rec.set_enabled(true);
  EXPECT_EQ(rec.status().state, RecorderState::On) << "a finish that found nothing on leaves the switch alone";
}

// A tmpfs of its own, so that the test controls the free space; mounting one
// needs root (or a namespace that allows it).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::filesystem::path& at, const char* size) : at_(at) {
    // The mount point has to exist before the mount.
    std::filesystem::create_directories(at);
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("tarnwick-test", at.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      why_not_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    // A detaching unmount succeeds even if a file inside is still open, so the temporary folder
    // can be removed afterwards.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  std::uint64_t free_bytes() const {
    struct statvfs fs {};
    ::statvfs(at_.c_str(), &fs);
    // f_bavail counts the blocks open to unprivileged users in units of f_frsize. The cast makes
    // the product 64 bits wide.
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_not_;
};

// Why a test that needs its own small file system does not run.
std::string skip_reason(const SmallFileSystem& fs) {
  return "cannot mount a small tmpfs (" + fs.why_not() +
         "); this test needs root or a user namespace that allows mounts";
}

// The folder's limit: older recordings go, oldest first, one INFO each; the
// file being written and what is no recording stay.
TEST(Recorder, KeepsTheFolderUnderItsLimitRemovingTheOldestFirst) {
  auto log = tarnwick::testing::capture_log("tarnwick::recorder");
  TempDir dir;
  SmallFileSystem fs(dir.path / "small", "16m");
  if (!fs.mounted()) {
    GTEST_SKIP() << skip_reason(fs);
  }
  auto o = options_for(dir);
  o.directory = dir.path / "small" / "recordings";
  // The three old files take 3 × 300 KiB = 921,600 of these 1,048,576 bytes, so the new recording
  // soon pushes them out.
  o.max_total_bytes = 1024 * 1024;
  std::filesystem::create_directories(o.directory);
  const auto now = std::filesystem::file_time_type::clock::now();
  // Named against their age, so that age, not name, must decide.
  const char* old_files[] = {"C-old.twrec", "B-old.twrec", "A-old.twrec"};
  for (int i = 0; i < 3; ++i) {
    const auto path = o.directory / old_files[i];
    std::ofstream(path) << std::string(300 * 1024, 'o');
    // C is three hours old, B two and A one, so removal by age goes C, B, A, the reverse of the
    // alphabet.
    std::filesystem::last_write_time(path, now - std::chrono::hours(3 - i));
  }
  // As large as an old recording, but it must count neither towards the limit nor as something to
  // remove.
  std::ofstream(o.directory / "notes.txt") << std::string(300 * 1024, 'n');

  Recorder rec(o);
  rec.set_symbol("CAP");
  rec.set_enabled(true);
  const std::string payload(1000, 'c');
  std::uint64_t largest_total = 0;
  const auto twrec_total = [&] {
    std::uint64_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(o.directory))
      if (e.path().extension() == ".twrec") total += e.file_size();
    return total;
  };
  for (int i = 0; i < 2'000; ++i) {
    rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of(payload));
    // Measured after every 100 payloads, behind a flush, so that the total is taken while nothing
    // is waiting to be written.
    if (i % 100 == 99) {
      rec.flush();
      largest_total = std::max(largest_total, twrec_total());
    }
  }
  rec.flush();
  EXPECT_EQ(rec.status().state, RecorderState::On);
  EXPECT_LE(largest_total, o.max_total_bytes);
  EXPECT_TRUE(std::filesystem::exists(o.directory / "notes.txt")) << "only recordings are removed";
  EXPECT_TRUE(std::filesystem::exists(rec.status().file)) << "never the file being written";

  const auto removed =
      log->lines_with(" INFO tarnwick::recorder: Recording removed to keep the recordings under 1 MiB: ");
  // The three old files plus at least one of the test's own: 2,000 payloads of 1,000 bytes do not
  // fit under 1 MiB. Also guards the indexing below.
  ASSERT_GE(removed.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(removed[i].find((o.directory / old_files[i]).string()), std::string::npos) << removed[i];
  // The newest payloads are all kept, in whole files.
  const auto files = read_all(o.directory);
  std::size_t kept = 0;
  for (const auto& f : files) kept += f.payloads.size();
  // At most 1,048 payloads of 1,000 bytes fit under the limit. More than 500 left means that
  // removal goes file by file and does not empty the folder.
  EXPECT_GT(kept, 500u);
  EXPECT_LT(kept, 2'000u);
}

// Free space: recording stops before it falls under the floor, with one
// ERROR that says so, whether that is at the switch-on or while writing.
TEST(Recorder, StopsBeforeTheDiskFallsUnderTheFloor) {
  struct Case {
    const char* name;
    std::uint64_t min_free_bytes;
    unsigned min_free_percent;
    std::uint64_t floor;  // what must stay free
  };
  // The larger of the two floors applies. Five percent of 16 MiB is 838,860 bytes, which beats 0
  // but not 2 MiB; 17 MiB exceeds the whole file system, so recording cannot begin.
  const Case cases[] = {
      {"the share of the file system is the larger", 0, 5, 16 * 1024 * 1024 / 20},
      {"the fixed floor is the larger", 2 * 1024 * 1024, 5, 2 * 1024 * 1024},
      {"no room at the switch-on", 17 * 1024 * 1024, 5, 17 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = tarnwick::testing::capture_log("tarnwick::recorder");
    TempDir dir;
    SmallFileSystem fs(dir.path / "small", "16m");
    if (!fs.mounted()) {
      GTEST_SKIP() << skip_reason(fs);
    }
    auto o = options_for(dir);
    o.directory = dir.path / "small" / "recordings";
    o.min_free_bytes = c.min_free_bytes;
    o.min_free_percent = c.min_free_percent;
    Recorder rec(o);
    rec.set_symbol("FULL");
    rec.set_enabled(true);
    const std::string payload(4000, 'f');
    // Offers 20,000,000 bytes to a file system of 16,777,216, more than it could hold even without
    // a floor.
    for (int i = 0; i < 5'000; ++i)
      rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of(payload));
    rec.flush();
    const auto st = rec.status();
    EXPECT_EQ(st.state, RecorderState::Failed);
    EXPECT_EQ(st.error.rfind("the disk of " + o.directory.string() + " has ", 0), 0u) << st.error;
    // Left out for the 17 MiB case, where even an empty file system is below the floor.
    if (c.floor < 16 * 1024 * 1024) {
      EXPECT_GE(fs.free_bytes(), c.floor);
    }
    // Counts errors of any wording; together with the next check it shows that the stop message is
    // the only one.
    EXPECT_EQ(log->lines_with(" ERROR ").size(), 1u) << log->text();
    EXPECT_EQ(log->lines_with(" ERROR tarnwick::recorder: Recording stopped: the disk of ").size(), 1u);
    // What was written reads back whole.
    if (std::filesystem::exists(o.directory)) {
      for (const auto& f : read_all(o.directory)) EXPECT_EQ(f.header.symbol, "FULL");
    }
  }
}

TEST(Recorder, FolderAndFileNames) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data/larkspan/recordings"},
      {"relative", "/home/u", "/home/u/.local/share/larkspan/recordings"},
      {nullptr, "/home/u", "/home/u/.local/share/larkspan/recordings"},
      {nullptr, nullptr, std::nullopt},
  };
  // Copied into strings, since setenv and unsetenv can invalidate the pointers getenv returned.
  const std::string old_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so the old values are put back after the loop.
    // A relative XDG path is ignored in favour of HOME, and with neither set there is no folder.
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    const auto got = tarnwick::default_recordings_directory();
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.want) << (c.xdg ? c.xdg : "-");
  }
  old_xdg.empty() ? unsetenv("XDG_DATA_HOME") : setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
  setenv("HOME", old_home.c_str(), 1);

  // 2026-12-16T22:15:30Z
  EXPECT_EQ(tarnwick::recording_file_name("BRK.B", 1'797'459'330'000'000'000), "BRK.B-20261216T221530Z.twrec");
  // The leading dot, the slash and the space each become an underscore while the second dot stays,
  // so the name is neither hidden nor a path.
  EXPECT_EQ(tarnwick::recording_file_name("../x y", 0), "_._x_y-19700101T000000Z.twrec");
  // An empty symbol still gives a name part, so the file name does not start with the dash.
  EXPECT_EQ(tarnwick::recording_file_name("", 0), "_-19700101T000000Z.twrec");
}

}  // namespace
