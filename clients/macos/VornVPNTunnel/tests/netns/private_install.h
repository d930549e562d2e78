// Where the set-uid tests install the provider: the sanitizer build they run reads
// ASAN_OPTIONS and the like before it runs a line, so set-uid it must be reachable by the
// test's own processes alone, also after a test that was killed. `scripts/install
// --sanitized-for-tests` takes a prefix only in such a directory: root's, 0750, of a group id
// that no group and no user of the machine holds, which root gives only to the processes the
// test starts as its user.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vorn::tunnel_provider::testing {

// Whether a group or a user of the machine holds `gid`.
inline bool group_id_is_held(gid_t gid) {
  if (::getgrgid(gid) != nullptr) return true;
  bool held = false;
  ::setpwent();
  while (const passwd* user = ::getpwent()) held = held || user->pw_gid == gid;
  ::endpwent();
  return held;
}

// A group id that no one holds, one of its own for each test process (tests run side by side).
inline gid_t unheld_group_id() {
  constexpr gid_t kBase = 1'900'000'000;
  constexpr gid_t kPids = 1u << 22;  // above the largest pid Linux gives
  gid_t gid = kBase + static_cast<gid_t>(::getpid());
  while (group_id_is_held(gid)) gid += kPids;
  return gid;
}

// Makes `dir` afresh, root:`gid` 0750. Returns what failed, or "".
inline std::string make_private_directory(const std::filesystem::path& dir, gid_t gid) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (::mkdir(dir.c_str(), 0700) != 0) return "mkdir " + dir.string() + " failed";
  if (::chown(dir.c_str(), 0, gid) != 0 || ::chmod(dir.c_str(), 0750) != 0) {
    return "cannot make " + dir.string() + " root:" + std::to_string(gid) + " 0750";
  }
  return "";
}

}  // namespace vorn::tunnel_provider::testing
