// The resolv.conf backend of the DNS settings. The file as it was (its bytes, mode and owner,
// or the symlink it was, or its absence) goes into a backup file first; ours replaces it; the
// restore puts back what was there. A file that is a mount point (as under `ip netns exec`,
// which bind-mounts its own over /etc/resolv.conf, and in containers) cannot be renamed over,
// so it is rewritten in place.
//
// A restore can be run again until it has held: the backup goes only once the file reads back
// as the backup recorded it, under the name it was backed up from. Every reading of the file
// takes a regular file alone, of kResolvConfMaxSize bytes at most, without waiting on it, and
// ours is never written larger; of a larger file the restore reads only the beginning, which
// tells ours (as an earlier version could write it) from another program's, so that ours
// goes whatever its size. A restore or a write of ours that a kill cut short in the middle
// of an in-place rewrite leaves an empty or partial file, which the next restore takes for
// ours and finishes. Our temporary files, beside the file and beside the backup, carry the tag
// kTemporaryTag in their names, so that a clean-up finds those that a kill left behind.
//
// The restore takes the contents from the backup (the bytes, or a symlink's text), and the
// mode (without set-id bits) and owner only from a backup that none but its writer could have
// written (owned by the user we run as, writable by no one else). Where they go is the
// caller's fixed path: a backup that is not what we wrote can at worst put other resolver
// lines into that one file, owned by us.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorn/ip_address.h"
#include "vorn/result.h"

namespace vorn::ne {

// In the names of our temporary files: "." + the target's name + ".vornvpn-" + pid + "-" + n.
inline constexpr std::string_view kTemporaryTag = "vornvpn";

// Records what `path` is now in `backup`, replacing what the backup held. The file is read
// again once the backup is on disk, and recorded again until the two readings agree: a
// program that rewrote it meanwhile has the newer word.
Result<void, std::string> record_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup);
// The rounds of a recording, with the reading handed in: each reading that differs from the
// one before replaces it in `backup`, until two agree or nine readings were made; the backup
// then holds the last reading made, which is returned.
Result<nlohmann::json, std::string> record_until_settled(const std::function<Result<nlohmann::json, std::string>()>& read,
                                                         const std::filesystem::path& backup);
// Records what `path` is now in `backup`, and where the file at the name comes from (a file
// mounted on it, as under `ip netns exec`, or one of its own), which no later recording
// changes; refuses to replace a backup that exists (it holds the original from before an
// earlier run that was not undone).
Result<void, std::string> backup_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup);
// Records what `path` is now in `backup` unless the backup holds just that already.
Result<void, std::string> refresh_resolv_conf_backup(const std::filesystem::path& path,
                                                     const std::filesystem::path& backup);
// Puts ours (with `servers`) back at `path` over another program's file, keeping that
// program's newest in `backup`: its file is recorded first, and what the replacement itself
// displaced (swapped out in one step where the file system allows) is recorded again when a
// rewrite slipped in between. A file rewritten in place (a mount point) has no such step: it
// is read again through the descriptor that then writes ours, and a rewrite in the instant
// between that reading and our truncate is lost under ours, as is (or is mixed with ours) one
// of theirs in place whose own truncate and write fall on either side of ours. Where nothing is
// (the file was deleted) ours goes in and the backup stays as it was: a deletion is nothing to
// put back.
Result<void, std::string> reassert_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup,
                                               const std::vector<IpAddress>& servers);
// Writes our resolver configuration with the given servers to `path`; refuses one that would
// be larger than kResolvConfMaxSize (the plan names at most kResolvConfMaxServers servers).
Result<void, std::string> write_resolv_conf(const std::filesystem::path& path, const std::vector<IpAddress>& servers);
// The bytes of our resolver configuration with the given servers: a "nameserver" line with
// each address printed from its bytes, so that nothing but an address ever stands there.
std::string resolv_conf_text(const std::vector<IpAddress>& servers);
// Puts back at `path` what `backup` recorded, reads it back and then removes the backup. A
// file that is no longer ours, whole or cut short (another program wrote it since), is left
// as it is and the backup goes; a path where nothing is (the file was deleted) gets the
// recorded file back like one of ours. No backup: nothing to do. Where the file cannot be
// back under its name, the backup stays and the restore fails saying why: at the path is
// something that is neither a file nor a symlink (a directory, a FIFO; never followed into
// or waited on), or another file than the one mounted on the path when it was backed up
// (that one deleted or renamed where it lives, or nothing mounted there now).
Result<void, std::string> restore_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup);

struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Replaces a file's bytes: by rename when it can, else in place; `mode` for a new file, and
// with an owner given, `mode` and the owner for the file in place too.
Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                       std::optional<FileOwner> owner = std::nullopt);

// Removes the temporary files that writers of ours left beside `target` when they were
// killed: entries named as ours are whose writer (the pid in the name) is gone, each a symlink
// or a regular file, and, unless the directory is the user's we run as and no one else may
// write it, owned by that user and, for a file, without another link. A write in flight (its
// writer alive, this process among them) and anything else are left alone, even an entry of
// that name that someone else made.
Result<void, std::string> remove_our_temporaries(const std::filesystem::path& target);

}  // namespace vorn::ne
