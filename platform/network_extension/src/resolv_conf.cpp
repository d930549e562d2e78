#include "resolv_conf.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>

#include "ne_log.h"
#include "vorn/base64.h"
#include "vorn/file_io.h"
#include "vorn/network_extension/network_settings_applier.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {

using nlohmann::json;

namespace {

constexpr std::string_view kOurHeader =
    "# Written by VornVPN while the tunnel is up; the previous file returns when it stops.\n";
// How often a recording reads a file that keeps changing before it keeps the last reading.
constexpr int kRecordRounds = 8;
// The backup's member that says where the file at the name came from when it was first backed
// up (see mount_source_of); no later recording changes it.
constexpr const char* kMountedFrom = "mounted_from";

std::string describe(const std::string& what, const std::filesystem::path& path, std::error_code e) {
  return what + " " + path.string() + ": " + e.message();
}

Result<void, std::string> write_all(int fd, const std::filesystem::path& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(describe("write", path, last_error()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, std::string> rewrite_in_place(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                           std::optional<FileOwner> owner) {
  // Opened without waiting (a FIFO put at the name has no reader) and written only once it is
  // known to be a regular file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return err(describe("open", path, last_error()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(describe("stat", path, last_error()));
  if (!S_ISREG(st.st_mode)) return err(path.string() + " is " + std::string(file_kind(st.st_mode)) + ", not a regular file");
  if (::ftruncate(fd.get(), 0) != 0) return err(describe("truncate", path, last_error()));
  if (auto w = write_all(fd.get(), path, bytes); !w) return w;
  if (owner) {
    if (::fchown(fd.get(), owner->uid, owner->gid) != 0) return err(describe("chown", path, last_error()));
    if (::fchmod(fd.get(), mode) != 0) return err(describe("chmod", path, last_error()));
  }
  if (::fsync(fd.get()) != 0) return err(describe("fsync", path, last_error()));
  return {};
}

// A regular file at `path`, as a backup records it.
json file_record(const std::filesystem::path& path, const struct stat& st, std::string_view bytes) {
  return json{{"path", path.string()}, {"kind", "file"}, {"mode", st.st_mode & 07777},
              {"uid", st.st_uid},      {"gid", st.st_gid}, {"data", base64_encode(bytes)}};
}

// The file open at `fd` (the one at `path`), read from its start, as a backup records it.
Result<json, std::string> descriptor_record(const std::filesystem::path& path, int fd) {
  auto bytes = read_regular_descriptor(fd, path, kResolvConfMaxSize);
  if (!bytes) return err(std::move(bytes).error().reason);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(describe("stat", path, last_error()));
  return file_record(path, st, *bytes);
}

// What `path` is now, as a backup records it.
Result<json, std::string> resolv_conf_record(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return err(describe("lstat", path, last_error()));
    return json{{"path", path.string()}, {"kind", "absent"}};
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return err(describe("readlink", path, ec));
    return json{{"path", path.string()}, {"kind", "symlink"}, {"target", target.string()}};
  }
  if (S_ISREG(st.st_mode)) {
    // Read as what the lstat saw: a FIFO or a link put at the name since is refused.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return err(describe("open", path, last_error()));
    return descriptor_record(path, fd.get());
  }
  return err(path.string() + " is " + std::string(file_kind(st.st_mode)) + ", neither a file nor a symlink");
}

// A backup's record as a reading of the file compares with it.
json reading_of(json record) {
  if (record.is_object()) record.erase(kMountedFrom);
  return record;
}

Result<void, std::string> write_backup(const std::filesystem::path& backup, json record) {
  // Where the name's file came from is the first recording's: a later one reads a file that may
  // have been renamed or deleted behind its mount since.
  if (record.is_object() && !record.contains(kMountedFrom)) {
    if (auto held = read_file(backup)) {
      const json before = json::parse(*held, nullptr, false);
      if (before.is_object() && before.contains(kMountedFrom)) record[kMountedFrom] = before[kMountedFrom];
    }
  }
  if (auto w = write_file_atomic(backup, record.dump(), 0600, {.temp_tag = kTemporaryTag}); !w) {
    return err(describe("write", backup, w.error()));
  }
  return {};
}

// Where the file at `path` comes from, as a restore must know it: "" when the path is no
// mount point of its own (or nothing is there); else the mounted file's device and path within
// its file system, as the kernel names them now ("254:0 /etc/netns/vpn/resolv.conf"): as `ip
// netns exec` mounts a namespace's file over /etc/resolv.conf. Renamed where it lives, the
// file carries its new name there; deleted, its name ends in "//deleted".
Result<std::string, std::string> mount_source_of(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0) {
    if (errno == ENOENT) return std::string();
    return err(describe("statx", path, last_error()));
  }
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 || (sx.stx_mask & STATX_MNT_ID) == 0) {
    return err("the kernel does not tell whether " + path.string() + " is a mount point");
  }
  if ((sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) return std::string();
  // The calling thread's mounts: a thread may have a mount namespace of its own.
  const std::filesystem::path table = "/proc/thread-self/mountinfo";
  auto mounts = read_file(table);
  if (!mounts) return err(describe("read", table, mounts.error()));
  // "<id> <parent> <major>:<minor> <root> <mount point> ..."
  const std::string id = std::to_string(sx.stx_mnt_id) + " ";
  std::string_view rest(*mounts);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(id)) continue;
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; fields.size() < 4 && at < line.size();) {
      const auto space = line.find(' ', at);
      fields.push_back(line.substr(at, space - at));
      at = space == std::string_view::npos ? line.size() : space + 1;
    }
    if (fields.size() == 4) return std::string(fields[2]) + " " + std::string(fields[3]);
  }
  return err(path.string() + " is a mount point missing from " + table.string());
}

