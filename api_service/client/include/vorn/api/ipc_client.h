// The UI's side of the local socket in its smallest form, for vornctl, the tests and the
// benchmark: a blocking connection that writes frames and reads them with a time limit,
// keeping the pushes that arrive while it waits for a reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include <vorn/proto/VornAPI.pb.h>

#include "vorn/result.h"
#include "vorn/wire/frame.h"

namespace vorn::api {

class IpcClient {
 public:
  using ms = std::chrono::milliseconds;

  static Result<IpcClient, std::string> connect(const std::string& socket_path);
  IpcClient(IpcClient&& other) noexcept;
  IpcClient& operator=(IpcClient&&) = delete;
  ~IpcClient();

  // The UI's next request id: "1", "2", ...
  std::string next_id() { return std::to_string(++last_id_); }

  Result<void, std::string> send(const PbMessage& message);
  // Bytes as they are, for tests of what the service does with bad input.
  Result<void, std::string> send_raw(std::span<const std::uint8_t> bytes);
  // Ends the sending direction (the service sees the end of the stream).
  void close_sending();

  // The next frame's body, or "timeout", "closed" (the service ended the connection) or why
  // not.
  Result<wire::Bytes, std::string> receive_body(ms timeout);
  Result<PbMessage, std::string> receive(ms timeout);

  // Sends `request` (with the next id when it has none) and waits for the frame with its id;
  // pushes that arrive meanwhile are kept in pushes().
  Result<PbMessage, std::string> request(PbMessage request, ms timeout);
  // The next push: a kept one, or the next frame.
  Result<PbMessage, std::string> next_push(ms timeout);
  std::deque<PbMessage>& pushes() { return pushes_; }

  // LOCAL_START as the UI sends it; fails with the reply's error text.
  Result<void, std::string> start(const LocalStartRequest& start, ms timeout);

 private:
  explicit IpcClient(int fd) : fd_(fd), reader_(wire::kLocalFrameLimit) {}

  int fd_ = -1;
  wire::FrameReader reader_;
  std::deque<PbMessage> pushes_;
  std::uint64_t last_id_ = 0;
};

}  // namespace vorn::api
