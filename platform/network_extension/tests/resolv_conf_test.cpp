#include "resolv_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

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

struct Owner {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  friend bool operator==(const Owner&, const Owner&) = default;
};

std::optional<Owner> owner_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return Owner{st.st_mode & 07777, st.st_uid, st.st_gid};
}

// A group the file can be given: another than ours when we are root.
gid_t other_group() { return ::geteuid() == 0 ? 65534 : ::getegid(); }

TEST_F(ResolvConf, AFileComesBackWithItsBytesModeAndOwner) {
  const std::string original = std::string("# mine\nnameserver 10.0.0.53\noptions edns0\n\0tail", 48);
  ASSERT_TRUE(write_file_atomic(path_, original, 0640));
  ASSERT_EQ(::chown(path_.c_str(), ::geteuid(), other_group()), 0);
  apply_then_restore();
  EXPECT_EQ(read(path_), original);
  EXPECT_EQ(owner_of(path_), (Owner{0640, ::geteuid(), other_group()}));
}

// A backup gives its bytes to the one fixed path; a mode (never a set-id bit) and an owner
// only when none but its writer could have written it.
TEST_F(ResolvConf, ABackupPutsBackItsBytesAtThePathAndItsModeAndOwnerOnlyWhenOnlyItsWriterCouldWriteIt) {
  const fs::path elsewhere = dir_ / "elsewhere";
  const std::string data = "nameserver 10.9.9.9\n";
  const std::string ours = resolv_conf_text({"8.8.8.8"});  // a restore only replaces our own file
  const nlohmann::json named_elsewhere = {{"path", elsewhere.string()}, {"kind", "file"}, {"data", base64_encode(data)},
                                          {"mode", 06775}, {"uid", 65534}, {"gid", 65534}};
  struct Case {
    const char* name;
    nlohmann::json backup;
    mode_t backup_mode;
    bool backup_ours;       // owned by us, else by uid 65534
    std::string restored;   // "<missing>": none; "<unchanged>": the error left ours in place
    std::optional<Owner> owner;  // of the restored file
  } cases[] = {
      {"ours: set-id bits dropped", named_elsewhere, 0600, true, data, Owner{0775, 65534, 65534}},
      {"another's", named_elsewhere, 0600, false, data, Owner{0644, ::geteuid(), ::getegid()}},
      {"writable by others", named_elsewhere, 0666, true, data, Owner{0644, ::geteuid(), ::getegid()}},
      {"symlink named elsewhere",
       {{"path", elsewhere.string()}, {"kind", "symlink"}, {"target", "stub"}}, 0600, true, "<missing>", std::nullopt},
      {"absent elsewhere", {{"path", elsewhere.string()}, {"kind", "absent"}}, 0600, true, "<missing>", std::nullopt},
      {"no kind", {{"path", elsewhere.string()}, {"data", base64_encode(data)}}, 0600, true, "<unchanged>", std::nullopt},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(elsewhere, "theirs\n", 0600));
    ASSERT_TRUE(write_file_atomic(path_, ours, 0644));
    ASSERT_TRUE(write_file_atomic(backup_, c.backup.dump(), c.backup_mode));
    if (!c.backup_ours) {
      ASSERT_EQ(::chown(backup_.c_str(), 65534, 65534), 0);
    }
    auto r = restore_resolv_conf(path_, backup_);
    EXPECT_EQ(r.has_value(), c.restored != "<unchanged>");
    EXPECT_EQ(read(path_), c.restored == "<unchanged>" ? ours : c.restored);
    EXPECT_EQ(read(elsewhere), "theirs\n");
    EXPECT_EQ(owner_of(elsewhere), (Owner{0600, ::geteuid(), ::getegid()}));
    if (c.owner) {
      EXPECT_EQ(owner_of(path_), c.owner);
    }
    fs::remove(backup_);
    fs::remove(path_);
  }
}

