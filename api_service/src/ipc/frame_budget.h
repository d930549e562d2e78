// The memory that UI connections make the service hold. A UI has a few requests in flight
// and reads every reply at once; a client that sends faster than its requests are handled, or
// never reads its replies, must not make the service hold more than that.
//
// Requests: the bytes of every frame count from its header until its handling ends, against
// a share of its connection and a share of the whole process. A frame that does not fit is
// not read until earlier ones are done (backpressure: nothing is dropped). Frames of at most
// `IpcSettings::small_frame` bytes (pings, chat texts) are bounded by their count alone, so the
// large frames of other clients never hold up a UI's ping.
//
// Answers: how large the API server's answer to a request will be (a media download: up to
// 10 MiB) is known only once it comes, and an answer that came is held until the UI has read
// it. So the requests whose answers may carry bulk are forwarded in turns instead, per
// connection and in the whole process, each turn held from the sending until the answer has
// been written; the process's turns go first to connections that read (TurnQueue). Answers are never held back on the link itself: one waiting there would hold
// the link's flow-control window, which every other answer needs too. A request waiting for
// its turn leaves its place among the frames in flight to the frames behind it (as one of a
// bounded number of waiting requests), so a UI that asks for many pictures at once is still
// read, and its pings answered.
//
// Everything held waits on a UI at most as long as the connection's writer lets a frame take
// (ConnectionWriter): a UI that does not read loses its connection, and with it its holds;
// one that holds a turn others wait for, sooner.
//
// A request frame counts what it takes once parsed (RequestShape), not its wire bytes. When a
// burst of held bytes has been let go, the allocator's free memory goes back to the system
// (vorn::async::MemoryReturn).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ipc/turn_queue.h"
#include "vorn/api/service.h"
#include "vorn/async/memory_return.h"
#include "vorn/async/semaphore.h"
#include "vorn/async/task.h"
#include "vorn/async/watch.h"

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
  std::shared_ptr<TurnQueue> forwards_;
  async::Semaphore waiting_;
  std::shared_ptr<Hold::Returned> returned_;
};

// One connection's shares.
// A forwarded request's turn, of its connection and of the process.
struct Turn {
  async::Semaphore::Permit connection;
  TurnQueue::Turn process;
};

class ConnectionBudget {
 public:
  // `reader`: how the connection's UI takes its answers, which decides its place among the
  // requests that wait for a turn of the process.
  ConnectionBudget(std::shared_ptr<FrameBudget> process, std::shared_ptr<ReadProgress> reader);

  // Waits until a request frame of `bytes` may be held (a frame larger than a share takes
  // all of it).
  asio::awaitable<Hold> request(std::size_t bytes);
  // The same when it may be held at once; nothing when it would have to wait.
  std::optional<Hold> try_request(std::size_t bytes);
  // Whether a request of `type` is forwarded only in its turn: one whose answer may carry
  // bulk, or that this service does not know.
  static bool needs_turn(int type);
  // Waits for a turn to forward one more request to the API server; nothing once the
  // connection has closed. `in_flight`, the frame's place among those in flight, is given back
  // while the request waits, if the connection and the process have room for one more waiting
  // request.
  asio::awaitable<std::optional<Turn>> forward(async::Semaphore::Permit& in_flight);
  // An answer of `bytes` that came: counted, never waited for.
  Hold answer(std::size_t bytes);
  // The connection's reading has ended: the requests that wait for a turn give up, and so does
  // every later one. Those already forwarded are answered as far as the UI still reads.
  void close();
  // The task of a request that is forwarded: aborted, and so its request given up, once the
  // connection has been abandoned (at once when it has been already).
  void track_forward(async::AbortHandle task);
  // The connection is gone both ways: the requests already forwarded are given up too, since
  // nobody can take their answers.
  void abandon();

 private:
  std::optional<Turn> try_turn();
  asio::awaitable<Turn> take_turn();

  std::shared_ptr<FrameBudget> process_;
  std::shared_ptr<ReadProgress> reader_;
  async::Semaphore request_bytes_;
  async::Semaphore forwards_;
  async::Semaphore waiting_;
  async::WatchSender<bool> close_;
  async::WatchReceiver<bool> closed_;
  std::mutex forwarding_mutex_;
  bool abandoned_ = false;                     // under forwarding_mutex_
  std::vector<async::AbortHandle> forwarding_;  // under forwarding_mutex_; some may have ended
};

// What one request frame holds while it is handled: its place among the frames in flight, its
// own bytes and, when it is forwarded, its turn and its answer.
class FrameCharge {
 public:
  FrameCharge(std::shared_ptr<ConnectionBudget> budget, async::Semaphore::Permit in_flight, Hold request)
      : budget_(std::move(budget)), in_flight_(std::move(in_flight)), request_(std::move(request)) {}

  // Waits for the turn that a request of `type` needs to be forwarded, if it needs one; the
  // turn is held until the charge ends. False when the connection closed first.
  asio::awaitable<bool> take_forward_turn(int type);
  void hold_answer(std::size_t bytes) { answer_ = budget_->answer(bytes); }

 private:
  std::shared_ptr<ConnectionBudget> budget_;
  async::Semaphore::Permit in_flight_;
  Hold request_;
  Turn turn_;
  Hold answer_;
};

}  // namespace vorn::api
