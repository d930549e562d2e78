#include "vorn/host/host_application.h"

#include <dlfcn.h>

#include <QGuiApplication>
#include <QQuickView>
#include <QScreen>

#include "vorn/channels/app_entry.h"
#include "vorn/format.h"
#include "vorn/host/file_keychain_store.h"
#include "vorn/host/host_log.h"
#include "vorn/host/window_geometry.h"
#include "vorn/vpn_kit/system_tunnel_preferences.h"
#include "vorn/vpn_kit/vorn_vpn_kit_plugin.h"

namespace vorn::host {

HostServices default_host_services(const HostSettings& settings) {
  return HostServices{std::make_unique<FileKeychainStore>(),
                      std::make_shared<vpn_kit::SystemTunnelPreferences>(
                          vpn_kit::system_tunnel_settings(settings.app_dir, settings.runtime_dir))};
}

HostApplication::HostApplication(InstanceLock lock, HostSettings settings, HostServices services)
    : lock_(std::move(lock)), settings_(std::move(settings)), services_(std::move(services)) {}

HostApplication::~HostApplication() {
  // The UI goes before the channels it talks over; the plugins wait for the tunnel steps
  // already under way, so that a start asked for just before quitting is stopped too.
  window_.reset();
  native_platform_.reset();
  registry_.reset();
  if (services_.tunnel_preferences) services_.tunnel_preferences->shut_down();
}

Result<std::unique_ptr<HostApplication>, StartupFailure> HostApplication::start(
    InstanceLock lock, HostSettings settings, HostServices services) {
  std::unique_ptr<HostApplication> app(
      new HostApplication(std::move(lock), std::move(settings), std::move(services)));
  if (auto r = app->set_up(); !r) return err(std::move(r).error());
  return app;
}

Result<void, StartupFailure> HostApplication::set_up() {
  auto activation = ActivationServer::listen(settings_.runtime_dir, [this] { activate(); });
  if (!activation) return err(std::move(activation).error());
  activation_ = std::move(*activation);
  updater_.start();
  set_up_window();
  register_plugins();
  native_platform_ = std::make_unique<NativePlatformPlugin>(bus_.host(), *services_.keychain);
  if (auto r = load_ui_library(); !r) return err(StartupFailure::other(channels::kStartupFailureHost, r.error()));
  window_->show();
  return {};
}

std::unique_ptr<QQuickView> make_main_window() {
  auto window = std::make_unique<QQuickView>();
  window->setTitle(QStringLiteral("VornVPN"));
  window->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  window->setResizeMode(QQuickView::SizeRootObjectToView);
  // Equal minimum, maximum and size: the window cannot be resized.
  window->setMinimumSize(kMainWindowSize);
  window->setMaximumSize(kMainWindowSize);
  window->resize(kMainWindowSize);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window->setPosition(main_window_origin(screen->availableGeometry()));
  }
  const QRect g = window->geometry();
  host_log().write(oslog::Type::kInfo, vorn::format("main window at {},{} size {}x{}", g.x(), g.y(),
                                                    g.width(), g.height()));
  return window;
}

void HostApplication::set_up_window() { window_ = make_main_window(); }

// Of the platform facilities the UI uses, only the VPN kit is a plugin of ours: the others
// (connectivity, device and package information, file picker, share sheet, preferences, URL
// launcher, video player) are Qt modules the UI library uses directly.
void HostApplication::register_plugins() {
  registry_ = std::make_unique<channels::PluginRegistry>(bus_.host());
  vpn_kit::VornVpnKitPlugin::register_with(
      *registry_->registrar_for(vpn_kit::VornVpnKitPlugin::kRegistrationName),
      services_.tunnel_preferences);
}

Result<void, std::string> HostApplication::load_ui_library() {
  // By absolute path from our own directory: never a search path a user's environment sets.
  const auto path = settings_.app_dir / channels::kAppLibraryFile;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return err(vorn::format("cannot load {}: {}", path.string(), dlerror()));
  auto entry = reinterpret_cast<VornAppEntry>(dlsym(library, channels::kAppEntrySymbol));
  if (entry == nullptr) {
    return err(vorn::format("{} has no entry {}", path.string(), channels::kAppEntrySymbol));
  }
  host_log().write(oslog::Type::kInfo, vorn::format("loaded UI library {}", path.string()));
  // The library stays loaded for the life of the process: its code runs until the end.
  const VornAppHost host{[](void* self) { static_cast<HostApplication*>(self)->ui_failure_shown_ = true; }, this};
  if (const int status = entry(window_->engine(), window_.get(), &bus_.ui(), &host); status != 0) {
    return err(vorn::format("the UI library failed to start ({})", status));
  }
  return {};
}

void HostApplication::activate() {
  host_log().write(oslog::Type::kInfo, "another launch asked this instance to come forward");
  window_->show();
  window_->raise();
  window_->requestActivate();
}

}  // namespace vorn::host