// A mount source in words, for the reason a backup stays.
std::string origin_text(const std::string& mounted_from) {
  if (mounted_from.empty()) return "a file of its own";
  const std::string_view deleted = "//deleted";
  std::string where = mounted_from.substr(mounted_from.find(' ') + 1);
  if (where.ends_with(deleted)) {
    return "the deleted file " + where.substr(0, where.size() - deleted.size()) + " mounted on it";
  }
  return where + " mounted on it";
}

// What is at the resolver file's path now.
struct Found {
  enum class Kind : std::uint8_t { kAbsent, kSymlink, kFile, kOther } kind = Kind::kAbsent;
  std::string bytes;   // a file's; of a file over kResolvConfMaxSize, its beginning alone
  bool oversized = false;
  std::string target;  // a symlink's
  mode_t mode = 0;     // a file's permissions; the whole mode of another kind
  uid_t uid = 0;
  gid_t gid = 0;
};

// The first `size` bytes (or fewer) of the regular file at `path`, opened as read_regular_file
// does: neither a link followed nor a FIFO waited on.
Result<std::string, std::string> read_head(const std::filesystem::path& path, std::size_t size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return err(describe("open", path, last_error()));
  auto head = read_regular_head(fd.get(), path, size);
  if (!head) return err(std::move(head).error().reason);
  return std::move(*head);
}

Result<Found, std::string> look_at(const std::filesystem::path& path) {
  Found f;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return err(describe("lstat", path, last_error()));
    return f;
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return err(describe("readlink", path, ec));
    f.kind = Found::Kind::kSymlink;
    f.target = target.string();
  } else if (S_ISREG(st.st_mode)) {
    // Read as what the lstat saw: a FIFO or a link put at the name since is refused.
    auto bytes = read_regular_file(path, kResolvConfMaxSize, false);
    if (!bytes && bytes.error().code == std::errc::file_too_large) {
      // Too large to be the file from before (no backup holds one), and too large to read:
      // its beginning tells whether it is ours (an earlier version wrote any number of
      // servers) or another program's.
      auto head = read_head(path, kOurHeader.size());
      if (!head) return err(std::move(head).error());
      f.oversized = true;
      bytes = std::move(*head);
    }
    if (!bytes) return err(std::move(bytes).error().reason);
    f.kind = Found::Kind::kFile;
    f.bytes = std::move(*bytes);
    f.mode = st.st_mode & 07777;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
  } else {
    f.kind = Found::Kind::kOther;
    f.mode = st.st_mode;
  }
  return f;
}

