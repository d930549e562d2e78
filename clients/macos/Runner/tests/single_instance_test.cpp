/*
 * Tests single-instance start-up in a fresh ScratchDir each. InstanceLock takes the instance.lock
 * file there. claim_single_instance either returns that lock or, when another process holds it,
 * gets that holder to come forward through its activate.sock. ActivationServer::listen creates
 * that socket, but only after the claim has returned the lock. The tests check the 0600 modes, the
 * answer a silent holder gets, and that a dead socket is replaced while any other file type at
 * that path is left untouched.
 */
#include "vorn/host/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "vorn/channels/app_entry.h"
#include "vorn/channels/testing/scratch_dir.h"
#include "vorn/channels/testing/qt_test.h"

namespace vorn::host {
namespace {

using channels::testing::wait_until;
using channels::testing::ScratchDir;
using namespace std::chrono_literals;

// Shared claim settings; the silent-holder test passes {100 ms, 5 ms} instead.
const SingleInstanceSettings kQuick{std::chrono::milliseconds(2000), std::chrono::milliseconds(5)};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports a symbolic link itself, not its target, and the 0777 mask drops the file-type bits
// so a plain 0600 compares equal.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(InstanceLock, OneHolderAtATimeAndFreedWhenDropped) {
  ScratchDir dir;
  auto first = InstanceLock::try_acquire(dir.path());
  // The outer check means no error and the inner one means the lock is held; the second try has no
  // error but no lock.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(mode_of(dir.path() / "instance.lock"), 0600u);
  auto second = InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Dropping the held lock frees it, so the third try gets it again.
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

  // -1 means the claim has not returned; otherwise it holds the variant index, or 2 for an error.
  std::atomic<int> outcome{-1};
  // The later claim runs on its own thread while the test thread waits for it to return, so the
  // first instance's server can answer meanwhile.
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
  // The first holder never starts an ActivationServer, so nothing answers this claim.
  auto claim = claim_single_instance(dir.path(), {std::chrono::milliseconds(100), 5ms});
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().log, "another instance holds the lock but does not answer");
  EXPECT_EQ(claim.error().what, channels::kStartupFailureSilentInstance);
}

// A socket bound at `path` whose server is gone, as a holder that died leaves it.
void leave_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, which the memcpy copies.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  EXPECT_EQ(listen(fd, 1), 0);
  // Closing without unlinking leaves the socket file bound with no listener behind it.
  close(fd);
}

TEST(SingleInstance, ASocketLeftByADeadHolderIsReplaced) {
  ScratchDir dir;
  leave_socket(dir.path() / "activate.sock");
  auto claim = claim_single_instance(dir.path(), kQuick);
  ASSERT_TRUE(claim);
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(*claim));
  auto server = ActivationServer::listen(dir.path(), [] {});
  ASSERT_TRUE(server) << server.error().log;
  // Dropping the server removes the socket it made, as the next check shows.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "activate.sock"));
}

// Whatever else stands at the socket's path is someone's: it stays as it was, and the start
// fails naming what is there (not with the "Address already in use" of a bind onto it).
TEST(SingleInstance, AnythingButASocketAtTheSocketsPathStaysAndIsNamed) {
  struct Case {
    const char* kind;
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& path)> lay;
    const char* refusal;
  };
  const Case cases[] = {
      {"a directory",
       [](const auto&, const auto& path) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         std::ofstream(path / "kept") << "kept";
       },
       "directoryNotSocket"},
      {"a regular file", [](const auto&, const auto& path) { std::ofstream(path) << "my notes"; }, "fileNotSocket"},
      {"a symbolic link",
       [](const auto& dir, const auto& path) {
         // The link leads to a dead socket, so only a check that does not follow links sees a
         // non-socket here.
         leave_socket(dir / "old.sock");
         std::filesystem::create_symlink("old.sock", path);
       },
       "linkNotSocket"},
      {"a FIFO", [](const auto&, const auto& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "fifoNotSocket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ScratchDir dir;
    const auto path = dir.path() / "activate.sock";
    c.lay(dir.path(), path);
    // The inode and mode recorded here show afterwards that the entry was neither replaced nor
    // changed.
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    auto claim = claim_single_instance(dir.path(), kQuick);
    ASSERT_TRUE(claim);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(*claim));

    auto server = ActivationServer::listen(dir.path(), [] {});
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().what, channels::kStartupFailureSingleInstance);
    EXPECT_EQ(server.error().path, path);
    EXPECT_EQ(server.error().refusal, c.refusal);
    // The refusal comes from the file-type check, not from a failing system call, so no errno is
    // carried.
    EXPECT_EQ(server.error().error_number, 0);
    EXPECT_EQ(server.error().log,
              "cannot listen on " + path.string() + ": " + c.kind + " is there, not a socket; it is left as it is");
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(read_all(path), "my notes");
    } else if (S_ISDIR(before.st_mode)) {
      EXPECT_EQ(read_all(path / "kept"), "kept");
    } else if (S_ISLNK(before.st_mode)) {
      EXPECT_EQ(std::filesystem::read_symlink(path), "old.sock");
    }
  }
}

}  // namespace
}  // namespace vorn::host
