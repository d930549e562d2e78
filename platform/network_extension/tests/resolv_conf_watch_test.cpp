// Our resolv.conf against the programs that rewrite it while the tunnel is up, on scratch files
// in a directory of the test's own.
#include "resolv_conf_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "resolv_conf.h"
#include "vorn/file_io.h"
#include "vorn/oslog/oslog.h"

namespace vorn::ne {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<IpAddress> kServers = {*IpAddress::parse("10.72.0.53")};
const std::string kOriginal = "# the first network's\nnameserver 10.0.0.53\n";

class ResolvConfWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn-resolv-watch-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "resolv.conf";
    backup_ = dir_ / "resolv.conf.backup";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // As the applier leaves it: the original in the backup, ours in place.
  void apply() {
    ASSERT_TRUE(write_file_atomic(path_, kOriginal, 0644));
    ASSERT_TRUE(backup_resolv_conf(path_, backup_));
    ASSERT_TRUE(write_resolv_conf(path_, kServers));
  }
  std::string read(const fs::path& p) const { return read_file(p).value_or("<missing>"); }
  bool ours() const { return !fs::is_symlink(path_) && read(path_) == resolv_conf_text(kServers); }

  // Handles the watch's events until ours is back; false when it is not within the limit.
  bool until_ours_again(ResolvConfWatch& watch, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ours()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      std::vector<pollfd> fds;
      for (int fd : watch.fds()) fds.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) > 0) {
        auto r = watch.handle_events();
        EXPECT_TRUE(r) << r.error();
      }
    }
    return true;
  }

  fs::path dir_, path_, backup_;
};

void write_in_place(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void rename_over(const fs::path& path, const std::string& text) {
  const fs::path temp = path.parent_path() / ("resolv.conf.dhclient-" + std::to_string(::gettid()));
  ASSERT_TRUE(write_file_atomic(temp, text, 0644));
  fs::rename(temp, path);
}

// A text for a regular file; for a symlink the name of a file it points to (made first).
void relink(const fs::path& path, const std::string& target) {
  ASSERT_TRUE(write_file_atomic(path.parent_path() / target, "nameserver 127.0.0.53\n", 0644));
  const fs::path temp = path.parent_path() / "resolv.conf.nm-new";
  fs::create_symlink(target, temp);
  fs::rename(temp, path);
}

TEST_F(ResolvConfWatchTest, ARewriteIsUndoneOnceAndTheNewestForeignFileReturnsOnRestore) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const std::string&)> rewrite;
    bool symlink;
  } cases[] = {
      {"written in place", write_in_place, false},
      {"renamed over", rename_over, false},
      {"replaced by a symlink", relink, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    oslog::CaptureSink log;
    apply();
    auto watch = ResolvConfWatch::start(path_, backup_, kServers);
    ASSERT_TRUE(watch) << watch.error();

    const std::string first = c.symlink ? "nm-first" : "# roamed\nnameserver 192.168.1.1\n";
    const std::string second = c.symlink ? "nm-second" : "# roamed again\nnameserver 172.16.0.1\n";
    c.rewrite(path_, first);
    ASSERT_TRUE(until_ours_again(**watch)) << "waited for our resolv.conf to be back after the first rewrite";
    c.rewrite(path_, second);
    ASSERT_TRUE(until_ours_again(**watch)) << "waited for our resolv.conf to be back after the second rewrite";
    // The second came before ours had settled: the same fight, told once.
    std::size_t lines = 0;
    for (const auto& t : log.texts()) lines += t.find("was rewritten by another program") != std::string::npos;
    EXPECT_EQ(lines, 1u) << ::testing::PrintToString(log.texts());

    watch->reset();
    ASSERT_TRUE(restore_resolv_conf(path_, backup_));
    if (c.symlink) {
      ASSERT_TRUE(fs::is_symlink(path_));
      EXPECT_EQ(fs::read_symlink(path_), second);
    } else {
      EXPECT_EQ(read(path_), second);
    }
    EXPECT_FALSE(fs::exists(backup_));
    TearDown();
  }
}