// What a backup recorded, as the restore puts it back.
struct Original {
  enum class Kind : std::uint8_t { kAbsent, kSymlink, kFile } kind = Kind::kAbsent;
  std::string bytes;
  std::string target;
  mode_t mode = 0644;
  std::optional<FileOwner> owner;  // only from a backup that none but its writer could write
  // Where the file at the name came from when it was backed up (mount_source_of); none in a
  // backup that did not record it.
  std::optional<std::string> mounted_from;
};

// The backup's record; none when there is no backup.
Result<std::optional<Original>, std::string> read_backup(const std::filesystem::path& backup) {
  UniqueFd fd(::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Original>();
    return err(describe("open", backup, last_error()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(describe("stat", backup, last_error()));
  auto text = read_descriptor(fd.get());
  if (!text) return err(describe("read", backup, text.error()));
  const bool trusted = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
  const json record = json::parse(*text, nullptr, false);
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return std::nullopt;
    return record[key].get<std::string>();
  };
  auto number = [&](const char* key) -> std::optional<std::uint32_t> {
    if (!record.is_object() || !record.contains(key) || !record[key].is_number_unsigned()) return std::nullopt;
    const auto v = record[key].get<std::uint64_t>();
    if (v > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  const std::string kind = member("kind").value_or("");
  Original o;
  if (kind == "absent") {
    o.kind = Original::Kind::kAbsent;
  } else if (auto target = member("target"); kind == "symlink" && target && !target->empty() &&
                                             target->find('\0') == std::string::npos) {
    o.kind = Original::Kind::kSymlink;
    o.target = *target;
  } else if (auto data = member("data"); kind == "file" && data) {
    auto bytes = base64_decode(*data);
    if (!bytes) return err("unreadable resolv.conf backup " + backup.string());
    o.kind = Original::Kind::kFile;
    o.bytes = std::move(*bytes);
    const auto mode = number("mode");
    const auto uid = number("uid");
    const auto gid = number("gid");
    if (trusted && mode && uid && gid) {
      // Nothing a resolver file needs, and nothing to hand out from a file of root's.
      o.mode = *mode & 0777;
      o.owner = FileOwner{*uid, *gid};
    }
  } else {
    return err("unreadable resolv.conf backup " + backup.string());
  }
  o.mounted_from = member(kMountedFrom);
  return std::optional<Original>(std::move(o));
}

// Ours, whole or cut short by a kill in the middle of an in-place rewrite (down to nothing).
bool ours_or_cut_short(const Found& f) {
  return f.kind == Found::Kind::kFile &&
         (f.bytes.starts_with(kOurHeader) || (!f.oversized && kOurHeader.starts_with(f.bytes)));
}

bool restored(const Found& f, const Original& o) {
  switch (o.kind) {
    case Original::Kind::kAbsent: return f.kind == Found::Kind::kAbsent;
    case Original::Kind::kSymlink: return f.kind == Found::Kind::kSymlink && f.target == o.target;
    case Original::Kind::kFile:
      return f.kind == Found::Kind::kFile && !f.oversized && f.bytes == o.bytes &&
             (!o.owner || (f.mode == o.mode && f.uid == o.owner->uid && f.gid == o.owner->gid));
  }
  return false;
}

// What a restore may still have to finish: ours, or a file restore cut short (a beginning of
// the backup's bytes, or all of them without the mode and owner yet), or nothing at all. A
// deletion is no newer word on the resolver: it leaves the machine without one, and the backup
// is the only copy of the file from before.
bool restore_pending(const Found& f, const Original& o) {
  if (restored(f, o)) return false;
  return f.kind == Found::Kind::kAbsent || ours_or_cut_short(f) ||
         (o.kind == Original::Kind::kFile && f.kind == Found::Kind::kFile && !f.oversized &&
          o.bytes.starts_with(f.bytes));
}

Result<void, std::string> put_back(const std::filesystem::path& path, const Original& o) {
  switch (o.kind) {
    case Original::Kind::kAbsent:
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(describe("unlink", path, last_error()));
      break;
    case Original::Kind::kSymlink: {
      // A link gives no one more than its target already allows, and our writes never follow
      // one, so the text it held is put back as it was.
      const std::filesystem::path temp = temporary_path_for(path, kTemporaryTag);
      if (::symlink(o.target.c_str(), temp.c_str()) != 0) return err(describe("symlink", temp, last_error()));
      if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto e = last_error();
        ::unlink(temp.c_str());
        return err(describe("rename over", path, e));
      }
      break;
    }
    case Original::Kind::kFile:
      if (auto w = replace_file(path, o.bytes, o.mode, o.owner); !w) return w;
      break;
  }
  if (auto s = sync_directory(path.parent_path()); !s) return err(describe("sync", path.parent_path(), s.error()));
  return {};
}

// Ours over theirs in the file itself (a mount point), through one descriptor: theirs is read
// through it and recorded again until it stands still, and ours replaces exactly what was
// read last, so that only a rewrite in the instant between that reading and our truncate is
// lost under ours.
Result<void, std::string> reassert_in_place(const std::filesystem::path& path, const std::filesystem::path& backup,
                                            std::string_view ours) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return err(describe("open", path, last_error()));
  auto recorded = record_until_settled([&] { return descriptor_record(path, fd.get()); }, backup);
  if (!recorded) return err(std::move(recorded).error());
  if (::ftruncate(fd.get(), 0) != 0) return err(describe("truncate", path, last_error()));
  if (auto w = write_all(fd.get(), path, ours); !w) return w;
  if (::fsync(fd.get()) != 0) return err(describe("fsync", path, last_error()));
  return {};
}

// Moves `temp` to `path` when nothing is there: true once moved, false when something is.
Result<bool, std::string> move_where_nothing_is(const std::filesystem::path& temp, const std::filesystem::path& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return err(describe("rename to", path, last_error()));
  // No such rename here: a link is refused the same way where a name is.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return err(describe("link to", path, last_error()));
  }
  ::unlink(temp.c_str());
  return true;
}

}  // namespace

Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                       std::optional<FileOwner> owner) {
  AtomicWriteOptions how{.temp_tag = kTemporaryTag};
  if (owner) {
    how.uid = owner->uid;
    how.gid = owner->gid;
  }
  auto r = write_file_atomic(path, bytes, mode, how);
  if (r) return {};
  if (r.error() != std::errc::device_or_resource_busy) return err(describe("write", path, r.error()));
  return rewrite_in_place(path, bytes, mode, owner);
}

