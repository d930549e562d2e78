// Directories that a provider started by a user with root's rights may rely on: every
// component from / down is a real directory (no symlink is followed on the way), owned by
// root and writable by no one else. Above the last component a sticky root-owned directory
// such as /tmp is fine too, since no one else can rename or remove root's entries in it.
// Once that holds, the path names the same directory for as long as root leaves it so.
//
//   if (auto bad = check_root_directory("/usr/lib/vornvpn"); !bad) refuse(bad.error());
//   if (auto bad = make_root_directory("/var/lib/vornvpn"); !bad) refuse(bad.error());
#pragma once

#include <filesystem>
#include <string>

#include "vorn/result.h"

namespace vorn::ne {

// `absolute` must be an absolute path without "." or ".." components.
Result<void, std::string> check_root_directory(const std::filesystem::path& absolute);
// The same, making the last component (0755) when it is missing.
Result<void, std::string> make_root_directory(const std::filesystem::path& absolute);

}  // namespace vorn::ne
