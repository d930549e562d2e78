// vornctl as a user runs it: `vornctl serve` hosting the service, other invocations talking
// to it as UIs.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <thread>

#include "support/service_world.h"
#include "support/subprocess.h"
#include "vorn/peers/listening_socket.h"
#include "vorn/peers/node_server.h"
#include "vorn/testing/bounded_wait.h"
#include "vorn/unique_fd.h"
#include "vorn/utf8.h"

extern char** environ;

namespace vorn::api {
namespace {

using namespace test;
using peers::testing::run;
using peers::testing::RunResult;

// The command line of `vornctl serve` on `socket` with the world's resolver and test CA.
std::vector<std::string> serve_argv(const std::string& socket, std::uint16_t dns_port) {
  return {VORNCTL_EXE, "serve", "--socket", socket, "--resolver", "127.0.0.1:" + std::to_string(dns_port), "--ca",
          pki().ca_file()};
}

// `vornctl serve` in the background, stopped with SIGTERM.
class Served {
 public:
  Served(const std::string& socket, std::uint16_t dns_port) {
    std::vector<std::string> argv = serve_argv(socket, dns_port);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, VORNCTL_EXE, nullptr, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
    // A socket file may be there before it is this serve's (one left behind by another).
    if (!wait_until([&] { return peers::unix_socket_listening(socket); }, 60s)) {
      throw std::runtime_error("nobody listens at " + socket);
    }
  }
  ~Served() {
    if (pid_ > 0) stop();
  }
  // The exit status after `signal`.
  int stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    const auto status = vorn::bounded_wait::exit_status_within(pid_, "vornctl serve to exit after its signal");
    pid_ = -1;
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

struct Ctl {
  std::string socket;
  std::string server;
  // Seconds for an answer that does come: a sanitizer build on a loaded machine is slow.
  std::string timeout = "30";
  RunResult operator()(std::vector<std::string> args) const {
    std::vector<std::string> argv = {VORNCTL_EXE, "--socket", socket, "--server", server, "--timeout", timeout};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, 60s);
    return r ? *r : RunResult{-1, "killed"};
  }
};

TEST(Vornctl, ServesAndTalksToTheServiceAsAUi) {
  ServiceWorld w;  // its servers and directory; the service itself runs in vornctl
  PbMessage config;
  VpnNode node;
  node.set_ip("10.1.2.3");
  node.set_name("Somewhere");
  *(*config.mutable_client_config_response()->mutable_nodes_response()->mutable_nodes_by_country())["SW"].add_nodes() =
      node;
  config.mutable_client_config_response()->set_my_ip("192.0.2.44");
  w.api->script(CLIENT_CONFIG, peers::Answer::reply(config));
  w.api->script(CHAT_ROOMS, peers::Answer::error("房间不可用"));
  Served served(w.socket_path(), w.dns->port());
  Ctl ctl{w.socket_path(), w.server_host()};

  auto ping = ctl({"ping"});
  EXPECT_EQ(ping.exit_code, 0) << ping.output;
  EXPECT_NE(ping.output.find("pong "), std::string::npos);
  auto cfg = ctl({"config"});
  EXPECT_EQ(cfg.exit_code, 0) << cfg.output;
  EXPECT_NE(cfg.output.find("my_ip: \"192.0.2.44\""), std::string::npos) << cfg.output;
  auto nodes = ctl({"nodes"});
  EXPECT_EQ(nodes.exit_code, 0) << nodes.output;
  EXPECT_NE(nodes.output.find("SW\t10.1.2.3\tSomewhere"), std::string::npos) << nodes.output;

  EXPECT_EQ(ctl({"status", "--connected", "--node-ip", "10.1.2.3", "--node-name", "Somewhere"}).exit_code, 0);
  EXPECT_EQ(ctl({"stats", "device_id: \"D\""}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return w.requests_of(USER_STATISTICS).size() == 1; }));
  EXPECT_TRUE(w.requests_of(USER_STATISTICS)[0].message.user_statistics_request().is_vpn_connected());
  EXPECT_EQ(ctl({"foreground"}).exit_code, 0);
  EXPECT_EQ(ctl({"network-change"}).exit_code, 0);

