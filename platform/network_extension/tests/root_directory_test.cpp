// Which directories a provider started by a user may rely on: root's alone all the way down,
// no symlink on the way.
#include "vorn/network_extension/root_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vorn::ne {
namespace {

namespace fs = std::filesystem;

TEST(RootDirectory, OnlyDirectoriesThatAreRootsAloneAllTheWayDownPass) {
  // Root is needed to give directories to root and to another user with chown, so the test skips
  // rather than fails without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root's and others' directories";
  // The process id in the name keeps parallel runs apart, and remove_all clears whatever an
  // earlier run with the same id left behind.
  const fs::path top = fs::temp_directory_path() / ("vorn-rootdir-" + std::to_string(::getpid()));
  fs::remove_all(top);
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  // Each directory is made 0700 and given its owner before chmod sets the final mode, so the mode
  // ends up exact whatever the umask; the group is always root's.
  auto dir = [&](const std::string& name, mode_t mode, uid_t owner) {
    const fs::path p = top / name;
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    EXPECT_EQ(::chown(p.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  const fs::path plain = dir("plain", 0755, 0);
  const fs::path group_writable = dir("group-writable", 0775, 0);
  const fs::path users = dir("users", 0755, 65534);
  // World-writable with the sticky bit, so it is no longer root's alone even though root owns it.
  const fs::path sticky = dir("sticky", 01777, 0);
  const fs::path in_sticky = sticky / "ours";
  ASSERT_EQ(::mkdir(in_sticky.c_str(), 0755), 0);
  const fs::path under_users = users / "below";
  ASSERT_EQ(::mkdir(under_users.c_str(), 0755), 0);
  // The link points at plain, so the two symlink cases reach a directory that passes on its own.
  fs::create_directory_symlink(plain, top / "link");

  struct Case {
    const char* name;
    fs::path path;
    bool passes;
  } cases[] = {
      {"root's, 0755", plain, true},
      {"trailing separator", plain.string() + "/", true},
      {"group-writable", group_writable, false},
      {"another user's", users, false},
      {"root's below another user's", under_users, false},
      {"root's in a sticky root directory", in_sticky, true},
      {"a sticky directory itself", sticky, false},
      {"through a symlink", top / "link", false},
      {"a symlink on the way", top / "link" / ".." / "plain", false},
      {"relative", "tmp", false},
      {"missing", top / "missing", false},
  };
  for (const auto& c : cases) {
    // A case passes only when the result holds a value; on refusal its error text is printed next
    // to the case name.
    auto r = check_root_directory(c.path);
    EXPECT_EQ(r.has_value(), c.passes) << c.name << ": " << (r ? "" : r.error());
  }

  // The last component is made when missing, 0755 and root's; a symlink is not made through.
  const fs::path made = plain / "state";
  auto r = make_root_directory(made);
  ASSERT_TRUE(r) << r.error();
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A second call on the directory that now exists succeeds as well.
  EXPECT_TRUE(make_root_directory(made));
  // The link resolves to plain, so this names plain/state, which already exists, yet the call
  // fails because the path goes through a symlink.
  EXPECT_FALSE(make_root_directory(top / "link" / "state"));
  EXPECT_FALSE(fs::exists(plain / "state" / "state"));
  // The parent belongs to another user, so nothing may be made beneath it.
  EXPECT_FALSE(make_root_directory(users / "state"));
  fs::remove_all(top);
}

}  // namespace
}  // namespace vorn::ne
