// The per-user runtime directory where the local service's socket and the UI's caches live:
// $XDG_RUNTIME_DIR/vornvpn when XDG_RUNTIME_DIR names an absolute path that exists, else
// /tmp/vornvpn-<uid> (once a process has fallen back for a missing XDG_RUNTIME_DIR, it stays
// there, so that the host, the UI and the service find the socket in one place). It is created 0700 when missing; one that exists must pass
// check_private_dir, so a directory another user made in its place (or one opened to others)
// is never used. A refused /tmp/vornvpn-<uid> is replaced by a fresh private directory
// (/tmp/vornvpn-<uid>-XXXXXX, made once per process and used by every caller in it).
#pragma once

#include <optional>
#include <string>

#include "vorn/file_io.h"
#include "vorn/result.h"

namespace vorn {

// The directory's path, or why it cannot be used (the directory named there).
Result<std::string, DirectoryRefusal> user_runtime_dir();

// /tmp/vornvpn-<uid>, created and checked the same way: the runtime directory without
// XDG_RUNTIME_DIR, and the short home of a socket whose path under XDG_RUNTIME_DIR would not
// fit a socket address.
Result<std::string, DirectoryRefusal> fallback_runtime_dir();

// Why the runtime directory is not where it would be in this process (XDG_RUNTIME_DIR names
// no directory, /tmp/vornvpn-<uid> was refused); for the program to log where its socket and
// caches went.
std::optional<std::string> refused_runtime_dir();

// Whether this process fell back because XDG_RUNTIME_DIR names no directory.
bool xdg_runtime_dir_missing();

// Whether `dir` is a real directory (not a symbolic link) owned by this process's effective
// user, with no access for group or others. The error says what is wrong.
Result<void, std::string> check_private_dir(const std::string& dir);
Result<void, DirectoryRefusal> check_private_directory(const std::string& dir);

namespace detail {
// fallback_runtime_dir with `tmp` in place of /tmp, so that a test can squat the name
// without touching the machine's /tmp.
Result<std::string, DirectoryRefusal> fallback_runtime_dir_in(const std::string& tmp);
}  // namespace detail

}  // namespace vorn
