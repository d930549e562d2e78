// One tunnel per network stack: a provider holds this lock from before its first change to
// after its last undo, and a clean-up holds it while it undoes. Its routes, rules and addresses
// belong to the network namespace it runs in, and an undo or a clean-up takes back every one
// of them there that carries our mark, so the lock is the namespace's, whatever the state
// directory: an flock on "netns-<inode of /proc/self/ns/net>.lock" in a directory of root's
// alone (/run/vornvpn), where no one else can make the file and hold it first. A second flock,
// on "tunnel.lock" in the state directory, keeps two namespaces from sharing one journal. The
// kernel drops both with their holder's last descriptor, so a provider that was killed leaves
// them free for the clean-up that follows.
//
//   auto lock = TunnelLock::take(state_directory);
//   if (!lock) return refuse(lock.error().description);   // held: change nothing
#pragma once

#include <filesystem>
#include <string>

#include "vorn/result.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {

inline constexpr const char* kNetworkLockDirectory = "/run/vornvpn";

struct LockRefusal {
  bool held = false;  // by another process; false: the lock file itself failed
  std::string description;
};

class TunnelLock {
 public:
  // Takes both locks without waiting, the namespace's first, making the directories (0755)
  // when they are missing. Each lock file records the holder's pid, for the refusal's text.
  static Result<TunnelLock, LockRefusal> take(const std::filesystem::path& state_directory,
                                              const std::filesystem::path& network_lock_directory = kNetworkLockDirectory);

 private:
  TunnelLock(UniqueFd network, UniqueFd state) : network_(std::move(network)), state_(std::move(state)) {}
  UniqueFd network_;
  UniqueFd state_;
};

}  // namespace vorn::ne
