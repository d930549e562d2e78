// Memory of idle relayed connections: the engine runner with `flows` SOCKS connections that
// went through their handshake, each relayed to a loopback origin, then left idle; its
// resident memory before, with the flows and 2 s and 10 s after they closed, beside a minimal relay of
// the same connections (a Python asyncio port forwarder) in the same run.
//
//   brimlet_bench_idle_flows [flows=1000] [runner=the build's vornvpn-engine]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Resident memory of a process in KiB, from /proc.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // A line like "VmRSS:   10240 kB" gives 10240: strtol skips the spaces after the six-character
    // prefix and stops at the unit. No such line, or no such process, gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // The receive timeout ends a stalled exchange after ten seconds with a failed recv instead of
  // blocking the run.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool exchange(int fd, const std::string& send, std::size_t expect) {
  if (::send(fd, send.data(), send.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(send.size())) {
    return false;
  }
  std::string got(expect, '\0');
  std::size_t have = 0;
  // recv may return the reply in pieces, so it loops until `expect` bytes are in; a closed peer,
  // an error or the timeout returns false.
  while (have < expect) {
    ssize_t n = ::recv(fd, got.data() + have, expect - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  // The one-byte payload must come back as sent, since the origin echoes it; a handshake reply is
  // checked only for its length.
  return got.back() == send.back() || expect != 1;
}

// Binding port 0 makes the kernel pick a free port, read back by getsockname; the socket is closed
// so a child can bind that number.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The origin: echoes each connection's first byte, then holds it until the far side closes.
class Origin {
 public:
  Origin() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Origin() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Each pending handler holds a shared pointer to its connection; once a read fails no new
  // handler is queued, the last reference goes and the socket closes.
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    char byte = 0;
    void start() {
      auto self = shared_from_this();
      socket.async_read_some(asio::buffer(&byte, 1), [self](std::error_code ec, std::size_t) {
        if (ec) return;
        asio::async_write(self->socket, asio::buffer(&self->byte, 1),
                          [self](std::error_code, std::size_t) { self->hold(); });
      });
    }
    void hold() {
      auto self = shared_from_this();
      socket.async_read_some(asio::buffer(&byte, 1), [self](std::error_code ec, std::size_t) {
        if (!ec) self->hold();
      });
    }
  };
  // Re-arms after every completion, failed or not, so one failed accept does not end later ones.
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) std::make_shared<Conn>(std::move(s))->start();
      accept();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

pid_t spawn(std::vector<std::string> argv) {
  pid_t pid = ::fork();
  // The child's stderr goes to /dev/null so its messages stay out of the printed table; a failed
  // execvp ends it with status 127 through _exit, skipping the parent's atexit handlers and
  // flushes.
  if (pid == 0) {
    ::freopen("/dev/null", "w", stderr);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool wait_listening(std::uint16_t port) {
  // Up to 500 tries 20 ms apart, about ten seconds.
  for (int i = 0; i < 500; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct Figures {
  long start = 0;
  long with_flows = 0;
  long after_close = 0;  // 2 s after the last close
  long settled = 0;      // 10 s after it
};

// Opens `flows` connections through the relay at `port` (`handshake` first, its reply of
// `reply_size` bytes), each carrying one byte each way, and measures `pid` around them.
std::optional<Figures> measure(pid_t pid, std::uint16_t port, const std::string& handshake,
                               std::size_t reply_size, int flows) {
  Figures f;
  std::this_thread::sleep_for(500ms);
  f.start = rss_kib(pid);
  std::vector<int> fds;
  for (int i = 0; i < flows; ++i) {
    int fd = connect_to(port);
    // Stops at the first flow that cannot connect, finish its handshake or echo its byte; the
    // flows already open stay and are measured.
    if (fd < 0) break;
    fds.push_back(fd);
    if (!handshake.empty() && !exchange(fd, handshake, reply_size)) break;
    if (!exchange(fd, "x", 1)) break;
  }
  const bool complete = fds.size() == static_cast<std::size_t>(flows);
  std::this_thread::sleep_for(1s);
  f.with_flows = rss_kib(pid);
  // Even a short run closes every descriptor and waits out both pauses before reporting the
  // shortfall and dropping its figures.
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(2s);
  f.after_close = rss_kib(pid);
  std::this_thread::sleep_for(8s);
  f.settled = rss_kib(pid);
  if (!complete) {
    std::fprintf(stderr, "only %zu of %d flows came up\n", fds.size(), flows);
    return std::nullopt;
  }
  return f;
}

void print(const char* who, const Figures& f, int flows) {
  // Memory columns turn KiB into MiB; the last is growth per flow in KiB, e.g. 10240 to 30720 KiB
  // over 1000 flows prints 20.5.
  std::printf("%-30s %9.1f %12.1f %13.1f %13.1f %12.1f\n", who, f.start / 1024.0, f.with_flows / 1024.0,
              f.after_close / 1024.0, f.settled / 1024.0, static_cast<double>(f.with_flows - f.start) / flows);
}

// Serves on argv[1]; for each client it connects to the port in argv[2] and copies both ways, each
// direction closing its writer when its reader ends or fails.
constexpr const char* kPythonRelay = R"(
import asyncio, sys
async def pipe(r, w):
    try:
        while True:
            data = await r.read(65536)
            if not data:
                break
            w.write(data)
            await w.drain()
    except Exception:
        pass
    finally:
        w.close()
async def handle(cr, cw):
    ur, uw = await asyncio.open_connection('127.0.0.1', int(sys.argv[2]))
    await asyncio.gather(pipe(cr, uw), pipe(ur, cw))
async def main():
    server = await asyncio.start_server(handle, '127.0.0.1', int(sys.argv[1]), backlog=4096)
    await server.serve_forever()
asyncio.run(main())
)";

}  // namespace

int main(int argc, char** argv) {
  const int flows = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string runner_path = argc > 2 ? argv[2] : VORNVPN_ENGINE_PATH;
  // Both ends of every flow are descriptors of this process, its client socket and the origin's
  // accepted one, so the soft limit is raised to the hard one.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::signal(SIGPIPE, SIG_IGN);

  Origin origin;
  const std::uint16_t to = origin.port();

  const std::uint16_t socks = free_port();
  pid_t runner = spawn({runner_path, "--socks-port", std::to_string(socks), "--http-port",
                        "0", "--dns", "127.0.0.1", "--log-level", "error"});
  if (!wait_listening(socks)) {
    std::fprintf(stderr, "the runner did not come up\n");
    stop(runner);
    return 1;
  }
  // SOCKS5: no authentication, CONNECT to 127.0.0.1:<origin>.
  std::string request = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(to >> 8),
                         static_cast<char>(to & 0xFF)};
  // The greeting {5, 1, 0} offers no authentication; the CONNECT gives an IPv4 address and the
  // port high byte first, 40000 as 0x9C, 0x40. The 12-byte reply is the 2-byte method choice plus
  // a 10-byte CONNECT reply.
  std::optional<Figures> engine = measure(runner, socks, request, 12, flows);
  stop(runner);

  const std::uint16_t forward = free_port();
  pid_t python = spawn({"python3", "-c", kPythonRelay, std::to_string(forward), std::to_string(to)});
  std::optional<Figures> reference;
  // The Python relay needs no handshake; if it never listens its row is left out, and the table
  // still prints.
  if (wait_listening(forward)) reference = measure(python, forward, "", 0, flows);
  stop(python);

  // Without a complete engine run nothing is printed and the exit status is 1, after the Python
  // relay has been stopped.
  if (!engine) return 1;
  std::printf("%d idle relayed TCP connections, resident memory (MiB):\n", flows);
  std::printf("%-30s %9s %12s %13s %13s %12s\n", "", "start", "with flows", "2 s after", "10 s after",
              "KiB/flow");
  print("vornvpn-engine (SOCKS5)", *engine, flows);
  if (reference) print("python3 asyncio forwarder", *reference, flows);
  return 0;
}
