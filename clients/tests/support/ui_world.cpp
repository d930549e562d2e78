/*
 * Assembles the UI core's services over a temporary directory and tears them down in reverse order
 * for restarts. The files under that directory and the keychain double last as long as the
 * UiWorld.
 */
#include "support/ui_world.h"

#include <gtest/gtest.h>

#include "support/wait.h"
#include "vorn_vpn_kit/src/utils/app_paths.h"

namespace vorn::ui::test {

UiWorld::UiWorld(MethodInvoker* keychainChannel) : keychain_channel_(keychainChannel) {
  open();
}

UiWorld::~UiWorld() {
  if (storage_) storage_->sync();
}

QString UiWorld::settingsDir() const {
  return AppPaths::settingsDirectory(support());
}

QString UiWorld::nodeFile() const {
  return AppPaths::nodeFile(support());
}

// Order matters here: ApiState is built over the storage, and PlatformUtils over the bridge.
void UiWorld::open() {
  log_ = std::make_unique<LogCapture>();
  storage_ = std::make_unique<GlobalStorage>();
  auto opened = storage_->init(settingsDir());
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().log.toStdString());
  api_ = std::make_unique<ApiState>(*storage_);
  bridge_ = std::make_unique<NativePlatformBridge>(keychain_channel_ ? *keychain_channel_ : keychain);
  platform_ = std::make_unique<PlatformUtils>(*bridge_);
}

void UiWorld::restart() {
  storage_->sync();
  // Torn down in reverse order of open(), dependents first; scratch_ and keychain are left alone,
  // so the next open() finds the same files and keychain.
  platform_.reset();
  bridge_.reset();
  api_.reset();
  storage_.reset();
  log_.reset();
  vpn.calls.clear();
  open();
}

UserServices UiWorld::services() {
  return UserServices{*storage_, *api_, switches_ ? *switches_ : vpn, *platform_, nodeFile()};
}

std::unique_ptr<User> UiWorld::startUser() {
  bool finished = false;
  std::unique_ptr<User> user;
  // The callback may run later from the event loop; the wait below keeps the loop running until it
  // has.
  User::initialize(services(), [&](Result<std::unique_ptr<User>, QString> made) {
    finished = true;
    if (made) user = std::move(*made);
  });
  EXPECT_TRUE(waitUntil([&] { return finished; }));
  // Null when initialize failed or when the wait ran out.
  return user;
}

}  // namespace vorn::ui::test
