#include "vorn/host/caches.h"

#include <sys/statvfs.h>

#include <cstdint>
#include <cstdlib>

#include <QCoreApplication>

#include "vorn/file_io.h"
#include "vorn/runtime_dir.h"
#include "vorn/user_dirs.h"

namespace vorn::host {
namespace {

// Mesa maps its cache's index file and dies of SIGBUS when the disk had no room for it: its
// cache is used only where there is room to spare.
constexpr std::uint64_t kMesaCacheRoom = 64ull << 20;

Result<void, std::string> room_for_mesa(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return err(dir + ": " + last_error().message());
  const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (free < kMesaCacheRoom) return err(dir + ": only " + std::to_string(free >> 10) + " KiB free");
  return {};
}

}  // namespace

Result<std::string, std::string> confine_caches() {
  // The QML the engine would compile at run time is only Qt's own, and its disk cache leaves
  // empty files behind on a full disk that it then reads back as compiled code.
  ::setenv("QML_DISABLE_DISK_CACHE", "1", 1);
  QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
  const std::string dir = user_cache_dir().string();
  // Parents that are missing are made private too, as every directory of ours is.
  Result<std::string, std::string> checked = [&]() -> Result<std::string, std::string> {
    if (auto made = create_directories(dir, 0700); !made) return err(dir + ": " + made.error().message());
    if (auto ok = check_private_dir(dir); !ok) return err(std::move(ok).error());
    if (auto room = room_for_mesa(dir); !room) return err(std::move(room).error());
    return dir;
  }();
  // MESA_GLSL_* are the names older Mesa releases read. A user's own choice to switch the
  // cache off is kept; a directory of the user's choosing is not, as it is not checked.
  if (checked) {
    // Mesa keeps its files in mesa_shader_cache/ under this directory.
    ::setenv("MESA_SHADER_CACHE_DIR", dir.c_str(), 1);
    ::setenv("MESA_GLSL_CACHE_DIR", dir.c_str(), 1);
  } else {
    ::unsetenv("MESA_SHADER_CACHE_DIR");
    ::unsetenv("MESA_GLSL_CACHE_DIR");
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    ::setenv("MESA_GLSL_CACHE_DISABLE", "true", 1);
  }
  return checked;
}

}  // namespace vorn::host