Result<void, std::string> backup_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup) {
  struct stat existing {};
  if (::lstat(backup.c_str(), &existing) == 0) {
    return err("a resolv.conf backup from an earlier run is still at " + backup.string());
  }
  auto from = mount_source_of(path);
  if (!from) return err(std::move(from).error());
  auto recorded = record_until_settled(
      [&]() -> Result<json, std::string> {
        auto record = resolv_conf_record(path);
        if (record) (*record)[kMountedFrom] = *from;
        return record;
      },
      backup);
  if (!recorded) return err(std::move(recorded).error());
  return {};
}

Result<json, std::string> record_until_settled(const std::function<Result<json, std::string>()>& read,
                                               const std::filesystem::path& backup) {
  auto record = read();
  if (!record) return record;
  // The backup's write waits for the disk, and ours follows it: what another program writes
  // meanwhile would be lost under ours, with an older version in the backup.
  for (int round = 1;; ++round) {
    if (auto w = write_backup(backup, *record); !w) return err(std::move(w).error());
    auto again = read();
    if (!again) return again;
    if (*again == *record) return record;
    record = std::move(again);
    if (round == kRecordRounds) {
      // Still changing: no later reading is waited for, but none newer than this one is kept.
      if (auto w = write_backup(backup, *record); !w) return err(std::move(w).error());
      return record;
    }
  }
}

Result<void, std::string> record_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup) {
  auto recorded = record_until_settled([&] { return resolv_conf_record(path); }, backup);
  if (!recorded) return err(std::move(recorded).error());
  return {};
}

Result<void, std::string> refresh_resolv_conf_backup(const std::filesystem::path& path,
                                                     const std::filesystem::path& backup) {
  auto record = resolv_conf_record(path);
  if (!record) return err(std::move(record).error());
  if (auto held = read_file(backup); held && reading_of(json::parse(*held, nullptr, false)) == *record) return {};
  return record_resolv_conf(path, backup);
}

