#include "vorn/host/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "vorn/channels/app_entry.h"
#include "vorn/channels/testing/scratch_dir.h"
#include "vorn/channels/testing/qt_test.h"

namespace vorn::host {
namespace {

using channels::testing::wait_until;
using channels::testing::ScratchDir;
using namespace std::chrono_literals;

const SingleInstanceSettings kQuick{std::chrono::milliseconds(2000), std::chrono::milliseconds(5)};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(InstanceLock, OneHolderAtATimeAndFreedWhenDropped) {
  ScratchDir dir;
  auto first = InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(mode_of(dir.path() / "instance.lock"), 0600u);
  auto second = InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  first->reset();
  auto third = InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST(SingleInstance, ALaterLaunchAsksTheFirstToComeForward) {
  ScratchDir dir;
  auto first = claim_single_instance(dir.path(), kQuick);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(*first));
  int activations = 0;
  auto server = ActivationServer::listen(dir.path(), [&] { ++activations; });
  ASSERT_TRUE(server) << server.error().log;
  EXPECT_EQ(mode_of(dir.path() / "activate.sock") & 0777u, 0600u);

  std::atomic<int> outcome{-1};
  std::thread later([&] {
    auto claim = claim_single_instance(dir.path(), kQuick);
    outcome = claim ? static_cast<int>(claim->index()) : 2;
  });
  EXPECT_TRUE(wait_until([&] { return outcome != -1; }));
  later.join();
  EXPECT_EQ(outcome, 1);  // OtherInstanceActivated
  EXPECT_EQ(activations, 1);
}

TEST(SingleInstance, AHolderThatNeverAnswersMakesTheClaimFail) {
  ScratchDir dir;
  auto first = claim_single_instance(dir.path(), kQuick);
  ASSERT_TRUE(first);
  auto claim = claim_single_instance(dir.path(), {std::chrono::milliseconds(100), 5ms});
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().log, "another instance holds the lock but does not answer");
  EXPECT_EQ(claim.error().what, channels::kStartupFailureSilentInstance);
}

TEST(SingleInstance, ASocketLeftByADeadHolderIsReplaced) {
  ScratchDir dir;
  std::ofstream(dir.path() / "activate.sock") << "left over";
  auto claim = claim_single_instance(dir.path(), kQuick);
  ASSERT_TRUE(claim);
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(*claim));
  auto server = ActivationServer::listen(dir.path(), [] {});
  ASSERT_TRUE(server) << server.error().log;
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "activate.sock"));
}

}  // namespace
}  // namespace vorn::host
