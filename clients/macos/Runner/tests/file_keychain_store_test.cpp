// The keychain channel over the real file store: what the UI's secure device identifier
// becomes on disk, and a write the file system refuses.
#include "vorn/host/file_keychain_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <QCborMap>

#include <nlohmann/json.hpp>

#include "vorn/channels/testing/scratch_dir.h"
#include "vorn/channels/message_bus.h"
#include "vorn/host/native_platform_plugin.h"

namespace vorn::host {
namespace {

using channels::MethodCall;
using channels::MethodResponse;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

QCborValue write_args(const char* value) {
  QCborMap map;
  map.insert(QStringLiteral("key"), QStringLiteral("secure_id"));
  map.insert(QStringLiteral("value"), QString::fromUtf8(value));
  map.insert(QStringLiteral("service"), QStringLiteral("com.dorvex.vpn1"));
  return map;
}

QCborValue read_args() {
  QCborMap map;
  map.insert(QStringLiteral("key"), QStringLiteral("secure_id"));
  map.insert(QStringLiteral("service"), QStringLiteral("com.dorvex.vpn1"));
  return map;
}

TEST(FileKeychainStore, KeepsOneItemPerServiceAndAccountInAPrivateFile) {
  channels::testing::ScratchDir scratch;
  const auto file = scratch.path() / "data" / "vornvpn" / "keychain.json";
  FileKeychainStore store(file);
  channels::MessageBus bus;
  NativePlatformPlugin plugin(bus.host(), store);

  for (const char* value : {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "0E984725-C51C-4BF4-9960-E1C80E27ABA0"}) {
    EXPECT_EQ(plugin.handle(MethodCall{QStringLiteral("keychainWrite"), write_args(value)}),
              MethodResponse::success());
  }
  EXPECT_EQ(plugin.handle(MethodCall{QStringLiteral("keychainRead"), read_args()}),
            MethodResponse::success(QStringLiteral("0E984725-C51C-4BF4-9960-E1C80E27ABA0")));
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  std::ifstream in(file);
  const auto stored = nlohmann::json::parse(in);
  EXPECT_EQ(stored["items"].size(), 1u) << stored.dump();
  // A second store on the same file (the next launch) reads what the first wrote.
  EXPECT_EQ(FileKeychainStore(file).read("com.dorvex.vpn1", "secure_id"), "0E984725-C51C-4BF4-9960-E1C80E27ABA0");
}

TEST(FileKeychainStore, AWriteTheFileSystemRefusesCarriesTheNegativeErrno) {
  channels::testing::ScratchDir scratch;
  // A directory cannot be made under a regular file, whoever runs the test (root ignores modes).
  std::ofstream(scratch.path() / "plain") << "not a directory";
  FileKeychainStore store(scratch.path() / "plain" / "vornvpn" / "keychain.json");
  channels::MessageBus bus;
  NativePlatformPlugin plugin(bus.host(), store);
  EXPECT_EQ(plugin.handle(MethodCall{QStringLiteral("keychainWrite"), write_args("x")}),
            MethodResponse::error(QStringLiteral("KEYCHAIN_ERROR"), QStringLiteral("Failed to write: OSStatus -20")));
  EXPECT_EQ(plugin.handle(MethodCall{QStringLiteral("keychainRead"), read_args()}), MethodResponse::success());
}

}  // namespace
}  // namespace vorn::host
