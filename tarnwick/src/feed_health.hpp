#pragma once
// How one subscription's relay feed is doing: every message of any kind that
// arrived (binary, text, ping frame), when the last one came, the sequence
// gaps the client logged and its reconnects. The relay client writes it on
// its strand; the depth task reads it on its tick. Relaxed atomics suffice:
// each figure stands alone, and a reader a message late shows it on the next
// tick.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarnwick {

class FeedHealth {
 public:
  using Clock = std::chrono::steady_clock;

  // Silence is counted from `start` until the first message.
  explicit FeedHealth(Clock::time_point start = Clock::now()) noexcept
      : last_message_(start.time_since_epoch().count()) {}

  // One message arrived; a clock read and two stores.
  void message(Clock::time_point at = Clock::now()) noexcept {
    messages_.fetch_add(1, std::memory_order_relaxed);
    last_message_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // One sequence-gap line was logged.
  void gap() noexcept { gaps_.fetch_add(1, std::memory_order_relaxed); }
  // The client announced a reconnect.
  void reconnect() noexcept { reconnects_.fetch_add(1, std::memory_order_relaxed); }

  struct Figures {
    std::uint64_t messages = 0;
    Clock::time_point last_message;
    std::uint64_t gaps = 0;
    std::uint64_t reconnects = 0;
  };
  Figures read() const noexcept {
    return {messages_.load(std::memory_order_relaxed),
            Clock::time_point(Clock::duration(last_message_.load(std::memory_order_relaxed))),
            gaps_.load(std::memory_order_relaxed), reconnects_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<std::uint64_t> messages_{0};
  std::atomic<Clock::rep> last_message_;
  std::atomic<std::uint64_t> gaps_{0};
  std::atomic<std::uint64_t> reconnects_{0};
  static_assert(std::atomic<Clock::rep>::is_always_lock_free);
};

}  // namespace tarnwick
