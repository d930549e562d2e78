#include "resolv_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "journal.h"
#include "vorn/base64.h"
#include "vorn/file_io.h"
#include "vorn/network_extension/network_settings_applier.h"

namespace vorn::ne {
namespace {

namespace fs = std::filesystem;

const IpAddress kGoogle = *IpAddress::parse("8.8.8.8");
const IpAddress kCloudflare = *IpAddress::parse("1.1.1.1");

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
    auto w = write_resolv_conf(path_, {kGoogle, kCloudflare});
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

// The pid of a process that has ended, as a writer killed before it renamed its temporary.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  EXPECT_GT(child, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return child;
}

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
  const std::string ours = resolv_conf_text({kGoogle});  // a restore only replaces our own file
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
  const std::string ours = resolv_conf_text({kGoogle});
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
    const std::string killed = std::to_string(ended_pid());
    ASSERT_TRUE(write_file_atomic(dir_ / (".resolv.conf.vornvpn-" + killed + "-17"), original.substr(0, 5), 0644));
    fs::create_symlink("stub", dir_ / (".resolv.conf.vornvpn-" + killed + "-18"));
    ASSERT_TRUE(write_file_atomic(dir_ / (".resolv.conf.backup.vornvpn-" + killed + "-19"), "{", 0600));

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

// What writers of ours left when they were killed goes; a write in flight (its writer alive,
// this process among them) and whatever is not of our making stay. In a directory that only
// we can write, a name of ours is ours whoever owns it now (a restore's temporary given the
// original's owner, a file with other links swapped out to that name); in one that others may
// write, only files and links of our own, a file without another link.
TEST_F(ResolvConf, OnlyTemporariesOfOurOwnMakingWhoseWriterIsGoneAreRemoved) {
  const std::string gone = std::to_string(ended_pid());
  const std::string alive = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  const auto file = [](const fs::path& p) { ASSERT_TRUE(write_file_atomic(p, "half", 0600)); };
  const auto given_away = [&](const fs::path& p) {
    file(p);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
  };
  struct Entry {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed_where_only_we_write;
    bool removed_where_others_write;
  };
  const Entry entries[] = {
      {".resolv.conf.vornvpn-" + gone + "-345", file, true, true},
      {".resolv.conf.vornvpn-" + gone + "-346", [](const fs::path& p) { fs::create_symlink("target", p); }, true, true},
      {".resolv.conf.vornvpn-" + gone + "-347", given_away, true, ::geteuid() != 0},
      {".resolv.conf.vornvpn-" + gone + "-348", [&](const fs::path& p) { fs::create_hard_link(dir_ / "target", p); },
       true, false},
      {".resolv.conf.vornvpn-" + gone + "-349", [](const fs::path& p) { fs::create_directory(p); }, false, false},
      {".resolv.conf.vornvpn-" + alive + "-350", file, false, false},
      {".resolv.conf.vornvpn-" + self + "-351", file, false, false},
      {".resolv.conf.vornvpn-0-352", file, false, false},
      {".resolv.conf.vornvpn-99999999999999999999-353", file, false, false},
      {".resolv.conf.vornvpn-" + gone, file, false, false},
      {".resolv.conf.vornvpn-" + gone + "-34-5", file, false, false},
      {".resolv.conf.vornvpn-x-1", file, false, false},
      {".resolv.conf.tmp-" + gone + "-345", file, false, false},
      {"resolv.conf.vornvpn-" + gone + "-345", file, false, false},
      {".resolv.conf.bak.vornvpn-" + gone + "-345", file, false, false},
  };
  struct Directory {
    const char* name;
    mode_t mode;
    bool only_we_write;
  } directories[] = {
      {"only we can write it", 0755, true},
      {"others can write it", 01777, false},
      {"its group can write it", 0775, false},
  };
  for (const auto& d : directories) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(::chmod(dir_.c_str(), d.mode), 0);
    ASSERT_TRUE(write_file_atomic(path_, "nameserver 10.0.0.53\n", 0644));
    ASSERT_TRUE(write_file_atomic(dir_ / "target", "a file someone links to\n", 0644));
    for (const auto& e : entries) e.make(dir_ / e.name);
    ASSERT_TRUE(remove_our_temporaries(path_));
    for (const auto& e : entries) {
      const bool removed = d.only_we_write ? e.removed_where_only_we_write : e.removed_where_others_write;
      EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / e.name)), !removed) << e.name;
    }
    EXPECT_EQ(read(dir_ / "target"), "a file someone links to\n");
    EXPECT_EQ(read(path_), "nameserver 10.0.0.53\n");
    for (const auto& e : entries) fs::remove_all(dir_ / e.name);
  }
}

