// Generic-password items (service, account, secret bytes), kept in one JSON file of the
// user's, mode 0600 in a 0700 directory, replaced atomically on every change. A write that
// fails leaves the previous item as it was. The secrets are never logged.
//
//   Keychain keychain(Keychain::default_path());
//   auto ok = keychain.write("com.dorvex.vpn1", "secure_id", id);   // errno in the error
//   std::optional<std::string> id = keychain.read("com.dorvex.vpn1", "secure_id");
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/defaults/json_file.h"
#include "vorn/result.h"

namespace vorn::keychain {

struct KeychainError {
  int code = 0;  // the system's errno
  std::string to_string() const;
};

class Keychain {
 public:
  explicit Keychain(std::filesystem::path file);
  // $XDG_DATA_HOME/vornvpn/keychain.json, else ~/.local/share/vornvpn/keychain.json.
  static std::filesystem::path default_path();

  const std::filesystem::path& path() const { return file_.path(); }
  // The item's bytes; none when there is no such item (or the file is unreadable).
  std::optional<std::string> read(std::string_view service, std::string_view account) const;
  // Adds the item or replaces its bytes.
  Result<void, KeychainError> write(std::string_view service, std::string_view account, std::string_view secret);
  // Removes the item; no item is no error.
  Result<void, KeychainError> remove(std::string_view service, std::string_view account);

 private:
  defaults::JsonFile file_;
};

}  // namespace vorn::keychain
