// Keeps our resolv.conf in place while the tunnel is up. The tools that manage the resolver
// (dhclient, NetworkManager) rewrite the file when they renew a lease or roam, in place or by
// renaming a new file over it; either would send lookups in clear to the local network's
// resolver. The watch sees both (inotify on the file and on its directory), keeps the newest
// foreign content in the backup as what the stop puts back, and writes ours again: at once
// after a single rewrite, ever more slowly against a program that keeps putting its own file
// back (ReassertBackoff), with one log line per such fight. A file deleted is answered the
// same way, but leaves the backup as it was: the stop puts back the file from before it.
//
//   auto watch = ResolvConfWatch::start("/etc/resolv.conf", backup, servers, settings);
//   poll (*watch)->fds() for POLLIN, then (*watch)->handle_events();
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/ip_address.h"
#include "vorn/network_extension/network_settings_applier.h"
#include "vorn/result.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {

// When ours goes back after another program's rewrite, on the caller's clock (every instant is
// handed in). A fight is the rewrites from one that finds ours settled (in place for `calm`)
// on: its first is answered at once, every further one after a wait that doubles from
// `first_backoff` up to `max_backoff`.
class ReassertBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  struct Answer {
    Clock::time_point at;  // when ours is to go back
    bool fight_begins = false;
  };

  explicit ReassertBackoff(ResolvConfWatchSettings settings) : settings_(settings) {}

  // Another program's file was found at `now`.
  Answer rewritten(Clock::time_point now);
  // Ours went back at `now`.
  void reasserted(Clock::time_point now) { last_reassert_ = now; }

 private:
  ResolvConfWatchSettings settings_;
  std::optional<Clock::time_point> last_reassert_;
  std::chrono::milliseconds wait_{0};
};

class ResolvConfWatch {
 public:
  // Watches `path`, which holds ours (with `servers`) now; `backup` is its backup record. A
  // watch `opened` on the same path earlier is armed instead of opening another.
  static Result<std::unique_ptr<ResolvConfWatch>, std::string> start(std::filesystem::path path,
                                                                     std::filesystem::path backup,
                                                                     const std::vector<IpAddress>& servers,
                                                                     ResolvConfWatchSettings settings = {},
                                                                     std::unique_ptr<ResolvConfWatch> opened = nullptr);
  // The two halves of `start`, for a caller that can watch before ours is written: watching a
  // directory costs the kernel a walk of everything it has cached under it. Until `follow`,
  // nothing at the path is judged or changed.
  static Result<std::unique_ptr<ResolvConfWatch>, std::string> open(std::filesystem::path path,
                                                                    ResolvConfWatchSettings settings = {});
  Result<void, std::string> follow(std::filesystem::path backup, const std::vector<IpAddress>& servers);
  const std::filesystem::path& path() const { return path_; }

  // Readable when events wait or a wait before putting ours back is over.
  std::vector<int> fds() const { return {fd_.get(), timer_.get()}; }
  // Takes in every waiting event. After a rewrite by another program the backup holds what it
  // wrote and ours is back, now or once the backoff's wait is over.
  Result<void, std::string> handle_events();

 private:
  ResolvConfWatch(UniqueFd fd, UniqueFd timer, std::filesystem::path path, ResolvConfWatchSettings settings)
      : fd_(std::move(fd)), timer_(std::move(timer)), path_(std::move(path)), backoff_(settings) {}
  // (Re)watches the file that is at the path now: a rename over it made a new one.
  void watch_file();
  bool is_ours_now() const;
  // Another program's file may be at the path: ours goes back now, or the timer is armed.
  Result<void, std::string> answer_rewrite();
  // Puts ours back when another program's file is there, keeping that file as the backup.
  Result<void, std::string> keep_ours();

  UniqueFd fd_;
  UniqueFd timer_;
  std::filesystem::path path_;
  std::filesystem::path backup_;
  std::vector<IpAddress> servers_;
  std::string ours_;
  bool following_ = false;
  int directory_watch_ = -1;
  ReassertBackoff backoff_;
  bool waiting_ = false;       // the timer runs: ours goes back when it fires
  bool fight_logged_ = false;  // the fight under way has had its log line
};

}  // namespace vorn::ne
