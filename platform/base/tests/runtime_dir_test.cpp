/*
 * Exercises user_runtime_dir, fallback_runtime_dir, refused_runtime_dir and check_private_dir
 * against a scratch directory that the fixture makes private and exports as XDG_RUNTIME_DIR. The
 * cases cover a private directory under it, the /tmp fallback when the variable is unset or names
 * a missing directory, the exact refusal message for each kind of unusable directory, and a
 * squatted fallback name being replaced by a fresh private one. Several tests expect the first
 * answer to keep being returned after the filesystem changes.
 */
#include "vorn/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorn {
namespace {

// A scratch directory named after the test's pid, standing in for XDG_RUNTIME_DIR.
class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps concurrent test runs from sharing one scratch directory.
    base_ = std::filesystem::temp_directory_path() / ("vorn-runtime-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base_);
    ::chmod(base_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  }
  // The variable is unset before the directory goes, so nothing later in the process resolves to a
  // removed path.
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(base_);
  }
  std::filesystem::path base_;
};

TEST_F(RuntimeDir, CreatesAPrivateDirectoryUnderXdgRuntimeDir) {
  auto dir = user_runtime_dir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, (base_ / "vornvpn").string());
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving only the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call must accept the directory the first call made, not refuse it as already
  // existing.
  EXPECT_TRUE(user_runtime_dir()) << "an existing one of ours is used again";
}

TEST_F(RuntimeDir, WithoutXdgRuntimeDirTheFallbackServes) {
  ::unsetenv("XDG_RUNTIME_DIR");
  auto fallback = fallback_runtime_dir();
  ASSERT_TRUE(fallback) << fallback.error().message();
  // For example, euid 1000 gives "/tmp/vornvpn-1000".
  EXPECT_EQ(*fallback, "/tmp/vornvpn-" + std::to_string(::geteuid()));
  auto dir = user_runtime_dir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, *fallback);
  EXPECT_TRUE(check_private_dir(*dir));
}

TEST_F(RuntimeDir, RefusesDirectoriesThatAreNotPrivatelyOurs) {
  const std::string dir = (base_ / "vornvpn").string();
  struct Case {
    const char* what;
    void (*make)(const std::string&);
    const char* reason;
  };
  // Each case builds something at `dir`, and the call is expected to fail with "<dir>: <reason>".
  const Case cases[] = {
      {"open to others", [](const std::string& d) { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0777); },
       "open to group or others"},
      {"someone else's", [](const std::string& d) { ::mkdir(d.c_str(), 0700), (void)::chown(d.c_str(), 65534, 65534); },
       "owned by uid 65534"},
      {"a link to a private directory",
       [](const std::string& d) {
         std::filesystem::create_directory(d + "-target");
         ::chmod((d + "-target").c_str(), 0700);
         // The link points at a 0700 directory, yet the expected refusal is "not a directory": the
         // link itself is what gets refused.
         std::filesystem::create_directory_symlink(d + "-target", d);
       },
       "not a directory"},
      {"a file", [](const std::string& d) { std::ofstream(d) << "x"; }, "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both paths are cleared first so that one case's leftovers cannot decide the next case.
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(dir + "-target");
    c.make(dir);
    // Without root the chown fails and is ignored, so the directory stays ours and would be
    // accepted; that case is skipped.
    if (std::string(c.reason).find("uid") != std::string::npos && ::geteuid() != 0) continue;  // needs root
    auto r = user_runtime_dir();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), dir + ": " + c.reason);
  }
}

// XDG_RUNTIME_DIR names a directory that is not there: the fallback serves, the log can say
// why, and it keeps serving the process once the directory appears.
TEST_F(RuntimeDir, AMissingXdgRuntimeDirFallsBackForTheWholeProcess) {
  const std::filesystem::path missing = base_ / "gone";
  ::setenv("XDG_RUNTIME_DIR", missing.c_str(), 1);
  auto fallback = fallback_runtime_dir();
  ASSERT_TRUE(fallback) << fallback.error().message();
  auto dir = user_runtime_dir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, *fallback);
  EXPECT_EQ(refused_runtime_dir(), "XDG_RUNTIME_DIR " + missing.string() + " does not exist");
  EXPECT_TRUE(xdg_runtime_dir_missing());
  // The missing directory must not be created on the caller's behalf.
  EXPECT_FALSE(std::filesystem::exists(missing));

  std::filesystem::create_directory(missing);
  ::chmod(missing.c_str(), 0700);
  // The directory now exists and is private, yet the earlier fallback answer is still expected.
  auto again = user_runtime_dir();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *fallback) << "every caller of the process finds the same directory";
}

// Another user made /tmp/vornvpn-<uid> first: the name stays refused, and a fresh private
// directory serves the whole process in its place, even once the name comes free.
TEST_F(RuntimeDir, SquattedFallbackIsReplacedByAFreshPrivateDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string tmp = (base_ / "tmp").string();
  std::filesystem::create_directories(tmp);
  const std::string fixed = tmp + "/vornvpn-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(fixed.c_str(), 0700), 0);
  ASSERT_EQ(::chown(fixed.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(refused_runtime_dir()) << "nothing refused yet";

  // The detail entry takes the parent directory, so the test uses its own "tmp" instead of /tmp.
  auto dir = detail::fallback_runtime_dir_in(tmp);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_NE(*dir, fixed);
  // rfind at position 0 checks for a prefix, so the result must look like "<fixed>-<something>".
  EXPECT_EQ(dir->rfind(fixed + "-", 0), 0u) << *dir;
  EXPECT_TRUE(check_private_dir(*dir)) << "0700 and ours";
  EXPECT_EQ(refused_runtime_dir(), fixed + ": owned by uid 65534");

  // With the squatter's directory gone, the replacement is still expected rather than the plain
  // name.
  std::filesystem::remove(fixed);
  auto again = detail::fallback_runtime_dir_in(tmp);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *dir) << "every caller of the process finds the same directory";
  EXPECT_FALSE(std::filesystem::exists(fixed));
}

}  // namespace
}  // namespace vorn
