#include "resolv_conf_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "ne_log.h"
#include "resolv_conf.h"
#include "vorn/file_io.h"

namespace vorn::ne {

Result<std::unique_ptr<ResolvConfWatch>, std::string> ResolvConfWatch::start(std::filesystem::path path,
                                                                             std::filesystem::path backup,
                                                                             const std::vector<std::string>& servers,
                                                                             std::unique_ptr<ResolvConfWatch> opened) {
  if (!opened || opened->path() != path) {
    auto fresh = open(std::move(path));
    if (!fresh) return fresh;
    opened = std::move(*fresh);
  }
  if (auto r = opened->follow(std::move(backup), servers); !r) return err(r.error());
  return opened;
}

Result<std::unique_ptr<ResolvConfWatch>, std::string> ResolvConfWatch::open(std::filesystem::path path) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return err("inotify: " + last_error().message());
  const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  // A new file renamed over ours arrives as IN_MOVED_TO, a symlink made on the name as
  // IN_CREATE; a file written in place under the name as IN_CLOSE_WRITE.
  const int wd = ::inotify_add_watch(fd.get(), directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
  if (wd < 0) return err("watch " + directory.string() + ": " + last_error().message());
  std::unique_ptr<ResolvConfWatch> watch(new ResolvConfWatch(std::move(fd), std::move(path)));
  watch->directory_watch_ = wd;
  return watch;
}

Result<void, std::string> ResolvConfWatch::follow(std::filesystem::path backup, const std::vector<std::string>& servers) {
  backup_ = std::move(backup);
  ours_ = resolv_conf_text(servers);
  following_ = true;
  watch_file();
  // A rewrite between our write and the watch sent no event we can see; events from before
  // `follow` (our own write among them) are judged by what is there now, on their first read.
  return keep_ours();
}

void ResolvConfWatch::watch_file() {
  // A file bind-mounted over the name (as `ip netns exec` does) sends its events to the
  // directory it really lives in, not to ours: only a watch on the file itself sees them.
  (void)::inotify_add_watch(fd_.get(), path_.c_str(), IN_CLOSE_WRITE | IN_DONT_FOLLOW);
}

bool ResolvConfWatch::is_ours_now() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto bytes = read_file(path_);
  return bytes && *bytes == ours_;
}

Result<void, std::string> ResolvConfWatch::handle_events() {
  const std::string name = path_.filename().string();
  bool touched = false;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return err("read inotify events: " + last_error().message());
    }
    if (n == 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        touched = true;
      } else if (e->wd == directory_watch_) {
        if (e->len == 0 || name != e->name) continue;
        if (e->mask & IN_CREATE) {
          // A file made under the name is still being written: its IN_CLOSE_WRITE follows.
          struct stat st {};
          touched |= ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        } else {
          touched = true;
        }
      } else if (e->mask & IN_CLOSE_WRITE) {
        touched = true;
      }
    }
  }
  if (!touched || !following_) return {};
  return keep_ours();
}

Result<void, std::string> ResolvConfWatch::keep_ours() {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return {};  // removed: whatever comes next is seen then
  if (is_ours_now()) {
    watch_file();
    return {};
  }
  if (auto r = record_resolv_conf(path_, backup_); !r) return err("keep the rewritten " + path_.string() + ": " + r.error());
  if (auto r = replace_file(path_, ours_, 0644); !r) return err("put back our " + path_.string() + ": " + r.error());
  watch_file();
  log().write(oslog::Type::kDefault, path_.string() +
                                         " was rewritten by another program while the tunnel is up: the tunnel's "
                                         "DNS servers are back, and the rewritten file returns when it stops");
  return {};
}

}  // namespace vorn::ne
