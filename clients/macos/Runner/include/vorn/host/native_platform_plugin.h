// The keychain channel "com.vornvpn.app/native_platform": the UI reads and writes its
// secure device identifier through it. Created by the main window on the host's messenger
// (it is not a registered plugin) and owned by it.
#pragma once

#include "vorn/channels/method_channel.h"
#include "vorn/host/keychain_store.h"

namespace vorn::host {

class NativePlatformPlugin {
 public:
  static constexpr const char* kChannelName = "com.vornvpn.app/native_platform";

  NativePlatformPlugin(channels::BinaryMessenger& messenger, KeychainStore& store);

  channels::MethodResponse handle(const channels::MethodCall& call);

 private:
  channels::MethodResponse keychain_read(const channels::MethodCall& call);
  channels::MethodResponse keychain_write(const channels::MethodCall& call);

  KeychainStore& store_;
  channels::MethodChannel channel_;
};

}  // namespace vorn::host
