// One running instance per user. The first launch holds an flock on
// <runtime dir>/instance.lock for its whole life (the kernel frees it when the process dies,
// however it dies) and listens on <runtime dir>/activate.sock (0600); a later launch asks it to
// come forward and exits before it creates anything of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vorn/host/startup_failure.h"
#include "vorn/result.h"
#include "vorn/unique_fd.h"

class QLocalServer;

namespace vorn::host {

struct SingleInstanceSettings {
  // How long a later launch keeps trying to reach the first (or to become it, should the
  // first die meanwhile) before it gives up.
  std::chrono::milliseconds claim_timeout{10'000};
  std::chrono::milliseconds retry_interval{50};
};

class InstanceLock {
 public:
  // The lock, or none when another process holds it.
  static Result<std::optional<InstanceLock>, StartupFailure> try_acquire(const std::filesystem::path& dir);

  // Dropping it (or the process ending) frees the lock.
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// What a launch found: the lock (this is the first instance), or a first instance that has
// been asked to come forward.
struct OtherInstanceActivated {};
using InstanceClaim = std::variant<InstanceLock, OtherInstanceActivated>;

Result<InstanceClaim, StartupFailure> claim_single_instance(const std::filesystem::path& dir,
                                                         const SingleInstanceSettings& settings = {});

// The first instance's side: calls `on_activate` on the main thread for each request.
class ActivationServer {
 public:
  static Result<std::unique_ptr<ActivationServer>, StartupFailure> listen(
      const std::filesystem::path& dir, std::function<void()> on_activate);
  // Stops listening and removes the socket (only the lock holder ever creates it).
  ~ActivationServer();

 private:
  ActivationServer(std::filesystem::path path, std::function<void()> on_activate);
  void accept_pending();

  std::filesystem::path path_;
  std::function<void()> on_activate_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace vorn::host
