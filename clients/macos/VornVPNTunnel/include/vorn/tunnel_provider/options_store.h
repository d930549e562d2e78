// What the provider keeps between starts: the last start options the host gave it (the
// system may start the tunnel again without options), with the node's auth text apart in a
// keychain item, and the cluster flag in the app group's defaults, which a later start reads
// when its options carry none.
//
//   OptionsStore store(StoreLocations::in(state_directory));
//   store.save(options);                       // "LastTunnelOptions" without auth; auth in the keychain
//   std::optional<ne::TunnelOptions> last = store.load();   // auth put back
#pragma once

#include <filesystem>
#include <optional>

#include "vorn/network_extension/tunnel_options.h"

namespace vorn::tunnel_provider {

// The extension's bundle identifier (its standard defaults' domain and keychain service),
// the app group it shares with the host, and the keys it uses.
inline constexpr const char* kProviderBundleIdentifier = "com.dorvex.vpn1.Tunnel";
inline constexpr const char* kAppGroup = "group.com.dorvex.vpn1.2";
inline constexpr const char* kLastOptionsKey = "LastTunnelOptions";
inline constexpr const char* kClusterEnabledKey = "cluster_enabled";
inline constexpr const char* kAuthAccount = "LastTunnelOptions.auth";

struct StoreLocations {
  std::filesystem::path defaults_directory;
  std::filesystem::path keychain_file;

  // defaults/ and keychain/keychain.json below the provider's state directory.
  static StoreLocations in(const std::filesystem::path& state_directory);
};

class OptionsStore {
 public:
  explicit OptionsStore(StoreLocations locations) : locations_(std::move(locations)) {}

  // The last options with their auth text (left out when the item is missing); none when
  // nothing is stored or the stored value is not a dictionary.
  std::optional<ne::TunnelOptions> load() const;
  // Replaces the last options; options without an auth text remove the item. Failures are
  // logged: a start goes on without them.
  void save(const ne::TunnelOptions& options) const;

  // The app group's cluster flag: none when missing or not a boolean.
  std::optional<bool> kept_cluster_flag() const;
  void keep_cluster_flag(bool enabled) const;

 private:
  StoreLocations locations_;
};

}  // namespace vorn::tunnel_provider
