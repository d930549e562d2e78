/*
 * Tests that the options store keeps the last tunnel options as a JSON defaults file named after
 * the provider's bundle identifier, and keeps the auth text apart in a keychain file that only its
 * owner can read or write. They also test that a cluster flag is kept in the app group's defaults.
 * Each test works inside a scratch directory, and StoreLocations::in derives both the defaults
 * directory and the keychain file from it. Loading treats a stored value of the wrong kind as
 * absent: options that are not a dictionary, or a cluster flag that is not a boolean.
 */
#include "vorn/tunnel_provider/options_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/provider_harness.h"
#include "vorn/defaults/user_defaults.h"
#include "vorn/file_io.h"
#include "vorn/keychain/keychain.h"

namespace vorn::tunnel_provider {
namespace {

using ne::TunnelOptions;

TEST(OptionsStore, TheAuthTextIsKeptApartInTheKeychain) {
  testing::ScratchDir dir;
  const StoreLocations at = StoreLocations::in(dir.path());
  OptionsStore store(at);
  // A fresh directory holds nothing, so load gives no options before any save.
  EXPECT_FALSE(store.load());
  const TunnelOptions options{{"server_ip", std::string("203.0.113.7")},
                              {"server_port", std::int64_t{443}},
                              {"auth", std::string("node-auth-5e2a")},
                              {"fastest_mode", true},
                              {"remote_dns_servers_array", ne::Strings{"9.9.9.9", "1.1.1.1"}}};
  store.save(options);
  // The loaded options still contain the auth, so load must merge the keychain item back into the
  // options it reads from the defaults file.
  EXPECT_EQ(store.load(), options);

  const std::string defaults_bytes =
      read_file(at.defaults_directory / (std::string(kProviderBundleIdentifier) + ".json")).value_or("");
  EXPECT_NE(defaults_bytes.find("LastTunnelOptions"), std::string::npos);
  // The key is present in the defaults file but the auth text is not, so the secret lives only in
  // the keychain.
  EXPECT_EQ(defaults_bytes.find("node-auth-5e2a"), std::string::npos);
  EXPECT_EQ(keychain::Keychain(at.keychain_file).read(kProviderBundleIdentifier, kAuthAccount), "node-auth-5e2a");
  struct stat st {};
  ASSERT_EQ(::stat(at.keychain_file.c_str(), &st), 0);
  // Masking with 0777 keeps just the permission bits, and 0600 leaves read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Options without auth take the item away; what was kept before is replaced whole.
  const TunnelOptions without{{"server_ip", std::string("198.51.100.9")}};
  store.save(without);
  EXPECT_EQ(store.load(), without);
  // The item is removed from the keychain itself, not merely left out of what load returns.
  EXPECT_FALSE(keychain::Keychain(at.keychain_file).read(kProviderBundleIdentifier, kAuthAccount));
}

TEST(OptionsStore, AStoredValueThatIsNoDictionaryCountsAsNone) {
  testing::ScratchDir dir;
  const StoreLocations at = StoreLocations::in(dir.path());
  auto defaults = defaults::UserDefaults::open(at.defaults_directory, kProviderBundleIdentifier);
  ASSERT_TRUE(defaults);
  for (nlohmann::json value : {nlohmann::json::array({1, 2}), nlohmann::json("text"), nlohmann::json(5)}) {
    ASSERT_TRUE(defaults->set(kLastOptionsKey, value));
    // An array, a string and a number each load as no options, and value.dump() names whichever
    // one fails.
    EXPECT_FALSE(OptionsStore(at).load()) << value.dump();
  }
  // Members of kinds the options never hold are left out, as the host would leave them.
  ASSERT_TRUE(defaults->set(kLastOptionsKey, nlohmann::json{{"mode", "global"}, {"weird", nullptr}, {"x", 1.5}}));
  // Only the string member survives: the null and the floating 1.5 are dropped, and they do not
  // make the whole load fail.
  EXPECT_EQ(OptionsStore(at).load(), (TunnelOptions{{"mode", std::string("global")}}));
}

TEST(OptionsStore, TheClusterFlagLivesInTheAppGroup) {
  testing::ScratchDir dir;
  const StoreLocations at = StoreLocations::in(dir.path());
  OptionsStore store(at);
  // A flag never kept reads as nullopt, which is distinct from a kept false.
  EXPECT_EQ(store.kept_cluster_flag(), std::nullopt);
  store.keep_cluster_flag(false);
  EXPECT_EQ(store.kept_cluster_flag(), false);
  auto group = defaults::UserDefaults::open(at.defaults_directory, kAppGroup);
  ASSERT_TRUE(group);
  // The flag is written to the app group's defaults, not the provider's, and it reads back there
  // as a boolean false.
  EXPECT_EQ(group->boolean(kClusterEnabledKey), false);
  ASSERT_TRUE(group->set(kClusterEnabledKey, "false"));  // not a boolean
  // The text "false" is not taken as a boolean, so a wrongly typed value reads as unset rather
  // than as false.
  EXPECT_EQ(store.kept_cluster_flag(), std::nullopt);
}

}  // namespace
}  // namespace vorn::tunnel_provider
