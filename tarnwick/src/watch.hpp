#pragma once
// The shutdown signal: a watch-style boolean cell. The sender stores the
// latest value and every receiver is told that it changed; a receiver also
// learns when the sender is gone. Receivers never queue values: a receiver
// that was slow sees only the latest one, once.
//
// Waiting is readiness-based so it can be raced against other waits without
// losing anything: wait_changed() returns when there is an unseen change (or
// the sender is gone) and marks nothing; the caller then reads the value with
// borrow_and_update(). A wait that loses a race therefore consumes nothing.
//
// Every wait is woken through a latch (latch.hpp) per receiver, so all
// handles must be destroyed before the execution context they were made on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick::detail {
class Latch;
}  // namespace tarnwick::detail

namespace tarnwick::watch {

namespace detail {
struct State;
}  // namespace detail

class Receiver;

class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // Dropping the sender wakes every receiver; they then see it gone.
  ~Sender();

  // Stores the value and wakes every receiver (a no-op when none is left).
  void send(bool value);
  bool value() const;
  // A new receiver that has seen the current value.
  Receiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  friend std::pair<Sender, Receiver> channel(boost::asio::any_io_executor ex, bool initial);
  explicit Sender(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::State> state_;
};

class Receiver {
 public:
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Another receiver with the same seen state.
  Receiver clone() const;

  // The latest value, without marking it seen.
  bool borrow() const;
  // The latest value, marked seen.
  bool borrow_and_update();
  // True when a value was sent that this receiver has not marked seen.
  bool has_changed() const;
  bool sender_alive() const;

  // Returns when has_changed() or the sender is gone (at once if so already).
  // Marks nothing, so it is safe to race. Cancelled, it returns too, and the
  // caller's next co_await throws.
  boost::asio::awaitable<void> wait_changed();
  // Waits for an unseen change and marks it seen: true for a change, false
  // when the sender is gone with nothing unseen.
  boost::asio::awaitable<bool> changed();

 private:
  friend class Sender;
  friend std::pair<Sender, Receiver> channel(boost::asio::any_io_executor ex, bool initial);
  Receiver(std::shared_ptr<detail::State> s, std::uint64_t seen);
  void release();

  std::shared_ptr<detail::State> state_;
  std::shared_ptr<tarnwick::detail::Latch> waker_;
  std::uint64_t seen_ = 0;
};

// A new cell holding `initial`; the receiver has seen it.
std::pair<Sender, Receiver> channel(boost::asio::any_io_executor ex, bool initial);

// How stop_state looks at the signal.
enum class Look {
  // An unseen change, or a gone sender, is read and marked seen: for a task
  // that is the only one watching its receiver.
  Take,
  // The latest value, marking nothing: for a reader whose watcher may have
  // marked the change seen already and left the stop to it.
  Peek,
};

// What the signal asks for now. Liveness is read before the value: a sender
// that sends true and drops at once is then seen with its true, where the
// other order could find it gone, take that for a drop without a stop and
// miss the stop. A template so that a test can step in between the reads.
enum class Stop { No, Shutdown, SenderGone };
template <class Signal>
Stop stop_state(Signal& signal, Look look = Look::Take) {
  const bool alive = signal.sender_alive();
  if (look == Look::Peek) {
    if (signal.borrow()) return Stop::Shutdown;
  } else if ((signal.has_changed() || !alive) && signal.borrow_and_update()) {
    return Stop::Shutdown;
  }
  return alive ? Stop::No : Stop::SenderGone;
}

// The task must end now: the signal is raised, or its sender is gone and can
// never raise it. By value, so it holds for a reader whose watcher may have
// marked the change seen already.
template <class Signal>
bool stop_now(Signal& signal) {
  return stop_state(signal, Look::Peek) != Stop::No;
}

// Waits `delay` or until the signal changes (or its sender goes), whichever
// comes first; true on a change. Marks nothing.
boost::asio::awaitable<bool> wait_or_change(Receiver& signal, std::chrono::steady_clock::duration delay);

// The signal as a task watches it that ends with its input as well (a
// channel that closes when its writer ends). Its owner raises it before
// dropping the sender; a sender gone while false can never say stop, so the
// task stops watching it, rather than waking on it for ever, and ends with
// its input instead.
class InputTaskStop {
 public:
  explicit InputTaskStop(Receiver signal) : signal_(std::move(signal)) {}

  // True when an unseen change says stop (stop_state, taking it); a change
  // to false is taken and ignored.
  bool stop_requested();

  // Waits for `other` or, while the signal is watched, for a change; consumes nothing.
  boost::asio::awaitable<void> race(boost::asio::awaitable<void> other);

 private:
  Receiver signal_;
  bool watching_ = true;
};

}  // namespace tarnwick::watch