  auto registered = ctl({"chat", "register", "device_id: \"D\" user_id: \"me\""});
  EXPECT_EQ(registered.exit_code, 0) << registered.output;
  EXPECT_NE(registered.output.find("type: CHAT_REGISTER"), std::string::npos) << registered.output;
  auto refused = ctl({"chat", "rooms"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("房间不可用"), std::string::npos) << refused.output;
  auto any = ctl({"request", "CHAT_USER_INFO", "chat_user_info_request { target_user_id: \"u\" }"});
  EXPECT_EQ(any.exit_code, 0) << any.output;
  EXPECT_EQ(w.requests_of(CHAT_USER_INFO).at(0).message.chat_user_info_request().target_user_id(), "u");

  // watch prints pushes as they come. Node lists broadcast for earlier clients' fetches and
  // for latency probing may reach a watcher before its own, any number of them and in any
  // order: what is checked is that the configuration fetched for its own LOCAL_START comes,
  // and that --count ends the watch after that many pushes.
  {
    auto watcher = peers::testing::Subprocess::start(
        {VORNCTL_EXE, "--socket", w.socket_path(), "--server", w.server_host(), "watch"});
    ASSERT_TRUE(watcher);
    std::string seen;
    bool config = false;
    while (!config) {
      auto line = watcher->read_line(60s);
      if (!line) break;
      seen += *line + "\n";
      config = line->rfind("CLIENT_CONFIG ", 0) == 0;
    }
    EXPECT_TRUE(config) << "waited for the watcher's configuration; it printed:\n" << seen;
  }
  auto counted = peers::testing::Subprocess::start(
      {VORNCTL_EXE, "--socket", w.socket_path(), "--server", w.server_host(), "watch", "--count", "2"});
  ASSERT_TRUE(counted);
  for (int i = 0; i < 2; ++i) {
    auto line = counted->read_line(60s);
    ASSERT_TRUE(line) << "waited for push " << i + 1 << " of 2";
    EXPECT_TRUE(line->rfind("CLIENT_CONFIG ", 0) == 0 || line->rfind("VPN_NODES ", 0) == 0) << *line;
  }
  EXPECT_EQ(counted->wait(60s), 0);

  EXPECT_EQ(ctl({"no-such-command"}).exit_code, 2);
  EXPECT_EQ(ctl({"request", "NO_SUCH_TYPE"}).exit_code, 2);
  struct Usage {
    std::vector<std::string> argv;
    std::string error;
  } usages[] = {
      {{VORNCTL_EXE, "serve", "--socket", w.dir() + "/other.s", "--bogus", "1"}, "vornctl: unknown option --bogus"},
      {{VORNCTL_EXE, "--socket", w.socket_path(), "--server", w.server_host(), "ping", "--count", "2"},
       "vornctl: unknown option --count"},
      {{VORNCTL_EXE, "serve", "--socket", w.dir() + "/other.s", "--log-level", "bogus"},
       "vornctl: --log-level wants trace, debug, info, warn or error"},
  };
  for (const Usage& u : usages) {
    auto refused = run(u.argv, 30s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exit_code, 2) << refused->output;
    EXPECT_NE(refused->output.find(u.error), std::string::npos) << refused->output;
  }
  EXPECT_FALSE(std::filesystem::exists(w.dir() + "/other.s")) << "a usage error serves nothing";
  auto help = run({VORNCTL_EXE, "--help"}, 10s);
  ASSERT_TRUE(help);
  EXPECT_EQ(help->exit_code, 0);
  EXPECT_NE(help->output.find("speed-test"), std::string::npos);

  // The API server restarts on the same port (closing its connections as it stops): the
  // next call goes through again. The old server refuses handshakes from the close on: a
  // reconnect quicker than its stop would otherwise land on it and vanish with it unnoticed
  // (no packet tells the client), leaving the call to the idle timeout.
  const std::uint16_t port = w.api->port();
  w.api->refuse_handshakes(std::numeric_limits<int>::max());
  w.api->close_connections(0, "restart");
  w.api->stop();
  peers::ApiOptions same;
  same.quic.port = port;
  w.api = api_server(same);
  // The refused reconnect counts as a failure: the call waits out the service's first backoff.
  Ctl patient = ctl;
  patient.timeout = "50";
  auto after = patient({"request", "CHAT_ROOMS"});
  EXPECT_EQ(after.exit_code, 0) << after.output;

  EXPECT_EQ(served.stop(), 0) << "a clean exit on SIGTERM";
  auto gone = ctl({"ping"});
  EXPECT_EQ(gone.exit_code, 1) << gone.output;
}

TEST(Vornctl, SpeedTestOverSeveralNodes) {
  ServiceWorld w;
  std::vector<std::unique_ptr<peers::NodeServer>> nodes;
  PbMessage config;
  auto& group = (*config.mutable_client_config_response()->mutable_nodes_response()->mutable_nodes_by_country())["LO"];
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    peers::NodeOptions o;
    o.quic.cert_file = certs().good.cert_file;
    o.quic.key_file = certs().good.key_file;
    o.quic.address = address;
    nodes.push_back(std::make_unique<peers::NodeServer>(o));
    ASSERT_TRUE(nodes.back()->start());
    VpnNode* n = group.add_nodes();
    n->set_ip(address);
    n->set_name(address);
    n->mutable_hysteria()->set_port(nodes.back()->port());
  }
  VpnNode* dead = group.add_nodes();
  dead->set_ip("127.0.0.9");
  dead->mutable_hysteria()->set_port(9);
  w.api->script(CLIENT_CONFIG, peers::Answer::reply(config));
  Served served(w.socket_path(), w.dns->port());
  auto r = Ctl{w.socket_path(), w.server_host()}({"speed-test"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    EXPECT_NE(r.output.find(std::string(address) + "\t" + address + "\tsuccess,"), std::string::npos) << r.output;
  }
  EXPECT_NE(r.output.find("127.0.0.9\t\tfailed"), std::string::npos) << r.output;
}

// Without --timeout vornctl outwaits the service's own limits, so a request the service gives
// up on prints the service's error; and a --socket given is all a command needs, whatever
// state the runtime directory is in.
TEST(Vornctl, PrintsTheServicesOwnErrorAndNeedsNoRuntimeDirectoryWithSocket) {
  ServiceWorld w;
  const std::string server = w.server_host();
  w.api->stop();
  Served served(w.socket_path(), w.dns->port());
  auto down = run({VORNCTL_EXE, "--socket", w.socket_path(), "--server", server, "chat", "rooms"}, 120s);
  ASSERT_TRUE(down) << "waited for vornctl to give up on its own";
  EXPECT_EQ(down->exit_code, 1) << down->output;
  EXPECT_EQ(down->output.find("no response"), std::string::npos) << down->output;
  EXPECT_NE(down->output.find("vornctl: QUIC错误: "), std::string::npos) << down->output;

  // A runtime directory that is open to others is refused; --socket never looks at it.
  const std::string xdg = w.dir() + "/xdg";
  ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((xdg + "/vornvpn").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((xdg + "/vornvpn").c_str(), 0777), 0);
  ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  auto ping = run({VORNCTL_EXE, "--socket", w.socket_path(), "--server", server, "ping"}, 60s);
  auto without = run({VORNCTL_EXE, "--server", server, "ping"}, 60s);
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(ping && without);
  EXPECT_EQ(ping->exit_code, 0) << ping->output;
  EXPECT_EQ(without->exit_code, 2) << without->output;
  EXPECT_NE(without->output.find("open to group or others); give --socket"), std::string::npos) << without->output;
}

// `vornctl serve` that cannot listen says why on stderr, in its own words and in the
// service's log line, and exits 1 without ever saying that it serves.
TEST(Vornctl, ServeThatCannotListenSaysWhyAndExits1) {
  ServiceWorld w;
  const std::string open = w.dir() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string long_path = w.dir() + "/" + std::string(120, 'p');
  struct Case {
    const char* name;
    std::string socket;
    std::string error;
  } cases[] = {
      {"missing directory", w.dir() + "/missing/vv.s", w.dir() + "/missing: No such file or directory"},
      {"directory open to others", open + "/vv.s", open + ": open to group or others"},
      {"path longer than a socket address holds", long_path, "path too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(serve_argv(c.socket, w.dns->port()), 60s);
    ASSERT_TRUE(r) << "waited for serve to give up";
    EXPECT_EQ(r->exit_code, 1) << r->output;
    EXPECT_NE(r->output.find("vornctl: cannot serve on " + c.socket + ": " + c.error), std::string::npos) << r->output;
    EXPECT_NE(r->output.find("[local-ipc] UDS bind failed at " + c.socket + ": " + c.error), std::string::npos)
        << r->output;
    EXPECT_EQ(r->output.find("serving on"), std::string::npos) << r->output;
  }
}

// A second serve on the socket of one that is alive leaves it alone; once the first is gone
// (killed, its socket file left behind) the next one takes the path.
TEST(Vornctl, ServeRefusesALiveSocketAndTakesOneLeftBehind) {
  ServiceWorld w;
  Ctl ctl{w.socket_path(), w.server_host()};
  auto first = std::make_unique<Served>(w.socket_path(), w.dns->port());
  ASSERT_EQ(ctl({"ping"}).exit_code, 0);
  struct stat before {};
  ASSERT_EQ(::stat(w.socket_path().c_str(), &before), 0);

  auto second = run(serve_argv(w.socket_path(), w.dns->port()), 60s);
  ASSERT_TRUE(second) << "waited for the second serve to give up";
  EXPECT_EQ(second->exit_code, 1) << second->output;
  EXPECT_NE(second->output.find("vornctl: cannot serve on " + w.socket_path() + ": a server is already listening there"),
            std::string::npos)
      << second->output;
  struct stat after {};
  ASSERT_EQ(::stat(w.socket_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the socket file was replaced";
  auto still = ctl({"ping"});
  EXPECT_EQ(still.exit_code, 0) << "the first serve still answers: " << still.output;

  first->stop(SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(w.socket_path()));
  EXPECT_EQ(ctl({"ping"}).exit_code, 1) << "nobody serves the socket left behind";
  Served next(w.socket_path(), w.dns->port());
  auto served = ctl({"ping"});
  EXPECT_EQ(served.exit_code, 0) << served.output;
}

// What a directory holds: for each name its inode and what it is, with a regular file's
// content and a link's target.
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    std::string what = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode & S_IFMT);
    if (e.is_symlink()) {
      what += " -> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path());
      what += " " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out[e.path().filename().string()] = what;
  }
  return out;
}

// A Unix socket bound at `path` and listening; closing it leaves the file behind.
int listen_at(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// `vornctl serve --socket PATH` replaces only a socket nobody serves: whatever else is at PATH
// (a file of the user's, a directory, a link, a FIFO, another server's socket) stays as it
// was, and serve says why and exits 1. A file beside PATH whose name looks like one serve
// might use for itself ("~" for the first character) is never touched, and serve leaves no
// name of its own behind.
TEST(Vornctl, ServeReplacesOnlyASocketNobodyServesAndRemovesOnlyWhatItMade) {
  ServiceWorld w;
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& path)> lay;
    std::string refusal;  // empty: serve takes the path
  } cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, ""},
      {"a regular file",
       [](const std::string&, const std::string& path) { std::ofstream(path) << "my notes, kept for years\n"; },
       "a regular file is there, not a socket; it is left as it is"},
      {"an empty regular file", [](const std::string&, const std::string& path) { std::ofstream{path}; },
       "a regular file is there, not a socket; it is left as it is"},
      {"a directory", [](const std::string&, const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       "a directory is there, not a socket; it is left as it is"},
      {"a link to a file",
       [](const std::string& dir, const std::string& path) {
         std::ofstream(dir + "/target") << "linked\n";
         ASSERT_EQ(::symlink("target", path.c_str()), 0);
       },
       "a symbolic link is there, not a socket; it is left as it is"},
      {"a link to a socket nobody serves",
       [](const std::string& dir, const std::string& path) {
         ::close(listen_at(dir + "/old.s"));
         ASSERT_EQ(::symlink("old.s", path.c_str()), 0);
       },
       "a symbolic link is there, not a socket; it is left as it is"},
      {"a FIFO", [](const std::string&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "a FIFO is there, not a socket; it is left as it is"},
      {"a socket nobody serves", [](const std::string&, const std::string& path) { ::close(listen_at(path)); }, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = w.dir() + "/case" + std::to_string(n++);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/notes.txt";
    std::ofstream(dir + "/~otes.txt") << "beside\n";
    c.lay(dir, path);
    const auto before = listing(dir);
    if (!c.refusal.empty()) {
      auto r = run(serve_argv(path, w.dns->port()), 60s);
      ASSERT_TRUE(r) << "waited for serve to give up";
      EXPECT_EQ(r->exit_code, 1) << r->output;
      EXPECT_NE(r->output.find("vornctl: cannot serve on " + path + ": " + c.refusal), std::string::npos) << r->output;
      EXPECT_EQ(r->output.find("serving on"), std::string::npos) << r->output;
      EXPECT_EQ(listing(dir), before) << "serve changed the directory";
      continue;
    }
    {
      Served served(path, w.dns->port());
      auto serving = listing(dir);
      ASSERT_EQ(serving.count("notes.txt"), 1u);
      EXPECT_NE(serving["notes.txt"], before.count("notes.txt") ? before.at("notes.txt") : "") << "not a new socket";
      serving.erase("notes.txt");
      auto others = before;
      others.erase("notes.txt");
      EXPECT_EQ(serving, others) << "serve touched a file beside its socket or left a name of its own";
      const Ctl ctl{path, w.server_host()};
      auto ping = ctl({"ping"});
      EXPECT_EQ(ping.exit_code, 0) << ping.output;
      EXPECT_EQ(served.stop(), 0);
    }
    auto after = listing(dir);
    after.erase("notes.txt");
    auto others = before;
    others.erase("notes.txt");
    EXPECT_EQ(after, others);
  }

  // Another server's socket: left to it, which still gets its connections.
  const std::string dir = w.dir() + "/live";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string path = dir + "/notes.txt";
  std::ofstream(dir + "/~otes.txt") << "beside\n";
  const int other = listen_at(path);
  const auto before = listing(dir);
  auto r = run(serve_argv(path, w.dns->port()), 60s);
  ASSERT_TRUE(r) << "waited for serve to give up";
  EXPECT_EQ(r->exit_code, 1) << r->output;
  EXPECT_NE(r->output.find("vornctl: cannot serve on " + path + ": a server is already listening there"),
            std::string::npos)
      << r->output;
  EXPECT_EQ(listing(dir), before);
  EXPECT_TRUE(peers::unix_socket_listening(path));
  ::close(other);
}

// `vornctl serve` with what it writes on stderr to be read line by line.
std::unique_ptr<peers::testing::Subprocess> serve_with_log(const ServiceWorld& w) {
  std::string command;
  for (const std::string& a : serve_argv(w.socket_path(), w.dns->port())) command += "'" + a + "' ";
  return peers::testing::Subprocess::start({"/bin/sh", "-c", "exec " + command + "2>&1"});
}

// Reads `served`'s lines into `lines` until one holds `part`; false when its output ended or a
// minute passed without a line.
bool wait_for_line(peers::testing::Subprocess& served, const std::string& part, std::vector<std::string>& lines) {
  for (;;) {
    auto line = served.read_line(60s);
    if (!line) return false;
    lines.push_back(*line);
    if (line->find(part) != std::string::npos) return true;
  }
}

// The service's log reaches serve's stderr from its start, before any LOCAL_START: its start
// line, and what it makes of a client whose first frame is over the limit.
TEST(Vornctl, ServesLogReachesStderrFromItsStart) {
  ServiceWorld w;
  auto served = serve_with_log(w);
  ASSERT_TRUE(served);
  std::vector<std::string> lines;
  auto wait_line = [&](const std::string& part) { return wait_for_line(*served, part, lines); };
  ASSERT_TRUE(wait_line("[ffi] vorn_api_start called, launching local IPC server at " + w.socket_path()))
      << testing::PrintToString(lines);
  ASSERT_TRUE(wait_line("vornctl: serving on " + w.socket_path())) << testing::PrintToString(lines);
  auto ui = IpcClient::connect(w.socket_path());
  ASSERT_TRUE(ui) << ui.error();
  const std::uint8_t oversized[] = {0x01, 0x00, 0x00, 0x01};  // 16,777,217
  ASSERT_TRUE(ui->send_raw(oversized));
  EXPECT_TRUE(wait_line("[local-ipc] failed to read init message: [local-ipc] message too large: 16777217 bytes"))
      << "waited for the service's warning: " << testing::PrintToString(lines);
}

// A connection to the socket at `path`; nothing when it cannot be made (errno says why).
UniqueFd connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// A connection to `path` that writes `frames` (each a whole frame, header and body) and
// returns once the service has closed it, or says what it waited for.
::testing::AssertionResult closed_after(const std::string& path, const std::vector<std::string>& frames) {
  UniqueFd fd = connect_to(path);
  if (!fd) return ::testing::AssertionFailure() << "connect: " << std::strerror(errno);
  for (const std::string& frame : frames) {
    if (::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      return ::testing::AssertionFailure() << "send: " << std::strerror(errno);
    }
  }
  const timeval limit{60, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return ::testing::AssertionSuccess();
    if (n < 0) return ::testing::AssertionFailure() << "waited for the service to close the connection";
  }
}

// `m` as a frame. A text that is not UTF-8 is written as it is (protobuf only complains).
std::string frame_of(const PbMessage& m) {
  const std::string body = m.SerializeAsString();
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (24 - 8 * i)) & 0xFF);
  return frame + body;
}

// What the service writes goes through its logger, always as text: a client's bytes that are
// not UTF-8 (in a request id, deep in a payload, in a frame it would refuse) end its
// connection as a frame that cannot be parsed does, with no line of protobuf's own and no raw
// byte; and clients that connect again and again with a bad first frame write a bounded
// number of lines, however many they are.
TEST(Vornctl, ServesLogStaysTextAndWithinItsBoundsWhateverClientsSend) {
  ServiceWorld w;
  auto served = serve_with_log(w);
  ASSERT_TRUE(served);
  std::vector<std::string> lines;
  auto wait_line = [&](const std::string& part) { return wait_for_line(*served, part, lines); };
  ASSERT_TRUE(wait_line("vornctl: serving on " + w.socket_path())) << testing::PrintToString(lines);
  const std::string not_utf8 = "id-\xff\xfe\xc0\xaf";
  PbMessage start;
  start.set_type(LOCAL_START);
  start.set_request_id("start");
  *start.mutable_local_start_request() = w.start_request();
  start.mutable_local_start_request()->set_log_level("info");

  PbMessage refused_id;  // refused for what it carries, with an id that could not be written back
  refused_id.set_type(LOCAL_PING);
  refused_id.set_request_id(not_utf8);
  refused_id.mutable_chat_rooms_request();
  PbMessage deep;  // a message whose text is not UTF-8
  deep.set_type(CHAT_SEND_MESSAGE);
  deep.set_request_id("m-1");
  deep.mutable_chat_send_message_request()->set_content("hello \xff");
  PbMessage listed;  // too many list elements, the id after them
  listed.set_type(USER_STATISTICS);
  for (int i = 0; i < 1100; ++i) listed.mutable_user_statistics_request()->add_node_speeds();
  PbMessage id_last;
  id_last.set_request_id(not_utf8);
  struct Case {
    const char* what;
    std::string frame;
  } cases[] = {
      {"a refused frame whose id is not UTF-8", frame_of(refused_id)},
      {"a text deep in the payload", frame_of(deep)},
      {"an id behind more list elements than allowed", [&] {
         const std::string body = listed.SerializeAsString() + id_last.SerializeAsString();
         std::string frame(4, '\0');
         for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (24 - 8 * i)) & 0xFF);
         return frame + body;
       }()},
  };
  const auto began = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each frame twice: the connection ends at the first, the second is never looked at.
    EXPECT_TRUE(closed_after(w.socket_path(), {frame_of(start), c.frame, c.frame}));
  }

  // Bad first frames, from many connections one after another.
  PbMessage ping;
  ping.set_type(LOCAL_PING);
  ping.set_request_id("p");
  PbMessage bad_start = start;
  bad_start.set_request_id(not_utf8);
  constexpr int kBad = 150;
  for (int i = 0; i < kBad; ++i) {
    ASSERT_TRUE(closed_after(w.socket_path(), {frame_of(i % 2 == 0 ? ping : bad_start)})) << "connection " << i;
  }
  // A line that is not about connections marks the end of what they wrote.
  const Ctl ctl{w.socket_path(), w.server_host()};
  EXPECT_EQ(ctl({"network-change"}).exit_code, 0);
  ASSERT_TRUE(wait_line("[vorn-api] 网络切换")) << testing::PrintToString(lines);

  std::size_t about_connections = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("libprotobuf"), std::string::npos) << line;
    EXPECT_TRUE(is_valid_utf8(line)) << line;
    about_connections += line.find("[local-ipc] expected LOCAL_START") != std::string::npos ||
                         line.find("[local-ipc] failed to read init message") != std::string::npos ||
                         line.find("[local-ipc] connection closed") != std::string::npos;
  }
  // The quota is of a window: a loaded machine may have taken more than one for all this.
  const IpcSettings defaults;
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const auto windows = static_cast<std::size_t>(elapsed / defaults.failure_window) + 1;
  EXPECT_GT(about_connections, 0u);
  EXPECT_LE(about_connections, windows * defaults.failure_lines) << testing::PrintToString(lines);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.find("connection closed: field vorn.PbMessage.request_id (2) is not UTF-8") !=
                                  std::string::npos;
                         }),
            lines.end())
      << testing::PrintToString(lines);
}

