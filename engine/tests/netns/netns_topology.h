// Three network namespaces around the TUN driver, made and removed by the test itself:
//
//   app  (applications)  -- TUN device, 100.64.0.1/24, default route --> the driver's engine
//   eng  (the engine)    -- veth 10.200.0.1/24 <--> 10.200.0.2/24 veth -- srv (servers)
//
// The driver runs in eng; its TUN device is moved into app once it is up, so that whatever
// an application in app sends goes through the engine, which reaches srv directly. Nothing
// here reaches beyond the namespaces. Everything started is stopped and every namespace is
// removed when the topology goes, also after a failure; namespaces left behind by a crashed
// run (their owner process gone) are removed on the next start.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brimlet::netns {

struct RunResult {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;  // standard output
};

// Runs a command to its end (at most `limit`), standard error to `err_file` when given.
inline RunResult run(std::vector<std::string> argv, std::chrono::seconds limit = std::chrono::seconds(60),
                     const std::string& err_file = "/dev/null") {
  std::vector<std::string> full = {"timeout", "-k", "5", std::to_string(limit.count())};
  full.insert(full.end(), argv.begin(), argv.end());
  // Everything the child needs is made before the fork: a test process has threads, and one of
  // them may hold the allocator's lock at that moment, which the child would then wait on for ever.
  std::vector<char*> cargv;
  for (auto& a : full) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const char* err_path = err_file.c_str();
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    int err = ::open(err_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  RunResult r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline bool ok(std::vector<std::string> argv) { return run(std::move(argv), std::chrono::seconds(20)).status == 0; }

// For a benchmark whose namespace `ns` stands for other machines: what its veth end `dev`
// receives is processed on one CPU this process may not run on, the highest-numbered (CPU 0
// usually takes the machine's own interrupts). Over a veth pair the receiver's kernel work
// otherwise runs in the sending thread, so that a server's TCP stack, and the transmit it
// answers with, would be charged to the measured process. Nothing is changed when this
// process may run on every CPU. What it did, for the benchmark's output.
inline std::string steer_receive_elsewhere(const std::string& ns, const std::string& dev) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return "receive steering failed: sched_getaffinity";
  int cpu = std::min(::get_nprocs_conf(), CPU_SETSIZE) - 1;
  while (cpu >= 0 && CPU_ISSET(cpu, &mine)) --cpu;
  if (cpu < 0) return dev + " not steered: this process may run on every CPU (run it under taskset)";
  // The kernel's CPU mask: 32-bit hexadecimal words, the highest first, separated by commas.
  std::string mask;
  for (int word = cpu / 32; word >= 0; --word) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%08x", mask.empty() ? "" : ",", word == cpu / 32 ? 1u << (cpu % 32) : 0u);
    mask += text;
  }
  const std::string file = "/sys/class/net/" + dev + "/queues/rx-0/rps_cpus";
  if (!ok({"ip", "netns", "exec", ns, "sh", "-c", "echo " + mask + " > " + file})) {
    return dev + " not steered: cannot write " + file;
  }
  return dev + " receives on CPU " + std::to_string(cpu);
}

// A process that runs until the topology goes; its standard output is a pipe we read lines
// from, its standard error goes to a file.
class Child {
 public:
  Child() = default;
  Child(std::vector<std::string> argv, const std::string& err_file) {
    // Made before the fork, as in run(): the child allocates nothing.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const char* err_path = err_file.c_str();
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(in[0], STDIN_FILENO);
      int err = ::open(err_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::execvp(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)), in_(std::exchange(o.in_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    in_ = std::exchange(o.in_, -1);
    return *this;
  }
  ~Child() { stop(); }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of its output that starts with `prefix`, within `limit`.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        return std::nullopt;
      }
      char buf[1024];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // SIGTERM to its process group, SIGKILL after a grace period; reaps it.
  void stop() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(-pid_, SIGKILL);
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_ = -1;
    }
    if (out_ >= 0) ::close(std::exchange(out_, -1));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
};

