// The recorder: payloads reach files that read back the same, one file per
// connection and per rotation; a stalled disk drops and counts instead of
// holding the caller; a write error stops recording with one ERROR.

#include "recorder.hpp"

#include <unistd.h>

#include <algorithm>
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

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tarnwick-rec-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

struct ReadBack {
  tarnwick::RecordingHeader header;
  std::vector<std::string> payloads;
  std::vector<std::int64_t> arrivals;
  std::uintmax_t size = 0;
};

// Every file in the folder, oldest first.
std::vector<ReadBack> read_all(const std::filesystem::path& dir) {
  std::vector<ReadBack> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    tarnwick::RecordingReader reader(bytes);
    auto header = reader.header();
    EXPECT_TRUE(header) << entry.path();
    if (!header) continue;
    ReadBack back{header.value(), {}, {}, bytes.size()};
    for (;;) {
      auto r = reader.next();
      EXPECT_TRUE(r) << entry.path() << ": " << (r ? "" : r.error());
      if (!r || !r.value()) break;
      back.payloads.emplace_back(reinterpret_cast<const char*>(r.value()->payload.data()), r.value()->payload.size());
      back.arrivals.push_back(r.value()->arrival_ns);
    }
    files.push_back(std::move(back));
  }
  std::sort(files.begin(), files.end(), [](const ReadBack& a, const ReadBack& b) {
    return a.arrivals.empty() || (!b.arrivals.empty() && a.arrivals.front() < b.arrivals.front());
  });
  return files;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

RecorderOptions options_for(const TempDir& dir) {
  RecorderOptions o;
  o.directory = dir.path / "recordings";  // made on the first file
  o.program_version = "9.9.9";
  return o;
}

TEST(Recorder, FilePerConnectionReadsBackAndStopsWhenOff) {
  TempDir dir;
  Recorder rec(options_for(dir));
  rec.record(RecordSource::Relay, RecordTransport::WebSocket, "before any symbol or switch");
  rec.set_symbol("AB/../C");
  rec.record(RecordSource::Relay, RecordTransport::WebSocket, "while off");
  rec.set_enabled(true);
  rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of("one"));
  rec.record(RecordSource::Luld, RecordTransport::WebSocket, R"({"type":"Luld"})");
  rec.connection_started();
  rec.record(RecordSource::Relay, RecordTransport::Quic, RecordKind::Binary, bytes_of("two"));
  rec.flush();
  rec.set_enabled(false);
  rec.record(RecordSource::Relay, RecordTransport::Quic, RecordKind::Binary, bytes_of("after off"));
  rec.flush();

  const auto files = read_all(dir.path / "recordings");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].payloads, (std::vector<std::string>{"one", R"({"type":"Luld"})"}));
  EXPECT_EQ(files[1].payloads, (std::vector<std::string>{"two"}));
  EXPECT_LE(files[0].arrivals[0], files[0].arrivals[1]);
  EXPECT_EQ(files[0].header.symbol, "AB/../C");
  EXPECT_EQ(files[0].header.program_version, "9.9.9");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path / "recordings"))
    EXPECT_EQ(entry.path().filename().string().rfind("AB_.._C-", 0), 0u) << entry.path();
  const auto st = rec.status();
  EXPECT_EQ(st.state, RecorderState::Off);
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
    sent.push_back(std::string(90, static_cast<char>('a' + i % 26)) + std::to_string(i));
    rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of(sent.back()));
  }
  // A record larger than a whole file still goes in, alone in its file.
  sent.push_back(std::string(3000, 'z'));
  rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of(sent.back()));
  rec.flush();
  const auto files = read_all(dir.path / "recordings");
  ASSERT_GT(files.size(), 4u);
  std::vector<std::string> got;
  for (const auto& f : files) {
    EXPECT_FALSE(f.payloads.empty());
    if (f.payloads.size() > 1) {
      EXPECT_LE(f.size, 1000u);
    }
    got.insert(got.end(), f.payloads.begin(), f.payloads.end());
  }
  EXPECT_EQ(got, sent);
}

TEST(Recorder, StalledWriterDropsAndCountsWithoutHoldingTheCaller) {
  auto log = tarnwick::testing::capture_log("tarnwick::recorder");
  TempDir dir;
  auto o = options_for(dir);
  o.queue_bytes = 64 * 1024;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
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
    EXPECT_EQ(st.recorded + st.dropped, static_cast<std::uint64_t>(kPayloads));
    release.set_value();
    rec.flush();
    const auto files = read_all(dir.path / "recordings");
    ASSERT_EQ(files.size(), 1u);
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
  std::ofstream(dir.path / "a-file") << "in the way";
  std::vector<RecorderState> seen;
  std::mutex seen_mutex;
  Recorder rec(o);
  rec.on_change([&](const tarnwick::RecorderStatus& st) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(st.state);
  });
  rec.set_symbol("FAIL");
  rec.set_enabled(true);
  for (int i = 0; i < 3; ++i) {
    rec.record(RecordSource::Relay, RecordTransport::WebSocket, RecordKind::Binary, bytes_of("x"));
    rec.flush();
  }
  auto st = rec.status();
  EXPECT_EQ(st.state, RecorderState::Failed);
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
  EXPECT_EQ(read_all(o.directory).at(0).payloads, (std::vector<std::string>{"y"}));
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
  const std::string old_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    const auto got = tarnwick::default_recordings_directory();
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.want) << (c.xdg ? c.xdg : "-");
  }
  old_xdg.empty() ? unsetenv("XDG_DATA_HOME") : setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
  setenv("HOME", old_home.c_str(), 1);

  // 2026-12-16T22:15:30Z
  EXPECT_EQ(tarnwick::recording_file_name("BRK.B", 1'797'459'330'000'000'000), "BRK.B-20261216T221530Z.twrec");
  EXPECT_EQ(tarnwick::recording_file_name("../x y", 0), "_._x_y-19700101T000000Z.twrec");
  EXPECT_EQ(tarnwick::recording_file_name("", 0), "_-19700101T000000Z.twrec");
}

}  // namespace
