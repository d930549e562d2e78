// The process's turns to forward a request whose answer may carry bulk. A turn is held until
// its answer has been written, so that a UI that does not read holds one answer, not all it
// asks for; but then a UI that does not read would hold the turn as long as its connection
// lasts. So turns go first to the requests of connections that have shown that they read
// (they took everything written to them, or are taking the answer of a turn they hold); the
// others wait in the order they came. And while requests of other connections wait, a holder
// whose UI has taken not one byte for a stall time while a frame waits for it loses its
// connection, and so its turns; one that keeps taking keeps its turn until the writer's own
// limit. (Bytes that wait in the socket alone, a push not read yet, cost nothing more: only a
// frame that cannot be written holds.)
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vorn/async/notify.h"
#include "vorn/async/time.h"

namespace vorn::api {

// How a connection's UI takes what is written to it.
class ReadProgress {
 public:
  virtual ~ReadProgress() = default;
  // The bytes the UI has taken so far, to the byte: a UI that takes a little of a large frame
  // has taken that much.
  virtual std::uint64_t taken() const = 0;
  // Whether something written, or waiting to be written, has not been taken yet.
  virtual bool behind() const = 0;
  // Whether the UI has shown that it reads: frames have been written to it beyond the reply to
  // its LOCAL_START, and it has taken everything written. A connection to which nothing has
  // been written since has shown nothing.
  virtual bool reads() const = 0;
  // Whether a frame waits to be written, or is being written.
  virtual bool writing() const = 0;
  // Ends the connection: its UI holds a turn and does not read.
  virtual void cut() = 0;
};

class TurnQueue : public std::enable_shared_from_this<TurnQueue> {
 public:
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : queue_(std::move(other.queue_)), id_(std::exchange(other.id_, 0)) {}
    Turn& operator=(Turn&& other) noexcept;
    ~Turn() { give_back(); }

   private:
    friend class TurnQueue;
    Turn(std::shared_ptr<TurnQueue> queue, std::uint64_t id) : queue_(std::move(queue)), id_(id) {}
    void give_back();
    std::shared_ptr<TurnQueue> queue_;
    std::uint64_t id_ = 0;
  };

  // The stall check runs on `ex` while requests wait.
  static std::shared_ptr<TurnQueue> create(std::size_t turns, std::chrono::milliseconds stall,
                                           asio::any_io_executor ex);

  // A turn, if one is free and nobody waits.
  std::optional<Turn> try_take(const std::shared_ptr<ReadProgress>& reader);
  asio::awaitable<Turn> take(std::shared_ptr<ReadProgress> reader);

 private:
  struct Waiter {
    std::shared_ptr<ReadProgress> reader;
    async::Notify granted_notify;
    std::uint64_t granted = 0;  // the turn's id once granted
  };
  struct Holder {
    std::shared_ptr<ReadProgress> reader;
    std::uint64_t taken = 0;
    async::Clock::time_point progress;
    bool taking = false;  // its UI took bytes between the last two checks
  };

  TurnQueue(std::size_t turns, std::chrono::milliseconds stall, asio::any_io_executor ex)
      : free_(turns), stall_(stall), ex_(std::move(ex)) {}
  std::uint64_t hold_locked(std::shared_ptr<ReadProgress> reader);
  void grant_locked();
  void give_back(std::uint64_t id);
  void leave(const std::shared_ptr<Waiter>& waiter);
  asio::awaitable<void> watch_stalls();

  std::mutex mutex_;
  std::size_t free_;
  const std::chrono::milliseconds stall_;
  const asio::any_io_executor ex_;
  std::uint64_t next_id_ = 1;
  std::list<std::shared_ptr<Waiter>> waiting_;
  std::unordered_map<std::uint64_t, Holder> holders_;
  bool watching_ = false;
};

}  // namespace vorn::api
