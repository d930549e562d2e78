/*
 * Plays the system's side of a tunnel over a shared vpn_kit testing World, and wires the UI core's
 * real VPN control to it. A 5 ms Qt timer polls the world's counts of returned starts and of
 * stops, and for each new one sets the first stored configuration's status as `onStart` or
 * `onStop` scripts it. The setters and counters read or write the world under its mutex.
 * WiredWorld builds the UiCore over the real VPN control and the screens' fakes, and registers the
 * host plugin with fake preferences over the same world before the kit initializes. `start` then
 * builds the home screen and collects its dialogs.
 */
#include "support/wired_world.h"

#include "vorn/vpn_kit/vorn_vpn_kit_plugin.h"

namespace vorn::ui::test {

using vpn_kit::TunnelStatus;

// The timer fires only while the Qt event loop runs, so scripted statuses appear only while the
// test spins or waits.
ScriptedSystemTunnel::ScriptedSystemTunnel(std::shared_ptr<vpn_kit::testing::World> world) : world_(std::move(world)) {
  QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
  timer_.start(5);
}

// Stored under the world's mutex; later returned starts are still counted by `poll`, but no status
// is set for them.
void ScriptedSystemTunnel::refuseStarts(std::optional<std::string> error) {
  std::lock_guard lock(world_->mutex);
  world_->start_error = std::move(error);
}

void ScriptedSystemTunnel::refuseStarts(vpn_kit::TunnelError error) {
  std::lock_guard lock(world_->mutex);
  world_->start_refusal = std::move(error);
}

void ScriptedSystemTunnel::dropWith(vpn_kit::TunnelError error) {
  // `configuration()` takes the lock itself, so none is held here; with no stored configuration
  // nothing happens.
  if (auto configuration = this->configuration()) world_->set_status(*configuration, TunnelStatus::kDisconnected, error);
}

std::size_t ScriptedSystemTunnel::starts() const {
  std::lock_guard lock(world_->mutex);
  return world_->starts.size();
}

int ScriptedSystemTunnel::stops() const {
  std::lock_guard lock(world_->mutex);
  return world_->stops;
}

// Empty when no start was made, when the last start lacks `key`, or when its value there is not a
// string.
std::string ScriptedSystemTunnel::lastStartText(const std::string& key) const {
  std::lock_guard lock(world_->mutex);
  if (world_->starts.empty()) return {};
  const auto& options = world_->starts.back();
  const auto it = options.find(key);
  if (it == options.end()) return {};
  // The option value is a variant; `get_if` yields null for any alternative other than a string.
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? *text : std::string();
}

std::shared_ptr<vpn_kit::testing::FakeConfiguration> ScriptedSystemTunnel::configuration() const {
  std::lock_guard lock(world_->mutex);
  // The first stored configuration is the one every scripted status goes to.
  return world_->stored.empty() ? nullptr : world_->stored.front();
}

// A start counts once the manager's call has returned, so that a refused one is not taken
// for a running tunnel.
void ScriptedSystemTunnel::poll() {
  // The counts are copied in a block of their own so the lock is released before `configuration()`
  // takes it again.
  int returned = 0;
  bool refused = false;
  int stops = 0;
  {
    std::lock_guard lock(world_->mutex);
    returned = world_->starts_returned;
    refused = world_->start_error.has_value() || world_->start_refusal.has_value();
    stops = world_->stops;
  }
  auto configuration = this->configuration();
  // Returning before the counts advance means starts that returned before a configuration was
  // stored are acted on at the first poll after one is.
  if (!configuration) return;
  // The seen count jumps straight to the returned count: with 1 seen and 3 returned it becomes 3
  // and one scripted sequence runs, not two.
  if (static_cast<std::size_t>(returned) > starts_seen_) {
    starts_seen_ = static_cast<std::size_t>(returned);
    // Refusal is read at poll time, so a start refused in the world sets no status even though it
    // is counted as seen.
    if (!refused) {
      switch (onStart) {
        case OnStart::connect:
          world_->set_status(*configuration, TunnelStatus::kConnecting);
          world_->set_status(*configuration, TunnelStatus::kConnected);
          break;
        case OnStart::fail:
          world_->set_status(*configuration, TunnelStatus::kConnecting);
          world_->set_status(*configuration, TunnelStatus::kDisconnected, failWith);
          break;
        // Nothing later leaves connecting unless a stop or `dropWith` ends it.
        case OnStart::hang:
          world_->set_status(*configuration, TunnelStatus::kConnecting);
          break;
      }
    }
  }
  if (stops > stops_seen_) {
    stops_seen_ = stops;
    // With `OnStop::ignore` the stop is counted but the status stays where it was.
    if (onStop == OnStop::disconnect) {
      world_->set_status(*configuration, TunnelStatus::kDisconnecting);
      world_->set_status(*configuration, TunnelStatus::kDisconnected, stopWith);
    }
  }
}

// The core gets the real VPN control adapter in the VPN slot and the fake platform in the platform
// slot.
WiredWorld::WiredWorld(bool withHostPlugin)
    : core_{vpn,       fakes.api,   fakes.user,      fakes.storage, fakes.updates, fakes.platform,
            fakes.log, fakes.clock, fakes.generator, fakes.tr,      fakes.names,    fakes.chat,
            fakes.diagnostics} {
  // The plugin is registered on the host side before `kit.initialize()`, so the channel has a
  // handler when the kit first uses it.
  if (withHostPlugin) {
    auto* registrar = registry.registrar_for(vpn_kit::VornVpnKitPlugin::kRegistrationName);
    vpn_kit::VornVpnKitPlugin::register_with(*registrar, std::make_shared<vpn_kit::testing::FakePreferences>(world));
  }
  kit.initialize();
}

// Each call replaces any earlier home screen.
void WiredWorld::start(bool firstFrame) {
  home = std::make_unique<VpnHomePageState>(core_, timings);
  // Connected before `initState` so that dialogs asked for during initialisation are recorded too.
  QObject::connect(home.get(), &VpnHomePageState::dialogRequested, [this](const QVariantMap& d) { dialogs.append(d); });
  home->initState();
  if (firstFrame) home->firstFrameDrawn();
}

}  // namespace vorn::ui::test
