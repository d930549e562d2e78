// The memory that the UI connections' frames may hold. A UI has a few requests in flight and
// reads every reply at once; a client that sends faster than its requests are handled, or
// never reads its replies, must not make the service hold more than that. So the bytes of
// every request frame count from its header until its handling ends, and the bytes of the API
// server's answer to it from the answer's header until the reply has been written, each
// against a share of its connection and a share of the whole process. A frame that does not
// fit is not read until earlier ones are done, and an answer that does not fit waits on the
// link: backpressure, nothing is dropped. Requests and answers have shares of their own, so
// an answer never waits for room that its own request holds.
//
// Frames and answers of at most `IpcSettings::small_frame` bytes (pings, chat texts) are
// counted by the connection's frames in flight alone: the large frames of other clients never
// hold up a UI's ping.
//
// When a burst of held bytes has been let go, the allocator's free memory goes back to the
// system (vorn::async::MemoryReturn).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "link/api_link.h"
#include "vorn/api/service.h"
#include "vorn/async/memory_return.h"
#include "vorn/async/semaphore.h"

namespace vorn::api {

// Bytes held against a connection's share and the process's; given back when destroyed.
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(HeldBytes&&) noexcept = default;
  HeldBytes& operator=(HeldBytes&& other) noexcept;
  ~HeldBytes();

  std::size_t size() const { return connection_.count(); }

 private:
  friend class ConnectionBudget;
  friend class FrameBudget;
  struct Returned;
  HeldBytes(async::Semaphore::Permit connection, async::Semaphore::Permit total, std::shared_ptr<Returned> returned);
  void give_back();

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
  const std::size_t connection_bytes_;
  const std::size_t total_bytes_;
  const std::size_t small_frame_;
  async::Semaphore requests_;
  async::Semaphore answers_;
  std::shared_ptr<HeldBytes::Returned> returned_;
};

// One connection's shares.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::shared_ptr<FrameBudget> process);

  // Waits until a request frame of `bytes` may be held (a frame larger than a share takes
  // all of it).
  asio::awaitable<HeldBytes> request(std::size_t bytes);
  // The same for an answer from the API server.
  asio::awaitable<HeldBytes> answer(std::size_t bytes);

 private:
  asio::awaitable<HeldBytes> take(std::size_t bytes, const async::Semaphore& connection,
                                  const async::Semaphore& total);

  std::shared_ptr<FrameBudget> process_;
  async::Semaphore requests_;
  async::Semaphore answers_;
};

// What one request frame holds while it is handled: its own bytes and, once the API server
// announces it, its answer's. The gate the link waits on before it reads the answer.
class FrameCharge final : public AnswerGate {
 public:
  FrameCharge(std::shared_ptr<ConnectionBudget> budget, HeldBytes request)
      : budget_(std::move(budget)), request_(std::move(request)) {}

  asio::awaitable<void> admit(std::size_t bytes) override;

 private:
  std::shared_ptr<ConnectionBudget> budget_;
  HeldBytes request_;
  HeldBytes answer_;
};

}  // namespace vorn::api