// `m` as one frame on `fd`.
bool send_message(int fd, const PbMessage& m) {
  const std::string frame = frame_of(m);
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// A connection to `path` that has done its LOCAL_START and read the reply; nothing on failure.
UniqueFd started_raw(const std::string& path, const LocalStartRequest& request) {
  UniqueFd fd = connect_to(path);
  if (!fd) return fd;
  PbMessage start;
  start.set_type(LOCAL_START);
  start.set_request_id("start");
  *start.mutable_local_start_request() = request;
  if (!send_message(fd.get(), start)) return UniqueFd();
  const timeval limit{60, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::uint8_t header[4];
  if (::recv(fd.get(), header, 4, MSG_WAITALL) != 4) return UniqueFd();
  const std::size_t size = (std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
  std::string body(size, '\0');
  if (size > 0 && ::recv(fd.get(), body.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) return UniqueFd();
  return fd;
}

PbMessage typed(int type, const std::string& id) {
  PbMessage m;
  m.set_type(static_cast<MessageType>(type));
  m.set_request_id(id);
  return m;
}

// A client that reads its download steadily, 16 KiB a second, keeps its turn while another
// connection's request waits for one: it takes bytes all along, although the socket's own
// queue lets go of what it has taken only in whole chunks, and gets the whole answer within
// the writer's limit.
TEST(Vornctl, AClientThatReadsItsDownloadSlowlyKeepsItsTurnWhileOthersWait) {
  ServiceWorld w;
  constexpr std::size_t kAnswer = 256 << 10;
  PbMessage media;
  media.mutable_chat_media_download_response()->set_file_data(std::string(kAnswer, 'm'));
  w.api->script(CHAT_MEDIA_DOWNLOAD, peers::Answer::reply(media));
  constexpr int kSilent = 999;  // forwarded in its turn; the server never answers it
  w.api->script(kSilent, peers::Answer::of(peers::Answer::Kind::kNone));
  Served served(w.socket_path(), w.dns->port());

  UniqueFd slow = started_raw(w.socket_path(), w.start_request("SLOW"));
  ASSERT_TRUE(slow);
  ASSERT_TRUE(send_message(slow.get(), typed(CHAT_MEDIA_DOWNLOAD, "slow")));
  ASSERT_TRUE(wait_until([&] { return w.requests_of(CHAT_MEDIA_DOWNLOAD).size() == 1; }, 60s))
      << "waited for the slow client's download to have its turn";
  // The other turns of the process are held by requests the server never answers, and one
  // more request of another connection waits for a turn from then on.
  const IpcSettings defaults;
  std::vector<UniqueFd> busy;
  for (std::size_t sent = 0; sent < defaults.total_forwards;) {
    busy.push_back(started_raw(w.socket_path(), w.start_request("BUSY")));
    ASSERT_TRUE(busy.back());
    for (std::size_t i = 0; i < defaults.connection_forwards && sent < defaults.total_forwards; ++i, ++sent) {
      ASSERT_TRUE(send_message(busy.back().get(), typed(kSilent, "b-" + std::to_string(sent))));
    }
  }
  ASSERT_TRUE(wait_until([&] { return w.requests_of(kSilent).size() == defaults.total_forwards - 1; }, 60s))
      << "waited for the other turns to be taken";

  // 2 KiB every 1/8 s, until the frame is in, the service closes the connection, or the
  // answer could not have been whole within the writer's limit even at that pace.
  std::string got;
  bool closed = false;
  const auto began = std::chrono::steady_clock::now();
  const auto limit = defaults.write_stall + std::chrono::seconds(kAnswer / defaults.write_rate_floor + 1) + 60s;
  std::size_t want = 4;
  while (got.size() < want && std::chrono::steady_clock::now() - began < limit) {
    char chunk[2048];
    const ssize_t n = ::recv(slow.get(), chunk, std::min(sizeof chunk, want - got.size()), 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(chunk, static_cast<std::size_t>(n));
    if (got.size() == 4 && want == 4) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(got.data());
      want += (std::size_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    }
    std::this_thread::sleep_for(125ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_FALSE(closed) << "the service closed the connection after " << got.size() << " bytes, " << took.count()
                       << " ms";
  ASSERT_EQ(got.size(), want) << "waited for the whole answer";
  PbMessage answer;
  ASSERT_TRUE(answer.ParseFromArray(got.data() + 4, static_cast<int>(got.size() - 4)));
  EXPECT_EQ(answer.request_id(), "slow");
  EXPECT_EQ(answer.chat_media_download_response().file_data().size(), kAnswer);
}

// Clients that ask for downloads and never read them, and have been written nothing since
// their LOCAL_START reply, do not go ahead of a UI that has read what it was written: once the
// clients holding the process's turns lose them, the UI's download is the next one sent.
TEST(Vornctl, ClientsWrittenNothingYetDoNotGoAheadOfAUiThatReads) {
  ServiceWorld w;
  // No configuration ever comes, so that nothing is pushed to anyone.
  w.api->script(CLIENT_CONFIG, peers::Answer::of(peers::Answer::Kind::kNone));
  PbMessage media;
  media.mutable_chat_media_download_response()->set_file_data(std::string(1 << 20, 'm'));
  w.api->script(CHAT_MEDIA_DOWNLOAD, peers::Answer::reply(media));
  Served served(w.socket_path(), w.dns->port());
  const IpcSettings defaults;
  constexpr int kStuck = 24;
  std::vector<UniqueFd> stuck;
  for (int i = 0; i < kStuck; ++i) {
    stuck.push_back(started_raw(w.socket_path(), w.start_request("STUCK")));
    ASSERT_TRUE(stuck.back());
    for (std::size_t d = 0; d < defaults.connection_forwards; ++d) {
      ASSERT_TRUE(send_message(stuck.back().get(), typed(CHAT_MEDIA_DOWNLOAD, "s-" + std::to_string(i))));
    }
  }
  ASSERT_TRUE(wait_until([&] { return w.requests_of(CHAT_MEDIA_DOWNLOAD).size() >= defaults.total_forwards; }, 60s))
      << "waited for the stuck clients to take the process's turns";
  auto ui = IpcClient::connect(w.socket_path());
  ASSERT_TRUE(ui) << ui.error();
  ASSERT_TRUE(ui->start(w.start_request("UI"), 60s));
  ASSERT_TRUE(ui->request(typed(LOCAL_PING, "ping"), 60s));
  auto mine = ui->request(typed(CHAT_MEDIA_DOWNLOAD, "ui"), 120s);
  ASSERT_TRUE(mine) << "waited for the UI's download: " << mine.error();
  EXPECT_EQ(mine->chat_media_download_response().file_data().size(), std::size_t{1} << 20);
  const auto sent = w.requests_of(CHAT_MEDIA_DOWNLOAD);
  std::size_t place = 0;
  while (place < sent.size() && sent[place].message.request_id() != "ui") ++place;
  ASSERT_LT(place, sent.size());
  // The turns the stuck clients held when the UI asked, and at most as many again that came
  // back before its request was read.
  EXPECT_LE(place, 2 * defaults.total_forwards) << "sent after " << place << " of the stuck clients' downloads";
}

}  // namespace
}  // namespace vorn::api
