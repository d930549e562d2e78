// The keychain behind the keychain channel: the user's generic-password items in one 0600
// JSON file ($XDG_DATA_HOME/vornvpn/keychain.json), replaced atomically on every write. A
// refused write yields the negative errno as its status, as the channel reports it.
#pragma once

#include <filesystem>

#include "vorn/host/keychain_store.h"
#include "vorn/keychain/keychain.h"

namespace vorn::host {

class FileKeychainStore : public KeychainStore {
 public:
  explicit FileKeychainStore(std::filesystem::path file = keychain::Keychain::default_path())
      : keychain_(std::move(file)) {}

  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    return keychain_.read(service, account);
  }
  Result<void, int> write(std::string_view service, std::string_view account, std::string_view data) override {
    if (auto written = keychain_.write(service, account, data); !written) return err(-written.error().code);
    return {};
  }

 private:
  keychain::Keychain keychain_;
};

}  // namespace vorn::host
