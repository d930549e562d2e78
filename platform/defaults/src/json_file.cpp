/*
 * Backs JsonFile. load reads and parses the whole file and falls back to an empty object. update
 * first serializes threads of this process with a mutex kept per path, then other processes with
 * flock on a "<path>.lock" file. It then reloads, applies the change, and writes the result
 * atomically with the file's mode.
 */
#include "vorn/defaults/json_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "vorn/file_io.h"
#include "vorn/unique_fd.h"

namespace vorn::defaults {

namespace {

// flock() does not exclude threads of one process that open the file separately; this does.
std::mutex& path_mutex(const std::filesystem::path& path) {
  static std::mutex guard;
  static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard lock(guard);
  // Entries are never removed. The unique_ptr keeps each mutex at a fixed address while the map
  // grows.
  auto& m = mutexes[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

nlohmann::json JsonFile::load() const {
  auto text = read_file(path_);
  if (!text) {
    // A missing file is the normal first state and is not logged.
    if (text.error() != std::errc::no_such_file_or_directory) {
      log_->write(oslog::Type::kError, "cannot read " + path_.string() + ": " + text.error().message());
    }
    return nlohmann::json::object();
  }
  // With exceptions off, unparsable text yields a discarded value. That value is not an object, so
  // it takes the corrupt path.
  auto object = nlohmann::json::parse(*text, nullptr, false);
  if (!object.is_object()) {
    log_->write(oslog::Type::kError, path_.string() + " is corrupt; reading it as empty");
    return nlohmann::json::object();
  }
  return object;
}

Result<void, std::error_code> JsonFile::update(const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard in_process(path_mutex(path_));
  if (auto d = create_directories(path_.parent_path(), 0700); !d) return d;
  const std::filesystem::path lock_path = path_.string() + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return err(last_error());
  // A signal interrupting the wait is retried; any other error gives up.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return err(last_error());
  }
  // Reading under both locks makes the change apply to whatever the last writer stored, so
  // concurrent writers lose no key.
  nlohmann::json object = load();
  change(object);
  // The replace handler writes invalid UTF-8 in strings as replacement characters instead of
  // throwing. The lock is released when the descriptor closes after this write.
  return write_file_atomic(path_, object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", mode_);
}

}  // namespace vorn::defaults
