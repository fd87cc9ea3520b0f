#pragma once
// Asynchronous locks for the shared application state.
//
// A lock is a channel with room for one token: taking the lock sends the
// token, which waits while the token is already there; releasing takes it out,
// which moves the longest-waiting sender's token in and resumes that sender.
// A waiter therefore suspends its coroutine and never blocks a runtime thread,
// waiters are served in arrival order, and a wait that is cancelled leaves the
// queue without ever holding the lock.
//
// The channel belongs to the execution context of the executor it was made
// with: a lock must be destroyed before that context.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick_gui {

class AsyncMutex {
 public:
  explicit AsyncMutex(const boost::asio::any_io_executor& ex) : token_(ex, 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is free and takes it. Cancellable: throws
  // operation_aborted and holds nothing.
  boost::asio::awaitable<void> lock() {
    co_await token_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  }

  // Takes the lock if it is free; never waits.
  bool try_lock() { return token_.try_send(boost::system::error_code{}); }

  // Releases a held lock, handing it to the longest waiter if there is one.
  void unlock() {
    token_.try_receive([](boost::system::error_code) {});
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> token_;
};

// Holds an AsyncMutex until destroyed; movable, so it can be returned from a coroutine.
class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex& mutex) : mutex_(&mutex) {}
  AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~AsyncLock() { release(); }

  void release() {
    if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
  }
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  AsyncMutex* mutex_ = nullptr;
};

inline boost::asio::awaitable<AsyncLock> acquire(AsyncMutex& mutex) {
  co_await mutex.lock();
  co_return AsyncLock(mutex);
}

template <class T>
class Guarded;

// Access to a guarded value while its lock is held.
template <class T>
class Locked {
 public:
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  friend class Guarded<T>;
  Locked(AsyncLock lock, T& value) : lock_(std::move(lock)), value_(&value) {}

  AsyncLock lock_;
  T* value_;
};

// A value behind its own asynchronous lock: the only way to it is lock().
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(const boost::asio::any_io_executor& ex, Args&&... args)
      : mutex_(ex), value_(std::forward<Args>(args)...) {}

  // Waits for the lock; the value stays locked while the result lives.
  boost::asio::awaitable<Locked<T>> lock() {
    co_await mutex_.lock();
    co_return Locked<T>(AsyncLock(mutex_), value_);
  }

  // Copies the value out under the lock.
  boost::asio::awaitable<T> get() {
    auto locked = co_await lock();
    T copy = *locked;
    co_return copy;
  }

  // Stores the value under the lock.
  template <class U>
  boost::asio::awaitable<void> set(U&& value) {
    T stored(std::forward<U>(value));
    auto locked = co_await lock();
    *locked = std::move(stored);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace tarnwick_gui
