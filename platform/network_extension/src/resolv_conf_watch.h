// Keeps our resolv.conf in place while the tunnel is up. The tools that manage the resolver
// (dhclient, NetworkManager) rewrite the file when they renew a lease or roam, in place or by
// renaming a new file over it; either would send lookups in clear to the local network's
// resolver. The watch sees both (inotify on the file and on its directory), keeps the newest
// foreign content in the backup as what the stop puts back, and writes ours again.
//
//   auto watch = ResolvConfWatch::start("/etc/resolv.conf", backup, servers);
//   poll (*watch)->fd() for POLLIN, then (*watch)->handle_events();
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorn/result.h"
#include "vorn/unique_fd.h"

namespace vorn::ne {

class ResolvConfWatch {
 public:
  // Watches `path`, which holds ours (with `servers`) now; `backup` is its backup record. A
  // watch `opened` on the same path earlier is armed instead of opening another.
  static Result<std::unique_ptr<ResolvConfWatch>, std::string> start(std::filesystem::path path,
                                                                     std::filesystem::path backup,
                                                                     const std::vector<std::string>& servers,
                                                                     std::unique_ptr<ResolvConfWatch> opened = nullptr);
  // The two halves of `start`, for a caller that can watch before ours is written: watching a
  // directory costs the kernel a walk of everything it has cached under it. Until `follow`,
  // nothing at the path is judged or changed.
  static Result<std::unique_ptr<ResolvConfWatch>, std::string> open(std::filesystem::path path);
  Result<void, std::string> follow(std::filesystem::path backup, const std::vector<std::string>& servers);
  const std::filesystem::path& path() const { return path_; }

  // Readable when events wait.
  int fd() const { return fd_.get(); }
  // Takes in every waiting event. After a rewrite by another program the backup holds what it
  // wrote and ours is back, with one log line for the rewrite.
  Result<void, std::string> handle_events();

 private:
  ResolvConfWatch(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // (Re)watches the file that is at the path now: a rename over it made a new one.
  void watch_file();
  bool is_ours_now() const;
  // Puts ours back when another program's file is there, keeping that file as the backup.
  Result<void, std::string> keep_ours();

  UniqueFd fd_;
  std::filesystem::path path_;
  std::filesystem::path backup_;
  std::string ours_;
  bool following_ = false;
  int directory_watch_ = -1;
};

}  // namespace vorn::ne
