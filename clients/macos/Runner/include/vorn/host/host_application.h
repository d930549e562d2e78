// The host application of the instance that stays, set up in this order: the activation
// socket (later launches bring this window forward), the updater, the main window, the
// registered plugins, the keychain channel, and the UI library, which builds the UI in the
// window. Closing the window quits once the UI has let it (it stops a running tunnel first and
// says so when that could not put everything back); going, it stops a tunnel still running and
// waits for it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "vorn/channels/message_bus.h"
#include "vorn/channels/plugin_registry.h"
#include "vorn/host/keychain_store.h"
#include "vorn/host/native_platform_plugin.h"
#include "vorn/host/single_instance.h"
#include "vorn/host/startup_failure.h"
#include "vorn/host/updater_controller.h"
#include "vorn/result.h"
#include "vorn/vpn_kit/tunnel_preferences.h"

class QQuickView;

namespace vorn::host {

struct HostSettings {
  std::filesystem::path runtime_dir;
  // Where the application's own files are: the UI library is loaded from here only.
  std::filesystem::path app_dir;
};

// The main window, not yet shown: 390 x 760, not resizable, centred on the primary screen.
std::unique_ptr<QQuickView> make_main_window();

// What the host's channels work on.
struct HostServices {
  std::unique_ptr<KeychainStore> keychain;
  std::shared_ptr<vpn_kit::TunnelPreferences> tunnel_preferences;
};
// The user's keychain file, and the tunnel preferences file with the provider session that
// runs vornvpn-tunnel from `settings.app_dir`.
HostServices default_host_services(const HostSettings& settings);

class HostApplication {
 public:
  // Needs the QGuiApplication. Fails when the window or the UI library cannot be set up.
  static Result<std::unique_ptr<HostApplication>, StartupFailure> start(InstanceLock lock,
                                                                      HostSettings settings,
                                                                      HostServices services);
  // Takes the UI and its channels down, then stops a running tunnel and waits until the
  // provider is gone and its settings are undone.
  ~HostApplication();

  // Brings the main window forward (a later launch asked for it).
  void activate();
  QQuickView& window() { return *window_; }
  // The UI's window said why something failed that the process ends with status 1 for (its
  // own start-up could not go on, or the tunnel stopped at the window's close could not put
  // the network settings back).
  bool ui_failure_shown() const { return ui_failure_shown_; }
  const UpdaterController& updater() const { return updater_; }

 private:
  HostApplication(InstanceLock lock, HostSettings settings, HostServices services);
  Result<void, StartupFailure> set_up();
  void set_up_window();
  void register_plugins();
  Result<void, std::string> load_ui_library();

  InstanceLock lock_;
  HostSettings settings_;
  HostServices services_;
  std::unique_ptr<ActivationServer> activation_;
  UpdaterController updater_;
  channels::MessageBus bus_;
  std::unique_ptr<QQuickView> window_;
  std::unique_ptr<channels::PluginRegistry> registry_;
  std::unique_ptr<NativePlatformPlugin> native_platform_;
  bool ui_failure_shown_ = false;
};

}  // namespace vorn::host
