#include "resolv_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "journal.h"
#include "vorn/base64.h"
#include "vorn/file_io.h"

namespace vorn::ne {
namespace {

namespace fs = std::filesystem;

class ResolvConf : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn-resolv-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "resolv.conf";
    backup_ = dir_ / "resolv.conf.backup";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read(const fs::path& p) { return read_file(p).value_or("<missing>"); }
  void apply_then_restore() {
    auto b = backup_resolv_conf(path_, backup_);
    ASSERT_TRUE(b) << b.error();
    auto w = write_resolv_conf(path_, {"8.8.8.8", "1.1.1.1"});
    ASSERT_TRUE(w) << w.error();
    EXPECT_NE(read(path_).find("nameserver 8.8.8.8\nnameserver 1.1.1.1\n"), std::string::npos);
    auto r = restore_resolv_conf(path_, backup_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(backup_));
    // A second restore finds nothing to do.
    EXPECT_TRUE(restore_resolv_conf(path_, backup_));
  }

  fs::path dir_, path_, backup_;
};

TEST_F(ResolvConf, AFileComesBackWithItsBytesAsAFileOfOurs) {
  const std::string original = std::string("# mine\nnameserver 10.0.0.53\noptions edns0\n\0tail", 48);
  ASSERT_TRUE(write_file_atomic(path_, original, 0600));
  apply_then_restore();
  EXPECT_EQ(read(path_), original);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A backup is only ever read for its contents: a path, mode or owner in it goes nowhere.
TEST_F(ResolvConf, ABackupThatNamesAnotherPlaceModeOrOwnerPutsOnlyItsBytesBack) {
  const fs::path elsewhere = dir_ / "elsewhere";
  const std::string data = "nameserver 10.9.9.9\n";
  const std::string ours = resolv_conf_text({"8.8.8.8"});  // a restore only replaces our own file
  struct Case {
    const char* name;
    nlohmann::json backup;
    std::string restored;  // "<missing>": none; "<unchanged>": the error left ours in place
  } cases[] = {
      {"file elsewhere, set-uid, another owner",
       {{"path", elsewhere.string()}, {"kind", "file"}, {"data", base64_encode(data)}, {"mode", 04755},
        {"uid", 65534}, {"gid", 65534}},
       data},
      {"symlink named elsewhere",
       {{"path", elsewhere.string()}, {"kind", "symlink"}, {"target", "stub"}},
       "<missing>"},
      {"absent elsewhere", {{"path", elsewhere.string()}, {"kind", "absent"}}, "<missing>"},
      {"no kind", {{"path", elsewhere.string()}, {"data", base64_encode(data)}}, "<unchanged>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(elsewhere, "theirs\n", 0600));
    ASSERT_TRUE(write_file_atomic(path_, ours, 0644));
    ASSERT_TRUE(write_file_atomic(backup_, c.backup.dump(), 0600));
    auto r = restore_resolv_conf(path_, backup_);
    EXPECT_EQ(r.has_value(), c.restored != "<unchanged>");
    EXPECT_EQ(read(path_), c.restored == "<unchanged>" ? ours : c.restored);
    EXPECT_EQ(read(elsewhere), "theirs\n");
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (r && c.restored == data) {
      ASSERT_EQ(::stat(path_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    fs::remove(backup_);
    fs::remove(path_);
  }
}

TEST_F(ResolvConf, ASymlinkComesBackAsTheSameSymlinkAndItsTargetIsNeverWritten) {
  ASSERT_TRUE(write_file_atomic(dir_ / "stub", "nameserver 127.0.0.53\n", 0644));
  fs::create_symlink("stub", path_);
  apply_then_restore();
  ASSERT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(fs::read_symlink(path_), "stub");
  EXPECT_EQ(read(dir_ / "stub"), "nameserver 127.0.0.53\n");
}

TEST_F(ResolvConf, AMissingFileIsMissingAgain) {
  apply_then_restore();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

TEST_F(ResolvConf, AnEarlierBackupIsNeverOverwritten) {
  ASSERT_TRUE(write_file_atomic(path_, "nameserver 10.0.0.53\n", 0644));
  ASSERT_TRUE(backup_resolv_conf(path_, backup_));
  ASSERT_TRUE(write_resolv_conf(path_, {"8.8.8.8"}));
  // A second apply without a restore in between must keep the original safe.
  EXPECT_FALSE(backup_resolv_conf(path_, backup_));
  ASSERT_TRUE(restore_resolv_conf(path_, backup_));
  EXPECT_EQ(read(path_), "nameserver 10.0.0.53\n");
}

TEST(Journal, KeepsCompleteRecordsInTheirOrderAndDropsATornLastLine) {
  const fs::path dir = fs::temp_directory_path() / ("vorn-journal-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  Journal j(dir / "network.journal");
  EXPECT_FALSE(j.exists());
  EXPECT_TRUE(j.records().empty());
  // A whole plan in one write, then one record more.
  ASSERT_TRUE(j.append_all({nlohmann::json{{"op", "link_up"}, {"ifindex", 3}},
                            nlohmann::json{{"op", "mtu"}, {"mtu", 1400}}}));
  ASSERT_TRUE(j.append({{"op", "route"}, {"prefix", 0}}));
  {
    // A crash in the middle of a record's write.
    auto text = read_file(j.path());
    ASSERT_TRUE(text);
    ASSERT_TRUE(write_file_atomic(j.path(), *text + "not json\n{\"op\":\"rule\",\"prior", 0600));
  }
  auto records = Journal(j.path()).records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["op"], "link_up");
  EXPECT_EQ(records[1]["mtu"], 1400);
  EXPECT_EQ(records[2]["op"], "route");
  ASSERT_TRUE(j.remove());
  EXPECT_FALSE(j.exists());
  EXPECT_TRUE(j.remove());  // gone already: fine
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::ne
