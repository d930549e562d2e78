/*
 * Tests the keychain against a per-process temporary directory, which SetUp clears and TearDown
 * removes. The file sits in a subdirectory that does not exist yet, so the first write must create
 * it with mode 0700. The tests cover persistence across instances, replacement in place, repeated
 * removal, permissions, recovery from a corrupt file, and errno reporting when a write cannot be
 * made.
 */
#include "vorn/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "vorn/file_io.h"
#include "vorn/oslog/oslog.h"

namespace vorn::keychain {
namespace {

namespace fs = std::filesystem;

class KeychainFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test runs apart, and remove_all clears what an earlier run
    // left behind.
    dir_ = fs::temp_directory_path() / ("vorn-keychain-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "vornvpn" / "keychain.json"; }
  fs::path dir_;
};

TEST_F(KeychainFile, ItemsAreKeptByServiceAndAccount) {
  Keychain k(file());
  EXPECT_FALSE(k.read("com.dorvex.vpn1", "secure_id"));  // no file, no item: none, not an error
  ASSERT_TRUE(k.write("com.dorvex.vpn1", "secure_id", "first"));
  ASSERT_TRUE(k.write("com.dorvex.vpn1", "secure_id", "5F0E2B4C-0000-4000-8000-000000000001"));
  // The explicit length of 8 keeps the embedded NUL, so the base64 round trip is checked on bytes
  // that are not text.
  ASSERT_TRUE(k.write("com.dorvex.vpn1.Tunnel", "auth", std::string("\x00\xffsecret", 8)));

  // A second instance has to read what the first one wrote from disk.
  Keychain other(file());
  EXPECT_EQ(other.read("com.dorvex.vpn1", "secure_id"), "5F0E2B4C-0000-4000-8000-000000000001");
  EXPECT_EQ(other.read("com.dorvex.vpn1.Tunnel", "auth"), std::string("\x00\xffsecret", 8));
  EXPECT_FALSE(other.read("com.dorvex.vpn1", "auth"));
  // Writing twice left one item.
  auto text = vorn::read_file(file());
  ASSERT_TRUE(text);
  // Two items remain: the repeated key was replaced rather than appended, and the other service is
  // the second item.
  EXPECT_EQ(nlohmann::json::parse(*text)["items"].size(), 2u);

  ASSERT_TRUE(other.remove("com.dorvex.vpn1.Tunnel", "auth"));
  // Removing an item that is already gone still succeeds.
  ASSERT_TRUE(other.remove("com.dorvex.vpn1.Tunnel", "auth"));
  EXPECT_FALSE(k.read("com.dorvex.vpn1.Tunnel", "auth"));
  EXPECT_TRUE(k.read("com.dorvex.vpn1", "secure_id"));

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The 07777 mask drops the file-type bits and leaves only the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(KeychainFile, ACorruptFileIsLoggedAndReadAsEmpty) {
  ASSERT_TRUE(vorn::create_directories(file().parent_path(), 0700));
  // The file holds truncated JSON.
  ASSERT_TRUE(vorn::write_file_atomic(file(), "{\"items\": [", 0600));
  oslog::CaptureSink log;
  Keychain k(file());
  EXPECT_FALSE(k.read("com.dorvex.vpn1", "secure_id"));
  EXPECT_TRUE(log.contains("is corrupt")) << ::testing::PrintToString(log.texts());
  // A write over a corrupt file succeeds and replaces it with valid content.
  ASSERT_TRUE(k.write("com.dorvex.vpn1", "secure_id", "id"));
  EXPECT_EQ(k.read("com.dorvex.vpn1", "secure_id"), "id");
}

TEST_F(KeychainFile, AWriteThatCannotBeMadeSaysWhy) {
  // A path under a regular file fails for any user, root included.
  ASSERT_TRUE(vorn::create_directories(dir_, 0700));
  // Because "plain" is a regular file, creating the keychain's directory beneath it fails with
  // ENOTDIR.
  ASSERT_TRUE(vorn::write_file_atomic(dir_ / "plain", "x", 0600));
  Keychain k(dir_ / "plain" / "keychain.json");
  auto r = k.write("com.dorvex.vpn1", "secure_id", "id");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOTDIR);
  EXPECT_EQ(r.error().to_string(), "Not a directory");
}

}  // namespace
}  // namespace vorn::keychain
