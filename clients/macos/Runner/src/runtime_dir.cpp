#include "vorn/host/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vorn/format.h"

namespace vorn::host {

Result<std::filesystem::path, std::string> runtime_dir() {
  std::filesystem::path dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') {
    dir = std::filesystem::path(xdg) / "vornvpn";
  } else {
    dir = vorn::format("/tmp/vornvpn-{}", static_cast<unsigned long>(getuid()));
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err(vorn::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  }
  // In a shared /tmp someone else may have made the name first: use it only when it is ours.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    return err(vorn::format("cannot inspect {}: {}", dir.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return err(vorn::format("{} is not a private directory of this user", dir.string()));
  }
  return dir;
}

}  // namespace vorn::host
