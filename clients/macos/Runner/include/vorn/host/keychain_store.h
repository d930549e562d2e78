// What the keychain channel needs of the user's keychain: generic-password items named by a
// service and an account, holding bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/result.h"

namespace vorn::host {

class KeychainStore {
 public:
  virtual ~KeychainStore() = default;
  // The item's data; none when there is no item or it cannot be read.
  virtual std::optional<std::string> read(std::string_view service, std::string_view account) = 0;
  // Replaces the item's data, or adds the item; a refused write leaves the previous item as it
  // was and yields the store's status (a negative errno).
  virtual Result<void, int> write(std::string_view service, std::string_view account,
                                  std::string_view data) = 0;
};

}  // namespace vorn::host
