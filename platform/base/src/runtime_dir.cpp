#include "vorn/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

}  // namespace

Result<std::string, std::string> fallback_runtime_dir() {
  return private_dir_at("/tmp/vornvpn-" + std::to_string(::geteuid()));
}

Result<std::string, std::string> user_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return private_dir_at(std::string(xdg) + "/vornvpn");
  return fallback_runtime_dir();
}

}  // namespace vorn