// A file that never stands still while it is recorded: the rounds end, and what the backup
// keeps is the last reading made, never an older one.
TEST_F(ResolvConf, ARecordingKeepsTheNewestReadingWhateverTheRounds) {
  struct Case {
    const char* name;
    int changes;   // how many readings differ from the one before, then it stands still
    int recorded;  // the reading the backup keeps
  } cases[] = {
      {"standing still", 0, 0},
      {"settling after three changes", 3, 3},
      {"settling at the last round", 7, 7},
      {"changing at the last round", 8, 8},
      {"never settling", 1000, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int readings = 0;
    auto recorded = record_until_settled(
        [&]() -> Result<nlohmann::json, std::string> { return nlohmann::json{{"n", std::min(readings++, c.changes)}}; },
        backup_);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(*recorded, (nlohmann::json{{"n", c.recorded}}));
    EXPECT_EQ(nlohmann::json::parse(read(backup_), nullptr, false), (nlohmann::json{{"n", c.recorded}}));
    EXPECT_EQ(readings - 1, std::min(c.changes + 1, 8)) << "readings after the first";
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

// Something that is no file took the file's place (another program's directory, a FIFO that
// nobody writes): it is neither followed into nor waited on, the backup is kept as the only
// copy and the restore says why; once the name is free again, the file goes back under it.
TEST_F(ResolvConf, ANameTakenByADirectoryOrAFifoKeepsTheBackupUntilTheFileIsBackUnderIt) {
  const std::string original = "# the network's own\nnameserver 10.0.0.53\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> take;
    const char* kind;
  } cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "a directory"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(path_, original, 0644));
    ASSERT_TRUE(backup_resolv_conf(path_, backup_));
    ASSERT_TRUE(write_resolv_conf(path_, {kGoogle}));
    fs::remove(path_);
    c.take(path_);
    const std::string held = read(backup_);
    for (int again = 0; again < 2; ++again) {  // the stop, then the clean-up
      auto r = restore_resolv_conf(path_, backup_);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), path_.string() + " is " + c.kind + ", not a file that its backup can go back into; "
                           "the backup stays at " + backup_.string());
      EXPECT_EQ(read(backup_), held);
      EXPECT_EQ(fs::exists(path_), true);
    }
    fs::remove(path_);
    auto r = restore_resolv_conf(path_, backup_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(path_), original);
    EXPECT_FALSE(fs::exists(backup_));
  }
}

// Ours never goes out larger than what every later reading takes; one that is (an earlier
// version wrote any number of servers) is still ours to replace with the file from before.
// Another program's file over the bound is its newer word, as any file of its is: it stays and
// the backup goes.
TEST_F(ResolvConf, OursIsNeverWrittenPastTheBoundAndGoesWhateverItsSize) {
  const std::string original = "# the network's own\nnameserver 10.0.0.53\n";
  const std::vector<IpAddress> many(kResolvConfMaxSize / 20, *IpAddress::parse("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"));
  ASSERT_GT(resolv_conf_text(many).size(), kResolvConfMaxSize);
  const std::string too_large = "the resolver configuration for " + path_.string() + " would be larger than 65536 bytes";

  ASSERT_TRUE(write_file_atomic(path_, original, 0644));
  ASSERT_TRUE(backup_resolv_conf(path_, backup_));
  auto written = write_resolv_conf(path_, many);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), too_large);
  auto reasserted = reassert_resolv_conf(path_, backup_, many);
  ASSERT_FALSE(reasserted);
  EXPECT_EQ(reasserted.error(), too_large);
  EXPECT_EQ(read(path_), original);
  ASSERT_TRUE(restore_resolv_conf(path_, backup_));

  struct Case {
    const char* name;
    std::string at_stop;   // what the name holds when the restore comes
    std::string restored;  // what it holds after
  } cases[] = {
      {"ours, as an earlier version wrote it", resolv_conf_text(many), original},
      {"ours, cut short past the bound", resolv_conf_text(many).substr(0, kResolvConfMaxSize + 100), original},
      {"another program's", "# theirs\n" + std::string(kResolvConfMaxSize, '#') + "\n",
       "# theirs\n" + std::string(kResolvConfMaxSize, '#') + "\n"},
      // Its first bytes are a beginning of ours, but ours is never that large.
      {"another program's that begins as ours", resolv_conf_text({}).substr(0, 10) + std::string(kResolvConfMaxSize, ' '),
       resolv_conf_text({}).substr(0, 10) + std::string(kResolvConfMaxSize, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(path_, original, 0644));
    ASSERT_TRUE(backup_resolv_conf(path_, backup_));
    ASSERT_TRUE(write_file_atomic(path_, c.at_stop, 0644));
    auto r = restore_resolv_conf(path_, backup_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(path_), c.restored);
    EXPECT_FALSE(fs::exists(backup_));
  }
}

TEST_F(ResolvConf, AMissingFileIsMissingAgain) {
  apply_then_restore();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

TEST_F(ResolvConf, AnEarlierBackupIsNeverOverwritten) {
  ASSERT_TRUE(write_file_atomic(path_, "nameserver 10.0.0.53\n", 0644));
  ASSERT_TRUE(backup_resolv_conf(path_, backup_));
  ASSERT_TRUE(write_resolv_conf(path_, {kGoogle}));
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