inline std::string tail_of(const std::string& path, std::size_t lines = 40) {
  std::ifstream f(path);
  std::vector<std::string> all;
  for (std::string l; std::getline(f, l);) all.push_back(l);
  std::string out;
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

// Removes namespaces named <prefix><pid> (and their /etc/netns files) whose process is gone:
// what a crashed earlier run left behind.
inline void remove_stale_namespaces(const std::vector<std::string>& prefixes) {
  RunResult r = run({"ip", "netns", "list"}, std::chrono::seconds(10));
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find(' '));
    std::string pid;
    for (const std::string& prefix : prefixes) {
      if (name.rfind(prefix, 0) == 0) pid = name.substr(prefix.size());
    }
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::access(("/proc/" + pid).c_str(), F_OK) == 0) continue;
    ok({"ip", "netns", "del", name});
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name, ec);
  }
}

// Why namespace tests cannot run here; empty when they can.
inline std::string namespaces_unavailable() {
  if (::geteuid() != 0) return "network namespaces and TUN devices need root (CAP_NET_ADMIN, CAP_SYS_ADMIN)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
  const std::string probe = "vt-probe-" + std::to_string(::getpid());
  if (!ok({"ip", "netns", "add", probe})) return "cannot create network namespaces (ip netns add failed)";
  ok({"ip", "netns", "del", probe});
  return "";
}

class Topology {
 public:
  struct Paths {
    std::string driver;   // brimlet-tun-driver
    std::string dns;      // vorn-peer-dns
  };

  static constexpr const char* kServer = "10.200.0.2";
  // An address in the servers' network where nothing answers: what reaches it never comes
  // back, so only the engine's fake DNS can answer the queries sent to it.
  static constexpr const char* kSilentResolver = "10.200.0.53";
  static constexpr const char* kServerName = "server.test";
  static constexpr int kHttpPort = 8080;
  static constexpr int kEchoPort = 7000;
  static constexpr int kIperfPort = 5201;
  static constexpr int kSinkPort = 9000;  // answers the SHA-256 and length of what it received

  // Why namespace tests cannot run here; empty when they can.
  static std::string unavailable() { return namespaces_unavailable(); }

