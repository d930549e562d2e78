// One tunnel per network namespace: the lock refuses a second holder at once, says who holds
// it, and is free again once its holder is gone; another namespace has a lock of its own, and
// the lock's directory must be root's alone.
#include "vorn/network_extension/tunnel_lock.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "vorn/testing/bounded_wait.h"

namespace vorn::ne {
namespace {

namespace fs = std::filesystem;

class TunnelLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the lock's directory is root's: run as root";
    top_ = fs::temp_directory_path() / ("vorn-lock-" + std::to_string(::getpid()));
    fs::remove_all(top_);
    ASSERT_EQ(::mkdir(top_.c_str(), 0755), 0);
    dir_ = top_ / "state";
    run_ = top_ / "run";
  }
  void TearDown() override {
    for (pid_t pid : children_) end(pid);
    if (!top_.empty()) fs::remove_all(top_);
  }
  Result<TunnelLock, LockRefusal> take(const fs::path& state) const { return TunnelLock::take(state, run_); }

  // Runs `body` in a child process, which reports one byte and waits to be killed (what
  // `body` keeps in the test's frame stays alive meanwhile).
  pid_t child(const std::function<char()>& body) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const char c = body();
      (void)!::write(ready[1], &c, 1);
      ::pause();
      ::_exit(0);
    }
    // Our copy of the write end closed, a child that dies before it answers ends the read.
    ::close(ready[1]);
    char c = 0;
    if (vorn::bounded_wait::readable_within(ready[0], "a child to take or be refused the lock")) {
      EXPECT_EQ(::read(ready[0], &c, 1), 1);
    }
    ::close(ready[0]);
    last_ = c;
    children_.push_back(pid);
    return pid;
  }
  void end(pid_t pid) {
    std::erase(children_, pid);
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  }

  fs::path top_, dir_, run_;
  char last_ = 0;
  std::vector<pid_t> children_;
  std::optional<Result<TunnelLock, LockRefusal>> kept_;  // a child's lock, held while it waits
};

TEST_F(TunnelLockTest, ASecondTakerIsRefusedAtOnceWithTheHoldersPidUntilTheHolderIsGone) {
  {
    auto first = take(dir_);  // the missing directories are made
    ASSERT_TRUE(first) << first.error().description;
    auto second = take(dir_);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_EQ(second.error().description, "another VornVPN tunnel is running in this network namespace (pid " +
                                              std::to_string(::getpid()) + ")");
  }
  EXPECT_TRUE(take(dir_));

  // A holder that dies without letting go (as after SIGKILL) leaves the lock free.
  const pid_t holder = child([&] {
    kept_.emplace(take(dir_));
    return *kept_ ? '1' : '0';
  });
  ASSERT_EQ(last_, '1');
  auto while_alive = take(dir_);
  ASSERT_FALSE(while_alive);
  EXPECT_EQ(while_alive.error().description,
            "another VornVPN tunnel is running in this network namespace (pid " + std::to_string(holder) + ")");
  end(holder);
  EXPECT_TRUE(take(dir_));
}

// Routes and rules are the namespace's: another state directory in the same namespace is no
// second tunnel's, while another namespace with its own state directory is.
TEST_F(TunnelLockTest, TheLockIsTheNetworkNamespacesWhateverTheStateDirectory) {
  auto held = take(dir_);
  ASSERT_TRUE(held) << held.error().description;
  auto other_directory = take(top_ / "other");
  ASSERT_FALSE(other_directory);
  EXPECT_TRUE(other_directory.error().held);
  EXPECT_NE(other_directory.error().description.find("in this network namespace"), std::string::npos);

  const pid_t elsewhere = child([&] {
    if (::unshare(CLONE_NEWNET) != 0) return 'n';
    kept_.emplace(take(top_ / "other"));
    return *kept_ ? '1' : '0';
  });
  if (last_ == 'n') {
    end(elsewhere);
    GTEST_SKIP() << "cannot make a network namespace";
  }
  EXPECT_EQ(last_, '1') << "another namespace's tunnel was refused";
  // Two namespaces never share one journal.
  const pid_t same_state = child([&] {
    if (::unshare(CLONE_NEWNET) != 0) return 'n';
    auto r = take(dir_);
    return r ? '1' : r.error().description == "another VornVPN tunnel is running (pid " + std::to_string(::getppid()) + ")"
                         ? 's'
                         : '0';
  });
  EXPECT_EQ(last_, 's');
  end(same_state);
  end(elsewhere);
}

TEST_F(TunnelLockTest, ALockFileThatIsASymlinkOrADirectoryOfAnotherUserIsRefused) {
  fs::create_directories(dir_);
  fs::create_symlink(top_ / "elsewhere", dir_ / "tunnel.lock");
  auto r = take(dir_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().held);
  EXPECT_FALSE(fs::exists(top_ / "elsewhere"));

  // Whoever may write the directory could hold the lock before any tunnel.
  ASSERT_TRUE(fs::is_directory(run_));  // made by the take above
  ASSERT_EQ(::chown(run_.c_str(), 65534, 65534), 0);
  auto squatted = take(top_ / "other");
  ASSERT_FALSE(squatted);
  EXPECT_FALSE(squatted.error().held);
  EXPECT_NE(squatted.error().description.find("is not root's alone"), std::string::npos) << squatted.error().description;
}

}  // namespace
}  // namespace vorn::ne
