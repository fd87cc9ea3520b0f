// The reconnect loop the relay clients and the LULD feed share: the order of
// its turns, its delay, and the stop signal before an attempt and during a delay.

#include "reconnect.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async_test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick::reconnect::Next;

// A client whose attempts say `script` in turn, noting each turn and when it came.
struct Recorded {
  explicit Recorded(std::vector<Next> said) : script(std::move(said)) {}

  // One entry per attempt the test expects; an attempt past the end makes at() throw
  // std::out_of_range.
  std::vector<Next> script;
  std::vector<std::string> turns;
  // Parallel to turns: at[i] is the moment turns[i] was noted, so both grow only through note().
  std::vector<Clock::time_point> at;

  void note(std::string turn) {
    turns.push_back(std::move(turn));
    at.push_back(Clock::now());
  }

  // The callbacks capture this, so the Recorded must outlive the client and stay where it is while
  // the loop runs.
  tarnwick::reconnect::Client client(Clock::duration delay) {
    return {
        .attempt = [this]() -> asio::awaitable<Next> {
          note("attempt");
          // The attempt is already noted, so the count includes it: the first gives 1 and reads
          // script[0]. Noting afterwards would wrap 0 - 1 to a huge index.
          const Next next = script.at(turns_of("attempt") - 1);
          co_return next;
        },
        .delay = delay,
        .stopped =
            [this](tarnwick::watch::Stop stop) {
              note(stop == tarnwick::watch::Stop::Shutdown ? "stopped: shutdown" : "stopped: sender gone");
            },
        .reconnecting = [this] { note("reconnecting"); },
        .retrying = [this] { note("retrying"); },
    };
  }

  std::size_t turns_of(const std::string& turn) const { return std::count(turns.begin(), turns.end(), turn); }
};

TEST(Reconnect, AnnouncesBeforeTheDelayAndRetriesAfterIt) {
  asio::io_context io;
  // tx stays in scope for the whole test, as a dropped sender would itself stop the loop.
  auto [tx, rx] = tarnwick::watch::channel(io.get_executor(), false);
  Recorded r({Next::Reconnect, Next::Retry, Next::End});
  const auto started = Clock::now();
  tarnwick::testing::run(io, tarnwick::reconnect::run(rx, r.client(150ms)));
  // Reconnect is announced before its delay, Retry after it, and End finishes the loop without a
  // further turn.
  EXPECT_EQ(r.turns, (std::vector<std::string>{"attempt", "reconnecting", "attempt", "retrying", "attempt"}));
  ASSERT_EQ(r.at.size(), 5u);
  // The 100ms bound sits below the 150ms delay, so a delay on the wrong side of the announcement
  // fails here.
  EXPECT_LT(r.at[1] - started, 100ms) << "announced at once";
  EXPECT_GE(r.at[2] - r.at[1], 150ms) << "then the delay";
  EXPECT_GE(r.at[3] - r.at[2], 150ms) << "a retry waits before it says so";
  EXPECT_LT(r.at[4] - r.at[3], 100ms);
}

TEST(Reconnect, TheSignalEndsTheLoopBeforeAnAttemptAndDuringADelay) {
  // A raised signal outranks a dropped sender, and a stop during the delay ends the loop with no
  // stopped turn.
  struct Case {
    const char* name;
    bool raise_before;
    bool drop_before;
    std::vector<std::string> turns;
  } cases[] = {
      {"raised before", true, false, {"stopped: shutdown"}},
      {"raised and dropped before", true, true, {"stopped: shutdown"}},
      {"dropped while false", false, true, {"stopped: sender gone"}},
      {"raised during the delay", false, false, {"attempt", "reconnecting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = tarnwick::watch::channel(io.get_executor(), false);
    // The optional lets a case destroy the sender early through reset().
    std::optional<tarnwick::watch::Sender> sender(std::move(tx));
    if (c.raise_before) sender->send(true);
    if (c.drop_before) sender.reset();
    Recorded r({Next::Reconnect});
    auto raise_soon = [&]() -> asio::awaitable<void> {
      co_await tarnwick::testing::sleep(100ms);
      // Empty in the cases that dropped the sender.
      if (sender) sender->send(true);
    };
    auto both = [&]() -> asio::awaitable<void> {
      // Spawned rather than awaited, so its 100ms runs alongside the loop and the signal lands
      // inside the 10s delay.
      asio::co_spawn(io, raise_soon(), asio::detached);
      co_await tarnwick::reconnect::run(rx, r.client(10s));
    };
    const auto started = Clock::now();
    tarnwick::testing::run(io, both());
    EXPECT_EQ(r.turns, c.turns);
    EXPECT_LT(Clock::now() - started, 2s) << "the delay is cut short";
  }
}

}  // namespace
