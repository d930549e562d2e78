/*
 * Runs the gtlsserver binary as a child process for tests and supplies the pieces it needs.
 * GtlsServer::start makes a TempDir and writes each configured file into its htdocs with
 * pattern(), seeded by the file's index + 1. It then spawns the server through ChildProcess, with
 * output appended to server.log, and polls udp_port_of until the process has bound a loopback
 * port. content() regenerates the same bytes so a test can compare what it downloaded. The TempDir
 * and ChildProcess members remove the directory and kill the process when the server object goes.
 */
#include "support/gtls_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace ferrule::test {

namespace fs = std::filesystem;

// ---- TempDir -----------------------------------------------------------------------------------

vorn::Result<TempDir, std::string> TempDir::create(const std::string& prefix) {
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the trailing XXXXXX of the
  // template in place, so afterwards tmpl holds the path of the created directory.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return vorn::err("mkdtemp: " + std::string(std::strerror(errno)));
  return TempDir(tmpl);
}

TempDir::~TempDir() {
  // A moved-from TempDir has an empty path and owns nothing. The error_code overload of remove_all
  // keeps a failed removal from throwing out of the destructor.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// ---- ChildProcess ------------------------------------------------------------------------------

vorn::Result<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                                             const std::string& log_file) {
  // execv takes non-const char* pointers; these borrow from argv's strings, which outlive the
  // call, and the array must end with a null pointer.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out = log_file.empty() ? "/dev/null" : log_file;
  // Opened before the fork: the child only duplicates descriptors and execs.
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // When only one open succeeded, that descriptor is closed so it does not leak.
  if (out_fd < 0 || in_fd < 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (in_fd >= 0) ::close(in_fd);
    return vorn::err("open " + out + ": " + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out_fd);
    ::close(in_fd);
    return vorn::err("fork: " + std::string(std::strerror(errno)));
  }
  // In the child, dup2 makes 0, 1 and 2 copies without close-on-exec, so they survive execv while
  // the O_CLOEXEC originals close. If execv returns, the child exits with 127, which try_wait then
  // reports.
  if (pid == 0) {
    // A test that crashes must not leave its server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before PR_SET_PDEATHSIG took effect. In that case getppid no longer
    // returns the pid taken before the fork, and the child quits instead of running unwatched.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(in_fd);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

// terminate does nothing beyond a reap once the process has ended, so the object never leaves a
// running or unreaped child behind.
ChildProcess::~ChildProcess() { terminate(); }

bool ChildProcess::reap(bool block) {
  // The status is cached once the child is reaped, because a second wait4 on the same pid would
  // fail.
  if (status_) return true;
  int status = 0;
  rusage usage{};
  pid_t r;
  do {
    // With WNOHANG, wait4 returns 0 while the child still runs, which fails the r != pid_ test
    // below. EINTR is retried so that a signal is not taken as "still running".
    r = ::wait4(pid_, &status, block ? 0 : WNOHANG, &usage);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // A process ended by a signal has no exit code and is recorded as -1. CPU time is user plus
  // system time from the rusage that wait4 filled; e.g. 1.2 s + 0.3 s gives 1500000 microseconds.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  cpu_time_ = micros(usage.ru_utime) + micros(usage.ru_stime);
  return true;
}

std::optional<int> ChildProcess::try_wait() {
  reap(false);
  return status_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Polls with non-blocking reaps until the deadline. On timeout the child is killed and reaped,
  // so the caller gets nothing and no process remains.
  while (!try_wait()) {
    if (std::chrono::steady_clock::now() >= end) {
      terminate();
      return std::nullopt;
    }
    // Short naps: benchmarks time whole processes with this.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status_;
}

void ChildProcess::terminate() {
  // An ended process is only reaped, never signalled. After the kill, the blocking reap collects
  // the child and the status is set to -1.
  if (try_wait()) return;
  ::kill(pid_, SIGKILL);
  reap(true);
  status_ = -1;
}

// ---- Port discovery ----------------------------------------------------------------------------

std::optional<uint16_t> udp_port_of(pid_t pid) {
  // The socket inodes the process holds...
  std::set<std::string> inodes;
  std::error_code ec;
  // Each entry of /proc/<pid>/fd is a symlink, and sockets read as socket:[inode]. substr(8, size
  // - 9) drops the 8-character prefix and the closing bracket, e.g. socket:[4711] gives 4711. If
  // the process has gone, ec is set and the loop runs no iterations.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  if (inodes.empty()) return std::nullopt;
  // ...and the UDP socket table of the network namespace (local address, inode).
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (!inodes.count(inode)) continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || local.substr(0, colon) != "0100007F") continue;
    // The port is hex, e.g. 1F90 gives 8080. Port 0 means the socket is not yet bound, so the
    // search goes on.
    const unsigned long port = std::stoul(local.substr(colon + 1), nullptr, 16);
    if (port != 0) return static_cast<uint16_t>(port);
  }
  return std::nullopt;
}

// ---- Content -----------------------------------------------------------------------------------

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  // Each byte is the top 8 bits of a 32-bit state advanced by three shift-xor steps. The state
  // starts from the seed, so the same size and seed always give the same bytes, which content()
  // relies on.
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// ---- GtlsServer --------------------------------------------------------------------------------

bool GtlsServer::installed() { return ::access(kGtlsServer, X_OK) == 0; }

vorn::Result<std::unique_ptr<GtlsServer>, std::string> GtlsServer::start(GtlsServerOptions options) {
  if (!installed()) return vorn::err(std::string(kGtlsServer) + " is not installed (package ngtcp2-server)");
  auto dir = TempDir::create("ferrule-gtls");
  if (!dir) return vorn::err(dir.error());
  // Every early return below destroys server, which removes the TempDir and, once the child is
  // spawned, kills it.
  std::unique_ptr<GtlsServer> server(new GtlsServer(std::move(*dir), std::move(options)));
  server->htdocs_ = server->dir_.path() + "/htdocs";
  server->log_file_ = server->dir_.path() + "/server.log";
  fs::create_directory(server->htdocs_);
  // File i gets seed i + 1, the same seed content() uses to regenerate it.
  for (size_t i = 0; i < server->options_.files.size(); ++i) {
    const auto& [name, size] = server->options_.files[i];
    const std::vector<uint8_t> bytes = pattern(size, static_cast<uint32_t>(i + 1));
    std::ofstream f(server->htdocs_ + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) return vorn::err("cannot write " + name);
  }

  const GtlsServerOptions& o = server->options_;
  std::vector<std::string> argv = {kGtlsServer, "--quiet", "--htdocs=" + server->htdocs_};
  // Loss options are passed only when set. extra_args go before the positional address, port, key
  // and cert that end the command line.
  if (o.tx_loss > 0) argv.push_back("--tx-loss=" + std::to_string(o.tx_loss));
  if (o.rx_loss > 0) argv.push_back("--rx-loss=" + std::to_string(o.rx_loss));
  argv.insert(argv.end(), o.extra_args.begin(), o.extra_args.end());
  // Port 0: the system picks a free one, which is read back from the process's socket.
  for (const std::string& a : {std::string("127.0.0.1"), std::string("0"), o.key_file, o.cert_file}) {
    argv.push_back(a);
  }
  auto child = ChildProcess::spawn(argv, server->log_file_);
  if (!child) return vorn::err(child.error());
  server->process_ = std::move(*child);

  // Each 10 ms round first looks for a bound port, then for an early exit, which fails with the
  // server's log. After 20 s without either, start gives up.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (auto port = udp_port_of(server->process_->pid())) {
      server->port_ = *port;
      return server;
    }
    if (auto status = server->process_->try_wait()) {
      return vorn::err("gtlsserver exited with status " + std::to_string(*status) + ": " + server->log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return vorn::err("gtlsserver did not bind a port within 20 s: " + server->log());
}

std::vector<uint8_t> GtlsServer::content(const std::string& name) const {
  // Names are matched in option order, so for a duplicate name the first entry's size and seed are
  // used.
  for (size_t i = 0; i < options_.files.size(); ++i) {
    if (options_.files[i].first == name) return pattern(options_.files[i].second, static_cast<uint32_t>(i + 1));
  }
  // A path of digits asks the server to generate that many zero bytes.
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
    // E.g. the name 1000 gives 1000 zero bytes. Any other unknown name gives an empty vector.
    return std::vector<uint8_t>(std::stoul(name));
  }
  return {};
}

std::string GtlsServer::log() const {
  // Reads the whole log as it stands; a missing file gives an empty string.
  std::ifstream f(log_file_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace ferrule::test
