/*
 * Keeps generic-password items as objects in the JSON file's "items" array, with each secret
 * base64-encoded so that arbitrary bytes fit in a JSON string. read loads the file on every call,
 * while write and remove edit the loaded JSON inside file_.update and turn its error into an
 * errno. Because nothing is cached, separate Keychain objects on one path see each other's
 * changes.
 */
#include "vorn/keychain/keychain.h"

#include <algorithm>
#include <cstring>

#include "vorn/base64.h"
#include "vorn/user_dirs.h"

namespace vorn::keychain {

namespace {

const oslog::Log& log() {
  static const oslog::Log l("com.dorvex.vpn1", "Keychain");
  return l;
}

// {"items": [{"service": ..., "account": ..., "data": <base64 of the secret>}, ...]}
bool same_item(const nlohmann::json& item, std::string_view service, std::string_view account) {
  // Entries that are not objects never match.
  return item.is_object() && item.value("service", std::string()) == service &&
         item.value("account", std::string()) == account;
}

nlohmann::json& items_of(nlohmann::json& file) {
  // A missing or non-array "items" is replaced by an empty array, discarding what was there, so
  // that write can always append.
  if (!file.contains("items") || !file["items"].is_array()) file["items"] = nlohmann::json::array();
  return file["items"];
}

}  // namespace

std::string KeychainError::to_string() const { return std::strerror(code); }

Keychain::Keychain(std::filesystem::path file) : file_(std::move(file), 0600, log()) {}

std::filesystem::path Keychain::default_path() { return user_data_dir() / "keychain.json"; }

std::optional<std::string> Keychain::read(std::string_view service, std::string_view account) const {
  nlohmann::json file = file_.load();
  auto items = file.find("items");
  if (items == file.end() || !items->is_array()) return std::nullopt;
  for (const auto& item : *items) {
    if (!same_item(item, service, account)) continue;
    auto data = item.find("data");
    // The first matching item decides the result: if its "data" is missing or not a string, the
    // result is none, even when a later duplicate has data.
    if (data == item.end() || !data->is_string()) return std::nullopt;
    return base64_decode(data->get_ref<const std::string&>());
  }
  return std::nullopt;
}

Result<void, KeychainError> Keychain::write(std::string_view service, std::string_view account,
                                            std::string_view secret) {
  auto r = file_.update([&](nlohmann::json& file) {
    auto& items = items_of(file);
    for (auto& item : items) {
      if (same_item(item, service, account)) {
        item["data"] = base64_encode(secret);
        // Only the first matching item is replaced, so a write never adds a duplicate.
        return;
      }
    }
    items.push_back(nlohmann::json{{"service", service}, {"account", account}, {"data", base64_encode(secret)}});
  });
  // The errno value is taken from the error that update reports.
  if (!r) return err(KeychainError{r.error().value()});
  return {};
}

Result<void, KeychainError> Keychain::remove(std::string_view service, std::string_view account) {
  auto r = file_.update([&](nlohmann::json& file) {
    auto& items = items_of(file);
    // Every matching item is erased. When none matches, the array is unchanged and the call still
    // succeeds.
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const nlohmann::json& item) { return same_item(item, service, account); }),
                items.end());
  });
  if (!r) return err(KeychainError{r.error().value()});
  return {};
}

}  // namespace vorn::keychain
