#pragma once
// Bounded multi-producer, single-consumer channels: the only buffers between
// the relay clients and the application.
//
// - send() waits while the channel holds `capacity` records, then appends;
//   it fails (false) once the receiver is gone.
// - Dropping the last Sender closes the channel; the receiver still takes
//   every buffered record before it sees the end.
// - Dropping the Receiver discards what is buffered and fails every send.
//
// Records live in a deque under a mutex; waiting sides sleep on latches
// (latch.hpp: a wake-up sent before the wait starts is kept), so
// every wait re-checks the state and a wait that is cancelled or loses a race
// consumes nothing. wait_ready() is that wait on its own: race it against
// other waits, then take the record with try_recv() in the order you want.
//
// All handles must be destroyed before the execution context they were made on.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "latch.hpp"

namespace tarnwick {

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(const boost::asio::any_io_executor& ex, std::size_t cap)
      : capacity(cap ? cap : 1), data_ready(ex), room(ex) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::deque<T> buffer;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_waiting = false;
  std::size_t wake_at = 1;  // records the waiting receiver asked for
  std::size_t senders_waiting = 0;
  Latch data_ready;  // the receiver sleeps here
  Latch room;        // waiting senders sleep here, woken one by one
};

}  // namespace detail

template <class T>
class Receiver;

enum class TrySend { Sent, Full, Closed };

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Appends without waiting: Full when there is no room, Closed when the receiver is gone.
  // On Sent the value has been moved from.
  TrySend try_send(T& value) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (!s.receiver_alive) return TrySend::Closed;
    if (s.buffer.size() >= s.capacity) return TrySend::Full;
    s.buffer.push_back(std::move(value));
    const bool wake_receiver = s.receiver_waiting && s.buffer.size() >= s.wake_at;
    if (wake_receiver) s.receiver_waiting = false;
    // Pass a freed slot on to the next waiting sender, since one token wakes one sender.
    const bool wake_sender = s.senders_waiting > 0 && s.buffer.size() < s.capacity;
    lock.unlock();
    if (wake_receiver) s.data_ready.wake();
    if (wake_sender) s.room.wake();
    return TrySend::Sent;
  }

  // Waits for room, then appends. False when the receiver is gone (the value
  // is dropped). Cancellable: throws operation_aborted with nothing appended.
  // Takes a reference and copies or moves at the first step: GCC 12 can
  // mis-copy a class prvalue passed by value into a coroutine.
  template <class U = T>
  boost::asio::awaitable<bool> send(U&& v) {
    T value(std::forward<U>(v));
    for (;;) {
      switch (try_send(value)) {
        case TrySend::Sent: co_return true;
        case TrySend::Closed: co_return false;
        case TrySend::Full: break;
      }
      auto& s = *state_;
      {
        std::lock_guard lock(s.mutex);
        // Room may have appeared since try_send; the loop checks again after the wait.
        ++s.senders_waiting;
      }
      struct Unwait {
        detail::ChannelState<T>& s;
        ~Unwait() {
          std::lock_guard lock(s.mutex);
          --s.senders_waiting;
        }
      } unwait{s};
      if (room_available()) continue;
      const bool woken = co_await s.room.wait();
      // A cancelled send must not go on to send.
      if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const boost::asio::any_io_executor&, std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  bool room_available() {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive || state_->buffer.size() < state_->capacity;
  }

  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->data_ready.open_forever();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->buffer);
    }
    state_->room.open_forever();
  }

  // The oldest record, if one is buffered.
  std::optional<T> try_recv() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.buffer.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.buffer.front()));
    s.buffer.pop_front();
    const bool wake_sender = s.senders_waiting > 0;
    lock.unlock();
    if (wake_sender) s.room.wake();
    return v;
  }

  // True once every sender is gone and the buffer is empty.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->buffer.empty();
  }

  // Returns when `at_least` records are buffered (at most the capacity) or the
  // channel is closed; takes nothing. A receiver that only needs the records by
  // some deadline asks for more than one and races this with its timer, so a
  // busy feed wakes it once per batch instead of once per record.
  // Cancelled, it returns too, and the caller's next co_await throws.
  boost::asio::awaitable<void> wait_ready(std::size_t at_least = 1) {
    auto& s = *state_;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        s.wake_at = std::clamp<std::size_t>(at_least, 1, s.capacity);
        if (s.buffer.size() >= s.wake_at || s.senders == 0) co_return;
        s.receiver_waiting = true;
      }
      const bool woken = co_await s.data_ready.wait();
      if (!woken) co_return;  // cancelled: the caller's next co_await throws
    }
  }

  // The next record, or nullopt once the channel is closed and drained. Cancellable.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv()) co_return v;
      if (is_closed()) co_return std::nullopt;
      co_await wait_ready();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const boost::asio::any_io_executor&, std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` records (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& ex, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(ex, capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarnwick
