// One tunnel at a time: the lock refuses a second holder at once, says who holds it, and is
// free again once its holder is gone.
#include "vorn/network_extension/tunnel_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace vorn::ne {
namespace {

namespace fs = std::filesystem;

class TunnelLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn-lock-" + std::to_string(::getpid())) / "state";
    fs::remove_all(dir_.parent_path());
  }
  void TearDown() override { fs::remove_all(dir_.parent_path()); }
  fs::path dir_;
};

TEST_F(TunnelLockTest, ASecondTakerIsRefusedAtOnceWithTheHoldersPidUntilTheHolderIsGone) {
  {
    auto first = TunnelLock::take(dir_);  // the missing directory is made
    ASSERT_TRUE(first) << first.error().description;
    auto second = TunnelLock::take(dir_);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_EQ(second.error().description,
              "another VornVPN tunnel is running (pid " + std::to_string(::getpid()) + ")");
  }
  EXPECT_TRUE(TunnelLock::take(dir_));

  // A holder that dies without letting go (as after SIGKILL) leaves the lock free.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = TunnelLock::take(dir_);
    (void)!::write(ready[1], held ? "1" : "0", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  auto while_alive = TunnelLock::take(dir_);
  ASSERT_FALSE(while_alive);
  EXPECT_EQ(while_alive.error().description, "another VornVPN tunnel is running (pid " + std::to_string(child) + ")");
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(TunnelLock::take(dir_));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(TunnelLockTest, ALockFileThatIsASymlinkIsNotFollowed) {
  fs::create_directories(dir_);
  fs::create_symlink(dir_.parent_path() / "elsewhere", dir_ / "tunnel.lock");
  auto r = TunnelLock::take(dir_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().held);
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "elsewhere"));
}

}  // namespace
}  // namespace vorn::ne
