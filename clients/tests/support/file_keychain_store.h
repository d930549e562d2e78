// The host's keychain store for tests: items in one JSON file of a scratch directory, so a
// second run of the application finds what the first one stored. Writes can be refused with
// a status, as the system keychain refuses them.
#pragma once

#include <QString>

#include "vorn/host/keychain_store.h"

namespace vorn::ui::test {

class FileKeychainStore final : public host::KeychainStore {
 public:
  explicit FileKeychainStore(QString file) : file_(std::move(file)) {}

  std::optional<std::string> read(std::string_view service, std::string_view account) override;
  Result<void, int> write(std::string_view service, std::string_view account, std::string_view data) override;

  // Puts raw bytes in place (data no text form can express, such as invalid UTF-8).
  void put(std::string_view service, std::string_view account, const QByteArray& data);
  int writes() const { return writes_; }
  int refuseWith = 0;  // a negative status refuses every write

 private:
  QString file_;
  int writes_ = 0;
};

}  // namespace vorn::ui::test
