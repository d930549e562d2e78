// What the tunnel client must end when the engine stops: every task it started and every
// connection it opened. The engine's runtime would destroy the tasks anyway, but a connection
// whose driver is simply destroyed never tells its peer; closing it first sends the close.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "ferrule/connection.h"
#include "vorn/async/task.h"

namespace brimlet::hysteria {

class Lifetime {
 public:
  explicit Lifetime(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  const asio::any_io_executor& executor() const { return ex_; }

  // Starts a task that the stop aborts; an abort handle for whoever ends it earlier.
  vorn::async::AbortHandle spawn(asio::awaitable<void> task, std::string name);
  // A connection that the stop closes (application code 0, "shutdown") unless it ended.
  void track(const ferrule::Connection& conn);

  // Closes every tracked connection, aborts every task and waits for them; later spawns
  // are aborted at once.
  asio::awaitable<void> stop();
  bool stopping() const;

 private:
  asio::any_io_executor ex_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<vorn::async::JoinHandle<void>> tasks_;
  std::vector<ferrule::Connection> connections_;
};

}  // namespace brimlet::hysteria