std::string resolv_conf_text(const std::vector<IpAddress>& servers) {
  std::string text(kOurHeader);
  for (const IpAddress& s : servers) text += "nameserver " + s.to_string() + "\n";
  return text;
}

namespace {

// Ours is read back by every later look at the file (the watch, the restore, the next start):
// it never goes out larger than those readings take.
Result<std::string, std::string> our_text(const std::filesystem::path& path, const std::vector<IpAddress>& servers) {
  std::string text = resolv_conf_text(servers);
  if (text.size() > kResolvConfMaxSize) {
    return err("the resolver configuration for " + path.string() + " would be larger than " +
               std::to_string(kResolvConfMaxSize) + " bytes");
  }
  return text;
}

}  // namespace

Result<void, std::string> write_resolv_conf(const std::filesystem::path& path, const std::vector<IpAddress>& servers) {
  auto text = our_text(path, servers);
  if (!text) return err(std::move(text).error());
  // A symlink is replaced by our file (rename does not follow it), so whatever it pointed to
  // stays untouched.
  return replace_file(path, *text, 0644);
}

Result<void, std::string> reassert_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup,
                                               const std::vector<IpAddress>& servers) {
  auto text = our_text(path, servers);
  if (!text) return err(std::move(text).error());
  const std::string ours = std::move(*text);
  // Ours waits on disk under its temporary name first, so that nothing but the swap lies
  // between the last reading of theirs and ours in place.
  auto temp = write_temporary_file(path, ours, 0644, {.temp_tag = kTemporaryTag});
  if (!temp) return err(describe("write", path, temp.error()));
  auto fail = [&](std::string why) -> Result<void, std::string> {
    ::unlink(temp->c_str());
    return err(std::move(why));
  };
  // A program that deletes the file and one that writes it may take turns while we look.
  for (int round = 1;; ++round) {
    if (round > kRecordRounds) return fail(path.string() + " keeps coming and going");
    auto placed = move_where_nothing_is(*temp, path);
    if (!placed) return fail(std::move(placed).error());
    // Deleted: nothing of it is recorded, so that the backup keeps the file from before it,
    // which the stop puts back.
    if (*placed) break;
    bool gone = false;
    auto recorded = record_until_settled(
        [&]() -> Result<json, std::string> {
          auto record = resolv_conf_record(path);
          if (record && (*record)["kind"] == "absent") {
            gone = true;
            return err(path.string() + " was deleted");
          }
          return record;
        },
        backup);
    if (gone) continue;
    if (!recorded) return fail(std::move(recorded).error());
    if (::renameat2(AT_FDCWD, temp->c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      // The temporary name holds what was in place at the instant of the swap: the newest.
      auto displaced = resolv_conf_record(*temp);
      ::unlink(temp->c_str());
      if (!displaced) return err(std::move(displaced).error());
      (*displaced)["path"] = path.string();
      auto held = read_file(backup);
      if (!held || reading_of(json::parse(*held, nullptr, false)) != *displaced) {
        if (auto w = write_backup(backup, *displaced); !w) return w;
      }
      break;
    }
    if (errno == ENOENT) continue;  // gone meanwhile
    if (errno == EBUSY) {
      ::unlink(temp->c_str());
      if (auto w = reassert_in_place(path, backup, ours); !w) return w;
      break;
    }
    if (errno != EINVAL && errno != ENOSYS) return fail(describe("swap in", path, last_error()));
    // No exchange here: a plain rename.
    if (::rename(temp->c_str(), path.c_str()) != 0) return fail(describe("rename over", path, last_error()));
    break;
  }
  if (auto s = sync_directory(path.parent_path()); !s) return err(describe("sync", path.parent_path(), s.error()));
  return {};
}

Result<void, std::string> restore_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup) {
  auto original = read_backup(backup);
  if (!original) return err(std::move(original).error());
  if (!*original) return {};
  const Original& o = **original;
  // What is at the name now, unless it is no place to put the backup's file back: another
  // file mounted on the name than the one backed up (under `ip netns exec`, the namespace's
  // file deleted or renamed where it lives stays mounted on it, and a clean-up in that
  // namespace finds the machine's own file there instead), or a directory, a FIFO, ... that
  // took the file's place, which are neither followed nor waited on.
  auto look = [&]() -> Result<Found, std::string> {
    if (o.mounted_from) {
      auto from = mount_source_of(path);
      if (!from) return err(std::move(from).error());
      if (*from != *o.mounted_from) {
        return err(path.string() + " is not the file it was backed up from: that was " + origin_text(*o.mounted_from) +
                   ", now it is " + origin_text(*from));
      }
    }
    auto now = look_at(path);
    if (now && now->kind == Found::Kind::kOther) {
      return err(path.string() + " is " + std::string(file_kind(now->mode)) + ", not a file that its backup can go back into");
    }
    return now;
  };
  // The backup is the only copy of the file from before: it goes only once that file is back
  // under its name, or another program has written a newer one there.
  auto kept = [&](std::string why) -> Result<void, std::string> {
    return err(std::move(why) + "; the backup stays at " + backup.string());
  };
  auto now = look();
  if (!now) return kept(std::move(now).error());
  // Otherwise written by another program after ours (while nothing watched it): that is the
  // newer word on the machine's resolver, and the backup is older than it.
  if (restore_pending(*now, o)) {
    if (auto put = put_back(path, o); !put) return kept(std::move(put).error());
    now = look();
    if (!now) return kept(std::move(now).error());
    // A program that wrote the file since our write has the newer word, again.
    if (restore_pending(*now, o)) return kept(path.string() + " does not read back as its backup after the restore");
    log().write(oslog::Type::kDefault, path.string() + " is back as it was before the tunnel (from " + backup.string() + ")");
  }
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return err(describe("unlink", backup, last_error()));
  if (auto s = sync_directory(backup.parent_path()); !s) return err(describe("sync", backup.parent_path(), s.error()));
  return {};
}

