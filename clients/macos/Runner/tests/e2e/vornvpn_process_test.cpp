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
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorn/channels/testing/scratch_dir.h"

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

class Launch {
 public:
  Launch(const ScratchDir& dir, const std::string& name, const std::string& platform = "offscreen")
      : log_(dir.path() / (name + ".log")) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + dir.path().string());
    env.push_back("QT_QPA_PLATFORM=" + platform);
    env.push_back("VORN_LOG_STDERR=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(VORNVPN_BINARY), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, VORNVPN_BINARY, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Launch() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string log() const { return read_file(log_); }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The exit status, or -1 while it still runs after `limit`.
  int wait_exit(std::chrono::milliseconds limit = 20s) {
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
  const auto deadline = std::chrono::steady_clock::now() + 30s;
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
    Launch launch(dir, "launch", "offscreen:configfile=" + config.string());
    EXPECT_TRUE(launch.wait_for_log(c.expected)) << launch.log();
  }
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
