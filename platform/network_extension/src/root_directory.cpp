/*
 * Checks that an absolute path can be changed only by root, and can create its last directory
 * first. walk opens "/" and steps down one component at a time by directory descriptor, opening
 * each with O_NOFOLLOW. At every directory, the last one included, it requires owner uid 0 and no
 * group or other write permission. The one exception is a directory on the way that has the sticky
 * bit, which may be writable by others.
 */
#include "vorn/network_extension/root_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vorn/file_io.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {

namespace {

Result<void, std::string> walk(const std::filesystem::path& absolute, bool make_last) {
  const std::string shown = absolute.string();
  if (!absolute.is_absolute()) return err(shown + " is not an absolute path");
  std::vector<std::string> names;
  for (const auto& part : absolute.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    // Components are resolved one at a time against the open directory, so ".." would step back
    // out of a directory that was already checked. Both "." and ".." are refused.
    if (name == "." || name == "..") return err(shown + " is not a plain path");
    names.push_back(name);
  }
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return err("open /: " + last_error().message());
  // The loop runs names.size()+1 times, checking the directory held open at each pass. For
  // "/etc/vorn" it checks "/", opens etc, checks it, opens vorn, then checks vorn on the final
  // pass and stops.
  for (std::size_t i = 0; i <= names.size(); ++i) {
    const bool last = i == names.size();
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return err("stat " + shown + ": " + last_error().message());
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // The sticky exemption covers only directories on the way. A 1777 directory passes as a parent
    // but is refused as the final directory.
    if (st.st_uid != 0 || (others_write && (last || (st.st_mode & S_ISVTX) == 0))) {
      return err(shown + " is not root's alone: a directory on its way is owned by uid " +
                 std::to_string(st.st_uid) + " or writable by others");
    }
    if (last) break;
    const std::string& name = names[i];
    // Only the last component is created. EEXIST is accepted because the next pass checks the
    // ownership and mode of whatever is already there.
    if (make_last && i + 1 == names.size() && ::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return err("mkdir " + shown + ": " + last_error().message());
    }
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // With O_NOFOLLOW a symlink fails with ELOOP, and a component that is not a directory fails
      // with ENOTDIR; both are reported as not root's.
      if (errno == ELOOP || errno == ENOTDIR) return err(shown + " is not root's alone: " + name + " is not a directory");
      return err("open " + shown + ": " + last_error().message());
    }
    dir = std::move(next);
  }
  return {};
}

}  // namespace

Result<void, std::string> check_root_directory(const std::filesystem::path& absolute) { return walk(absolute, false); }

Result<void, std::string> make_root_directory(const std::filesystem::path& absolute) { return walk(absolute, true); }

}  // namespace vorn::ne
