// vornvpn as a user starts it: a process on the offscreen platform with its own runtime
// directory, watched through its log on stderr.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorn/channels/testing/scratch_dir.h"
#include "vorn/network_extension/testing/provider_record.h"
#include "vorn/testing/bounded_wait.h"

extern char** environ;

namespace vorn::host {
namespace {

using namespace std::chrono_literals;
using channels::testing::ScratchDir;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path make_app_dir(const ScratchDir& dir);

struct LaunchOptions {
  std::string platform = "offscreen";
  // Empty: vornvpn beside the stand-in UI library, in the test's own application directory.
  // The real UI would start the service's link and the update lookup, whose names only a
  // namespace's resolver may answer in a test.
  std::string binary;
  std::vector<std::string> environment;  // NAME=VALUE entries added to the usual ones
};

// vornvpn with every per-user directory in the test's scratch directory.
class Launch {
 public:
  Launch(const ScratchDir& dir, const std::string& name, const LaunchOptions& options = {})
      : log_(dir.path() / (name + ".log")) {
    const char* ours[] = {"XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=",
                          "QT_QPA_PLATFORM="};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (std::any_of(std::begin(ours), std::end(ours), [&](const char* v) { return entry.rfind(v, 0) == 0; })) continue;
      env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + dir.path().string());
    env.push_back("XDG_CONFIG_HOME=" + (dir.path() / "config").string());
    env.push_back("XDG_DATA_HOME=" + (dir.path() / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (dir.path() / "cache").string());
    env.push_back("QT_QPA_PLATFORM=" + options.platform);
    env.push_back("VORN_LOG_STDERR=1");
    env.insert(env.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string binary = options.binary.empty() ? (make_app_dir(dir) / "vornvpn").string() : options.binary;
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Launch() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string log() const { return read_file(log_); }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = vorn::bounded_wait::kPassingPathLimit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The exit status, or -1 while it still runs after `limit`.
  int wait_exit(std::chrono::milliseconds limit = vorn::bounded_wait::kPassingPathLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  void kill_hard() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
  }
  void signal(int sig) const { kill(pid_, sig); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

constexpr const char* kStarted = "loaded UI library";
constexpr const char* kCameForward = "another launch asked this instance to come forward";

TEST(VornvpnProcess, ASecondLaunchRaisesTheFirstAndExitsBeforeItStartsAnything) {
  ScratchDir dir;
  Launch first(dir, "first");
  ASSERT_TRUE(first.wait_for_log(kStarted)) << first.log();
  EXPECT_NE(first.log().find("updater started"), std::string::npos);

  Launch second(dir, "second");
  EXPECT_EQ(second.wait_exit(), 0) << second.log();
  EXPECT_TRUE(first.wait_for_log(kCameForward)) << first.log();
  const std::string log = second.log();
  EXPECT_NE(log.find("another instance is running"), std::string::npos) << log;
  EXPECT_EQ(log.find("updater started"), std::string::npos) << log;
  EXPECT_EQ(log.find(kStarted), std::string::npos) << log;
  EXPECT_EQ(log.find("main window"), std::string::npos) << log;
}

TEST(VornvpnProcess, SimultaneousLaunchesLeaveOne) {
  ScratchDir dir;
  std::vector<std::unique_ptr<Launch>> launches;
  for (int i = 0; i < 5; ++i) {
    launches.push_back(std::make_unique<Launch>(dir, "launch" + std::to_string(i)));
  }
  std::vector<int> statuses(launches.size(), -1);
  const auto deadline = std::chrono::steady_clock::now() + vorn::bounded_wait::kPassingPathLimit;
  auto exited = [&] { return std::count_if(statuses.begin(), statuses.end(), [](int s) { return s != -1; }); };
  while (exited() < 4 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < launches.size(); ++i) {
      if (statuses[i] == -1) statuses[i] = launches[i]->wait_exit(0ms);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(exited(), 4);
  for (std::size_t i = 0; i < launches.size(); ++i) {
    if (statuses[i] == -1) {
      EXPECT_TRUE(launches[i]->wait_for_log(kStarted)) << launches[i]->log();
    } else {
      EXPECT_EQ(statuses[i], 0) << launches[i]->log();
    }
  }
}

TEST(VornvpnProcess, ALaunchAfterTheFirstWasKilledRuns) {
  ScratchDir dir;
  {
    Launch first(dir, "first");
    ASSERT_TRUE(first.wait_for_log(kStarted)) << first.log();
    first.kill_hard();
  }
  Launch next(dir, "next");
  EXPECT_TRUE(next.wait_for_log(kStarted)) << next.log();
  EXPECT_EQ(next.wait_exit(100ms), -1);
}

TEST(VornvpnProcess, TheWindowIsCentredAndKeptOnTheScreen) {
  struct Case {
    int width, height;
    const char* expected;
  };
  const Case cases[] = {
      {1280, 900, "main window at 445,70 size 390x760"},
      {1024, 700, "main window at 317,0 size 390x760"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const auto config = dir.path() / "screens.json";
    std::ofstream(config) << R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": )" << c.width
                          << R"(, "height": )" << c.height
                          << R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    LaunchOptions options;
    options.platform = "offscreen:configfile=" + config.string();
    Launch launch(dir, "launch", options);
    EXPECT_TRUE(launch.wait_for_log(c.expected)) << launch.log();
  }
}

void place(const std::filesystem::path& from, const std::filesystem::path& app, const char* name);

// Start-ups that cannot go on before the UI runs leave a window saying why (here in the
// host's English: the stand-in UI library has no notice of its own, or there is none), not a
// line on standard error alone; the process ends with status 1 once it is closed.
TEST(VornvpnProcess, AStartThatCannotGoOnShowsWhyInAWindowUntilItIsClosed) {
  struct Case {
    const char* name;
    void (*arrange)(const ScratchDir&);
    bool ui_library;  // the stand-in beside vornvpn
    const char* logged;
  };
  const Case cases[] = {
      {"no UI library", [](const ScratchDir&) {}, false, "cannot load "},
      {"a file in the place of the runtime folder",
       [](const ScratchDir& dir) { std::ofstream(dir.path() / "vornvpn") << "x"; }, true,
       "no usable runtime directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.arrange(dir);
    const auto app = dir.path() / "bare";
    std::filesystem::create_directory(app);
    place(VORNVPN_BINARY, app, "vornvpn");
    if (c.ui_library) place(VORN_HOST_TEST_UI, app, "libvornvpn_app.so");
    LaunchOptions options;
    options.binary = (app / "vornvpn").string();
    Launch launch(dir, "launch", options);
    ASSERT_TRUE(launch.wait_for_log("the start-up's failure is shown in English")) << launch.log();
    EXPECT_NE(launch.log().find(c.logged), std::string::npos) << launch.log();
    EXPECT_NE(launch.log().find("main window at"), std::string::npos) << launch.log();
    EXPECT_EQ(launch.wait_exit(200ms), -1) << "the window stays";
    launch.signal(SIGTERM);
    EXPECT_EQ(launch.wait_exit(), 1) << launch.log();
  }
}

// Puts `from` into the application directory under `name`: a hard link where it can be, so
// that vornvpn finds its own directory here (it resolves /proc/self/exe), else a copy.
void place(const std::filesystem::path& from, const std::filesystem::path& app, const char* name) {
  std::error_code linked;
  std::filesystem::create_hard_link(from, app / name, linked);
  if (linked) std::filesystem::copy_file(from, app / name);
}

std::string proc_text(pid_t pid, const char* what) {
  std::string text = read_file(std::filesystem::path("/proc") / std::to_string(pid) / what);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The number after `prefix` in the first log line holding it; -1 without one.
long number_after(const std::string& log, const std::string& prefix) {
  const auto at = log.find(prefix);
  return at == std::string::npos ? -1 : std::strtol(log.c_str() + at + prefix.size(), nullptr, 10);
}

// An application directory of the test's own: vornvpn with the stand-in UI library beside
// it (the test adds the packet tunnel). Made once per scratch directory.
std::filesystem::path make_app_dir(const ScratchDir& dir) {
  const auto app = dir.path() / "app";
  if (std::filesystem::exists(app / "libvornvpn_app.so")) return app;
  std::filesystem::create_directory(app);
  place(VORNVPN_BINARY, app, "vornvpn");
  place(VORN_HOST_TEST_UI, app, "libvornvpn_app.so");
  return app;
}

TEST(VornvpnProcess, ATunnelStartedFromTheUiIsStoppedAndWaitedForWhenTheHostQuits) {
  ScratchDir dir;
  const auto app = make_app_dir(dir);
  place(VORN_TEST_PROVIDER, app, "vornvpn-tunnel");
  const auto api_socket = dir.path() / "api.sock";
  const auto config = dir.path() / "vpn-config.json";
  std::ofstream(config) << R"({"server_ip": "10.0.0.1", "auth": "node-secret"})";
  Launch host(dir, "host",
              {.platform = "offscreen",
               .binary = (app / "vornvpn").string(),
               .environment = {"VORN_TEST_UI_VPN_CONFIG=" + config.string(),
                               "VORN_TEST_UI_API_SOCKET=" + api_socket.string()}});
  ASSERT_TRUE(host.wait_for_log("test ui: onVpnStateChanged state=Connected")) << host.log();

  // The UI library found the service's entry in the executable, and the service listens.
  EXPECT_NE(host.log().find("test ui: found vorn_api_start"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_socket(api_socket));

  // The provider came from the application's directory, and its options went over the
  // control socket: the auth text is on neither its command line nor in its environment.
  const long provider = number_after(host.log(), "tunnel provider started, pid ");
  ASSERT_GT(provider, 0) << host.log();
  const std::string cmdline = proc_text(static_cast<pid_t>(provider), "cmdline");
  EXPECT_EQ(cmdline.rfind((app / "vornvpn-tunnel").string(), 0), 0u) << cmdline;
  EXPECT_EQ(cmdline.find("node-secret"), std::string::npos) << cmdline;
  EXPECT_EQ(proc_text(static_cast<pid_t>(provider), "environ").find("node-secret"), std::string::npos);

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0) << host.log();
  const std::string log = host.log();
  const auto asked = log.find("asked to quit");
  const auto stopping = log.find("stopping the tunnel before quitting");
  const auto ended = log.find("tunnel disconnected");
  const auto quit = log.rfind("App <default> quit");
  ASSERT_NE(asked, std::string::npos) << log;
  EXPECT_LT(asked, stopping) << log;
  EXPECT_LT(stopping, ended) << log;
  EXPECT_NE(quit, std::string::npos) << log;
  EXPECT_LT(ended, quit) << log;
  // The provider was the host's child and has been reaped: it is gone.
  EXPECT_NE(kill(static_cast<pid_t>(provider), 0), 0);
  EXPECT_EQ(log.find("node-secret"), std::string::npos) << log;
}

TEST(VornvpnProcess, TheSwitchesReachTheProviderAndAKilledHostTakesTheProviderDownWithItsSettings) {
  ScratchDir dir;
  const auto app = make_app_dir(dir);
  // The scripted provider behind a script that has it write down what happens to it.
  const ne::testing::ProviderRecord record(dir.path() / "provider-record.txt");
  std::ofstream(app / "vornvpn-tunnel") << "#!/bin/sh\nexec '" << VORN_TEST_PROVIDER << "' --record '"
                                        << record.path().string() << "' \"$@\"\n";
  std::filesystem::permissions(app / "vornvpn-tunnel", std::filesystem::perms::owner_all);
  const auto config = dir.path() / "vpn-config.json";
  std::ofstream(config) << R"({"server_ip": "10.0.0.1", "auth": "node-secret", "fastest_mode": false})";
  Launch host(dir, "host",
              {.platform = "offscreen",
               .binary = (app / "vornvpn").string(),
               .environment = {"VORN_TEST_UI_VPN_CONFIG=" + config.string(), "VORN_TEST_UI_SWITCHES=1"}});
  ASSERT_TRUE(host.wait_for_log("test ui: onVpnStateChanged state=Connected")) << host.log();
  EXPECT_TRUE(record.wait_for("message setFastestMode:true")) << read_file(record.path());
  EXPECT_TRUE(record.wait_for("message setClusterEnabled:false")) << read_file(record.path());

  host.kill_hard();
  // Its control connection closed, the provider stops and undoes its settings by itself.
  EXPECT_TRUE(record.wait_for("exit 0")) << read_file(record.path());
  EXPECT_TRUE(record.has("stop host gone"));
  EXPECT_TRUE(record.has("undo"));
}

// The text symbols a binary defines for others to bind (`nm -D --defined-only`, type T).
std::vector<std::string> exported_functions(const char* binary) {
  std::vector<std::string> names;
  const std::string command = std::string("nm -D --defined-only ") + binary;
  FILE* nm = popen(command.c_str(), "r");
  EXPECT_NE(nm, nullptr);
  if (nm == nullptr) return names;
  char line[4096];
  while (fgets(line, sizeof line, nm) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name && type == "T") names.push_back(name);
  }
  EXPECT_EQ(pclose(nm), 0) << command;
  return names;
}

TEST(VornvpnProcess, OnlyTheExecutableExportsTheServiceEntry) {
  EXPECT_EQ(exported_functions(VORNVPN_BINARY), std::vector<std::string>{"vorn_api_start"});
  // The UI library finds the entry in the executable by name; a copy of its own would be
  // another service.
  const auto library = exported_functions(VORNVPN_APP_LIBRARY);
  EXPECT_NE(std::find(library.begin(), library.end(), "vornvpn_app_entry"), library.end());
  EXPECT_EQ(std::find(library.begin(), library.end(), "vorn_api_start"), library.end());
}

}  // namespace
}  // namespace vorn::host