Result<void, std::string> remove_our_temporaries(const std::filesystem::path& target) {
  const std::filesystem::path directory = target.parent_path().empty() ? "." : target.parent_path();
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return err(describe("open", directory, last_error()));
  }
  struct stat dir_st {};
  if (::fstat(dir.get(), &dir_st) != 0) return err(describe("stat", directory, last_error()));
  // In a directory of the user we run as that no one else may write, no one else made a name
  // there: a name of ours is our temporary whoever owns it now (a restore gives its temporary
  // the original's owner, and a swap moves their file, with its links, under our name).
  const bool only_we_write = dir_st.st_uid == ::geteuid() && (dir_st.st_mode & 022) == 0;
  const std::string prefix = "." + target.filename().string() + "." + std::string(kTemporaryTag) + "-";
  // The writer's pid in "<pid>-<number>" after the prefix, as temporary_path_for names them.
  auto writer_by_name = [&](std::string_view name) -> std::optional<pid_t> {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    auto digits = [](std::string_view s) {
      return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (dash == std::string_view::npos || !digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) {
      return std::nullopt;
    }
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
    return pid;
  };
  std::vector<std::string> names;
  {
    UniqueFd listed(::dup(dir.get()));
    DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
    if (listing == nullptr) return err(describe("list", directory, last_error()));
    (void)listed.release();  // the listing's now
    while (const dirent* e = ::readdir(listing)) {
      // Only a writer that is gone left its temporary behind; one that lives (this process
      // among them) may be about to rename it into place, as another tunnel's provider in
      // another network namespace does under the same /etc.
      const auto writer = writer_by_name(e->d_name);
      if (writer && ::kill(*writer, 0) != 0 && errno == ESRCH) names.emplace_back(e->d_name);
    }
    ::closedir(listing);
  }
  std::string failures;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool kind = S_ISLNK(st.st_mode) || S_ISREG(st.st_mode);
    const bool ours = kind && (only_we_write || (st.st_uid == ::geteuid() && (S_ISLNK(st.st_mode) || st.st_nlink == 1)));
    if (!ours) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      if (errno != ENOENT) failures += (failures.empty() ? "" : "; ") + describe("unlink", directory / name, last_error());
      continue;
    }
    log().write(oslog::Type::kDefault, "removed " + (directory / name).string() + ", left by an interrupted write");
  }
  if (!failures.empty()) return err(failures);
  return {};
}

}  // namespace vorn::ne
