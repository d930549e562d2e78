/*
 * Keeps the last start options and the cluster flag under a state directory. The options, without
 * their "auth" entry, go to a defaults domain under the provider's bundle identifier, the auth
 * text goes to a keychain file, and the cluster flag goes to the app group's domain. save splits
 * the two halves and load joins them again. Failures are logged, or read as absence.
 */
#include "vorn/tunnel_provider/options_store.h"

#include <nlohmann/json.hpp>

#include "vorn/defaults/user_defaults.h"
#include "vorn/keychain/keychain.h"
#include "vorn/tunnel_provider/provider_log.h"

namespace vorn::tunnel_provider {

StoreLocations StoreLocations::in(const std::filesystem::path& state_directory) {
  return {state_directory / "defaults", state_directory / "keychain" / "keychain.json"};
}

std::optional<ne::TunnelOptions> OptionsStore::load() const {
  auto standard = defaults::UserDefaults::open(locations_.defaults_directory, kProviderBundleIdentifier);
  if (!standard) return std::nullopt;
  std::optional<nlohmann::json> stored = standard->dictionary(kLastOptionsKey);
  if (!stored) return std::nullopt;
  ne::TunnelOptions options = ne::options_from_json(*stored);
  // Any "auth" in the stored dictionary is dropped, so only the keychain's value can appear; with
  // no keychain entry the options come back without auth.
  options.erase("auth");
  keychain::Keychain keychain(locations_.keychain_file);
  if (auto auth = keychain.read(kProviderBundleIdentifier, kAuthAccount)) options["auth"] = std::move(*auth);
  return options;
}

// The keychain is written before the defaults. An "auth" entry that is not a text is dropped like
// a missing one.
void OptionsStore::save(const ne::TunnelOptions& options) const {
  ne::TunnelOptions without_auth = options;
  std::optional<std::string> auth;
  if (auto it = without_auth.find("auth"); it != without_auth.end()) {
    if (const auto* text = std::get_if<std::string>(&it->second)) auth = *text;
    without_auth.erase(it);
  }
  keychain::Keychain keychain(locations_.keychain_file);
  auto kept = auth ? keychain.write(kProviderBundleIdentifier, kAuthAccount, *auth)
                   : keychain.remove(kProviderBundleIdentifier, kAuthAccount);
  if (!kept) provider_log("cannot keep the node auth text: " + kept.error().to_string(), oslog::Type::kError);
  auto standard = defaults::UserDefaults::open(locations_.defaults_directory, kProviderBundleIdentifier);
  // A domain that cannot be opened keeps no options, without a log line, after the keychain has
  // already changed.
  if (!standard) return;
  if (auto r = standard->set(kLastOptionsKey, ne::options_to_json(without_auth)); !r) {
    provider_log("cannot keep the start options: " + r.error().message(), oslog::Type::kError);
  }
}

std::optional<bool> OptionsStore::kept_cluster_flag() const {
  auto group = defaults::UserDefaults::open(locations_.defaults_directory, kAppGroup);
  // None when the app group's domain cannot be opened.
  if (!group) return std::nullopt;
  return group->boolean(kClusterEnabledKey);
}

void OptionsStore::keep_cluster_flag(bool enabled) const {
  auto group = defaults::UserDefaults::open(locations_.defaults_directory, kAppGroup);
  if (!group) return;
  if (auto r = group->set(kClusterEnabledKey, enabled); !r) {
    provider_log("cannot keep the cluster flag: " + r.error().message(), oslog::Type::kError);
  }
}

}  // namespace vorn::tunnel_provider
