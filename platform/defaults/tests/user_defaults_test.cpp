/*
 * Tests UserDefaults in a per-process directory under the system temp directory. Values written
 * through one handle are read back with their JSON kind through another, and a kind mismatch gives
 * none. Files and the directory get private modes. Corrupt files read as empty and are then
 * replaced. Bad domain names are refused, and concurrent writers keep every key.
 */
#include "vorn/defaults/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "vorn/file_io.h"

namespace vorn::defaults {
namespace {

namespace fs = std::filesystem;

class Defaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn-defaults-" + std::to_string(::getpid())) / "defaults";
    // Removes anything left by an earlier run with the same process id.
    fs::remove_all(dir_.parent_path());
  }
  void TearDown() override { fs::remove_all(dir_.parent_path()); }
  fs::path dir_;
};

TEST_F(Defaults, WhatOneWritesTheNextReadsWithItsKind) {
  auto group = UserDefaults::open(dir_, "group.com.dorvex.vpn1.2");
  ASSERT_TRUE(group);
  // The file does not exist yet, so the read gives none.
  EXPECT_FALSE(group->boolean("cluster_enabled"));  // missing file: nothing stored
  ASSERT_TRUE(group->set("cluster_enabled", false));
  ASSERT_TRUE(group->set("count", 3));
  ASSERT_TRUE(group->set("LastTunnelOptions", nlohmann::json{{"server_ip", "203.0.113.7"}, {"server_port", 443}}));

  auto again = UserDefaults::open(dir_, "group.com.dorvex.vpn1.2");
  EXPECT_EQ(again->boolean("cluster_enabled"), false);
  // count holds a JSON number, so both the boolean and the dictionary reads give none.
  EXPECT_FALSE(again->boolean("count"));  // a number is not a boolean
  EXPECT_FALSE(again->dictionary("count"));
  EXPECT_EQ(again->dictionary("LastTunnelOptions")->at("server_port"), 443);
  ASSERT_TRUE(again->remove("cluster_enabled"));
  // The first handle sees the removal made through the second, since every read goes to the file.
  EXPECT_FALSE(group->object("cluster_enabled"));

  // Each domain is a file of its own, private to the user.
  auto standard = UserDefaults::open(dir_, "com.dorvex.vpn1.Tunnel");
  EXPECT_FALSE(standard->object("count"));
  struct stat st {};
  ASSERT_EQ(::stat(group->path().c_str(), &st), 0);
  // The 07777 mask keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The directory was made with mode 0700 by the first update.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(Defaults, ACorruptFileReadsAsEmptyAndTheNextWriteReplacesIt) {
  auto d = UserDefaults::open(dir_, "com.dorvex.vpn1.Tunnel");
  ASSERT_TRUE(vorn::create_directories(dir_, 0700));
  // The cases are truncated JSON, a valid JSON array that is not an object, and invalid UTF-8.
  for (const char* corrupt : {"{\"cluster_enabled\": tr", "[true]", "\xff\xfe"}) {
    ASSERT_TRUE(vorn::write_file_atomic(d->path(), corrupt, 0600));
    EXPECT_FALSE(d->object("cluster_enabled")) << corrupt;
    ASSERT_TRUE(d->set("fastest_mode", true));
    EXPECT_EQ(d->boolean("fastest_mode"), true);
  }
}

TEST_F(Defaults, DomainsThatCannotNameAFileAreRefused) {
  for (const char* bad : {"", ".", "..", "a/b", "x\ny"}) EXPECT_FALSE(UserDefaults::open(dir_, bad)) << bad;
  EXPECT_TRUE(UserDefaults::open(dir_, "group.com.dorvex.vpn1.2"));
}

// Four threads each write ten distinct keys, k0 to k39, through a handle of their own. Only the
// per-path mutex and flock inside update keep them from overwriting one another's writes.
TEST_F(Defaults, ConcurrentWritersLoseNoKey) {
  auto d = UserDefaults::open(dir_, "group.test");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      auto mine = UserDefaults::open(dir_, "group.test");
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(mine->set("k" + std::to_string(t * 10 + i), i));
    });
  }
  for (auto& w : writers) w.join();
  for (int k = 0; k < 40; ++k) EXPECT_TRUE(d->object("k" + std::to_string(k))) << k;
}

}  // namespace
}  // namespace vorn::defaults
