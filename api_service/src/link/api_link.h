// What the service core needs of the API-server link. The always-on QUIC client is the one
// implementation in the product; tests and the fuzz target put a double here.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include <vorn/proto/VornAPI.pb.h>

#include "link/link_error.h"
#include "vorn/async/broadcast.h"
#include "vorn/async/watch.h"
#include "vorn/result.h"

namespace vorn::api {

class ApiLink {
 public:
  virtual ~ApiLink() = default;

  // Starts connecting; later calls only ask for a reconnect.
  virtual void start() = 0;

  // One request on its own stream and the server's answer (its `error` not looked at).
  // `message` must outlive the wait: a request may be as large as a frame, and is not copied.
  virtual asio::awaitable<Result<PbMessage, LinkError>> send_message_with_response(const PbMessage& message) = 0;
  // One request whose answer is never read.
  virtual asio::awaitable<Result<void, LinkError>> send_message_without_response(PbMessage message) = 0;

  // Server pushes from now on.
  virtual async::BroadcastReceiver<PbMessage> subscribe_pushes() = 0;
  // A value that changes at every successful connection.
  virtual async::WatchReceiver<std::uint64_t> watch_connections() = 0;

  virtual bool has_connection() const = 0;
  // `reset` also forgets the failures so far: the next attempt starts at once, cutting a
  // backoff wait short.
  virtual void request_reconnect(bool reset) = 0;
  // Takes the connection out and closes it (code 0, `reason`); whether there was one.
  virtual bool drop_connection(std::string_view reason) = 0;

  // Closes the connection (code 0, "done") and ends the link's tasks, for a clean exit.
  virtual void shutdown() = 0;
};

}  // namespace vorn::api
