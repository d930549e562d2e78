/*
 * Builds UserDefaults on one JsonFile per domain. open checks the domain and names the file
 * <directory>/<domain>.json. Each getter reloads and parses the whole file through object, then
 * checks the JSON kind. Each setter is one locked JsonFile update.
 */
#include "vorn/defaults/user_defaults.h"

#include "vorn/ascii_text.h"
#include "vorn/user_dirs.h"

namespace vorn::defaults {

namespace {

const oslog::Log& log() {
  static const oslog::Log l("com.dorvex.vpn1", "UserDefaults");
  return l;
}

bool usable_domain(std::string_view d) {
  // Names longer than 200 characters are refused too.
  if (d.empty() || d == "." || d == ".." || d.size() > 200) return false;
  for (char c : d) {
    // Only '/' and ASCII control characters are refused inside a name; other bytes, including dots
    // and non-ASCII, pass.
    if (c == '/' || is_ascii_control(c)) return false;
  }
  return true;
}

}  // namespace

// Every domain file is written with mode 0600. The logger is a function-local static, so it
// outlives every UserDefaults.
UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file), 0600, log()) {}

std::optional<UserDefaults> UserDefaults::open(const std::filesystem::path& directory, std::string_view domain) {
  if (!usable_domain(domain)) return std::nullopt;
  return UserDefaults(directory / (std::string(domain) + ".json"));
}

std::filesystem::path UserDefaults::default_directory() { return user_config_dir() / "defaults"; }

// Nothing is cached. Each read loads the file afresh, so another process's write is seen at once,
// at the cost of a read and parse per getter.
std::optional<nlohmann::json> UserDefaults::object(std::string_view key) const {
  auto all = file_.load();
  auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return *it;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  auto v = object(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto v = object(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<nlohmann::json> UserDefaults::dictionary(std::string_view key) const {
  auto v = object(key);
  if (!v || !v->is_object()) return std::nullopt;
  // A JSON object is returned as is; arrays and other kinds give none.
  return v;
}

Result<void, std::error_code> UserDefaults::set(std::string_view key, nlohmann::json value) {
  // The value replaces whatever was stored under the key, of any kind.
  return file_.update([&](nlohmann::json& all) { all[std::string(key)] = std::move(value); });
}

Result<void, std::error_code> UserDefaults::remove(std::string_view key) {
  // Removing a missing key leaves the object unchanged but still rewrites the file.
  return file_.update([&](nlohmann::json& all) { all.erase(std::string(key)); });
}

}  // namespace vorn::defaults
