#pragma once
// Frame reads for a WebSocket connection (the relay client's) that do not
// cost an event-loop round per frame.
//
// Checked against Boost 1.81 (Beast's websocket read_some_op, which posts a
// completion when the frame is already in its buffer). Guarded by
// WsClient.BatchedFloodArrivesWholeAndInOrder (every message of a batched
// flood arrives once and in order, with a stop in mid-burst) and
// WsClient.FragmentedMessagesArriveWhole, and measured by
// bench_ws_throughput; re-check them when Boost changes.

#include <cassert>
#include <cstddef>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "ws_stream_executor.hpp"

namespace tarnwick::ws_connection::detail {

namespace asio = boost::asio;

// Beast posts a read that it completes from its own buffer, one event-loop
// round per frame although the frames arrive in large batches. A frame
// read started through `async_read_some_now` runs such a completion at once
// instead, but only while that read's own initiation is on the stack: the
// reader is then known to be on its strand and to hold nothing that the
// completion could touch. At most kMaxInlineReads nest before one is posted
// for real, so the stack stays bounded and other handlers get their turn.
// Completions from anywhere else (a socket, a close, a cancellation) go
// through the strand as before.
class ReadExecutor {
 public:
  static constexpr int kMaxInlineReads = 32;

  explicit ReadExecutor(StreamExecutor stream) : inner_(stream) {}

  template <class F>
  void execute(F&& f) const {
    if (initiating && inline_depth < kMaxInlineReads) {
      // The state lives with the thread: the completion may end the reader
      // and everything it owned.
      initiating = false;
      ++inline_depth;
      struct Leave {
        ~Leave() {
          --inline_depth;
          initiating = true;
        }
      } leave;
      std::forward<F>(f)();
      return;
    }
    inner_.execute(std::forward<F>(f));
  }

  ReadExecutor require(asio::execution::blocking_t::never_t p) const { return ReadExecutor(inner_.require(p)); }
  ReadExecutor require(asio::execution::blocking_t::possibly_t p) const { return ReadExecutor(inner_.require(p)); }
  ReadExecutor prefer(asio::execution::blocking_t::never_t p) const { return ReadExecutor(inner_.require(p)); }
  ReadExecutor prefer(asio::execution::blocking_t::possibly_t p) const { return ReadExecutor(inner_.require(p)); }
  asio::execution_context& query(asio::execution::context_t c) const noexcept { return inner_.query(c); }
  asio::execution::blocking_t query(asio::execution::blocking_t b) const noexcept { return inner_.query(b); }

  friend bool operator==(const ReadExecutor& a, const ReadExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const ReadExecutor& a, const ReadExecutor& b) noexcept { return !(a == b); }

  // Marks the start of a frame read on this thread.
  class Initiation {
   public:
    Initiation() : saved_(std::exchange(initiating, true)) {}
    ~Initiation() { initiating = saved_; }
    Initiation(const Initiation&) = delete;
    Initiation& operator=(const Initiation&) = delete;

   private:
    bool saved_;
  };

 private:
  static inline thread_local bool initiating = false;
  static inline thread_local int inline_depth = 0;

  StreamExecutor inner_;
};

// `ws.async_read_some` whose completion from the stream's buffer runs at
// once; completes with (error_code, bytes) as a tuple. The reader runs on
// the strand it connected on, so the stream's executor is the reader's.
template <class Ws>
auto async_read_some_now(Ws& ws, asio::mutable_buffer space) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(use_tuple), void(boost::beast::error_code, std::size_t)>(
      [&ws, space](auto handler) {
        assert(asio::get_associated_executor(handler) == ws.get_executor().task());
        const ReadExecutor ex(ws.get_executor());
        const ReadExecutor::Initiation scope;
        ws.async_read_some(space, asio::bind_executor(ex, std::move(handler)));
      },
      use_tuple);
}

}  // namespace tarnwick::ws_connection::detail
