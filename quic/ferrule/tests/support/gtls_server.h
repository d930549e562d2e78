// Debian's ngtcp2 example HTTP/3 server (`gtlsserver`, package ngtcp2-server) as a black-box
// peer: started on loopback with a port the system picks, serving the files of a temporary
// document root, stopped when the object goes. Also the two helpers it needs: a child
// process and a scratch directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/result.h"

namespace ferrule::test {

inline constexpr const char* kGtlsServer = "/usr/sbin/gtlsserver";
inline constexpr const char* kGtlsClient = "/usr/bin/gtlsclient";

// A directory below $TMPDIR (or /tmp), removed with everything in it when the object goes.
class TempDir {
 public:
  static vorn::Result<TempDir, std::string> create(const std::string& prefix);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A child process; killed (SIGKILL) and reaped when the object goes, unless it ended.
class ChildProcess {
 public:
  // stdout and stderr go to `log_file` (appended), or to /dev/null when it is empty.
  static vorn::Result<std::unique_ptr<ChildProcess>, std::string> spawn(const std::vector<std::string>& argv,
                                                                        const std::string& log_file = {});
  ~ChildProcess();
  pid_t pid() const { return pid_; }
  // The exit status once the process ended (-1 for a signal), nothing while it runs.
  std::optional<int> try_wait();
  // Waits up to `limit`; kills the process when it did not end by then (result: nothing).
  std::optional<int> wait(std::chrono::milliseconds limit);
  void terminate();
  // User and system CPU time the process used, once it ended.
  std::optional<std::chrono::microseconds> cpu_time() const { return cpu_time_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  // Reaps the process (blocking or not); whether it had ended.
  bool reap(bool block);

  pid_t pid_;
  std::optional<int> status_;
  std::optional<std::chrono::microseconds> cpu_time_;
};

// The UDP port a socket of process `pid` is bound to on 127.0.0.1, once it has one.
std::optional<uint16_t> udp_port_of(pid_t pid);

// Content of a served file: `size` bytes of a sequence without short periods, so that
// misplaced pieces show.
std::vector<uint8_t> pattern(size_t size, uint32_t seed = 1);

struct GtlsServerOptions {
  std::string cert_file;
  std::string key_file;
  // Served files: name and size; each holds pattern(size, seed of its index + 1).
  std::vector<std::pair<std::string, size_t>> files;
  // The server's own loss knobs (probability of dropping a datagram it sends / receives).
  double tx_loss = 0;
  double rx_loss = 0;
  std::vector<std::string> extra_args;
};

class GtlsServer {
 public:
  // Nothing (and the reason) when the binary is not installed or does not come up in 20 s.
  static vorn::Result<std::unique_ptr<GtlsServer>, std::string> start(GtlsServerOptions options);
  static bool installed();

  uint16_t port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  // The content of served file `name`; for a name of digits, what the server generates
  // itself for that path (that many zero bytes). Empty files are not served (404).
  std::vector<uint8_t> content(const std::string& name) const;
  // What the server wrote to its output, for failure messages.
  std::string log() const;
  const std::string& htdocs() const { return htdocs_; }

 private:
  GtlsServer(TempDir dir, GtlsServerOptions options) : dir_(std::move(dir)), options_(std::move(options)) {}

  TempDir dir_;
  GtlsServerOptions options_;
  std::string htdocs_;
  std::string log_file_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace ferrule::test