TEST_F(ResolvConfWatchTest, ARewriteBeforeTheWatchStartsIsUndoneAtOnce) {
  oslog::CaptureSink log;
  apply();
  const std::string between = "# roamed before the watch\nnameserver 192.168.1.1\n";
  rename_over(path_, between);
  auto watch = ResolvConfWatch::start(path_, backup_, kServers);
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_TRUE(ours());
  EXPECT_TRUE(log.contains("was rewritten by another program"));
  watch->reset();
  ASSERT_TRUE(restore_resolv_conf(path_, backup_));
  EXPECT_EQ(read(path_), between);
}

TEST_F(ResolvConfWatchTest, OurOwnWritesAreNoRewrite) {
  oslog::CaptureSink log;
  apply();
  auto watch = ResolvConfWatch::start(path_, backup_, kServers);
  ASSERT_TRUE(watch) << watch.error();
  // Ours written again, by rename and in place: events come, nothing is taken as foreign.
  ASSERT_TRUE(write_resolv_conf(path_, kServers));
  write_in_place(path_, resolv_conf_text(kServers));
  pollfd p{(*watch)->fds()[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "waited for the events of our own writes";
  ASSERT_TRUE((*watch)->handle_events());
  EXPECT_FALSE(log.contains("was rewritten by another program"));
  watch->reset();
  ASSERT_TRUE(restore_resolv_conf(path_, backup_));
  EXPECT_EQ(read(path_), kOriginal);
}

// The applier opens the watch while it prepares, before anything is written, and arms it after
// its write.
TEST_F(ResolvConfWatchTest, AWatchOpenedBeforeOurWriteJudgesNothingUntilItFollows) {
  oslog::CaptureSink log;
  ASSERT_TRUE(write_file_atomic(path_, kOriginal, 0644));
  auto watch = ResolvConfWatch::open(path_);
  ASSERT_TRUE(watch) << watch.error();
  auto events_handled = [&] {
    pollfd p{(*watch)->fds()[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "waited for the events of a write";
    auto r = (*watch)->handle_events();
    ASSERT_TRUE(r) << r.error();
  };
  write_in_place(path_, kOriginal);
  events_handled();
  EXPECT_EQ(read(path_), kOriginal) << "an unarmed watch changed the file";

  ASSERT_TRUE(backup_resolv_conf(path_, backup_));
  ASSERT_TRUE(write_resolv_conf(path_, kServers));
  ASSERT_TRUE((*watch)->follow(backup_, kServers));
  events_handled();
  EXPECT_TRUE(ours());
  EXPECT_FALSE(log.contains("was rewritten by another program"));

  const std::string roamed = "# roamed\nnameserver 192.168.1.1\n";
  rename_over(path_, roamed);
  ASSERT_TRUE(until_ours_again(**watch)) << "waited for our resolv.conf to be back after a rewrite";
  EXPECT_TRUE(log.contains("was rewritten by another program"));
  watch->reset();
  ASSERT_TRUE(restore_resolv_conf(path_, backup_));
  EXPECT_EQ(read(path_), roamed);
}

TEST_F(ResolvConfWatchTest, AFileThatIsNoLongerOursAtRestoreIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> rewrite;
    std::function<void(const fs::path&)> check;
  } cases[] = {
      {"a file", [](const fs::path& p) { rename_over(p, "nameserver 192.168.1.1\n"); },
       [](const fs::path& p) { EXPECT_EQ(read_file(p).value_or(""), "nameserver 192.168.1.1\n"); }},
      {"a symlink", [](const fs::path& p) { relink(p, "nm"); },
       [](const fs::path& p) { EXPECT_EQ(fs::read_symlink(p), "nm"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    apply();
    // Nothing watched it (the provider was killed): the rewrite is the machine's newest word.
    c.rewrite(path_);
    ASSERT_TRUE(restore_resolv_conf(path_, backup_));
    c.check(path_);
    EXPECT_FALSE(fs::exists(backup_));
    TearDown();
  }
}

TEST(ReassertBackoff, AFightIsAnsweredAtOnceThenEverMoreSlowlyUntilOursHasStoodForTheCalm) {
  using Clock = ReassertBackoff::Clock;
  ReassertBackoff backoff(ResolvConfWatchSettings{.first_backoff = 250ms, .max_backoff = 4000ms, .calm = 10000ms});
  Clock::time_point t{};
  // Each rewrite comes 5 ms after ours went back: what the wait before ours goes back is.
  struct Step {
    std::chrono::milliseconds after_ours;  // since ours went back
    std::chrono::milliseconds wait;
    bool fight_begins;
  } steps[] = {
      {0ms, 0ms, true},        // the first rewrite ever
      {5ms, 250ms, false},     {5ms, 500ms, false},  {5ms, 1000ms, false}, {5ms, 2000ms, false},
      {5ms, 4000ms, false},    {5ms, 4000ms, false},
      {9999ms, 4000ms, false},  // ours stood just short of the calm: the fight goes on
      {10000ms, 0ms, true},     // a new fight, answered at once
      {5ms, 250ms, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("rewrite " + std::to_string(i));
    t += steps[i].after_ours;
    const auto answer = backoff.rewritten(t);
    EXPECT_EQ(answer.at - t, steps[i].wait);
    EXPECT_EQ(answer.fight_begins, steps[i].fight_begins);
    t = answer.at;
    backoff.reasserted(t);
  }
}

// Runs `body` on a thread of its own in a mount namespace of its own (threads it starts share
// it), where `source` is bind-mounted over `target` as `ip netns exec` mounts a namespace's
// resolv.conf: the file can be written in place but not renamed over. Empty once it ran,
// else why it could not.
std::string with_file_mounted(const fs::path& source, const fs::path& target, const std::function<void()>& body) {
  std::string why;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = std::string("mount: ") + std::strerror(errno);
    } else {
      body();
    }
  }).join();
  return why;
}

// A program that puts its own file back as soon as it sees ours: ours goes back at once the
// first time, then after waits that double up to the limit, with one log line for the fight.
// At a mount point both sides write the file in place, and theirs is what returns all the same.
TEST_F(ResolvConfWatchTest, AProgramThatKeepsPuttingItsFileBackIsAnsweredEverMoreSlowlyWithOneLogLine) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const std::string&)> rewrite;
    bool mount_point;
  } cases[] = {{"written in place", write_in_place, false},
               {"renamed over", rename_over, false},
               {"written in place at a mount point", write_in_place, true}};
  const ResolvConfWatchSettings settings{.first_backoff = 40ms, .max_backoff = 160ms, .calm = 3600s};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::string theirs;
    auto fight = [&] {
      oslog::CaptureSink log;
      if (c.mount_point) {
        // The mounted file holds the original; ours goes over it in place.
        ASSERT_TRUE(backup_resolv_conf(path_, backup_));
        ASSERT_TRUE(write_resolv_conf(path_, kServers));
      } else {
        apply();
      }
      auto watch = ResolvConfWatch::start(path_, backup_, kServers, settings);
      ASSERT_TRUE(watch) << watch.error();
      // How long at least their file stands before ours is back, rewrite after rewrite.
      const std::chrono::milliseconds at_least[] = {0ms, 40ms, 80ms, 160ms, 160ms, 160ms};
      for (std::size_t round = 0; round < std::size(at_least); ++round) {
        theirs = "# the manager's, round " + std::to_string(round) + "\nnameserver 192.168.1.1\n";
        const auto written = std::chrono::steady_clock::now();
        c.rewrite(path_, theirs);
        ASSERT_TRUE(until_ours_again(**watch)) << "waited for ours to be back after rewrite " << round;
        EXPECT_GE(std::chrono::steady_clock::now() - written, at_least[round]) << "rewrite " << round;
      }
      std::size_t lines = 0;
      for (const auto& t : log.texts()) lines += t.find("was rewritten by another program") != std::string::npos;
      EXPECT_EQ(lines, 1u) << ::testing::PrintToString(log.texts());
      watch->reset();
      ASSERT_TRUE(restore_resolv_conf(path_, backup_));
      EXPECT_EQ(read(path_), theirs);
    };
    if (!c.mount_point) {
      fight();
    } else if (::geteuid() != 0) {
      GTEST_SKIP() << c.name << ": a mount namespace needs root";  // the last case
    } else {
      const fs::path mounted = dir_ / "netns-resolv.conf";
      ASSERT_TRUE(write_file_atomic(mounted, kOriginal, 0644));
      ASSERT_TRUE(write_file_atomic(path_, "# under the mount\n", 0644));
      ASSERT_EQ(with_file_mounted(mounted, path_, fight), "");
      EXPECT_EQ(read(mounted), theirs) << "every write went into the mounted file";
      EXPECT_EQ(read(path_), "# under the mount\n");
    }
    TearDown();
  }
}

