// One tunnel at a time: a provider holds this lock from before its first change to after its
// last undo, and a clean-up holds it while it undoes. It is an flock on "tunnel.lock" in the
// state directory, which the kernel drops with its holder's last descriptor, so a provider
// that was killed leaves it free for the clean-up that follows.
//
//   auto lock = TunnelLock::take(state_directory);
//   if (!lock) return refuse(lock.error().description);   // held: change nothing
#pragma once

#include <filesystem>
#include <string>

#include "vorn/result.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {

struct LockRefusal {
  bool held = false;  // by another process; false: the lock file itself failed
  std::string description;
};

class TunnelLock {
 public:
  // Takes the lock without waiting, making the directory (0755) when it is missing. The
  // lock file records the holder's pid, for the refusal's text.
  static Result<TunnelLock, LockRefusal> take(const std::filesystem::path& state_directory);

 private:
  explicit TunnelLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace vorn::ne
