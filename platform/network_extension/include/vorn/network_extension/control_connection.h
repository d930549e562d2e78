// One end of the control socket: a reader thread that turns the stream into messages, and a
// sender that any thread may use. Both the host and the provider run their end on it.
//
//   auto conn = std::make_unique<ControlConnection>(std::move(fd), ControlSettings{}, ControlConnection::Handlers{
//       [](ControlMessage m) { ... },                       // on the reader thread
//       [](std::optional<std::string> why) { ... }});       // once; none: the peer closed cleanly
//   conn->send(control::Status{TunnelStatus::kConnected});
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "vorn/network_extension/control_protocol.h"
#include "vorn/result.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {

struct ControlSettings {
  std::size_t max_frame = kDefaultMaxFrame;
  // A peer that takes no bytes for this long is treated as gone.
  std::chrono::milliseconds send_timeout{5000};
};

class ControlConnection {
 public:
  struct Handlers {
    std::function<void(ControlMessage message)> on_message;
    // Once, when the connection has ended: none when the peer closed it between frames or
    // this side closed it, else what went wrong.
    std::function<void(std::optional<std::string> reason)> on_closed;
    // Optional. Once, in place of on_closed, when the peer sent what ends the stream (a frame
    // announced over the limit, one that is not a JSON object, ...): nothing more is read, of
    // that frame or after it, but the peer can still be told why with send() until close().
    // Without it such an end goes to on_closed with its reason, and nothing more is sent.
    std::function<void(ControlError error)> on_broken = nullptr;
  };

  ControlConnection(UniqueFd socket, ControlSettings settings, Handlers handlers);
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Writes one frame; a frame over the limit fails here, alone, and the connection stays.
  Result<void, std::string> send(const ControlMessage& message);
  // Ends the connection; on_closed follows on the reader thread (unless it or on_broken ran already).
  // From another thread it also waits for the reader to finish; from a handler (or when the
  // connection is destroyed there) the reader finishes on its own once the handler returns.
  void close();

 private:
  struct State;
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread reader_;
};

// The peer's process, user and group (SO_PEERCRED).
Result<ucred, std::error_code> peer_credentials(int socket);

// The provider's end: connects to the host's control socket and accepts it only when the
// process listening there runs as `owner_uid`. In a set-uid start that still has its
// caller's real uid the path is reached with the caller's rights alone (so the program
// connects before it becomes root wholly).
Result<UniqueFd, std::string> connect_control_socket(const std::filesystem::path& path, uid_t owner_uid);

// The host's end: a listening socket, mode 0600, in a directory of its own (mode 0700) made
// under `parent`; both are removed when the listener goes.
class ControlListener {
 public:
  static Result<ControlListener, std::string> create(const std::filesystem::path& parent);
  ControlListener(ControlListener&&) noexcept;
  ControlListener& operator=(ControlListener&&) noexcept;
  ~ControlListener();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return socket_.get(); }
  // Takes one waiting connection (none when nobody waits: the socket is non-blocking) and
  // keeps it only when its peer runs as one of `allowed_uids`.
  Result<std::optional<UniqueFd>, std::string> accept(const std::vector<uid_t>& allowed_uids);
  // Stops listening and removes the socket and its directory.
  void remove();

 private:
  ControlListener() = default;

  UniqueFd socket_;
  std::filesystem::path directory_;
  std::filesystem::path path_;
};

}  // namespace vorn::ne