// Rewrites as fast as a program can make them, while ours keeps going back: the last one is
// what the stop puts back, however the two sides' writes fell.
TEST_F(ResolvConfWatchTest, TheLastOfABurstOfRewritesIsWhatReturns) {
  apply();
  auto watch = ResolvConfWatch::start(path_, backup_, kServers,
                                      ResolvConfWatchSettings{.first_backoff = 1ms, .max_backoff = 4ms, .calm = 3600s});
  ASSERT_TRUE(watch) << watch.error();
  constexpr int kRewrites = 500;
  auto theirs = [](int n) { return "# rewrite " + std::to_string(n) + "\nnameserver 192.168.1.1\n"; };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 1; n <= kRewrites; ++n) rename_over(path_, theirs(n));
    done = true;
  });
  while (!done) {
    std::vector<pollfd> fds;
    for (int fd : (*watch)->fds()) fds.push_back(pollfd{fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) > 0) {
      ASSERT_TRUE((*watch)->handle_events());
    }
  }
  writer.join();
  ASSERT_TRUE(until_ours_again(**watch)) << "waited for ours to be back after the burst";
  watch->reset();
  ASSERT_TRUE(restore_resolv_conf(path_, backup_));
  EXPECT_EQ(read(path_), theirs(kRewrites));
}

