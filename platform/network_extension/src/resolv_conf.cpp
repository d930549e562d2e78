#include "resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "vorn/base64.h"
#include "vorn/file_io.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {

using nlohmann::json;

namespace {

constexpr std::string_view kOurHeader =
    "# Written by VornVPN while the tunnel is up; the previous file returns when it stops.\n";

std::string describe(const std::string& what, const std::filesystem::path& path, std::error_code e) {
  return what + " " + path.string() + ": " + e.message();
}

Result<void, std::string> rewrite_in_place(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return err(describe("open", path, last_error()));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(describe("write", path, last_error()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return err(describe("fsync", path, last_error()));
  return {};
}

}  // namespace

Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto r = write_file_atomic(path, bytes, mode);
  if (r) return {};
  if (r.error() != std::errc::device_or_resource_busy) return err(describe("write", path, r.error()));
  return rewrite_in_place(path, bytes);
}

Result<void, std::string> backup_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup) {
  struct stat existing {};
  if (::lstat(backup.c_str(), &existing) == 0) {
    return err("a resolv.conf backup from an earlier run is still at " + backup.string());
  }
  return record_resolv_conf(path, backup);
}

namespace {

// What `path` is now, as a backup records it.
Result<json, std::string> resolv_conf_record(const std::filesystem::path& path) {
  json record{{"path", path.string()}};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return err(describe("lstat", path, last_error()));
    record["kind"] = "absent";
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return err(describe("readlink", path, ec));
    record["kind"] = "symlink";
    record["target"] = target.string();
  } else if (S_ISREG(st.st_mode)) {
    auto bytes = read_file(path);
    if (!bytes) return err(describe("read", path, bytes.error()));
    record["kind"] = "file";
    record["mode"] = st.st_mode & 07777;
    record["uid"] = st.st_uid;
    record["gid"] = st.st_gid;
    record["data"] = base64_encode(*bytes);
  } else {
    return err(path.string() + " is neither a file nor a symlink");
  }
  return record;
}

Result<void, std::string> write_backup(const std::filesystem::path& backup, const json& record) {
  if (auto w = write_file_atomic(backup, record.dump(), 0600); !w) return err(describe("write", backup, w.error()));
  return {};
}

}  // namespace

Result<void, std::string> record_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup) {
  auto record = resolv_conf_record(path);
  if (!record) return err(std::move(record).error());
  return write_backup(backup, *record);
}

Result<void, std::string> refresh_resolv_conf_backup(const std::filesystem::path& path,
                                                     const std::filesystem::path& backup) {
  auto record = resolv_conf_record(path);
  if (!record) return err(std::move(record).error());
  if (auto held = read_file(backup); held && json::parse(*held, nullptr, false) == *record) return {};
  return write_backup(backup, *record);
}

std::string resolv_conf_text(const std::vector<std::string>& servers) {
  std::string text(kOurHeader);
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  return text;
}

bool is_our_resolv_conf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto bytes = read_file(path);
  return bytes && bytes->starts_with(kOurHeader);
}

Result<void, std::string> write_resolv_conf(const std::filesystem::path& path, const std::vector<std::string>& servers) {
  // A symlink is replaced by our file (rename does not follow it), so whatever it pointed to
  // stays untouched.
  return replace_file(path, resolv_conf_text(servers), 0644);
}

Result<void, std::string> restore_resolv_conf(const std::filesystem::path& path, const std::filesystem::path& backup) {
  auto text = read_file(backup);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return {};
    return err(describe("read", backup, text.error()));
  }
  json record = json::parse(*text, nullptr, false);
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return std::nullopt;
    return record[key].get<std::string>();
  };
  const std::string kind = member("kind").value_or("");
  if (!is_our_resolv_conf(path)) {
    // Written by another program after ours (while nothing watched it): that is the newer
    // word on the machine's resolver, and the backup is older than it.
  } else if (kind == "absent") {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(describe("unlink", path, last_error()));
  } else if (auto target = member("target"); kind == "symlink" && target && !target->empty() &&
                                             target->find('\0') == std::string::npos) {
    // A link gives no one more than its target already allows, and our writes never follow
    // one, so the text it held is put back as it was.
    const std::filesystem::path temp = path.parent_path() / ("." + path.filename().string() + ".vorn-restore");
    ::unlink(temp.c_str());
    if (::symlink(target->c_str(), temp.c_str()) != 0) return err(describe("symlink", temp, last_error()));
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      auto e = last_error();
      ::unlink(temp.c_str());
      return err(describe("rename over", path, e));
    }
  } else if (auto data = member("data"); kind == "file" && data) {
    auto bytes = base64_decode(*data);
    if (!bytes) return err("unreadable resolv.conf backup " + backup.string());
    if (auto w = replace_file(path, *bytes, 0644); !w) return w;
  } else {
    return err("unreadable resolv.conf backup " + backup.string());
  }
  if (auto s = sync_directory(path.parent_path()); !s) return err(describe("sync", path.parent_path(), s.error()));
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return err(describe("unlink", backup, last_error()));
  if (auto s = sync_directory(backup.parent_path()); !s) return err(describe("sync", backup.parent_path(), s.error()));
  return {};
}

}  // namespace vorn::ne
