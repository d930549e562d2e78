/*
 * Appends JSON records as single lines to a file that stays open between appends, forcing each
 * append to disk before returning, and reads the records back line by line. remove closes the
 * descriptor first, so a later append reopens and recreates the file.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "ne_log.h"
#include "vorn/file_io.h"

namespace vorn::ne {

bool Journal::exists() const {
  struct stat st {};
  // lstat, so a symlink at the path also counts as existing.
  return ::lstat(path_.c_str(), &st) == 0;
}

Result<void, std::error_code> Journal::append(const nlohmann::json& record) {
  return append_all(std::vector<nlohmann::json>{record});
}

Result<void, std::error_code> Journal::append_all(const std::vector<nlohmann::json>& records) {
  if (!fd_) {
    const bool existed = exists();
    // O_NOFOLLOW refuses a symlink at the path, and the descriptor stays open for later appends.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return err(last_error());
    if (!existed) {
      // A newly created file's directory is synced so that its name survives a crash.
      if (auto r = sync_directory(path_.parent_path()); !r) return r;
    }
  }
  std::string lines;
  for (const auto& record : records) {
    // Indent -1 keeps each record on one line, and invalid UTF-8 is replaced instead of throwing.
    lines += record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    lines += '\n';
  }
  std::string_view rest = lines;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    // A short write leaves the rest for the next round.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(fd_.get()) != 0) return err(last_error());
  return {};
}

std::vector<nlohmann::json> Journal::records() const {
  std::vector<nlohmann::json> out;
  auto text = read_file(path_);
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    const std::size_t end = text->find('\n', start);
    if (end == std::string::npos) break;  // torn by a crash while it was written
    // With exceptions off, a malformed line parses to a discarded value and is skipped below.
    auto record = nlohmann::json::parse(text->begin() + static_cast<std::ptrdiff_t>(start),
                                        text->begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (record.is_object()) {
      out.push_back(std::move(record));
    } else {
      log().write(oslog::Type::kError, "skipping an unreadable journal line in " + path_.string());
    }
    start = end + 1;
  }
  return out;
}

Result<void, std::error_code> Journal::remove() {
  fd_.reset();
  if (::unlink(path_.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return err(last_error());
  }
  return sync_directory(path_.parent_path());
}

}  // namespace vorn::ne