// A file deleted or renamed away while the tunnel is up is a change by another program like a
// rewrite: ours is back at once. It leaves nothing to put back, so the backup keeps the newest
// file from before it, which is what the stop puts back.
TEST_F(ResolvConfWatchTest, ADeletedFileIsAnsweredLikeARewriteAndTheFileFromBeforeReturnsOnStop) {
  const std::string roamed = "# roamed\nnameserver 192.168.1.1\n";
  struct Case {
    const char* name;
    bool rewritten_first;
    std::function<void(const fs::path&)> remove;
    std::string returns;
  } cases[] = {
      {"deleted", false, [](const fs::path& p) { fs::remove(p); }, kOriginal},
      {"renamed away", false, [](const fs::path& p) { fs::rename(p, p.parent_path() / "resolv.conf.save"); },
       kOriginal},
      {"rewritten, then deleted", true, [](const fs::path& p) { fs::remove(p); }, roamed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    oslog::CaptureSink log;
    apply();
    auto watch = ResolvConfWatch::start(path_, backup_, kServers);
    ASSERT_TRUE(watch) << watch.error();
    if (c.rewritten_first) {
      rename_over(path_, roamed);
      ASSERT_TRUE(until_ours_again(**watch)) << "waited for our resolv.conf to be back after a rewrite";
    }
    c.remove(path_);
    ASSERT_TRUE(until_ours_again(**watch)) << "waited for our resolv.conf to be back after it went";
    EXPECT_TRUE(log.contains("was rewritten by another program"));
    watch->reset();
    ASSERT_TRUE(restore_resolv_conf(path_, backup_));
    EXPECT_EQ(read(path_), c.returns);
    EXPECT_FALSE(fs::exists(backup_));
    TearDown();
  }
}

// Deleted while nothing watched it (the provider was killed, or the stop had begun): the
// restore puts the file from before back, and the backup stays until the file reads back as it.
TEST_F(ResolvConfWatchTest, AFileDeletedWhileNothingWatchedComesBackAndItsBackupStaysUntilThen) {
  const fs::path etc = dir_ / "etc";
  const fs::path path = etc / "resolv.conf";
  fs::create_directories(etc);
  ASSERT_TRUE(write_file_atomic(path, kOriginal, 0640));
  ASSERT_TRUE(backup_resolv_conf(path, backup_));
  ASSERT_TRUE(write_resolv_conf(path, kServers));

  // Gone with its directory: nothing can be put back, and nothing is lost.
  fs::remove_all(etc);
  auto failed = restore_resolv_conf(path, backup_);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(fs::exists(backup_));

  fs::create_directories(etc);
  auto restored = restore_resolv_conf(path, backup_);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read(path), kOriginal);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
  EXPECT_FALSE(fs::exists(backup_));
}

