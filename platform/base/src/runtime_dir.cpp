#include "vorn/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace vorn {

Result<void, DirectoryRefusal> check_private_directory(const std::string& dir) {
  auto refused = [&](DirectoryRefusal::Kind kind, std::error_code e = {}, uid_t owner = 0) {
    return err(DirectoryRefusal{kind, dir, owner, e});
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return refused(DirectoryRefusal::Kind::kSystemError, last_error());
  if (!S_ISDIR(st.st_mode)) return refused(DirectoryRefusal::Kind::kNotADirectory);
  if (st.st_uid != ::geteuid()) return refused(DirectoryRefusal::Kind::kOtherOwner, {}, st.st_uid);
  if ((st.st_mode & 077) != 0) return refused(DirectoryRefusal::Kind::kOpenToOthers);
  return {};
}

Result<void, std::string> check_private_dir(const std::string& dir) {
  if (auto ok = check_private_directory(dir); !ok) return err(ok.error().message());
  return {};
}

namespace {

Result<std::string, DirectoryRefusal> private_dir_at(std::string dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err(DirectoryRefusal{DirectoryRefusal::Kind::kSystemError, dir, 0, last_error()});
  }
  if (auto ok = check_private_directory(dir); !ok) return err(std::move(ok).error());
  return dir;
}

// Where this process's runtime directory is when it is not where it would be: the fresh
// directory that stands in for a refused /tmp/vornvpn-<uid>, and the XDG_RUNTIME_DIR that
// named no directory; and why. One per process: the host, the UI and the service must all
// find the socket in the same place.
struct Replacement {
  std::mutex mutex;
  std::optional<std::string> dir;
  std::optional<std::string> missing_xdg;
  std::optional<std::string> refusal;
};

Replacement& replacement() {
  static auto* r = new Replacement();  // never destroyed: callers may run during exit
  return *r;
}

void note_locked(Replacement& r, const std::string& why) {
  r.refusal = r.refusal ? *r.refusal + "; " + why : why;
}

Result<std::string, DirectoryRefusal> replace_refused_locked(Replacement& r, const std::string& fixed,
                                                            const DirectoryRefusal& refusal) {
  // mkdtemp makes the directory 0700 under a name nobody could have taken in advance; it is
  // still checked, as any directory the socket goes into is.
  note_locked(r, refusal.message());
  std::string pattern = fixed + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return err(DirectoryRefusal{DirectoryRefusal::Kind::kSystemError, pattern, 0, last_error()});
  }
  if (auto ok = check_private_directory(pattern); !ok) return err(std::move(ok).error());
  r.dir = pattern;
  return pattern;
}

}  // namespace

Result<std::string, DirectoryRefusal> detail::fallback_runtime_dir_in(const std::string& tmp) {
  Replacement& r = replacement();
  std::lock_guard lock(r.mutex);
  // Once replaced, always replaced: the socket must not move should the name come free.
  if (r.dir) return *r.dir;
  const std::string fixed = tmp + "/vornvpn-" + std::to_string(::geteuid());
  auto dir = private_dir_at(fixed);
  if (dir) return dir;
  // Another user can take this name first in a shared /tmp; refusing it must not leave this
  // user without a service.
  return replace_refused_locked(r, fixed, dir.error());
}

Result<std::string, DirectoryRefusal> fallback_runtime_dir() { return detail::fallback_runtime_dir_in("/tmp"); }

std::optional<std::string> refused_runtime_dir() {
  Replacement& r = replacement();
  std::lock_guard lock(r.mutex);
  return r.refusal;
}

bool xdg_runtime_dir_missing() {
  Replacement& r = replacement();
  std::lock_guard lock(r.mutex);
  return r.missing_xdg.has_value();
}

Result<std::string, DirectoryRefusal> user_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg == nullptr || xdg[0] != '/') return fallback_runtime_dir();
  const std::string base(xdg);
  Replacement& r = replacement();
  bool missing = false;
  {
    std::lock_guard lock(r.mutex);
    missing = r.missing_xdg == base;
  }
  if (!missing) {
    auto dir = private_dir_at(base + "/vornvpn");
    if (dir || dir.error().kind != DirectoryRefusal::Kind::kSystemError ||
        dir.error().error != std::errc::no_such_file_or_directory) {
      return dir;
    }
    // XDG_RUNTIME_DIR names no directory (a stale value, a session that has none): the
    // fallback serves, as when it is not set.
    std::lock_guard lock(r.mutex);
    r.missing_xdg = base;
    note_locked(r, "XDG_RUNTIME_DIR " + base + " does not exist");
  }
  return fallback_runtime_dir();
}

}  // namespace vorn
