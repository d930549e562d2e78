#include "resolv_conf_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "ne_log.h"
#include "resolv_conf.h"
#include "vorn/file_io.h"

namespace vorn::ne {

ReassertBackoff::Answer ReassertBackoff::rewritten(Clock::time_point now) {
  if (!last_reassert_ || now - *last_reassert_ >= settings_.calm) {
    wait_ = std::chrono::milliseconds(0);
    return {now, true};
  }
  wait_ = wait_.count() == 0 ? settings_.first_backoff : std::min(wait_ * 2, settings_.max_backoff);
  return {now + wait_, false};
}

Result<std::unique_ptr<ResolvConfWatch>, std::string> ResolvConfWatch::start(std::filesystem::path path,
                                                                             std::filesystem::path backup,
                                                                             const std::vector<IpAddress>& servers,
                                                                             ResolvConfWatchSettings settings,
                                                                             std::unique_ptr<ResolvConfWatch> opened) {
  if (!opened || opened->path() != path) {
    auto fresh = open(std::move(path), settings);
    if (!fresh) return fresh;
    opened = std::move(*fresh);
  }
  if (auto r = opened->follow(std::move(backup), servers); !r) return err(r.error());
  return opened;
}

Result<std::unique_ptr<ResolvConfWatch>, std::string> ResolvConfWatch::open(std::filesystem::path path,
                                                                            ResolvConfWatchSettings settings) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return err("inotify: " + last_error().message());
  UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer) return err("timerfd: " + last_error().message());
  const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  // A new file renamed over ours arrives as IN_MOVED_TO, a symlink made on the name as
  // IN_CREATE; a file written in place under the name as IN_CLOSE_WRITE; ours deleted or
  // renamed away as IN_DELETE or IN_MOVED_FROM.
  const int wd = ::inotify_add_watch(fd.get(), directory.c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM);
  if (wd < 0) return err("watch " + directory.string() + ": " + last_error().message());
  std::unique_ptr<ResolvConfWatch> watch(new ResolvConfWatch(std::move(fd), std::move(timer), std::move(path), settings));
  watch->directory_watch_ = wd;
  return watch;
}

Result<void, std::string> ResolvConfWatch::follow(std::filesystem::path backup, const std::vector<IpAddress>& servers) {
  backup_ = std::move(backup);
  servers_ = servers;
  ours_ = resolv_conf_text(servers);
  following_ = true;
  watch_file();
  // A rewrite between our write and the watch sent no event we can see; events from before
  // `follow` (our own write among them) are judged by what is there now, on their first read.
  return answer_rewrite();
}

void ResolvConfWatch::watch_file() {
  // A file bind-mounted over the name (as `ip netns exec` does) sends its events to the
  // directory it really lives in, not to ours: only a watch on the file itself sees them.
  (void)::inotify_add_watch(fd_.get(), path_.c_str(), IN_CLOSE_WRITE | IN_DONT_FOLLOW);
}

bool ResolvConfWatch::is_ours_now() const {
  auto bytes = read_regular_file(path_, kResolvConfMaxSize, false);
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
  std::uint64_t expirations = 0;
  const bool due = ::read(timer_.get(), &expirations, sizeof expirations) == sizeof expirations && expirations > 0;
  if (!following_) return {};
  if (due) {
    waiting_ = false;
    return keep_ours();
  }
  // While a wait runs, rewrites only add to what its end finds: the newest of them.
  if (!touched || waiting_) return {};
  return answer_rewrite();
}

Result<void, std::string> ResolvConfWatch::answer_rewrite() {
  if (is_ours_now()) {
    watch_file();
    return {};
  }
  const auto now = ReassertBackoff::Clock::now();
  const ReassertBackoff::Answer answer = backoff_.rewritten(now);
  if (answer.fight_begins) fight_logged_ = false;
  if (answer.at <= now) return keep_ours();
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(answer.at - now);
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
  if (::timerfd_settime(timer_.get(), 0, &when, nullptr) != 0) return err("timerfd: " + last_error().message());
  waiting_ = true;
  return {};
}

Result<void, std::string> ResolvConfWatch::keep_ours() {
  if (is_ours_now()) {
    watch_file();
    return {};
  }
  if (auto r = reassert_resolv_conf(path_, backup_, servers_); !r) {
    return err("put back our " + path_.string() + ": " + r.error());
  }
  backoff_.reasserted(ReassertBackoff::Clock::now());
  watch_file();
  if (!fight_logged_) {
    fight_logged_ = true;
    log().write(oslog::Type::kDefault, path_.string() +
                                           " was rewritten by another program while the tunnel is up: the tunnel's "
                                           "DNS servers are back, and the rewritten file returns when it stops");
  }
  return {};
}

}  // namespace vorn::ne
