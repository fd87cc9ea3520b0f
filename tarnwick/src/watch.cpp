/*
 * Implements a boolean cell shared between a sender and its receivers through one State, which
 * holds the value, a version raised by each send, and whether the sender is alive. A receiver has
 * a change pending while its own seen version differs from the shared one, so several sends
 * collapse into one change. Each receiver registers a latch in the State; sending or dropping the
 * sender writes the atomics first and wakes the latches after, so a woken waiter finds the new
 * state when it checks again.
 */
#include "watch.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "latch.hpp"

namespace tarnwick::watch {

namespace asio = boost::asio;

namespace detail {

struct State {
  explicit State(asio::any_io_executor e, bool initial) : ex(std::move(e)), value(initial) {}

  // The list holds raw pointers, so the lock stays held through the wakes: a receiver released on
  // another thread must take it to unregister before its latch can go.
  void wake_all() {
    std::lock_guard lock(mutex);
    for (auto* w : wakers) w->wake();
  }

  asio::any_io_executor ex;
  // Value and version are read without the lock on every poll of the signal.
  std::atomic<bool> value;
  std::atomic<std::uint64_t> version{0};
  std::atomic<bool> sender_alive{true};
  std::mutex mutex;                              // guards wakers
  std::vector<tarnwick::detail::Latch*> wakers;  // one per receiver
};

}  // namespace detail

// ---- Sender ----

Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Sender::~Sender() { release(); }

void Sender::release() {
  if (!state_) return;
  state_->sender_alive.store(false);
  state_->wake_all();
  state_.reset();
}

void Sender::send(bool value) {
  // Value before version, the counterpart of the order in borrow_and_update(): whoever sees the
  // new version also reads a value at least that new. Sending the same value again still counts as
  // a change.
  state_->value.store(value);
  state_->version.fetch_add(1);
  state_->wake_all();
}

bool Sender::value() const { return state_->value.load(); }

Receiver Sender::subscribe() const { return Receiver(state_, state_->version.load()); }

std::size_t Sender::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->wakers.size();
}

// ---- Receiver ----

Receiver::Receiver(std::shared_ptr<detail::State> s, std::uint64_t seen)
    : state_(std::move(s)), waker_(std::make_shared<tarnwick::detail::Latch>(state_->ex)), seen_(seen) {
  std::lock_guard lock(state_->mutex);
  state_->wakers.push_back(waker_.get());
}

// The latch lives on the heap, so its registered address stays right across the move. The
// moved-from receiver has a null state_, which makes its release() do nothing.
Receiver::Receiver(Receiver&& other) noexcept
    : state_(std::move(other.state_)), waker_(std::move(other.waker_)), seen_(other.seen_) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    // Unregisters the old latch before the assignment below drops it; otherwise the old State
    // would keep a dangling pointer.
    release();
    state_ = std::move(other.state_);
    waker_ = std::move(other.waker_);
    seen_ = other.seen_;
  }
  return *this;
}

Receiver::~Receiver() { release(); }

void Receiver::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->wakers, waker_.get());
  }
  waker_.reset();
  state_.reset();
}

Receiver Receiver::clone() const { return Receiver(state_, seen_); }

bool Receiver::borrow() const { return state_->value.load(); }

bool Receiver::borrow_and_update() {
  // Version first: a send racing with this call is then either seen in full
  // or left as an unseen change, never marked seen with the old value.
  seen_ = state_->version.load();
  return state_->value.load();
}

bool Receiver::has_changed() const { return state_->version.load() != seen_; }

bool Receiver::sender_alive() const { return state_->sender_alive.load(); }

asio::awaitable<void> Receiver::wait_changed() {
  for (;;) {
    if (has_changed() || !sender_alive()) co_return;
    const bool woken = co_await waker_->wait();
    if (!woken) co_return;  // cancelled: the caller's next co_await throws
  }
}

asio::awaitable<bool> Receiver::changed() {
  co_await wait_changed();
  // wait_changed() returns for a change, a gone sender or a cancelled wait, and the state tells
  // them apart. The change is tested first, so a value sent just before the sender went still
  // gives true, and the next call gives false.
  if (!has_changed()) {
    if (sender_alive()) throw boost::system::system_error(asio::error::operation_aborted);  // cancelled
    co_return false;
  }
  borrow_and_update();
  co_return true;
}

std::pair<Sender, Receiver> channel(asio::any_io_executor ex, bool initial) {
  auto state = std::make_shared<detail::State>(std::move(ex), initial);
  // Copies the pointer before the sender takes it by move. Seen version 0 equals the new State's
  // version, so the initial value is no change.
  Receiver rx(state, 0);
  return {Sender(std::move(state)), std::move(rx)};
}

asio::awaitable<bool> wait_or_change(Receiver& signal, std::chrono::steady_clock::duration delay) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || signal.wait_changed());
  co_return r.index() == 1;
}

bool InputTaskStop::stop_requested() {
  if (!watching_) return false;
  // The owner sends before it drops, so a sender seen gone has left its last
  // value as a change that stop_state takes.
  const Stop stop = stop_state(signal_);
  // SenderGone means the last value was false. From here on race() waits for the input alone,
  // since wait_changed() would return at once every time.
  if (stop == Stop::SenderGone) watching_ = false;
  return stop == Stop::Shutdown;
}

asio::awaitable<void> InputTaskStop::race(asio::awaitable<void> other) {
  using namespace asio::experimental::awaitable_operators;
  if (!watching_) {
    co_await std::move(other);
    co_return;
  }
  auto changed = signal_.wait_changed();
  co_await (std::move(other) || std::move(changed));
}

}  // namespace tarnwick::watch
