// The resolv.conf backend of the DNS settings. The file as it was (its bytes, mode and
// owner, or the symlink it was, or its absence) goes into a backup file first; ours replaces it; the restore puts
// back what was there. A file that is a mount point (as under `ip netns exec`, which
// bind-mounts its own over /etc/resolv.conf) cannot be renamed over, so it is rewritten in
// place.
//
// The restore takes only contents from the backup (the bytes, or a symlink's text): where they
// go is the caller's fixed path, and a file made there is ours (0644), whatever path, mode or
// owner the backup names, so that a backup that is not what we wrote can at worst put other
// resolver lines into that one file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vorn/result.h"

namespace vorn::ne {

// Records what `path` is now in `backup`, replacing what the backup held.
Result<void, std::string> record_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup);
// Records what `path` is now in `backup`; refuses to replace a backup that exists (it holds
// the original from before an earlier run that was not undone).
Result<void, std::string> backup_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup);
// Records what `path` is now in `backup` unless the backup holds just that already.
Result<void, std::string> refresh_resolv_conf_backup(const std::filesystem::path& path,
                                                     const std::filesystem::path& backup);
// Writes our resolver configuration with the given servers to `path`.
Result<void, std::string> write_resolv_conf(const std::filesystem::path& path, const std::vector<std::string>& servers);
// The bytes of our resolver configuration with the given servers.
std::string resolv_conf_text(const std::vector<std::string>& servers);
// Whether `path` is a file that we wrote (whatever servers it names).
bool is_our_resolv_conf(const std::filesystem::path& path);
// Puts back at `path` what `backup` recorded and removes the backup; a file that is no longer
// ours (another program wrote it since) is left as it is. No backup: nothing to do.
Result<void, std::string> restore_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup);

// Replaces a file's bytes: by rename when it can, else in place; `mode` for a new file.
Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace vorn::ne