  explicit Topology(Paths paths) : paths_(std::move(paths)) {
    const std::string id = std::to_string(::getpid());
    app_ = "vt-app-" + id;
    eng_ = "vt-eng-" + id;
    srv_ = "vt-srv-" + id;
    veth_eng_ = "vte" + id;
    veth_srv_ = "vts" + id;
    tun_ = "vtt" + id;
    dir_ = std::filesystem::temp_directory_path() / ("vorn-netns-" + id);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "www");
  }
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  ~Topology() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) it->stop();
    driver_.stop();
    for (const auto& ns : {app_, eng_, srv_}) ok({"ip", "netns", "del", ns});
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + app_, ec);
    std::filesystem::remove_all("/etc/netns/" + eng_, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  // Builds everything; the error text when a step failed.
  std::string up() {
    remove_stale();
    for (const auto& ns : {app_, eng_, srv_}) {
      if (!ok({"ip", "netns", "add", ns})) return "ip netns add " + ns + " failed";
      if (!ok({"ip", "-n", ns, "link", "set", "lo", "up"})) return "lo up in " + ns + " failed";
    }
    if (std::string e = add_veth(eng_, veth_eng_, "10.200.0.1/24", srv_, veth_srv_, "10.200.0.2/24");
        !e.empty()) {
      return e;
    }

    // Applications resolve through the tunnel at an address where nothing answers: a name
    // resolves only when the fake DNS answers. The engine's own system lookups go to the test
    // DNS server.
    std::filesystem::create_directories("/etc/netns/" + app_);
    std::ofstream("/etc/netns/" + app_ + "/resolv.conf")
        << "nameserver " << kSilentResolver << "\noptions timeout:3 attempts:2\n";
    std::filesystem::create_directories("/etc/netns/" + eng_);
    std::ofstream("/etc/netns/" + eng_ + "/resolv.conf") << "nameserver " << kServer << "\n";

    if (std::string e = start_servers(); !e.empty()) return e;

    driver_ = Child({"ip", "netns", "exec", eng_, paths_.driver, "--tun", tun_, "--dns", kServer, "--mtu", "1400"},
                    driver_log());
    if (!driver_.wait_line("READY", std::chrono::seconds(20))) {
      return "the TUN driver did not come up:\n" + tail_of(driver_log());
    }
    const std::vector<std::vector<std::string>> tun = {
        {"ip", "-n", eng_, "link", "set", tun_, "netns", app_},
        {"ip", "-n", app_, "addr", "add", "100.64.0.1/24", "dev", tun_},
        {"ip", "-n", app_, "link", "set", tun_, "mtu", "1400", "up"},
        {"ip", "-n", app_, "route", "add", "default", "dev", tun_},
    };
    for (const auto& cmd : tun) {
      if (!ok(cmd)) return "failed: " + join(cmd);
    }
    return "";
  }

  // A veth pair straight between the applications' and the servers' namespaces
  // (10.201.0.1 <-> 10.201.0.2, bypassing the engine) with an iperf3 server on its far end: the
  // kernel's own path between the same namespaces, for comparison. The error text when a step
  // failed.
  static constexpr const char* kDirectServer = "10.201.0.2";
  static constexpr int kDirectIperfPort = 5202;
  std::string add_direct_link() {
    const std::string id = std::to_string(::getpid());
    direct_srv_ = "vtds" + id;
    if (std::string e = add_veth(app_, "vtda" + id, "10.201.0.1/24", srv_, direct_srv_, "10.201.0.2/24");
        !e.empty()) {
      return e;
    }
    const std::string err = (dir_ / "servers.err").string();
    children_.emplace_back(in_srv({"iperf3", "-s", "-B", kDirectServer, "-p", std::to_string(kDirectIperfPort)}), err);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listening("-ltn", kDirectIperfPort)) {
      if (std::chrono::steady_clock::now() > deadline) return "the direct iperf3 server did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  // Has the servers' namespace process what it receives as if it were other machines (see
  // steer_receive_elsewhere), on its link to the engine and on the direct link when there is
  // one. A line for each, saying what was done.
  std::vector<std::string> steer_server_receive() const {
    std::vector<std::string> done = {steer_receive_elsewhere(srv_, veth_srv_)};
    if (!direct_srv_.empty()) done.push_back(steer_receive_elsewhere(srv_, direct_srv_));
    return done;
  }

  // The TUN driver's process (the engine).
  pid_t driver_pid() const { return driver_.pid(); }

  // Runs a command inside the applications' namespace.
  RunResult in_app(std::vector<std::string> argv, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<std::string> full = {"ip", "netns", "exec", app_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full, limit, (dir_ / "app.err").string());
  }

  std::filesystem::path dir() const { return dir_; }
  std::string driver_log() const { return (dir_ / "driver.err").string(); }
  // What went wrong, for a failing assertion.
  std::string diagnostics() const {
    return "driver:\n" + tail_of(driver_log()) + "applications:\n" + tail_of((dir_ / "app.err").string()) +
           "servers:\n" + tail_of((dir_ / "servers.err").string());
  }

 private:
  // A veth pair from namespace `a` (end `a_end`, address `a_addr`) to `b`, both ends up.
  static std::string add_veth(const std::string& a, const std::string& a_end, const std::string& a_addr,
                              const std::string& b, const std::string& b_end, const std::string& b_addr) {
    const std::vector<std::vector<std::string>> cmds = {
        {"ip", "link", "add", a_end, "netns", a, "type", "veth", "peer", "name", b_end, "netns", b},
        {"ip", "-n", a, "addr", "add", a_addr, "dev", a_end},
        {"ip", "-n", b, "addr", "add", b_addr, "dev", b_end},
        {"ip", "-n", a, "link", "set", a_end, "up"},
        {"ip", "-n", b, "link", "set", b_end, "up"},
    };
    for (const auto& cmd : cmds) {
      if (!ok(cmd)) return "failed: " + join(cmd);
    }
    return "";
  }

  static std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
  }

  std::vector<std::string> in_srv(std::vector<std::string> argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", srv_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  bool listening(const char* proto, int port) const {
    std::string sport = ":";
    sport += std::to_string(port);
    RunResult r = run(in_srv({"ss", "-H", proto, "sport", "=", sport}), std::chrono::seconds(10));
    return r.status == 0 && !r.out.empty();
  }

  std::string start_servers() {
    const std::string err = (dir_ / "servers.err").string();
    {
      std::ofstream(dir_ / "www" / "index.txt") << "hello through the tunnel\n";
      std::ofstream big(dir_ / "www" / "big.bin", std::ios::binary);
      std::uint64_t x = 0x9E3779B97F4A7C15ull;
      for (int i = 0; i < 16 * 1024 * 1024 / 8; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        big.write(reinterpret_cast<const char*>(&x), 8);
      }
    }
    Child dns(in_srv({paths_.dns, "--address", kServer, "--port", "53", "--record",
                      std::string(kServerName) + "=" + kServer}),
              err);
    if (!dns.wait_line("READY", std::chrono::seconds(10))) return "the DNS server did not start:\n" + tail_of(err);
    children_.push_back(std::move(dns));
    children_.emplace_back(in_srv({"python3", "-m", "http.server", std::to_string(kHttpPort), "--bind", kServer,
                                   "--directory", (dir_ / "www").string()}),
                           err);
    children_.emplace_back(in_srv({"python3", "-c",
                                   "import socket\n"
                                   "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                   "s.bind(('" + std::string(kServer) + "', " + std::to_string(kEchoPort) + "))\n"
                                   "while True:\n"
                                   "    data, peer = s.recvfrom(65535)\n"
                                   "    s.sendto(data, peer)\n"}),
                           err);
    children_.emplace_back(in_srv({"python3", "-c",
                                   "import hashlib, socket\n"
                                   "s = socket.socket()\n"
                                   "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                   "s.bind(('" + std::string(kServer) + "', " + std::to_string(kSinkPort) + "))\n"
                                   "s.listen(8)\n"
                                   "while True:\n"
                                   "    c, _ = s.accept()\n"
                                   "    h, n = hashlib.sha256(), 0\n"
                                   "    while True:\n"
                                   "        d = c.recv(65536)\n"
                                   "        if not d:\n"
                                   "            break\n"
                                   "        h.update(d)\n"
                                   "        n += len(d)\n"
                                   "    c.sendall(('%s %d\\n' % (h.hexdigest(), n)).encode())\n"
                                   "    c.close()\n"}),
                           err);
    children_.emplace_back(in_srv({"iperf3", "-s", "-B", kServer, "-p", std::to_string(kIperfPort)}), err);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(listening("-ltn", kHttpPort) && listening("-lun", kEchoPort) && listening("-ltn", kSinkPort) &&
             listening("-ltn", kIperfPort))) {
      if (std::chrono::steady_clock::now() > deadline) return "the servers did not start:\n" + tail_of(err);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  static void remove_stale() { remove_stale_namespaces({"vt-app-", "vt-eng-", "vt-srv-"}); }

  Paths paths_;
  std::string app_, eng_, srv_, veth_eng_, veth_srv_, tun_;
  std::string direct_srv_;  // the servers' end of the direct link, once there is one
  std::filesystem::path dir_;
  std::vector<Child> children_;
  Child driver_;
};

}  // namespace brimlet::netns
