#include "vorn/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace vorn {

Result<void, std::string> check_private_dir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return err(dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return err(dir + ": not a directory");
  if (st.st_uid != ::geteuid()) return err(dir + ": owned by uid " + std::to_string(st.st_uid));
  if ((st.st_mode & 077) != 0) return err(dir + ": open to group or others");
  return {};
}

namespace {

Result<std::string, std::string> private_dir_at(std::string dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(dir + ": " + std::strerror(errno));
  if (auto ok = check_private_dir(dir); !ok) return err(std::move(ok).error());
  return dir;
}

// The fresh directory that stands in for a refused /tmp/vornvpn-<uid>, and why that one was
// refused. One per process: the host, the UI and the service must all find the socket in
// the same place.
struct Replacement {
  std::mutex mutex;
  std::optional<std::string> dir;
  std::optional<std::string> refusal;
};

Replacement& replacement() {
  static auto* r = new Replacement();  // never destroyed: callers may run during exit
  return *r;
}

Result<std::string, std::string> replace_refused_locked(Replacement& r, const std::string& fixed,
                                                       std::string refusal) {
  // mkdtemp makes the directory 0700 under a name nobody could have taken in advance; it is
  // still checked, as any directory the socket goes into is.
  std::string pattern = fixed + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return err(refusal + "; no private directory in its place: " + pattern + ": " + std::strerror(errno));
  }
  if (auto ok = check_private_dir(pattern); !ok) return err(refusal + "; " + std::move(ok).error());
  r.dir = pattern;
  r.refusal = std::move(refusal);
  return pattern;
}

}  // namespace

Result<std::string, std::string> detail::fallback_runtime_dir_in(const std::string& tmp) {
  Replacement& r = replacement();
  std::lock_guard lock(r.mutex);
  // Once replaced, always replaced: the socket must not move should the name come free.
  if (r.dir) return *r.dir;
  const std::string fixed = tmp + "/vornvpn-" + std::to_string(::geteuid());
  auto dir = private_dir_at(fixed);
  if (dir) return dir;
  // Another user can take this name first in a shared /tmp; refusing it must not leave this
  // user without a service.
  return replace_refused_locked(r, fixed, std::move(dir).error());
}

Result<std::string, std::string> fallback_runtime_dir() { return detail::fallback_runtime_dir_in("/tmp"); }

std::optional<std::string> refused_runtime_dir() {
  Replacement& r = replacement();
  std::lock_guard lock(r.mutex);
  return r.refusal;
}

Result<std::string, std::string> user_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return private_dir_at(std::string(xdg) + "/vornvpn");
  return fallback_runtime_dir();
}

}  // namespace vorn
