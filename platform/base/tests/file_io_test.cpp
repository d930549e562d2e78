#include "vorn/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn-file-io-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(FileIo, ReplacesAtomicallyWithExactlyTheModeAsked) {
  const fs::path file = dir_ / "settings.json";
  const mode_t old_umask = ::umask(0);
  ASSERT_TRUE(vorn::write_file_atomic(file, "one", 0600));
  ::umask(077);
  ASSERT_TRUE(vorn::write_file_atomic(file, std::string("two\0two", 7), 0644));
  ::umask(old_umask);
  EXPECT_EQ(vorn::read_file(file).value_or(""), std::string("two\0two", 7));
  EXPECT_EQ(mode_of(file), 0644u);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A reader holding the old file keeps reading the old bytes: the new file is a new inode.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(vorn::write_file_atomic(file, "three", 0644));
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST_F(FileIo, ReportsWhatTheSystemSays) {
  auto missing = vorn::read_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // Under a regular file nothing can be written, whoever runs this.
  ASSERT_TRUE(vorn::write_file_atomic(dir_ / "plain", "x", 0600));
  auto under = vorn::write_file_atomic(dir_ / "plain" / "child", "x", 0600);
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error(), std::errc::not_a_directory);
}

TEST_F(FileIo, MakesMissingDirectoriesWithTheirMode) {
  const fs::path deep = dir_ / "a" / "b";
  ASSERT_TRUE(vorn::create_directories(deep, 0700));
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  ASSERT_TRUE(vorn::create_directories(deep, 0755));  // existing ones are left as they are
  EXPECT_EQ(mode_of(deep), 0700u);
  ASSERT_TRUE(vorn::write_file_atomic(dir_ / "f", "x", 0600));
  EXPECT_FALSE(vorn::create_directories(dir_ / "f", 0700));
}

}  // namespace
