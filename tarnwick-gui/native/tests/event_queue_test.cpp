// The events waiting for a busy page, without a window: what the next batch
// carries after a run of emits under each kind of limit.

#include "host/event_queue.hpp"

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tarnwick_gui::EventLimits;
using tarnwick_gui::EventQueue;

EventLimits test_limits() {
  EventLimits limits;
  limits.latest_only = {"depth", "status", "band"};
  limits.keep_last = {{"trade", 2}, {"zero", 0}};
  limits.default_keep_last = 3;
  limits.deferred = {"trade", "band"};
  limits.defer_for = 40ms;
  return limits;
}

// Emits the names in turn, each with its index as the payload.
void emit_all(EventQueue& queue, const std::string& names) {
  std::istringstream in(names);
  int index = 0;
  for (std::string name; in >> name; ++index) queue.push(name, std::to_string(index));
}

std::string batch_text(const std::vector<EventQueue::Event>& batch) {
  std::string out;
  for (const auto& [name, payload] : batch) out += (out.empty() ? "" : " ") + name + ":" + payload;
  return out;
}

TEST(EventQueue, KeepsWhatTheLimitsAllowInEmitOrder) {
  struct Case {
    const char* emits;
    const char* batch;
    std::uint64_t dropped;
    bool urgent;
    bool deferred_waiting;
  } cases[] = {
      {"", "", 0, false, false},
      // "latest only": the newest payload, moved to where it was emitted; not counted as dropped.
      {"depth depth depth", "depth:2", 0, true, false},
      {"depth trade depth", "trade:1 depth:2", 0, true, true},
      {"status depth status", "depth:1 status:2", 0, true, false},
      // keep_last drops the oldest of the same name and counts it.
      {"trade trade trade trade", "trade:2 trade:3", 2, false, true},
      {"trade log trade trade", "log:1 trade:2 trade:3", 1, true, true},
      {"log log log log log", "log:2 log:3 log:4", 2, true, false},
      {"zero zero", "zero:1", 1, true, false},  // a limit of 0 keeps one
      // Deferred events alone make nothing urgent, also when one replaces another.
      {"band band trade", "band:1 trade:2", 0, false, true},
      {"band depth band", "depth:1 band:2", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.emits);
    EventQueue queue(test_limits());
    emit_all(queue, c.emits);
    EXPECT_EQ(queue.urgent(), c.urgent);
    EXPECT_EQ(queue.deferred_since().has_value(), c.deferred_waiting);
    EXPECT_EQ(queue.dropped(), c.dropped);
    const auto batch = queue.take();
    EXPECT_EQ(batch_text(batch), c.batch);
    // Taking empties the queue but keeps the count of drops.
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(queue.urgent());
    EXPECT_FALSE(queue.deferred_since());
    EXPECT_EQ(queue.dropped(), c.dropped);
  }
}

TEST(EventQueue, LimitsHoldAcrossBatchesAndDropsAddUp) {
  EventQueue queue(test_limits());
  emit_all(queue, "trade trade trade");
  EXPECT_EQ(batch_text(queue.take()), "trade:1 trade:2");
  emit_all(queue, "trade trade trade depth depth");
  EXPECT_EQ(batch_text(queue.take()), "trade:1 trade:2 depth:4");
  EXPECT_EQ(queue.dropped(), 2u);
}

TEST(EventQueue, DeferredSinceIsTheFirstDeferredEmitOfTheWait) {
  EventQueue queue(test_limits());
  EXPECT_EQ(queue.defer_for(), 40ms);
  const auto before = std::chrono::steady_clock::now();
  queue.push("trade", "1");
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(queue.deferred_since());
  const auto since = *queue.deferred_since();
  EXPECT_GE(since, before);
  EXPECT_LE(since, after);

  // Later emits, deferred or not, leave the wait's start where it is.
  std::this_thread::sleep_for(2ms);
  emit_all(queue, "trade depth band");
  EXPECT_EQ(queue.deferred_since(), since);

  // After a batch the next wait starts anew; an urgent event alone starts none.
  queue.take();
  queue.push("depth", "2");
  EXPECT_FALSE(queue.deferred_since());
  std::this_thread::sleep_for(2ms);
  queue.push("band", "3");
  ASSERT_TRUE(queue.deferred_since());
  EXPECT_GT(*queue.deferred_since(), after);
}

}  // namespace
