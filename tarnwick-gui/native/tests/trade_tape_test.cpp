// The trade tape: what it keeps reads back as the rows the trades made,
// byte for byte, whatever form their texts take; an export sees the tape as
// it was; a file that cannot be written whole gives its error and is gone.

#include "trade_tape.hpp"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trade_csv.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::TradeUpdate;
using tarnwick_gui::TradeTape;

std::string csv_of(const TradeTape::Snapshot& snapshot) {
  std::string text;
  EXPECT_TRUE(snapshot.write_csv([&text](std::string_view piece) {
    text += piece;
    return true;
  }));
  return text;
}

// Trades whose texts and numbers take every form the tape packs and every
// one it keeps aside: time forms it can and cannot rebuild, more exchange
// names than its table holds, sizes past what fits, prices that are no number.
std::vector<TradeUpdate> assorted_trades(std::size_t count) {
  const std::vector<std::string> times = {"09:30:00",     "23:59:59",     "00:00:00",
                                          "09:30:00.125", "09:30:00.000", "23:59:59.999",
                                          "9:30:00",      "09:30:00.12",  "09:30:00.1234",
                                          "24:00:00",     "09:60:00",     "09:30:60",
                                          "09:30:00 ",    "09-30-00",     "",
                                          "=1+1",         "-09:30:00",    "2026-12-16T22:15:30.123456Z",
                                          "09:30:00,5",   "a\"b\r\nc",    "０9:30:00",
                                          "09:30:0x"};
  const std::vector<std::int64_t> sizes = {100,
                                           1,
                                           0,
                                           33'554'431,
                                           33'554'432,
                                           -1,
                                           1 << 24,
                                           250,
                                           17,
                                           std::numeric_limits<std::int64_t>::max(),
                                           std::numeric_limits<std::int64_t>::min()};
  const std::vector<std::string> exchanges = {"ARCA", "", "A,B", "@X"};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> prices = {42.01, 42.02, 42.02, 41.995, nan,    42.0,
                                      -1.5,  0.0,   1e21,  -nan,   5e-324, std::numeric_limits<double>::infinity()};
  std::vector<TradeUpdate> trades;
  trades.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TradeUpdate t;
    t.time = times[i % times.size()];
    // Past the first thousand trades, a new name every seventh: more than 255 in all.
    t.exchange = i % 7 == 0 && i > 1000 ? "MM" + std::to_string(i) : exchanges[i % exchanges.size()];
    t.size = sizes[i % sizes.size()];
    t.price = prices[i % prices.size()] + (i % 13 == 0 ? 0.01 * static_cast<double>(i % 5) : 0.0);
    trades.push_back(std::move(t));
  }
  return trades;
}

// The rows TradeCsv makes of every trade, the last `kept` of them after the header.
std::string expected_csv(const std::vector<TradeUpdate>& trades, std::size_t kept) {
  tarnwick::TradeCsv rows;
  std::vector<std::string> lines;
  for (const auto& t : trades) lines.push_back(rows.row(t.time, t.price, t.size, t.exchange));
  std::string text(tarnwick::TradeCsv::header);
  for (std::size_t i = lines.size() - std::min(kept, lines.size()); i < lines.size(); ++i) text += lines[i];
  return text;
}