// Whatever a kill cut short of a restore, or of a write of ours in place (as a mount point
// forces), the next restore finishes: the backup stays until the file reads back as it.
TEST_F(ResolvConf, ARestoreCutShortAnywhereIsFinishedByTheNextOne) {
  const std::string original = "# the network's own\nnameserver 10.0.0.53\noptions edns0\n";
  const std::string ours = resolv_conf_text({"8.8.8.8"});
  struct Case {
    const char* name;
    std::string at_path;
    mode_t mode;  // of the file at the path
  } cases[] = {
      {"ours in place", ours, 0644},
      {"between the truncate and the write of the restore", "", 0640},
      {"in the middle of the restore's write", original.substr(0, 13), 0640},
      {"after the restore's write, before its mode", original, 0644},
      {"after the restore, before the backup went", original, 0640},
      {"between the truncate and the write of ours", "", 0644},
      {"in the middle of our write", ours.substr(0, 20), 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(path_, original, 0640));
    ASSERT_EQ(::chown(path_.c_str(), ::geteuid(), other_group()), 0);
    ASSERT_TRUE(backup_resolv_conf(path_, backup_));
    // What the kill left: the file as the case has it, and half-made temporaries of ours.
    ASSERT_TRUE(write_file_atomic(path_, c.at_path, c.mode));
    // A file the restore rewrote in place is the original's inode, with its owner.
    if (c.mode == 0640) {
      ASSERT_EQ(::chown(path_.c_str(), ::geteuid(), other_group()), 0);
    }
    ASSERT_TRUE(write_file_atomic(dir_ / ".resolv.conf.vornvpn-4242-17", original.substr(0, 5), 0644));
    fs::create_symlink("stub", dir_ / ".resolv.conf.vornvpn-4242-18");
    ASSERT_TRUE(write_file_atomic(dir_ / ".resolv.conf.backup.vornvpn-4242-19", "{", 0600));

    auto r = restore_resolv_conf(path_, backup_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(path_), original);
    EXPECT_EQ(owner_of(path_), (Owner{0640, ::geteuid(), other_group()}));
    EXPECT_FALSE(fs::exists(backup_));
    ASSERT_TRUE(remove_our_temporaries(path_));
    ASSERT_TRUE(remove_our_temporaries(backup_));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"resolv.conf"});
    // Once more: nothing to do.
    ASSERT_TRUE(restore_resolv_conf(path_, backup_));
    EXPECT_EQ(read(path_), original);
  }
}

TEST_F(ResolvConf, OnlyTemporariesOfOurOwnMakingAreRemoved) {
  ASSERT_TRUE(write_file_atomic(path_, "nameserver 10.0.0.53\n", 0644));
  ASSERT_TRUE(write_file_atomic(dir_ / "target", "a file someone links to\n", 0644));
  struct Entry {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const auto file = [](const fs::path& p) { ASSERT_TRUE(write_file_atomic(p, "half", 0600)); };
  const Entry entries[] = {
      {".resolv.conf.vornvpn-12-345", file, true},
      {".resolv.conf.vornvpn-12-346", [](const fs::path& p) { fs::create_symlink("target", p); }, true},
      {".resolv.conf.vornvpn-12-347",
       [&](const fs::path& p) {
         file(p);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() != 0},
      {".resolv.conf.vornvpn-12-348", [&](const fs::path& p) { fs::create_hard_link(dir_ / "target", p); }, false},
      {".resolv.conf.vornvpn-12-349", [](const fs::path& p) { fs::create_directory(p); }, false},
      {".resolv.conf.vornvpn-12", file, false},
      {".resolv.conf.vornvpn-12-34-5", file, false},
      {".resolv.conf.vornvpn-x-1", file, false},
      {".resolv.conf.tmp-12-345", file, false},
      {"resolv.conf.vornvpn-12-345", file, false},
      {".resolv.conf.bak.vornvpn-12-345", file, false},
  };
  for (const auto& e : entries) e.make(dir_ / e.name);
  ASSERT_TRUE(remove_our_temporaries(path_));
  for (const auto& e : entries) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / e.name)), !e.removed) << e.name;
  }
  EXPECT_EQ(read(dir_ / "target"), "a file someone links to\n");
  EXPECT_EQ(read(path_), "nameserver 10.0.0.53\n");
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