// Where the file is mounted over the name (as `ip netns exec` mounts a namespace's own), the
// name cannot be deleted, and the file deleted or renamed where it lives stays mounted: it is
// still ours while the tunnel is up. But the file from before would go back into a file that
// is no longer under its name, so the backup is kept and the restore says why; so does a
// clean-up that finds another file on the name, or none mounted. Once the name is back, the
// restore puts the file from before under it.
TEST_F(ResolvConfWatchTest, AMountedFileDeletedOrRenamedWhereItLivesKeepsItsBackupUntilItIsBackUnderItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const fs::path mounted = dir_ / "netns-resolv.conf";
  const fs::path moved = dir_ / "netns-resolv.conf.moved";
  struct Case {
    const char* name;
    std::function<void()> lose;        // while the tunnel is up
    const char* now;                   // what the restore finds mounted
    std::function<void()> bring_back;  // by hand, before the last clean-up
  } cases[] = {
      {"deleted", [&] { ASSERT_EQ(::unlink(mounted.c_str()), 0); }, "now it is the deleted file ",
       [&] { ASSERT_TRUE(write_file_atomic(mounted, "", 0644)); }},
      {"renamed", [&] { fs::rename(mounted, moved); }, "now it is ", [&] { fs::rename(moved, mounted); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(mounted, kOriginal, 0644));
    ASSERT_TRUE(write_file_atomic(path_, "# under the mount\n", 0644));
    std::string held;
    const std::string why = with_file_mounted(mounted, path_, [&] {
      ASSERT_TRUE(backup_resolv_conf(path_, backup_));
      ASSERT_TRUE(write_resolv_conf(path_, kServers));
      auto watch = ResolvConfWatch::start(path_, backup_, kServers);
      ASSERT_TRUE(watch) << watch.error();
      EXPECT_NE(::unlink(path_.c_str()), 0);
      EXPECT_EQ(errno, EBUSY);
      c.lose();
      std::vector<pollfd> fds;
      for (int fd : (*watch)->fds()) fds.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 0) > 0) {
        auto r = (*watch)->handle_events();
        EXPECT_TRUE(r) << r.error();
      }
      EXPECT_TRUE(ours());
      watch->reset();
      held = read(backup_);
      auto restored = restore_resolv_conf(path_, backup_);
      ASSERT_FALSE(restored);
      EXPECT_NE(restored.error().find(path_.string() + " is not the file it was backed up from: that was "),
                std::string::npos)
          << restored.error();
      EXPECT_NE(restored.error().find(std::string(c.now)), std::string::npos) << restored.error();
      EXPECT_TRUE(ours()) << "the file that left its name is not written";
      EXPECT_EQ(read(backup_), held);
    });
    ASSERT_EQ(why, "");
    // A clean-up where nothing is mounted on the name any more: another file, left alone.
    auto unmounted = restore_resolv_conf(path_, backup_);
    ASSERT_FALSE(unmounted);
    EXPECT_NE(unmounted.error().find("now it is a file of its own; the backup stays at " + backup_.string()),
              std::string::npos)
        << unmounted.error();
    EXPECT_EQ(read(path_), "# under the mount\n");
    EXPECT_EQ(read(backup_), held);

    // The name back, mounted again as the next `ip netns exec` mounts it: the file from before
    // goes back into it.
    c.bring_back();
    ASSERT_EQ(with_file_mounted(mounted, path_, [&] {
      auto restored = restore_resolv_conf(path_, backup_);
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ(read(path_), kOriginal);
      EXPECT_FALSE(fs::exists(backup_));
    }), "");
    EXPECT_EQ(read(mounted), kOriginal);
    EXPECT_EQ(read(path_), "# under the mount\n");
    fs::remove(moved);
  }
}

}  // namespace
}  // namespace vorn::ne