TEST(TradeTape, KeepsTheRowsTheTradesMadeByteForByte) {
  const auto trades = assorted_trades(2 * 4096 + 1500);
  // Limits below, at and past a block, and past the whole input.
  const std::size_t limits[] = {1, 5, 4095, 4096, 4097, 9000, 100'000};
  for (const std::size_t limit : limits) {
    TradeTape tape(limit);
    for (const auto& t : trades) tape.add(t);
    const TradeTape::Snapshot snapshot = tape.snapshot();
    const std::size_t kept = std::min(limit, trades.size());
    EXPECT_EQ(snapshot.trades(), kept) << "limit " << limit;
    EXPECT_EQ(snapshot.dropped(), trades.size() - kept) << "limit " << limit;
    EXPECT_EQ(csv_of(snapshot), expected_csv(trades, kept)) << "limit " << limit;
  }
}

TEST(TradeTape, AnEmptyTapeWritesTheHeader) {
  TradeTape tape;
  EXPECT_EQ(csv_of(tape.snapshot()), tarnwick::TradeCsv::header);
  EXPECT_EQ(tape.snapshot().trades(), 0u);
}

TEST(TradeTape, ASnapshotStaysAsTakenWhileTheTapeGoesOn) {
  const auto trades = assorted_trades(3 * 4096);
  TradeTape tape(5000);
  for (std::size_t i = 0; i < 4000; ++i) tape.add(trades[i]);
  const TradeTape::Snapshot snapshot = tape.snapshot();
  const std::string before = csv_of(snapshot);
  // Fills the block the snapshot copied, starts new ones and drops old ones.
  for (std::size_t i = 4000; i < trades.size(); ++i) tape.add(trades[i]);
  EXPECT_EQ(csv_of(snapshot), before);
  EXPECT_EQ(before, expected_csv({trades.begin(), trades.begin() + 4000}, 4000));
  EXPECT_EQ(snapshot.trades(), 4000u);
  EXPECT_EQ(tape.snapshot().dropped(), trades.size() - 5000);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TradeExport : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tarnwick-export-XXXXXX";
    dir_ = mkdtemp(templ);
  }
  void TearDown() override {
    for (const auto& mounted : mounts_) ::umount2(mounted.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  // A mount namespace of the test's own, where it can make folders that are
  // read-only or full; false when this user may not.
  static bool own_mount_namespace() {
    static const bool made =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
  }

  bool mount_here(const char* type, const fs::path& at, unsigned long flags, const char* options) {
    fs::create_directories(at);
    if (::mount(type, at.c_str(), type, flags, options) != 0) return false;
    mounts_.insert(mounts_.begin(), at);
    return true;
  }

  static TradeTape::Snapshot trades(std::size_t count) {
    TradeTape tape;
    for (const auto& t : assorted_trades(count)) tape.add(t);
    return tape.snapshot();
  }

  fs::path dir_;
  std::vector<fs::path> mounts_;  // newest first
};

TEST_F(TradeExport, WritesTheSnapshotToANewFileEachTime) {
  const auto snapshot = trades(5000);
  const auto first = tarnwick_gui::write_trade_export(dir_ / "Dl", "ABAT", snapshot);
  ASSERT_TRUE(first) << first.error();
  const auto second = tarnwick_gui::write_trade_export(dir_ / "Dl", "ABAT", snapshot);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first.value(), second.value());
  for (const auto& path : {first.value(), second.value()}) {
    EXPECT_TRUE(path.filename().string().starts_with("ABAT-trades-")) << path;
    EXPECT_EQ(read_file(path), csv_of(snapshot)) << path;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
}

// A read-only folder refuses the file; a full disk takes the bytes into its
// cache and refuses them only when they are synced. The text says which
// call failed and why, and no partial file stays.
TEST_F(TradeExport, AFolderThatCannotTakeTheFileGivesTheReason) {
  if (!own_mount_namespace()) GTEST_SKIP() << "no mount namespace for this user";

  const fs::path read_only = dir_ / "ro";
  ASSERT_TRUE(mount_here("tmpfs", read_only, MS_RDONLY, "size=64k"));
  const auto refused = tarnwick_gui::write_trade_export(read_only, "ABAT", trades(10));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("cannot create " + (read_only / "ABAT-trades-").string())) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(".csv: Read-only file system")) << refused.error();

  // A file system of 64 MB whose image lies on 4 MB: its writes succeed
  // until the blocks go to the image.
  const fs::path backing = dir_ / "backing";
  const fs::path full = dir_ / "full";
  ASSERT_TRUE(mount_here("tmpfs", backing, 0, "size=4m"));
  const fs::path image = backing / "disk.img";
  std::ofstream(image).close();
  fs::resize_file(image, 64 << 20);
  const std::string make = "mkfs.ext4 -q -F " + image.string() + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no mkfs.ext4";
  fs::create_directories(full);
  const std::string attach = "mount -o loop " + image.string() + " " + full.string() + " 2>/dev/null";
  if (std::system(attach.c_str()) != 0) GTEST_SKIP() << "no loop device to mount on";
  mounts_.insert(mounts_.begin(), full);

  const auto snapshot = trades(200'000);  // about 6 MB of CSV
  const auto lost = tarnwick_gui::write_trade_export(full, "ABAT", snapshot);
  ASSERT_FALSE(lost) << "saved to " << lost.value() << " though the disk could not keep it";
  EXPECT_TRUE(lost.error().starts_with("cannot write " + (full / "ABAT-trades-").string())) << lost.error();
  EXPECT_TRUE(lost.error().ends_with(".csv: No space left on device")) << lost.error();
  EXPECT_TRUE(fs::is_empty(full / "lost+found"));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(full)) files += entry.path().filename() != "lost+found";
  EXPECT_EQ(files, 0u) << "the cut file stays";
}

}  // namespace
