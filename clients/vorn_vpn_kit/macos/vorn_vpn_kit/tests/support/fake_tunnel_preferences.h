// A scripted stand-in for the system's tunnel preferences and sessions. Its state lives in a
// World that outlives the tunnel manager, so a test can act after the manager has gone.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn/vpn_kit/tunnel_preferences.h"

namespace vorn::vpn_kit::testing {

class FakeConfiguration;

struct World {
  std::mutex mutex;
  std::condition_variable changed;
  // What the preferences hold.
  std::vector<std::shared_ptr<FakeConfiguration>> stored;
  bool fail_load = false;
  int failing_saves = 0;  // the next n saves fail
  std::optional<std::string> start_error;    // a start refused with this description
  std::optional<TunnelError> start_refusal;  // ... or with this error, domain and code as given
  bool hold_starts = false;  // start_tunnel waits until this is false again
  // What happened.
  int saves = 0;
  int removals = 0;
  int creations = 0;
  int stops = 0;
  int starts_returned = 0;
  std::vector<StartOptions> starts;
  std::vector<std::string> messages;
  TunnelPreferences::StatusObserver observer;

  std::shared_ptr<FakeConfiguration> add_stored(bool enabled = true);
  // Sets a configuration's status and tells the observer, as the system would (`error`: what
  // ended the run).
  void set_status(FakeConfiguration& configuration, TunnelStatus status,
                  std::optional<TunnelError> error = std::nullopt);
  void release_starts();
  void wait_for_starts_returned(int n);
};

class FakeConfiguration : public TunnelConfiguration, public TunnelSession {
 public:
  FakeConfiguration(World& world, bool enabled) : world_(world), enabled_(enabled) {}

  bool enabled() const override;
  void set_enabled(bool enabled) override;
  TunnelSession* session() override { return this; }

  TunnelStatus status() const override;
  Result<void, TunnelError> start_tunnel(const StartOptions& options) override;
  void stop_tunnel() override;
  Result<void, SystemError> send_provider_message(std::string_view message) override;

 private:
  friend struct World;
  World& world_;
  bool enabled_;
  TunnelStatus status_ = TunnelStatus::kDisconnected;
};

class FakePreferences : public TunnelPreferences {
 public:
  explicit FakePreferences(std::shared_ptr<World> world) : world_(std::move(world)) {}

  Result<Configurations, SystemError> load_all() override;
  Result<void, SystemError> save(TunnelConfiguration& configuration) override;
  Result<void, SystemError> remove(TunnelConfiguration& configuration) override;
  std::shared_ptr<TunnelConfiguration> create(const NewTunnelConfiguration& settings) override;
  void observe_status(StatusObserver observer) override;

 private:
  std::shared_ptr<World> world_;
  std::vector<std::shared_ptr<FakeConfiguration>> unsaved_;
};

}  // namespace vorn::vpn_kit::testing
