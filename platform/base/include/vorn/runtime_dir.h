// The per-user runtime directory where the local service's socket and the UI's caches live:
// $XDG_RUNTIME_DIR/vornvpn when XDG_RUNTIME_DIR names an absolute path, else
// /tmp/vornvpn-<uid>. It is created 0700 when missing; one that exists must pass
// check_private_dir, so a directory another user made in its place (or one opened to others)
// is never used.
#pragma once

#include <string>

#include "vorn/result.h"

namespace vorn {

// The directory's path, or why it cannot be used.
Result<std::string, std::string> user_runtime_dir();

// /tmp/vornvpn-<uid>, created and checked the same way: the runtime directory without
// XDG_RUNTIME_DIR, and the short home of a socket whose path under XDG_RUNTIME_DIR would not
// fit a socket address.
Result<std::string, std::string> fallback_runtime_dir();

// Whether `dir` is a real directory (not a symbolic link) owned by this process's effective
// user, with no access for group or others. The error says what is wrong.
Result<void, std::string> check_private_dir(const std::string& dir);

}  // namespace vorn
