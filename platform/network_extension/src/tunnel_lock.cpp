#include "vorn/network_extension/tunnel_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vorn/file_io.h"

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

}  // namespace

Result<TunnelLock, LockRefusal> TunnelLock::take(const std::filesystem::path& state_directory) {
  if (auto made = create_directories(state_directory, 0755); !made) {
    return err(LockRefusal{false, "state directory " + state_directory.string() + ": " + made.error().message()});
  }
  const std::filesystem::path path = state_directory / "tunnel.lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return err(LockRefusal{false, "cannot open " + path.string() + ": " + last_error().message()});
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return err(LockRefusal{false, "cannot lock " + path.string() + ": " + last_error().message()});
    const std::string pid = holder_of(fd.get());
    return err(LockRefusal{true, "another VornVPN tunnel is running" + (pid.empty() ? "" : " (pid " + pid + ")")});
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return TunnelLock(std::move(fd));
}

}  // namespace vorn::ne
