// The memory that UI connections make the service hold. A UI has a few requests in flight
// and reads every reply at once; a client that sends faster than its requests are handled, or
// never reads its replies, must not make the service hold more than that.
//
// Requests: the bytes of every frame count from its header until its handling ends, against
// a share of its connection and a share of the whole process. A frame that does not fit is
// not read until earlier ones are done (backpressure: nothing is dropped). Frames of at most
// `IpcSettings::small_frame` bytes (pings, chat texts) are bounded by the connection's frames
// in flight alone, so the large frames of other clients never hold up a UI's ping.
//
// Answers: how large the API server's answer to a request will be (a media download: up to
// 10 MiB) is known only once it comes, and an answer that came is held until the UI has read
// it. So the requests forwarded to the server are bounded instead, per connection and in the
// whole process, from their sending until their answer has been written. Answers are never
// held back on the link itself: one waiting there would hold the link's flow-control window,
// which every other answer needs too.
//
// When a burst of held bytes has been let go, the allocator's free memory goes back to the
// system (vorn::async::MemoryReturn).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "vorn/api/service.h"
#include "vorn/async/memory_return.h"
#include "vorn/async/semaphore.h"

namespace vorn::api {

// What a frame, an answer or a forwarded request's turn holds: its bytes (none for a turn)
// and its part of the shares; given back when destroyed.
class Hold {
 public:
  Hold() = default;
  Hold(Hold&&) noexcept = default;
  Hold& operator=(Hold&& other) noexcept;
  ~Hold();

  std::size_t size() const { return size_; }

 private:
  friend class ConnectionBudget;
  friend class FrameBudget;
  struct Returned;
  Hold(std::size_t size, async::Semaphore::Permit connection, async::Semaphore::Permit total,
            std::shared_ptr<Returned> returned);
  void give_back();

  std::size_t size_ = 0;
  async::Semaphore::Permit connection_;
  async::Semaphore::Permit total_;
  std::shared_ptr<Returned> returned_;
};

// The process's shares; one per server host.
class FrameBudget {
 public:
  // Trims run on `ex`.
  FrameBudget(const IpcSettings& settings, asio::any_io_executor ex);

 private:
  friend class ConnectionBudget;
  const IpcSettings settings_;
  async::Semaphore request_bytes_;
  async::Semaphore forwards_;
  std::shared_ptr<Hold::Returned> returned_;
};

// One connection's shares.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::shared_ptr<FrameBudget> process);

  // Waits until a request frame of `bytes` may be held (a frame larger than a share takes
  // all of it).
  asio::awaitable<Hold> request(std::size_t bytes);
  // Waits until one more request may be forwarded to the API server.
  asio::awaitable<Hold> forward();
  // An answer of `bytes` that came: counted, never waited for.
  Hold answer(std::size_t bytes);

 private:
  std::shared_ptr<FrameBudget> process_;
  async::Semaphore request_bytes_;
  async::Semaphore forwards_;
};

// What one request frame holds while it is handled: its own bytes and, when it is forwarded,
// its turn among the forwarded requests and its answer.
class FrameCharge {
 public:
  FrameCharge(std::shared_ptr<ConnectionBudget> budget, Hold request)
      : budget_(std::move(budget)), request_(std::move(request)) {}

  // Waits for the request's turn to be forwarded; the turn is held until the charge ends.
  asio::awaitable<void> take_forward_turn();
  void hold_answer(std::size_t bytes) { answer_ = budget_->answer(bytes); }

 private:
  std::shared_ptr<ConnectionBudget> budget_;
  Hold request_;
  Hold turn_;
  Hold answer_;
};

}  // namespace vorn::api
