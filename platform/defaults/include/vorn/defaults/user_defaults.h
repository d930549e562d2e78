// User defaults of one domain, as the platform keeps them: the standard defaults of a
// program (its bundle identifier) or an app-group suite shared by programs. Each domain is
// one JSON file <directory>/<domain>.json, mode 0600; every read sees the file as it is, so
// what one process writes the next one reads.
//
//   auto group = UserDefaults::open(dir, "group.com.dorvex.vpn1.2");
//   if (group) group->set("cluster_enabled", false);
//   std::optional<bool> cluster = group->boolean("cluster_enabled");
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vorn/defaults/json_file.h"
#include "vorn/result.h"

namespace vorn::defaults {

class UserDefaults {
 public:
  // None when `domain` cannot name a file (empty, ".", "..", a path separator, a control
  // character), as a suite that cannot be opened.
  static std::optional<UserDefaults> open(const std::filesystem::path& directory, std::string_view domain);
  // $XDG_CONFIG_HOME/vornvpn/defaults, else ~/.config/vornvpn/defaults.
  static std::filesystem::path default_directory();

  const std::filesystem::path& path() const { return file_.path(); }
  std::optional<nlohmann::json> object(std::string_view key) const;
  // Only a JSON boolean counts; a number or a text under the key gives none.
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  // Only a JSON object counts.
  std::optional<nlohmann::json> dictionary(std::string_view key) const;

  Result<void, std::error_code> set(std::string_view key, nlohmann::json value);
  Result<void, std::error_code> remove(std::string_view key);

 private:
  explicit UserDefaults(std::filesystem::path file);
  JsonFile file_;
};

}  // namespace vorn::defaults
