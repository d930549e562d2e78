#include "vorn/file_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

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

// Only a regular file is read, and only up to the limit: whatever else stands at the name is
// refused at once, a FIFO without a writer and an endless device among them.
TEST_F(FileIo, ABoundedReadTakesOnlyARegularFileWithinItsLimit) {
  constexpr std::size_t kLimit = 64;
  ASSERT_TRUE(vorn::write_file_atomic(dir_ / "small", "nameserver 10.0.0.53\n", 0644));
  ASSERT_TRUE(vorn::write_file_atomic(dir_ / "full", std::string(kLimit, 'x'), 0644));
  ASSERT_TRUE(vorn::write_file_atomic(dir_ / "large", std::string(kLimit + 1, 'x'), 0644));
  fs::create_directory(dir_ / "directory");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  fs::create_symlink("small", dir_ / "to-small");
  fs::create_symlink("/dev/zero", dir_ / "to-zero");
  fs::create_symlink("fifo", dir_ / "to-fifo");
  // A socket cannot be opened at all: what it is must still be said.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  fs::create_symlink("socket", dir_ / "to-socket");
  struct Case {
    const char* name;
    bool follow_links;
    std::string bytes;   // read, or
    std::string reason;  // the refusal after the path
    std::error_code code;
  } cases[] = {
      {"small", false, "nameserver 10.0.0.53\n", "", {}},
      {"full", false, std::string(kLimit, 'x'), "", {}},
      {"large", false, "", " is larger than 64 bytes", std::make_error_code(std::errc::file_too_large)},
      {"directory", true, "", " is a directory, not a regular file", {}},
      {"fifo", true, "", " is a FIFO, not a regular file", {}},
      {"missing", true, "", ": No such file or directory", std::make_error_code(std::errc::no_such_file_or_directory)},
      {"to-small", true, "nameserver 10.0.0.53\n", "", {}},
      {"to-small", false, "", " is a symbolic link", std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"to-zero", true, "", " is a character device, not a regular file", {}},
      {"to-fifo", true, "", " is a FIFO, not a regular file", {}},
      {"socket", false, "", " is a socket, not a regular file", {}},
      {"to-socket", true, "", " is a socket, not a regular file", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow_links ? ", links followed" : ""));
    const fs::path path = dir_ / c.name;
    auto read = vorn::read_regular_file(path, kLimit, c.follow_links);
    if (c.reason.empty()) {
      ASSERT_TRUE(read) << read.error().reason;
      EXPECT_EQ(*read, c.bytes);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().reason, path.string() + c.reason);
    EXPECT_EQ(read.error().code, c.code);
  }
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

// A directory of ours: made with its parents 0700, made exactly 0700 when it is ours with
// another mode, and refused (left as it is) when a link, a file or a parent that is no
// directory stands in the way; the refusal names what failed.
TEST_F(FileIo, APrivateDirectoryIsMadeOrRepairedAndWhatStandsInItsPlaceIsRefused) {
  using Kind = vorn::DirectoryRefusal::Kind;
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& dir);
    std::optional<Kind> refused;
    const char* at;  // the refusal's path, under the scratch directory
  };
  const Case cases[] = {
      {"missing with a missing parent", [](const fs::path&) {}, std::nullopt, ""},
      {"ours, open to others", [](const fs::path& d) { fs::create_directories(d), ::chmod(d.c_str(), 0755); },
       std::nullopt, ""},
      {"ours, not writable", [](const fs::path& d) { fs::create_directories(d), ::chmod(d.c_str(), 0500); },
       std::nullopt, ""},
      {"a link to a folder",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path() / "target");
         fs::create_directory_symlink(d.parent_path() / "target", d);
       },
       Kind::kNotADirectory, "parent/ours"},
      {"a file", [](const fs::path& d) { fs::create_directories(d.parent_path()), (void)vorn::write_file_atomic(d, "x", 0600); },
       Kind::kNotADirectory, "parent/ours"},
      {"a file for a parent", [](const fs::path& d) { (void)vorn::write_file_atomic(d.parent_path(), "x", 0600); },
       Kind::kSystemError, "parent/ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "parent");
    const fs::path ours = dir_ / "parent" / "ours";
    c.arrange(ours);
    auto made = vorn::make_private_directory(ours);
    if (!c.refused) {
      ASSERT_TRUE(made) << made.error().message();
      for (const fs::path& d : {ours, ours.parent_path()}) {
        struct stat st {};
        ASSERT_EQ(::lstat(d.c_str(), &st), 0);
        if (d == ours || std::string(c.name).find("missing") == 0) {
          EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
        }
      }
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, *c.refused);
    EXPECT_EQ(made.error().path, dir_ / c.at);
    if (c.refused == Kind::kNotADirectory) {
      EXPECT_EQ(made.error().message(), (dir_ / c.at).string() + ": not a directory");
    }
    EXPECT_TRUE(!fs::exists(dir_ / "parent" / "target") || fs::is_empty(dir_ / "parent" / "target"));
  }
}

}  // namespace
