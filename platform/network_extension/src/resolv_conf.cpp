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
#include "vorn/unique_fd.h"

namespace vorn::ne {

using nlohmann::json;

namespace {

constexpr std::string_view kOurHeader =
    "# Written by VornVPN while the tunnel is up; the previous file returns when it stops.\n";
// How often a recording reads a file that keeps changing before it keeps the last reading.
constexpr int kRecordRounds = 8;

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
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return err(describe("open", path, last_error()));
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
    auto bytes = read_file(path);
    if (!bytes) return err(describe("read", path, bytes.error()));
    return file_record(path, st, *bytes);
  }
  return err(path.string() + " is neither a file nor a symlink");
}

// The file open at `fd` (the one at `path`), read from its start, as a backup records it.
Result<json, std::string> descriptor_record(const std::filesystem::path& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(describe("stat", path, last_error()));
  if (!S_ISREG(st.st_mode)) return err(path.string() + " is not a regular file");
  if (::lseek(fd, 0, SEEK_SET) != 0) return err(describe("seek", path, last_error()));
  auto bytes = read_descriptor(fd);
  if (!bytes) return err(describe("read", path, bytes.error()));
  return file_record(path, st, *bytes);
}

Result<void, std::string> write_backup(const std::filesystem::path& backup, const json& record) {
  if (auto w = write_file_atomic(backup, record.dump(), 0600, {.temp_tag = kTemporaryTag}); !w) {
    return err(describe("write", backup, w.error()));
  }
  return {};
}

// What is at the resolver file's path now.
struct Found {
  enum class Kind : std::uint8_t { kAbsent, kSymlink, kFile, kOther } kind = Kind::kAbsent;
  std::string bytes;   // a file's
  std::string target;  // a symlink's
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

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
    auto bytes = read_file(path);
    if (!bytes) return err(describe("read", path, bytes.error()));
    f.kind = Found::Kind::kFile;
    f.bytes = std::move(*bytes);
    f.mode = st.st_mode & 07777;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
  } else {
    f.kind = Found::Kind::kOther;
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
  return std::optional<Original>(std::move(o));
}

// Ours, whole or cut short by a kill in the middle of an in-place rewrite (down to nothing).
bool ours_or_cut_short(const Found& f) {
  return f.kind == Found::Kind::kFile && (f.bytes.starts_with(kOurHeader) || kOurHeader.starts_with(f.bytes));
}

bool restored(const Found& f, const Original& o) {
  switch (o.kind) {
    case Original::Kind::kAbsent: return f.kind == Found::Kind::kAbsent;
    case Original::Kind::kSymlink: return f.kind == Found::Kind::kSymlink && f.target == o.target;
    case Original::Kind::kFile:
      return f.kind == Found::Kind::kFile && f.bytes == o.bytes &&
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
         (o.kind == Original::Kind::kFile && f.kind == Found::Kind::kFile && o.bytes.starts_with(f.bytes));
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
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return err(describe("open", path, last_error()));
  auto recorded = record_until_settled([&] { return descriptor_record(path, fd.get()); }, backup);
  if (!recorded) return err(std::move(recorded).error());
  if (::ftruncate(fd.get(), 0) != 0) return err(describe("truncate", path, last_error()));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return err(describe("seek", path, last_error()));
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
  return record_resolv_conf(path, backup);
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
  if (auto held = read_file(backup); held && json::parse(*held, nullptr, false) == *record) return {};
  return record_resolv_conf(path, backup);
}

std::string resolv_conf_text(const std::vector<std::string>& servers) {
  std::string text(kOurHeader);
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  return text;
}

Result<void, std::string> write_resolv_conf(const std::filesystem::path& path, const std::vector<std::string>& servers) {
  // A symlink is replaced by our file (rename does not follow it), so whatever it pointed to
  // stays untouched.
  return replace_file(path, resolv_conf_text(servers), 0644);
}

Result<void, std::string> reassert_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup,
                                               const std::vector<std::string>& servers) {
  const std::string ours = resolv_conf_text(servers);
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
      if (!held || json::parse(*held, nullptr, false) != *displaced) {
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
  auto now = look_at(path);
  if (!now) return err(std::move(now).error());
  // Otherwise written by another program after ours (while nothing watched it): that is the
  // newer word on the machine's resolver, and the backup is older than it.
  if (restore_pending(*now, **original)) {
    if (auto put = put_back(path, **original); !put) return put;
    now = look_at(path);
    if (!now) return err(std::move(now).error());
    // A program that wrote the file since our write has the newer word, again.
    if (restore_pending(*now, **original)) {
      return err(path.string() + " does not read back as its backup after the restore; the backup stays");
    }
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
