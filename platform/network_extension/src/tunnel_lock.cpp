#include "vorn/network_extension/tunnel_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vorn/file_io.h"
#include "vorn/network_extension/root_directory.h"

namespace vorn::ne {

namespace {

// The holder's pid as it wrote it; empty when it cannot be told.
std::string holder_of(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "";
  return text;
}

// An flock on `path`, taken without waiting; `held` names what a refusal says is running.
Result<UniqueFd, LockRefusal> lock_file(const std::filesystem::path& path, const std::string& held) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return err(LockRefusal{false, "cannot open " + path.string() + ": " + last_error().message()});
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return err(LockRefusal{false, "cannot lock " + path.string() + ": " + last_error().message()});
    const std::string pid = holder_of(fd.get());
    return err(LockRefusal{true, held + (pid.empty() ? "" : " (pid " + pid + ")")});
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return fd;
}

// This network namespace's lock file name.
Result<std::string, std::string> network_namespace_lock_name() {
  struct stat st {};
  if (::stat("/proc/self/ns/net", &st) != 0) {
    return err("cannot tell this network namespace: /proc/self/ns/net: " + last_error().message());
  }
  return "netns-" + std::to_string(st.st_ino) + ".lock";
}

}  // namespace

Result<TunnelLock, LockRefusal> TunnelLock::take(const std::filesystem::path& state_directory,
                                                 const std::filesystem::path& network_lock_directory) {
  // Only root may make a file there: no one else can take the lock first and keep every
  // tunnel of the namespace from starting.
  if (auto made = make_root_directory(network_lock_directory); !made) {
    return err(LockRefusal{false, "tunnel lock directory: " + made.error()});
  }
  auto name = network_namespace_lock_name();
  if (!name) return err(LockRefusal{false, name.error()});
  auto network = lock_file(network_lock_directory / *name, "another VornVPN tunnel is running in this network namespace");
  if (!network) return err(std::move(network.error()));
  if (auto made = create_directories(state_directory, 0755); !made) {
    return err(LockRefusal{false, "state directory " + state_directory.string() + ": " + made.error().message()});
  }
  auto state = lock_file(state_directory / "tunnel.lock", "another VornVPN tunnel is running");
  if (!state) return err(std::move(state.error()));
  return TunnelLock(std::move(*network), std::move(*state));
}

}  // namespace vorn::ne
