/*
 * Implements test preferences and sessions over a shared World guarded by one mutex.
 * FakePreferences loads, saves, removes and creates FakeConfiguration objects, and each
 * configuration reads and writes its state under the same mutex, while calls are counted for tests
 * to check. start_tunnel can be held on the condition variable until release_starts, which lets a
 * test observe work in flight on the manager's worker. Created configurations stay in unsaved_
 * until a save moves them into stored.
 */
#include "support/fake_tunnel_preferences.h"

#include <algorithm>

namespace vorn::vpn_kit::testing {

std::shared_ptr<FakeConfiguration> World::add_stored(bool enabled) {
  std::lock_guard lock(mutex);
  stored.push_back(std::make_shared<FakeConfiguration>(*this, enabled));
  return stored.back();
}

// The observer is copied under the lock and called after the lock is released, so an observer that
// reads status() does not block on the non-recursive mutex.
void World::set_status(FakeConfiguration& configuration, TunnelStatus status, std::optional<TunnelError> error) {
  TunnelPreferences::StatusObserver copy;
  {
    std::lock_guard lock(mutex);
    configuration.status_ = status;
    copy = observer;
  }
  if (copy) copy(status, error);
}

void World::release_starts() {
  std::lock_guard lock(mutex);
  hold_starts = false;
  changed.notify_all();
}

// Blocks until n start_tunnel calls have returned, whether they succeeded or failed.
void World::wait_for_starts_returned(int n) {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return starts_returned >= n; });
}

bool FakeConfiguration::enabled() const {
  std::lock_guard lock(world_.mutex);
  return enabled_;
}

void FakeConfiguration::set_enabled(bool enabled) {
  std::lock_guard lock(world_.mutex);
  enabled_ = enabled;
}

TunnelStatus FakeConfiguration::status() const {
  std::lock_guard lock(world_.mutex);
  return status_;
}

// Records the options and wakes waiters before it may block, so a test can see a start begin while
// hold_starts keeps it from returning. start_refusal takes priority over start_error, and with
// neither set the start succeeds.
Result<void, TunnelError> FakeConfiguration::start_tunnel(const StartOptions& options) {
  std::unique_lock lock(world_.mutex);
  world_.starts.push_back(options);
  world_.changed.notify_all();
  world_.changed.wait(lock, [&] { return !world_.hold_starts; });
  ++world_.starts_returned;
  world_.changed.notify_all();
  if (world_.start_refusal) return err(*world_.start_refusal);
  if (world_.start_error) return err(TunnelError{"NEVPNErrorDomain", 3, *world_.start_error});
  return {};
}

void FakeConfiguration::stop_tunnel() {
  std::lock_guard lock(world_.mutex);
  ++world_.stops;
}

Result<void, SystemError> FakeConfiguration::send_provider_message(std::string_view message) {
  std::lock_guard lock(world_.mutex);
  world_.messages.emplace_back(message);
  return {};
}

Result<TunnelPreferences::Configurations, SystemError> FakePreferences::load_all() {
  std::lock_guard lock(world_->mutex);
  if (world_->fail_load) return err(SystemError("load refused"));
  return Configurations(world_->stored.begin(), world_->stored.end());
}

// Every call is counted, refused ones included. A successful save of a created configuration adds
// it to stored once; saving one already stored, or one from neither list, changes nothing.
Result<void, SystemError> FakePreferences::save(TunnelConfiguration& configuration) {
  std::lock_guard lock(world_->mutex);
  ++world_->saves;
  if (world_->failing_saves > 0) {
    --world_->failing_saves;
    return err(SystemError("save refused"));
  }
  auto& stored = world_->stored;
  const bool known = std::any_of(stored.begin(), stored.end(),
                                 [&](const auto& c) { return c.get() == &configuration; });
  if (!known) {
    auto found = std::find_if(unsaved_.begin(), unsaved_.end(),
                              [&](const auto& c) { return c.get() == &configuration; });
    if (found != unsaved_.end()) stored.push_back(*found);
  }
  return {};
}

Result<void, SystemError> FakePreferences::remove(TunnelConfiguration& configuration) {
  std::lock_guard lock(world_->mutex);
  ++world_->removals;
  // Removes by identity; a configuration that is not stored is still counted and reports success.
  std::erase_if(world_->stored, [&](const auto& c) { return c.get() == &configuration; });
  return {};
}

std::shared_ptr<TunnelConfiguration> FakePreferences::create(const NewTunnelConfiguration& settings) {
  std::lock_guard lock(world_->mutex);
  ++world_->creations;
  // The new configuration is kept only in unsaved_, so load_all cannot see it until it is saved.
  unsaved_.push_back(std::make_shared<FakeConfiguration>(*world_, settings.enabled));
  return unsaved_.back();
}

// An empty observer, as the manager's destructor passes, turns notifications off, since set_status
// calls only a non-empty copy.
void FakePreferences::observe_status(StatusObserver observer) {
  std::lock_guard lock(world_->mutex);
  world_->observer = std::move(observer);
}

}  // namespace vorn::vpn_kit::testing
